#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include "card/card.h"
#include "card_check.h"
#include "card_download.h"
#include "command_guard.h"
#include "device_folder_id.h"
#include "messages.h"
#include "network.h"
#include "request_scheduler.h"
#include "rq7_update.h"
#include "software_files.h"
#include "update_report.h"

namespace rq7 {

namespace {

CommandResult UpdateSoftwareUnguarded(UpdateHost& host, const ClientSettings& settings) {
    host.SetProgressRange(kSoftwareRange);
    const std::string card = TargetDrive; // one card for the whole command
    CardCheck check = CheckCard(host, "rb", card);
    if (check.outcome != CardCheckOutcome::Ok) {
        return CheckFailure(check);
    }
    std::uint8_t serial[kSerialBytes] = {};
    const std::size_t read = std::fread(serial, kSerialBytes, 1, check.serialFile.get());
    check.serialFile.reset();
    if (read != 1) {
        // Shorter than 64 bytes: no device writes such a file.
        ShowWrongDrive(host, kShortSerialFileReason);
        return CommandResult::CardCheckFailed;
    }
    const std::string folderId = DeriveDeviceFolderId(serial);
    const CardGuard& guard = *check.card;

    host.RefreshAndPump();
    host.SetProgressPos(1);
    RemoveStaleTemporaries(card);
    auto client = OpenClientFor(settings);
    const std::string base = settings.EffectiveBaseUrl() + "UUU/" + folderId + "/";

    UpdateReport report;
    UpdateRecords records(guard.Serial(), card);
    CardWriteBatch batch(report, guard, CardWriteBatch::GroupFilesFor(WritersPerLane(1)));
    CardDownloads downloads{*client, host, batch, guard, {}, settings.retries};
    const auto askFor = [&](const SoftwareFile& file) {
        return settings.full
                   ? Validators{}
                   : AskIfChanged(records.Find(file.cardName), CardPath(card, file.cardName));
    };
    // The three files are asked for together and reach the card one after the other.
    auto scheduler = std::make_unique<RequestScheduler>(*client);
    std::vector<Validators> asks;
    for (const SoftwareFile& file : kSoftwareFiles) {
        asks.push_back(askFor(file)); // reads the card's copy once
        scheduler->Queue(base + file.serverName, asks.back());
    }
    bool cardGone = false;
    std::size_t current = 0; // files found current: they count as updated
    for (std::size_t i = 0; i < std::size(kSoftwareFiles); ++i) {
        const SoftwareFile& file = kSoftwareFiles[i];
        if (file.progressBefore != 1) {
            host.RefreshAndPump();
            host.SetProgressPos(file.progressBefore);
        }
        // Nothing more is fetched for a card that is gone, and nothing is written elsewhere.
        cardGone = cardGone || !guard.StillThere();
        if (cardGone) {
            report.Fail(i, file.cardName, CardErrorReason(ENODEV));
            continue;
        }
        const std::filesystem::path path = CardPath(card, file.cardName);
        const Validators& ask = asks[i];
        host.FileStarted(i + 1, std::size(kSoftwareFiles),
                         i + 1 < std::size(kSoftwareFiles) ? kSoftwareFiles[i + 1].progressBefore
                                                           : kSoftwareRange);
        const CardStatus status = DownloadToCard(downloads, base + file.serverName,
                                                 {path, file.cardName, i, ask}, scheduler->Take(i));
        if (status.stopped) {
            // The copies already complete go in place; this file and the rest keep their old
            // ones.
            for (std::size_t rest = i; rest < std::size(kSoftwareFiles); ++rest) {
                report.Fail(rest, kSoftwareFiles[rest].cardName, kStoppedReason);
            }
            scheduler.reset();
            CloseClient(client);
            batch.Commit();
            const std::size_t updated = UpdatedCount(downloads.downloaded, report) + current;
            RecordDownloads(downloads.downloaded, report, guard, card, records);
            host.ShowStopped(report.StoppedMessage(updated));
            return CommandResult::Stopped;
        }
        current += status.ok && status.current ? 1 : 0;
        if (!status.ok) {
            report.Fail(i, file.cardName, status.reason);
        }
    }
    host.SetProgressPos(kSoftwareRange);
    scheduler.reset();
    CloseClient(client);
    batch.Commit();
    RecordDownloads(downloads.downloaded, report, guard, card, records);
    report.DeviceFolderMissing(std::size(kSoftwareFiles), settings.EffectiveBaseUrl(),
                               "UUU/" + folderId + "/");

    ShowReport(host, report);
    host.SetProgressPos(0);
    return report.Complete() ? CommandResult::Done : CommandResult::Incomplete;
}

} // namespace

CommandResult UpdateSoftware(UpdateHost& host, const ClientSettings& settings) {
    return Guarded(host, [&] { return UpdateSoftwareUnguarded(host, settings); });
}

} // namespace rq7
