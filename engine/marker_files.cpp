/*
 * Replaces the two marker files on the card with fresh empty ones. The card check comes first, and
 * a failed one ends the command before anything is written. Each marker then goes through its own
 * writer, failures gather in the report, and the report decides between Incomplete and Done.
 */
#include "card_check.h"
#include "card_file_writer.h"
#include "card_paths.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

CommandResult WriteMarkerFiles(UpdateHost& host) {
    const std::string card = TargetDrive;
    CardCheck check = CheckCard(host, "r", card);
    if (check.outcome != CardCheckOutcome::Ok) {
        return CheckFailure(check);
    }
    check.serialFile.reset();
    RemoveStaleTemporaries(card);
    UpdateReport report;
    std::size_t order = 0;
    for (const char* name : {"F0.com", "F1.com"}) {
        // An empty new copy renamed over the old one: a link named like a marker is
        // replaced, never written through.
        CardFileWriter writer(CardPath(card, name), check.card->Device());
        CardStatus status = writer.Open();
        if (status.ok) {
            status = writer.Commit();
        }
        // A failed marker does not stop the loop, so the other is still tried.
        if (!status.ok) {
            report.Fail(order, name, status.reason);
        }
        ++order;
    }
    if (const CardStatus synced = SyncFolder(card); !synced.ok && report.Complete()) {
        report.Fail(order, "F0.com, F1.com", synced.reason);
    }
    if (!report.Complete()) {
        host.ShowMessage(report.Message());
        return CommandResult::Incomplete;
    }
    return CommandResult::Done;
}

} // namespace rq7
