#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "card_check.h"
#include "card_set.h"
#include "command_guard.h"
#include "messages.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

namespace {

// Both markers on one card, as empty new copies renamed over the old ones: a link named like a
// marker is replaced, never written through.
void WriteMarkers(const std::string& root, const CardGuard& guard, UpdateReport& report) {
    RemoveStaleTemporaries(root);
    CardWriteBatch batch(report, guard);
    std::size_t order = 0;
    for (const char* name : {"F0.com", "F1.com"}) {
        auto writer = std::make_unique<CardFileWriter>(CardPath(root, name), guard.Device());
        if (const CardStatus opened = writer->Open(); !opened.ok) {
            report.Fail(order, name, opened.reason);
        } else {
            batch.Add(std::move(writer), name, order);
        }
        ++order;
    }
    batch.Commit();
}

CommandResult WriteMarkerFilesOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                      std::vector<CardResult>* each) {
    const std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    SetOutcome outcome(roots);
    bool anyFailed = false;
    std::vector<CheckedCard> checked = CheckCards(host, "r", roots, false);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!checked[i].answered) {
            outcome.Set(i, CommandResult::Incomplete, UnansweredCheckText());
            anyFailed = true;
            continue;
        }
        CardCheck& check = checked[i].check;
        if (check.outcome != CardCheckOutcome::Ok) {
            outcome.Set(i, CheckFailure(check), checked[i].message, checked[i].account);
            anyFailed = true;
            continue;
        }
        check.serialFile.reset();
        UpdateReport report;
        WriteMarkers(roots[i], *check.card, report);
        outcome.SetFromReport(i, report, host.ListsEveryFailure());
        anyFailed = anyFailed || !report.Complete();
    }
    // Markers that are written say nothing; a card that is not done, or several cards, do.
    if (anyFailed || roots.size() > 1) {
        outcome.Show(host);
    }
    return outcome.Result(each);
}

} // namespace

CommandResult WriteMarkerFiles(UpdateHost& host, const std::vector<std::string>& cardRoots,
                               std::vector<CardResult>* each) {
    return Guarded(host, [&] { return WriteMarkerFilesOnCards(host, cardRoots, each); });
}

} // namespace rq7
