/*
 * Brings the card's manual and database folders in line with the server's list. The whole list is
 * read and judged first, because files it does not name are deleted from the card before the first
 * download starts. Each entry then passes through name and target checks into a shared batch,
 * which is committed once at the end. An entry that fails goes into the report and the loop
 * carries on with the next. Names are compared in the form FoldCase gives them, both when the keep
 * sets are built and when a folder is cleared.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <dirent.h>
#include <set>
#include <unistd.h>
#include <vector>

#include "card_check.h"
#include "card_download.h"
#include "card_file_writer.h"
#include "card_paths.h"
#include "card_write_batch.h"
#include "file_list.h"
#include "manuals_update.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

namespace {

constexpr const char* kListName = "FILELIST.TXT";
// These folders are created when missing and also cleared of unlisted files, so a name added here
// exposes that folder's files to deletion.
constexpr const char* kCardFolders[] = {"Instructions", "DB"};

// The card's FAT file system compares names without regard to ASCII case.
std::string FoldCase(std::string text) {
    // Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Returns an empty string for a usable list. The order of the tests matters: a failed or truncated
// fetch loads as zero entries, so testing the count first would hide the real reason. namesFiles
// catches lists with lines but no names: six CR LF pairs make 12 bytes and six entries, all of
// them Empty.
std::string ListFailure(const FetchResult& fetched, std::int32_t entries, bool namesFiles) {
    if (!fetched.ok) {
        return DescribeFailure(fetched.failure, fetched.httpStatus);
    }
    if (fetched.truncated) {
        return "the list is larger than 1 MiB and would be cut";
    }
    if (entries == 0 || !namesFiles) {
        return "the list names no files";
    }
    return {};
}

// Only the first 40 listed bytes are shown, enough to find the line in the list.
std::string TooLongName(const ListEntry& entry) {
    return CardForm(ListTextToUtf8(entry.raw.substr(0, 40))) + "...";
}

// For "DB/maps/a.bin" the folder named in the message is "DB/maps"; a name without "/" gives an
// empty folder. A missing folder has two possible causes, so the root is examined before the
// folder is blamed.
std::string TargetProblem(const std::filesystem::path& root, const CardPathCheck& check,
                          const std::string& relative) {
    const auto slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
    switch (check.status) {
    case CardPathStatus::FolderMissing:
        if (struct stat info{}; ::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return CardErrorReason(ENOENT); // the card itself is gone
        }
        return "the folder \"" + folder + "\" does not exist on the card";
    case CardPathStatus::LeavesCard:
        return "the path leads outside the card";
    case CardPathStatus::IsFolder:
        return "a folder of that name is on the card";
    case CardPathStatus::Ok:
        break;
    }
    return {};
}

} // namespace

// keepFolded must hold bare file names already folded by FoldCase, since only the card's side is
// folded here. A folder that cannot be opened is left as it is. Names are collected first and
// removed afterwards, so that the removals do not disturb the directory walk.
void ClearFolderFiles(const std::filesystem::path& folderPath,
                      const std::set<std::string>& keepFolded) {
    DIR* dir = ::opendir(folderPath.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(dir)) {
        // Copied because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        // Links are not followed, so a link to a folder counts as a file here and is removed
        // unless its name is kept. An entry that cannot be examined stays.
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(info.st_mode)) {
            continue; // sub-folders and their files stay
        }
        if (keepFolded.count(FoldCase(name)) == 0) {
            doomed.push_back(name);
        }
    }
    for (const std::string& name : doomed) {
        // unlinkat removes a link itself and never what it points to.
        ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::closedir(dir);
}

CommandResult UpdateManualsAndDatabase(UpdateHost& host, const ClientSettings& settings) {
    const std::string card = TargetDrive; // one card for the whole command
    if (CheckCard(host, "r", card).outcome != CardCheckOutcome::Ok) {
        return CommandResult::CardCheckFailed;
    }
    const std::filesystem::path root = card;
    auto client = OpenClient(settings);
    const std::string base = settings.EffectiveBaseUrl();

    // While the list is fetched, its progress appears under the list's own name, and a false from
    // KeepAlive ends the fetch as Stopped.
    SetWaitHook(*client, [&host](const TransferStatus& status) {
        host.TransferProgress(kListName, status.bytes, status.total);
        return host.KeepAlive();
    });
    FileList list;
    const FetchResult fetched = list.FetchFileList(*client, base);
    // Leaves before the folders are made or anything is deleted.
    if (fetched.failure == DownloadFailure::Stopped) {
        return CommandResult::Stopped;
    }
    const std::int32_t count = list.EntryCount();
    std::vector<ListEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    bool namesFiles = false;
    for (std::int32_t i = 0; i < count; ++i) {
        entries.push_back(list.NextEntry());
        namesFiles = namesFiles || entries.back().kind == ListEntry::Kind::Entry;
    }

    // mkdir fails on a folder that already exists, which is fine; one that could not be made shows
    // up later in the target checks.
    for (const char* folder : kCardFolders) {
        ::mkdir((root / folder).c_str(), 0777);
    }
    RemoveStaleTemporaries(root);

    UpdateReport report;
    const std::string listProblem = ListFailure(fetched, count, namesFiles);
    if (!listProblem.empty()) {
        // A bad list must never empty the card: nothing is deleted or written.
        report.Fail(kListName, listProblem);
        host.SetProgressRange(count);
        host.SetProgressPos(0);
        host.ShowMessage(report.Message());
        return CommandResult::Incomplete;
    }

    std::set<std::string> listed;
    for (const ListEntry& entry : entries) {
        if (entry.kind == ListEntry::Kind::Entry) {
            // Entries that resolve to no card path are passed over silently here; the download
            // loop reports them.
            if (auto relative = ResolveCardRelative(CardForm(entry.name))) {
                listed.insert(FoldCase(*relative));
            }
        }
    }
    for (const char* folder : kCardFolders) {
        if (CheckCardFolder(root, folder) != CardPathStatus::Ok) {
            continue; // never empty a folder that leads off the card
        }
        std::set<std::string> keep;
        const std::string prefix = FoldCase(std::string(folder) + "/");
        for (const std::string& name : listed) {
            // With the prefix "db/", the listed "db/index.bin" keeps "index.bin", while
            // "db/maps/a.bin" is skipped: it lies in a sub-folder, which ClearFolderFiles does not
            // enter.
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                name.find('/', prefix.size()) == std::string::npos) {
                keep.insert(name.substr(prefix.size()));
            }
        }
        ClearFolderFiles(root / folder, keep);
    }

    host.SetProgressRange(count);
    CardWriteBatch batch(report);
    std::set<std::string> touched; // folders written into, cleared of stale temporaries once
    for (std::int32_t i = 0; i < count; ++i) {
        host.RefreshAndPump();
        // The position counts list lines, not downloads, so empty and refused lines move the bar
        // too.
        host.SetProgressPos(i);
        const ListEntry& entry = entries[static_cast<std::size_t>(i)];
        if (entry.kind == ListEntry::Kind::Empty) {
            continue;
        }
        if (entry.kind == ListEntry::Kind::TooLong) {
            report.Fail(TooLongName(entry), "the line in FILELIST.TXT is longer than 99 bytes");
            continue;
        }
        const std::string shown = CardForm(entry.name);
        const auto relative = ResolveCardRelative(shown);
        if (!relative) {
            report.Fail(shown, "names no file on the card");
            continue;
        }
        const CardPathCheck target = CheckCardTarget(root, *relative);
        if (target.status != CardPathStatus::Ok) {
            report.Fail(shown, TargetProblem(root, target, *relative));
            continue;
        }
        if (touched.insert(target.folder.string()).second) {
            RemoveStaleTemporaries(target.folder);
        }
        // The request names the same resolved path as the card, so that ".." in an entry
        // cannot reach outside the server's DATA folder either.
        const std::string serverPath = ResolveCardRelative(entry.raw).value_or(std::string());
        // The URL is built from the listed bytes and the card name from their UTF-8 form: a lone
        // byte 0xE9 is requested as "%E9" but written to the card as C3 A9.
        const CardStatus status = DownloadToCard(
            *client, host, base + "DATA/" + UrlForm(serverPath), target.Target(), shown, batch);
        if (status.stopped) {
            return CommandResult::Stopped;
        }
        if (!status.ok) {
            report.Fail(shown, status.reason);
        }
    }
    CloseClient(client);
    // The batch was given the report when it was built, so the commit comes before the message and
    // the result are drawn from it.
    batch.Commit();
    host.SetProgressPos(0);
    host.ShowMessage(report.Message());
    return report.Complete() ? CommandResult::Done : CommandResult::Incomplete;
}

} // namespace rq7
