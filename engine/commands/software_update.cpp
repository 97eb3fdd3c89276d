// The software update: each card's serial names its device folder on the server, whose three
// files go onto the card's root; the cards of one folder share each file's download.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card/card.h"
#include "card_check.h"
#include "card_set.h"
#include "command_guard.h"
#include "device_folder_id.h"
#include "fan_out.h"
#include "messages.h"
#include "network.h"
#include "rq7_update.h"
#include "software_files.h"
#include "update_report.h"

namespace rq7 {

namespace {

CommandResult UpdateSoftwareOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                    const ClientSettings& settings, std::vector<CardResult>* each) {
    const std::vector<std::string> roots = CommandRoots(cardRoots);
    host.SetProgressRange(kSoftwareRange);
    SetOutcome outcome(roots);
    Cards set;
    // The cards of each device folder, the folders in the order of their first card.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> folders;
    std::vector<CheckedCard> checked = CheckCards(
        host, "rb", roots, true, [](const std::string& root) { RemoveStaleTemporaries(root); });
    for (std::size_t i = 0; i < roots.size(); ++i) {
        CheckedCard& card = checked[i];
        if (!PassedCheck(card, i, outcome)) {
            continue;
        }
        if (card.serial.empty()) {
            // Shorter than 64 bytes: no device writes such a file.
            CheckHost shortHost(host);
            ShowWrongDrive(shortHost, kShortSerialFileReason);
            outcome.Set(i, CommandResult::CardCheckFailed, shortHost.message, shortHost.account);
            continue;
        }
        const std::uint8_t* serial = card.serial.data();
        CardCheck& check = card.check;
        const std::string folderId = DeriveDeviceFolderId(serial);
        set.Add(roots[i], std::move(check.card), i, roots.size());
        auto folder = std::find_if(folders.begin(), folders.end(),
                                   [&](const auto& entry) { return entry.first == folderId; });
        if (folder == folders.end()) {
            folders.push_back({folderId, {}});
            folder = std::prev(folders.end());
        }
        folder->second.push_back(set.cards.size() - 1);
    }
    if (set.cards.empty()) {
        outcome.Show(host);
        return outcome.Result(each);
    }
    {
        const auto range = static_cast<std::int32_t>(folders.size()) * kSoftwareRange;
        if (range != kSoftwareRange) {
            host.SetProgressRange(range);
        }
        host.RefreshAndPump();
        host.SetProgressPos(1);
        auto client = OpenClientFor(settings);
        std::vector<Todo> softwareFiles;
        for (std::size_t i = 0; i < std::size(kSoftwareFiles); ++i) {
            softwareFiles.push_back({i, kSoftwareFiles[i].cardName, {}});
        }
        constexpr std::size_t kPerFolder = std::size(kSoftwareFiles);
        FilesAhead files(*client, folders.size() * kPerFolder, [&](std::size_t at) {
            const std::size_t f = at / kPerFolder;
            const std::size_t i = at % kPerFolder;
            const SoftwareFile& file = kSoftwareFiles[i];
            const std::string base = settings.EffectiveBaseUrl() + "UUU/" + folders[f].first + "/";
            FileJob job{base + file.serverName, file.cardName, i,
                        std::vector<CardTask>(set.cards.size())};
            for (const std::size_t c : folders[f].second) {
                CardTask& task = job.cards[c];
                task.kind = CardTask::Kind::Write;
                task.path = CardPath(set.cards[c]->root, file.cardName);
                task.relative = file.cardName;
                task.askRecords = !settings.full; // read and hashed on the card's own lane
            }
            return std::optional<FileJob>(std::move(job));
        });
        const auto fan = FanOut::Start(set.All(), CommitAndRecord);
        for (std::size_t f = 0; f < folders.size(); ++f) {
            for (std::size_t i = 0; i < kPerFolder; ++i) {
                const auto pos = static_cast<std::int32_t>(f) * kSoftwareRange +
                                 kSoftwareFiles[i].progressBefore;
                if (pos != 1) {
                    host.RefreshAndPump();
                    host.SetProgressPos(pos);
                }
                const std::int32_t next = i + 1 < kPerFolder
                                              ? static_cast<std::int32_t>(f) * kSoftwareRange +
                                                    kSoftwareFiles[i + 1].progressBefore
                                              : static_cast<std::int32_t>(f + 1) * kSoftwareRange;
                const auto started = [&] {
                    host.FileStarted(f * kPerFolder + i + 1, folders.size() * kPerFolder, next);
                };
                if (!files.Send(*fan, *client, host, f * kPerFolder + i, settings.retries,
                                started)) {
                    fan->Stop();
                    files.End();
                    set.KeepWhatArrived(host, softwareFiles, roots.size() > 1);
                    return CommandResult::Stopped;
                }
            }
        }
        files.End();
        if (!fan->SecondTries(*client, host, settings.retries)) {
            fan->Stop();
            set.KeepWhatArrived(host, softwareFiles, roots.size() > 1);
            return CommandResult::Stopped;
        }
        fan->End();
        CloseClient(client);
        host.SetProgressPos(range);
        for (const auto& [folderId, cards] : folders) {
            for (const std::size_t c : cards) {
                if (set.cards[c]->retired) {
                    continue;
                }
                set.cards[c]->report.DeviceFolderMissing(kPerFolder, settings.EffectiveBaseUrl(),
                                                         "UUU/" + folderId + "/");
            }
        }
        set.Report(outcome, softwareFiles, host.ListsEveryFailure());
    }
    outcome.Show(host);
    host.SetProgressPos(0);
    return outcome.Result(each);
}

} // namespace

CommandResult UpdateSoftware(UpdateHost& host, const std::vector<std::string>& cardRoots,
                             const ClientSettings& settings, std::vector<CardResult>* each) {
    return Guarded(host, [&] { return UpdateSoftwareOnCards(host, cardRoots, settings, each); });
}

} // namespace rq7
