#include <memory>

#include "card/card.h"
#include "card_check.h"
#include "command_guard.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

namespace {

CommandResult WriteMarkerFilesUnguarded(UpdateHost& host) {
    const std::string card = TargetDrive;
    CardCheck check = CheckCard(host, "r", card);
    if (check.outcome != CardCheckOutcome::Ok) {
        return CheckFailure(check);
    }
    check.serialFile.reset();
    const CardGuard& guard = *check.card;
    RemoveStaleTemporaries(card);
    UpdateReport report;
    CardWriteBatch batch(report, guard);
    std::size_t order = 0;
    for (const char* name : {"F0.com", "F1.com"}) {
        // An empty new copy renamed over the old one: a link named like a marker is
        // replaced, never written through.
        auto writer = std::make_unique<CardFileWriter>(CardPath(card, name), guard.Device());
        if (const CardStatus opened = writer->Open(); !opened.ok) {
            report.Fail(order, name, opened.reason);
        } else {
            batch.Add(std::move(writer), name, order);
        }
        ++order;
    }
    batch.Commit();
    if (!report.Complete()) {
        ShowReport(host, report);
        return CommandResult::Incomplete;
    }
    return CommandResult::Done;
}

} // namespace

CommandResult WriteMarkerFiles(UpdateHost& host) {
    return Guarded(host, [&] { return WriteMarkerFilesUnguarded(host); });
}

} // namespace rq7
