#include "manuals_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "card/card.h"
#include "card_check.h"
#include "card_download.h"
#include "command_guard.h"
#include "list/file_list.h"
#include "network.h"
#include "request_scheduler.h"
#include "rq7_update.h"
#include "transfer_buffers.h"
#include "update_report.h"
#include "update_rules.h"

namespace rq7 {

namespace {

constexpr const char* kSerialFileName = "serial.yv5";
// List entries queued before the card comes to them; well beyond the requests ever asked for
// ahead of the file being read.
constexpr std::size_t kQueuedAhead = 512;

std::string ListFailure(const FetchResult& fetched, std::int32_t entries, bool namesFiles,
                        const std::string& base) {
    if (!fetched.ok) {
        return DescribeFailure(fetched.failure, fetched.httpStatus, fetched.contentEncoding, base,
                               fetched.proxy, fetched.facts);
    }
    if (IsWebPageInsteadOf(fetched.contentType, kListName) ||
        ListLooksLikeWebPage(ListBuffer.data(), fetched.count)) {
        return WebPageReason(base);
    }
    if (fetched.truncated) {
        return ListTooLargeReason();
    }
    if (entries == 0 || !namesFiles) {
        return kListEmptyReason;
    }
    return {};
}

std::string TooLongName(const ListEntry& entry) {
    return CardForm(ListTextToUtf8(entry.raw.substr(0, 40))) + "...";
}

} // namespace

std::string TargetProblem(const CardGuard& card, const CardPathCheck& check,
                          const std::string& relative) {
    const auto slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
    switch (check.status) {
    case CardPathStatus::FolderMissing:
        if (!card.StillThere()) {
            return CardErrorReason(ENODEV);
        }
        return FolderMissingReason(folder);
    case CardPathStatus::LeavesCard:
        return kLeavesCardReason;
    case CardPathStatus::IsFolder:
        return kFolderThereReason;
    case CardPathStatus::OtherDrive:
        return kOtherDriveReason;
    case CardPathStatus::Ok:
        break;
    }
    return {};
}

ListFetch FetchManualsList(UpdateHost& host, DownloadClient& client, const std::string& base) {
    SetWaitHook(client, [&host](const TransferStatus& status) {
        host.TransferProgress(kListName, status.bytes, status.total);
        return host.KeepAlive();
    });
    ListFetch list;
    FileList file;
    list.fetched = file.FetchFileList(client, base);
    SetWaitHook(client, {});
    if (!list.fetched.detail.empty()) {
        host.FailureDetail(kListName, list.fetched.detail);
    }
    list.count = file.EntryCount();
    list.entries.reserve(static_cast<std::size_t>(list.count));
    bool namesFiles = false;
    for (std::int32_t i = 0; i < list.count; ++i) {
        list.entries.push_back(file.NextEntry());
        if (list.entries.back().name == list.entries.back().raw) {
            list.entries.back().name = std::string(); // raw stands for it: a long list is large
        }
        namesFiles = namesFiles || list.entries.back().kind == ListEntry::Kind::Entry;
    }
    list.problem = ListFailure(list.fetched, list.count, namesFiles, base);
    list.unended = file.UnendedLine();
    return list;
}

std::string KeepUnendedLine(const ListFetch& list, std::set<std::string>& listedKeys) {
    if (list.unended.empty()) {
        return {};
    }
    const std::string name = CardForm(ListTextToUtf8(list.unended));
    if (const auto relative = ResolveCardRelative(name)) {
        listedKeys.insert(CardNameKey(*relative));
    }
    const bool tooLong = list.unended.size() >= kEntryBufferSize;
    return UnendedLineReason(
        tooLong ? TooLongName(ListEntry{ListEntry::Kind::TooLong, list.unended, {}}) : name);
}

std::vector<Planned> PlanEntries(const std::vector<ListEntry>& entries,
                                 std::set<std::string>& listedKeys) {
    std::vector<Planned> plan(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ListEntry& entry = entries[i];
        Planned& planned = plan[i];
        if (entry.kind == ListEntry::Kind::Empty) {
            continue;
        }
        if (entry.kind == ListEntry::Kind::TooLong) {
            planned.shown = TooLongName(entry);
            planned.problem = LineTooLongReason();
            continue;
        }
        planned.shown = CardForm(entry.name.empty() ? entry.raw : entry.name);
        const auto relative = ResolveCardRelative(planned.shown);
        if (!relative) {
            planned.problem = kNoCardFileReason;
        } else if (!IsValidCardName(*relative)) {
            planned.problem = kInvalidNameReason;
        } else if (CardNameKey(*relative) == CardNameKey(kSerialFileName)) {
            // The card's identity: another device's serial file would fetch that device's
            // software on the next update.
            planned.problem = kSerialFileReason;
        } else if (!listedKeys.insert(CardNameKey(*relative)).second) {
            planned.problem = kNamedTwiceReason;
        } else {
            planned.relative = *relative;
        }
    }
    return plan;
}

UnlistedFiles::UnlistedFiles(std::filesystem::path root, const std::set<std::string>& keepKeys)
    : root_(std::move(root)), keepKeys_(keepKeys) {}

std::vector<UnlistedFiles::Unlisted> UnlistedFiles::Find() const {
    std::vector<Unlisted> found;
    for (const char* folder : kCardFolders) {
        if (done_.count(folder) != 0 || CheckCardFolder(root_, folder) != CardPathStatus::Ok) {
            continue;
        }
        DIR* dir = ::opendir((root_ / folder).c_str());
        if (dir == nullptr) {
            continue;
        }
        const int dirFd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info {};
            if (name == "." || name == ".." || IsTemporaryName(name) ||
                ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISDIR(info.st_mode) ||
                keepKeys_.count(CardNameKey(std::string(folder) + "/" + name)) != 0) {
                continue;
            }
            // Another name keeps the data of a file with more than one link.
            const std::uint64_t gives =
                info.st_nlink == 1 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
            found.push_back({folder, name, gives});
        }
        ::closedir(dir);
    }
    return found;
}

std::uint64_t UnlistedFiles::Room() {
    std::uint64_t room = 0;
    for (const Unlisted& file : Find()) {
        room += file.gives;
    }
    return room;
}

bool UnlistedFiles::MakeRoom(std::uint64_t needed, const std::string& forFile,
                             UpdateReport& report) {
    std::vector<Unlisted> found = Find();
    std::uint64_t room = 0;
    for (const Unlisted& file : found) {
        room += file.gives;
    }
    if (room < needed) {
        return false; // removing them would not be enough: they stay
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Unlisted& a, const Unlisted& b) { return a.gives > b.gives; });
    std::uint64_t freed = 0;
    std::set<std::string> folders;
    for (const Unlisted& file : found) {
        if (freed >= needed) {
            break;
        }
        const std::string shown = file.folder + "/" + file.name;
        // unlinkat removes a link itself and never what it points to.
        if (::unlinkat(AT_FDCWD, (root_ / file.folder / file.name).c_str(), 0) == 0) {
            freed += file.gives;
            folders.insert(file.folder);
            report.Note(shown + ": " + RemovedForRoomReason(forFile));
        }
    }
    for (const std::string& folder : folders) {
        SyncFolder(root_ / folder);
    }
    return freed >= needed;
}

void UnlistedFiles::RemoveAll(UpdateReport& report, std::size_t firstOrder) {
    bool offCard = false;
    for (const char* folder : kCardFolders) {
        if (CheckCardFolder(root_, folder) == CardPathStatus::OtherDrive) {
            report.Fail(firstOrder, folder, kOtherDriveReason);
            done_.insert(folder);
            offCard = true;
        }
    }
    if (offCard) {
        return;
    }
    for (const char* folder : kCardFolders) {
        Remove(folder, report, firstOrder);
    }
}

std::size_t UnlistedFiles::Remove(const std::string& folder, UpdateReport& report,
                                  std::size_t firstOrder) {
    if (!done_.insert(folder).second) {
        return 0;
    }
    const CardPathStatus status = CheckCardFolder(root_, folder);
    if (status == CardPathStatus::OtherDrive) {
        report.Fail(firstOrder, folder, kOtherDriveReason);
    }
    if (status != CardPathStatus::Ok) {
        return 0; // never empty a folder that leads off the card
    }
    const std::filesystem::path path = root_ / folder;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        if (errno != ENOENT) {
            report.Fail(firstOrder, folder, FolderUnreadableReason(errno));
        }
        return 0;
    }
    const int dirFd = ::dirfd(dir);
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name == "." || name == ".." || IsTemporaryName(name) ||
            ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(info.st_mode)) {
            continue; // sub-folders and their files stay
        }
        if (keepKeys_.count(CardNameKey(folder + "/" + name)) == 0) {
            doomed.push_back(name);
        }
    }
    std::size_t removed = 0;
    std::size_t order = firstOrder;
    for (const std::string& name : doomed) {
        // unlinkat removes a link itself and never what it points to.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            report.Fail(order++, folder + "/" + name, NotRemovedReason(errno));
        }
    }
    if (removed > 0) {
        if (const CardStatus synced = SyncFolder(path); !synced.ok) {
            report.Fail(order, folder, synced.reason);
        }
    }
    ::closedir(dir);
    return removed;
}

namespace {

CommandResult UpdateManualsUnguarded(UpdateHost& host, const ClientSettings& settings) {
    const std::string card = TargetDrive; // one card for the whole command
    CardCheck check = CheckCard(host, "r", card);
    if (check.outcome != CardCheckOutcome::Ok) {
        return CheckFailure(check);
    }
    check.serialFile.reset();
    const CardGuard& guard = *check.card;
    const std::filesystem::path root = card;
    auto client = OpenClientFor(settings);
    const std::string base = settings.EffectiveBaseUrl();

    const ListFetch fetched = FetchManualsList(host, *client, base);
    if (fetched.fetched.failure == DownloadFailure::Stopped) {
        UpdateReport stopped;
        stopped.Fail(0, kListName, kStoppedReason);
        host.ShowStopped(stopped.StoppedMessage(0));
        return CommandResult::Stopped;
    }
    const std::int32_t count = fetched.count;
    const std::vector<ListEntry>& entries = fetched.entries;

    for (const char* folder : kCardFolders) {
        ::mkdir((root / folder).c_str(), 0777);
    }
    RemoveStaleTemporaries(root);

    UpdateReport report;
    if (!fetched.problem.empty()) {
        // A bad list must never empty the card: nothing is deleted or written.
        report.Fail(0, kListName, fetched.problem);
        host.SetProgressRange(count);
        host.SetProgressPos(0);
        ShowReport(host, report);
        return CommandResult::Incomplete;
    }

    // Every entry is judged before anything on the card changes, so that the files the list
    // names are known when unlisted ones have to make room.
    std::set<std::string> listedKeys;
    const std::vector<Planned> plan = PlanEntries(entries, listedKeys);
    const std::string unended = KeepUnendedLine(fetched, listedKeys);

    host.SetProgressRange(count);
    UpdateRecords records(guard.Serial(), root);
    CardWriteBatch batch(report, guard, CardWriteBatch::GroupFilesFor(WritersPerLane(1)));
    UnlistedFiles unlisted(root, listedKeys);
    const std::size_t afterEntries = entries.size();
    // A list that ended with the connection may have lost its last lines: its files are
    // fetched, but no file is removed for being unlisted.
    const bool listMayBeCut = fetched.fetched.lengthUnknown;
    UnlistedRoom room(unlisted, report);
    CardDownloads downloads{*client,         host, batch, guard, listMayBeCut ? nullptr : &room,
                            settings.retries};
    // The server's path of an entry: the same resolved path as the card's, so that ".." in an
    // entry cannot reach outside the server's DATA folder either.
    const auto urlOf = [&](std::size_t index) {
        const std::string path =
            UrlForm(ResolveCardRelative(entries[index].raw).value_or(std::string()));
        std::string url; // of its own length: each queued file keeps its URL
        url.reserve(base.size() + 5 + path.size());
        return url.append(base).append("DATA/").append(path);
    };
    const auto askFor = [&](const Planned& planned, const CardPathCheck& target) {
        return settings.full ? Validators{}
                             : AskIfChanged(records.Find(planned.relative), target.Target());
    };
    // The files that will be asked for go into the queue in list order, kQueuedAhead entries
    // before the card comes to them: more than are ever asked for ahead, and a long list is
    // not held as requests all at once. The card receives them one at a time in that order.
    std::optional<RequestScheduler> scheduler(std::in_place, *client);
    // Each entry's place in the queue; SIZE_MAX when it was not queued.
    std::vector<std::size_t> ahead(entries.size(), SIZE_MAX);
    std::size_t queuedTo = 0; // entries before this one were queued or passed over
    const auto queueUpTo = [&](std::size_t end) {
        for (end = std::min(end, entries.size()); queuedTo < end; ++queuedTo) {
            const Planned& planned = plan[queuedTo];
            if (planned.relative.empty()) {
                continue;
            }
            const CardPathCheck target = CheckCardTarget(root, planned.relative);
            if (target.status == CardPathStatus::Ok) {
                ahead[queuedTo] = scheduler->Queue(urlOf(queuedTo), askFor(planned, target));
            }
        }
    };
    queueUpTo(kQueuedAhead);
    std::set<std::string> touched; // folders written into, cleared of stale temporaries once
    bool cardGone = false;
    std::size_t current = 0; // files found current: they count as updated
    for (std::int32_t i = 0; i < count; ++i) {
        host.RefreshAndPump();
        host.SetProgressPos(i);
        const auto index = static_cast<std::size_t>(i);
        queueUpTo(index + kQueuedAhead);
        const Planned& planned = plan[index];
        if (entries[index].kind == ListEntry::Kind::Empty) {
            continue;
        }
        if (!planned.problem.empty()) {
            report.Fail(index, planned.shown, planned.problem);
            continue;
        }
        // Nothing more is fetched for a card that is gone, and nothing is written elsewhere.
        cardGone = cardGone || !guard.StillThere();
        if (cardGone) {
            report.Fail(index, planned.shown, CardErrorReason(ENODEV));
            continue;
        }
        const CardPathCheck target = CheckCardTarget(root, planned.relative);
        if (target.status != CardPathStatus::Ok) {
            report.Fail(index, planned.shown, TargetProblem(guard, target, planned.relative));
            continue;
        }
        if (touched.insert(target.folder.string()).second) {
            RemoveStaleTemporaries(target.folder);
        }
        const std::string url = urlOf(index);
        // Asked for ahead with what the records and the card's copy said before the first
        // download; neither has changed since, and the card's copy is read only once.
        const bool wasQueued = ahead[index] != SIZE_MAX;
        const Validators ask =
            wasQueued ? scheduler->AskedWith(ahead[index]) : askFor(planned, target);
        RequestHandle asked = wasQueued ? scheduler->Take(ahead[index]) : nullptr;
        host.FileStarted(index + 1, entries.size(), i + 1);
        const CardStatus status = DownloadToCard(
            downloads, url, {target.Target(), planned.shown, index, ask}, std::move(asked));
        if (status.stopped) {
            // The copies that are complete go in place (a bounded amount: the batch holds at
            // most two groups); this one and the rest keep their old files, and so do the
            // unlisted files.
            for (std::size_t rest = index; rest < plan.size(); ++rest) {
                if (entries[rest].kind != ListEntry::Kind::Empty) {
                    report.Fail(rest, plan[rest].shown,
                                plan[rest].problem.empty() ? kStoppedReason : plan[rest].problem);
                }
            }
            scheduler.reset(); // the requests asked for ahead go before their client
            CloseClient(client);
            batch.Commit();
            const std::size_t updated = UpdatedCount(downloads.downloaded, report) + current;
            RecordDownloads(downloads.downloaded, report, guard, root, records);
            host.ShowStopped(report.StoppedMessage(updated));
            return CommandResult::Stopped;
        }
        current += status.ok && status.current ? 1 : 0;
        if (!status.ok) {
            report.Fail(index, planned.shown, status.reason);
        }
    }
    scheduler.reset();
    CloseClient(client);
    batch.Commit();
    RecordDownloads(downloads.downloaded, report, guard, root, records);
    if (!unended.empty()) {
        report.Fail(afterEntries, kListName, unended);
    }
    if (listMayBeCut) {
        report.Fail(afterEntries, kListName, ListLengthUnknownReason(base));
    }
    if (report.Complete() && guard.StillThere()) {
        unlisted.RemoveAll(report, afterEntries);
    }
    host.SetProgressPos(0);
    ShowReport(host, report);
    return report.Complete() ? CommandResult::Done : CommandResult::Incomplete;
}

} // namespace

CommandResult UpdateManualsAndDatabase(UpdateHost& host, const ClientSettings& settings) {
    return Guarded(host, [&] { return UpdateManualsUnguarded(host, settings); });
}

} // namespace rq7
