#include "card_check.h"
#include "card_file_writer.h"
#include "card_paths.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

CommandResult WriteMarkerFiles(UpdateHost& host) {
    const std::string card = TargetDrive;
    if (CheckCard(host, "r", card).outcome != CardCheckOutcome::Ok) {
        return CommandResult::CardCheckFailed;
    }
    RemoveStaleTemporaries(card);
    UpdateReport report;
    for (const char* name : {"F0.com", "F1.com"}) {
        // An empty new copy renamed over the old one: a link named like a marker is
        // replaced, never written through.
        CardFileWriter writer(CardPath(card, name));
        CardStatus status = writer.Open();
        if (status.ok) {
            status = writer.Commit();
        }
        if (!status.ok) {
            report.Fail(name, status.reason);
        }
    }
    SyncFolder(card);
    if (!report.Complete()) {
        host.ShowMessage(report.Message());
        return CommandResult::Incomplete;
    }
    return CommandResult::Done;
}

} // namespace rq7
