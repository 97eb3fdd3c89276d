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
#include "card_set.h"
#include "command_guard.h"
#include "fan_out.h"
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

std::string KeepUnendedLine(const ListFetch& list, ListedKeys& listedKeys) {
    if (list.unended.empty()) {
        return {};
    }
    const std::string name = CardForm(ListTextToUtf8(list.unended));
    if (const auto relative = ResolveCardRelative(name)) {
        listedKeys.Add(CardNameKey(*relative));
        listedKeys.Seal();
    }
    const bool tooLong = list.unended.size() >= kEntryBufferSize;
    return UnendedLineReason(
        tooLong ? TooLongName(ListEntry{ListEntry::Kind::TooLong, list.unended, {}}) : name);
}

ListPlan::Text ListPlan::Keep(std::string_view form, Text same) {
    if (form == View(same)) {
        return same;
    }
    const Text kept{text_.size(), form.size()};
    text_ += form;
    return kept;
}

ListPlan PlanEntries(const std::vector<ListEntry>& entries, ListedKeys& listedKeys) {
    static const std::string tooLong = LineTooLongReason();
    ListPlan plan;
    plan.entries_.resize(entries.size());
    std::vector<std::size_t> keyed; // the entry of each key added, in order
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ListEntry& entry = entries[i];
        ListPlan::Entry& planned = plan.entries_[i];
        if (entry.kind == ListEntry::Kind::Empty) {
            continue;
        }
        planned.listed = true;
        planned.raw = plan.Keep(entry.raw, {});
        if (entry.kind == ListEntry::Kind::TooLong) {
            planned.shown = plan.Keep(TooLongName(entry), {});
            planned.problem = tooLong;
            continue;
        }
        const std::string shown = CardForm(entry.name.empty() ? entry.raw : entry.name);
        planned.shown = plan.Keep(shown, planned.raw);
        const auto relative = ResolveCardRelative(shown);
        if (!relative) {
            planned.problem = kNoCardFileReason;
        } else if (!IsValidCardName(*relative)) {
            planned.problem = kInvalidNameReason;
        } else if (CardNameKey(*relative) == CardNameKey(kSerialFileName)) {
            // The card's identity: another device's serial file would fetch that device's
            // software on the next update.
            planned.problem = kSerialFileReason;
        } else {
            listedKeys.Add(CardNameKey(*relative));
            keyed.push_back(i);
            planned.relative = plan.Keep(*relative, planned.shown);
        }
    }
    // The first entry that names a card file fetches it; a later one is refused.
    for (const std::size_t repeat : listedKeys.Seal()) {
        ListPlan::Entry& planned = plan.entries_[keyed[repeat]];
        planned.relative = {};
        planned.problem = kNamedTwiceReason;
    }
    return plan;
}

UnlistedFiles::UnlistedFiles(std::filesystem::path root, const ListedKeys& keepKeys)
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
                keepKeys_.Contains(CardNameKey(std::string(folder) + "/" + name))) {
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
        if (!keepKeys_.Contains(CardNameKey(folder + "/" + name))) {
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

CommandResult UpdateManualsOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                   const ClientSettings& settings, std::vector<CardResult>* each) {
    const std::vector<std::string> roots = CommandRoots(cardRoots);
    SetOutcome outcome(roots);
    Cards set;
    // The card's folders are made and its stale temporaries removed on its own check thread.
    std::vector<CheckedCard> checked =
        CheckCards(host, "r", roots, false, [](const std::string& root) {
            for (const char* folder : kCardFolders) {
                ::mkdir((std::filesystem::path(root) / folder).c_str(), 0777);
            }
            RemoveStaleTemporaries(root);
        });
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!PassedCheck(checked[i], i, outcome)) {
            continue;
        }
        CardCheck& check = checked[i].check;
        check.serialFile.reset();
        set.Add(roots[i], std::move(check.card), i, roots.size());
    }
    if (set.cards.empty()) {
        outcome.Show(host);
        return outcome.Result(each);
    }
    auto client = OpenClientFor(settings);
    const std::string base = settings.EffectiveBaseUrl();
    ListFetch list = FetchManualsList(host, *client, base);
    if (list.fetched.failure == DownloadFailure::Stopped) {
        set.KeepWhatArrived(host, {{0, kListName, {}}}, roots.size() > 1);
        return CommandResult::Stopped;
    }
    const std::int32_t count = list.count;
    if (!list.problem.empty()) {
        // A bad list must never empty a card: nothing is deleted or written.
        for (std::size_t c = 0; c < set.cards.size(); ++c) {
            set.cards[c]->report.Fail(0, kListName, list.problem);
            outcome.SetFromReport(set.place[c], set.cards[c]->report, host.ListsEveryFailure());
        }
        host.SetProgressRange(count);
        host.SetProgressPos(0);
        outcome.Show(host);
        return outcome.Result(each);
    }
    auto keys = std::make_shared<ListedKeys>();
    ListedKeys& listedKeys = *keys;
    const ListPlan plan = PlanEntries(list.entries, listedKeys);
    const std::string unended = KeepUnendedLine(list, listedKeys);
    list.entries = {}; // the plan holds what the run needs of them

    host.SetProgressRange(count);
    const std::size_t afterEntries = plan.Size();
    std::vector<std::shared_ptr<CardUnlisted>> unlisted;
    // A list that may have been cut gives no file up for room either.
    for (const auto& card : set.cards) {
        unlisted.push_back(std::make_shared<CardUnlisted>(card->root, keys, card->report));
        if (!list.fetched.lengthUnknown) {
            card->room = unlisted.back();
        }
    }
    // A list that ended with the connection may have lost its last lines: its files are
    // fetched, but no file is removed for being unlisted.
    const bool listMayBeCut = list.fetched.lengthUnknown;
    const auto finish = [&](SetCard& card) {
        CommitAndRecord(card);
        if (!unended.empty()) {
            card.report.Fail(afterEntries, kListName, unended);
        }
        if (listMayBeCut) {
            card.report.Fail(afterEntries, kListName, ListLengthUnknownReason(base));
        }
        if (card.report.Complete() && card.guard->StillThere()) {
            unlisted[set.IndexOf(card)]->files.RemoveAll(card.report, afterEntries);
        }
    };
    std::vector<Todo> listed;
    listed.reserve(plan.Size());
    for (std::size_t index = 0; index < plan.Size(); ++index) {
        if (plan[index].listed) {
            listed.push_back({index, plan.View(plan[index].shown), plan[index].problem});
        }
    }
    FilesAhead files(*client, static_cast<std::size_t>(count), [&](std::size_t index) {
        const ListPlan::Entry& planned = plan[index];
        if (!planned.listed) {
            return std::optional<FileJob>();
        }
        // The request names the same resolved path as the card, so that ".." in an entry
        // cannot reach outside the server's DATA folder either.
        const std::string serverPath =
            ResolveCardRelative(std::string(plan.View(planned.raw))).value_or(std::string());
        FileJob job{base + "DATA/" + UrlForm(serverPath), std::string(plan.View(planned.shown)),
                    index, std::vector<CardTask>(set.cards.size())};
        for (CardTask& task : job.cards) {
            if (!planned.problem.empty()) {
                task.kind = CardTask::Kind::Fail;
                task.reason = planned.problem;
                continue;
            }
            // Its path and what its copy says are judged on each card's own lane.
            task.kind = CardTask::Kind::Write;
            task.relative = plan.View(planned.relative);
            task.checkTarget = true;
            task.askRecords = !settings.full;
        }
        return std::optional<FileJob>(std::move(job));
    });
    const auto fan = FanOut::Start(set.All(), finish);
    for (std::int32_t i = 0; i < count; ++i) {
        host.RefreshAndPump();
        host.SetProgressPos(i);
        const auto started = [&] {
            host.FileStarted(static_cast<std::size_t>(i) + 1, plan.Size(), i + 1);
        };
        if (!files.Send(*fan, *client, host, static_cast<std::size_t>(i), settings.retries,
                        started)) {
            fan->Stop();
            files.End();
            set.KeepWhatArrived(host, listed, roots.size() > 1); // the unlisted files stay
            return CommandResult::Stopped;
        }
    }
    files.End();
    if (!fan->SecondTries(*client, host, settings.retries)) {
        fan->Stop();
        set.KeepWhatArrived(host, listed, roots.size() > 1);
        return CommandResult::Stopped;
    }
    fan->End();
    CloseClient(client);
    set.Report(outcome, listed, host.ListsEveryFailure());
    host.SetProgressPos(0);
    outcome.Show(host);
    return outcome.Result(each);
}

} // namespace

CommandResult UpdateManualsAndDatabase(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                       const ClientSettings& settings,
                                       std::vector<CardResult>* each) {
    return Guarded(host, [&] { return UpdateManualsOnCards(host, cardRoots, settings, each); });
}

} // namespace rq7
