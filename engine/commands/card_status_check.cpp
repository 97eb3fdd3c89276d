#include "card_status_check.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <set>

#include "card/card.h"
#include "card_check.h"
#include "command_guard.h"
#include "device_folder_id.h"
#include "manuals_update.h"
#include "messages.h"
#include "network.h"
#include "records/update_records.h"
#include "rq7_update.h"
#include "software_files.h"
#include "update_rules.h"

namespace rq7 {

namespace {

constexpr const char* kCurrentText = "Current !";
constexpr const char* kNotCurrentText = "Not current !";
constexpr const char* kUncheckedText = "Not everything could be checked !";
constexpr const char* kStatusStoppedText = "Stopped: not every card was checked.";

// Enough of a full answer to tell it from a failed one (a read blocks until its buffer is
// full or the body ended); the rest of the body is never read.
constexpr std::size_t kFirstBytes = 4096;

std::string Count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file is current" : " files are current");
}

// One card being looked at.
struct Looking {
    UpdateHost& host;
    DownloadClient& client;
    const CardGuard& guard;
    const std::string& root;
    const UpdateRecords& records;
    CardStatusAccount& account;
    bool stopped = false;
};

// What a second run would do with the card file at path (recorded under recordName), whose
// server copy is at url: the same records, content check and conditional request, with no
// byte of a full answer read past its first ones.
StatusLine LookAtFile(Looking& looking, const std::string& url, const std::string& name,
                      const std::string& recordName, const std::filesystem::path& path) {
    StatusLine line{name, StatusVerdict::Replace, {}};
    const Validators ask = AskIfChanged(looking.records.Find(recordName), path);
    if (ask.Empty()) {
        // No record it could trust: the update asks for the file whole, whatever the server has.
        line.verdict = StateOf(path) ? StatusVerdict::Replace : StatusVerdict::Add;
        return line;
    }
    static std::array<std::uint8_t, kFirstBytes> first;
    RequestHandle request = OpenRequest(looking.client, url, ask);
    const ReadResult read = ReadOnce(*request, first.data(), first.size());
    const DownloadFailure failure = FailureOf(*request);
    if (!read.ok && IsCurrent(ask, failure)) {
        line.verdict = StatusVerdict::Current;
    } else if (read.ok || failure == DownloadFailure::Changed) {
        line.verdict = StatusVerdict::Replace; // another version: the update would write it
    } else if (failure == DownloadFailure::Stopped) {
        looking.stopped = true;
    } else {
        if (const std::string detail = DetailOf(*request); !detail.empty()) {
            looking.host.FailureDetail(name, detail);
        }
        line.verdict = StatusVerdict::Unchecked;
        line.reason = DescribeFailure(*request, url);
    }
    CloseRequest(request);
    return line;
}

void Add(Looking& looking, StatusLine line, std::size_t& current) {
    if (line.verdict == StatusVerdict::Current) {
        ++current;
    }
    looking.account.lines.push_back(std::move(line));
}

void LookAtSoftware(Looking& looking, const std::string& base) {
    looking.account.software = true;
    for (const SoftwareFile& file : kSoftwareFiles) {
        if (looking.stopped || !looking.host.KeepAlive()) {
            looking.stopped = true;
            return;
        }
        Add(looking,
            LookAtFile(looking, base + file.serverName, file.cardName, file.cardName,
                       CardPath(looking.root, file.cardName)),
            looking.account.softwareCurrent);
    }
}

// A missing Instructions or DB folder is made by the update before its first file.
bool UpdateMakesFolder(const std::filesystem::path& root, const std::string& relative) {
    const std::string folder = relative.substr(0, relative.rfind('/'));
    for (const char* made : kCardFolders) {
        struct stat info {};
        if (folder == made && ::lstat((root / made).c_str(), &info) != 0) {
            return true;
        }
    }
    return false;
}

void LookAtManuals(Looking& looking, const ListFetch& list, const std::string& base) {
    CardStatusAccount& account = looking.account;
    account.manuals = true;
    if (!list.problem.empty()) {
        account.lines.push_back({kListName, StatusVerdict::Unchecked, list.problem});
        return;
    }
    ListedKeys listedKeys;
    const ListPlan plan = PlanEntries(list.entries, listedKeys);
    const std::string unended = KeepUnendedLine(list, listedKeys);
    bool refused = false; // the update would not be complete, so it would remove nothing
    for (std::size_t index = 0; index < plan.Size(); ++index) {
        const ListPlan::Entry& planned = plan[index];
        if (!planned.listed) {
            continue;
        }
        if (looking.stopped || !looking.host.KeepAlive()) {
            looking.stopped = true;
            return;
        }
        const std::string shown(plan.View(planned.shown));
        if (!planned.problem.empty()) {
            account.lines.push_back(
                {shown, StatusVerdict::NotUpdated, std::string(planned.problem)});
            refused = true;
            continue;
        }
        const std::string relative(plan.View(planned.relative));
        const CardPathCheck target = CheckCardTarget(looking.root, relative);
        if (target.status == CardPathStatus::FolderMissing &&
            UpdateMakesFolder(looking.root, relative)) {
            account.lines.push_back({shown, StatusVerdict::Add, {}});
            continue;
        }
        if (target.status != CardPathStatus::Ok) {
            account.lines.push_back(
                {shown, StatusVerdict::NotUpdated, TargetProblem(looking.guard, target, relative)});
            refused = true;
            continue;
        }
        // The server's path as the update forms it: from the resolved entry.
        const std::string url =
            base + "DATA/" +
            UrlForm(
                ResolveCardRelative(std::string(plan.View(planned.raw))).value_or(std::string()));
        Add(looking, LookAtFile(looking, url, shown, relative, target.Target()),
            account.manualsCurrent);
    }
    if (!unended.empty()) {
        account.lines.push_back({kListName, StatusVerdict::NotUpdated, unended});
        refused = true;
    }
    if (list.fetched.lengthUnknown) {
        // A list that may have lost its last lines removes nothing.
        account.lines.push_back(
            {kListName, StatusVerdict::NotUpdated, ListLengthUnknownReason(base)});
        refused = true;
    }
    if (refused) {
        return;
    }
    for (const UnlistedFiles::Unlisted& file : UnlistedFiles(looking.root, listedKeys).Find()) {
        account.lines.push_back({file.folder + "/" + file.name, StatusVerdict::Remove, {}});
    }
}

struct CardPart {
    std::string root;
    CommandResult result = CommandResult::Done;
    std::string message;
};

} // namespace

bool CardStatusAccount::Current() const {
    for (const StatusLine& line : lines) {
        if (line.verdict != StatusVerdict::Current) {
            return false;
        }
    }
    return true;
}

bool CardStatusAccount::Unknown() const {
    bool unchecked = false;
    for (const StatusLine& line : lines) {
        if (line.verdict != StatusVerdict::Current && line.verdict != StatusVerdict::Unchecked) {
            return false;
        }
        unchecked = unchecked || line.verdict == StatusVerdict::Unchecked;
    }
    return unchecked;
}

std::string CardStatusAccount::Message(bool listCurrent) const {
    std::string text = Current() ? kCurrentText : Unknown() ? kUncheckedText : kNotCurrentText;
    for (const StatusLine& line : lines) {
        switch (line.verdict) {
        case StatusVerdict::Current:
            if (listCurrent) {
                text += "\n" + line.name + ": current";
            }
            break;
        case StatusVerdict::Replace:
            text += "\n" + line.name + ": would be replaced";
            break;
        case StatusVerdict::Add:
            text += "\n" + line.name + ": would be added";
            break;
        case StatusVerdict::Remove:
            text += "\n" + line.name + ": would be removed, the list no longer names it";
            break;
        case StatusVerdict::NotUpdated:
            text += "\n" + line.name + ": would not be updated: " + line.reason;
            break;
        case StatusVerdict::Unchecked:
            text += "\n" + line.name + ": could not be checked: " + line.reason;
            break;
        }
    }
    if (software) {
        text += "\nsoftware: " + Count(softwareCurrent);
    }
    if (manuals) {
        text += "\nmanuals: " + Count(manualsCurrent);
    }
    return text;
}

namespace {

CommandResult CheckCardsUnguarded(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                  const ClientSettings& settings, const StatusChoice& choice) {
    std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    if (roots.empty()) {
        roots.emplace_back(); // no card chosen
    }
    auto client = OpenClientFor(settings);
    const std::string server = settings.EffectiveBaseUrl();
    std::optional<ListFetch> list; // fetched once, for the first card that passed its check
    std::vector<CardPart> parts;
    bool stopped = false;
    for (const std::string& root : roots) {
        CardPart& part = parts.emplace_back();
        part.root = root;
        if (stopped) {
            part.result = CommandResult::Stopped;
            part.message = kStatusStoppedText;
            continue;
        }
        CheckHost checkHost(host);
        CardCheck check = LookAtCard(checkHost, "rb", root);
        if (check.outcome != CardCheckOutcome::Ok) {
            part.result = CheckFailure(check);
            part.message = checkHost.message;
            continue;
        }
        std::string folderId;
        if (choice.software) {
            std::uint8_t serial[kSerialBytes] = {};
            if (std::fread(serial, kSerialBytes, 1, check.serialFile.get()) != 1) {
                ShowWrongDrive(checkHost, kShortSerialFileReason);
                part.result = CommandResult::CardCheckFailed;
                part.message = checkHost.message;
                continue;
            }
            folderId = DeriveDeviceFolderId(serial);
        }
        check.serialFile.reset();
        const UpdateRecords records(check.card->Serial(), root);
        CardStatusAccount account;
        Looking looking{host, *client, *check.card, root, records, account};
        SetWaitHook(*client, [&host](const TransferStatus&) { return host.KeepAlive(); });
        if (choice.software) {
            LookAtSoftware(looking, server + "UUU/" + folderId + "/");
        }
        if (choice.manuals && !looking.stopped) {
            if (!list) {
                list = FetchManualsList(host, *client, server);
                SetWaitHook(*client, [&host](const TransferStatus&) { return host.KeepAlive(); });
            }
            if (list->fetched.failure == DownloadFailure::Stopped) {
                looking.stopped = true;
            } else {
                LookAtManuals(looking, *list, server);
            }
        }
        SetWaitHook(*client, {});
        stopped = looking.stopped;
        if (stopped) {
            part.result = CommandResult::Stopped;
            part.message = kStatusStoppedText;
            continue;
        }
        part.result = account.Current() ? CommandResult::Done : CommandResult::Incomplete;
        part.message = account.Message(choice.listCurrent);
    }
    CloseClient(client);

    std::string message;
    bool allCurrent = true;
    bool noneChecked = true;
    for (const CardPart& part : parts) {
        const std::string prefix = parts.size() > 1 ? part.root + ": " : std::string();
        message += (message.empty() ? "" : "\n") + prefix + part.message;
        allCurrent = allCurrent && part.result == CommandResult::Done;
        noneChecked = noneChecked && part.result == CommandResult::CardCheckFailed;
    }
    host.ShowAccount(message);
    host.ShowMessage(message);
    if (stopped) {
        return CommandResult::Stopped;
    }
    if (parts.size() == 1) {
        return parts.front().result;
    }
    return allCurrent    ? CommandResult::Done
           : noneChecked ? CommandResult::CardCheckFailed
                         : CommandResult::Incomplete;
}

} // namespace

CommandResult CheckCardsCurrent(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                const ClientSettings& settings, const StatusChoice& choice) {
    return Guarded(host, [&] { return CheckCardsUnguarded(host, cardRoots, settings, choice); });
}

} // namespace rq7
