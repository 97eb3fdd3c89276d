#include "card_status_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <functional>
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
#include "request_scheduler.h"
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
    int connections;
    const CardGuard& guard;
    const std::string& root;
    const UpdateRecords& records;
    CardStatusAccount& account;
    bool stopped = false;
};

// The next line of a part of the account: known already when path is empty, otherwise
// found by asking the server for the card file at path (recorded under recordName), whose
// server copy is at url.
struct NextLine {
    StatusLine line;
    std::size_t* current = nullptr; // the count a current file adds to
    std::string url;
    std::string recordName;
    std::filesystem::path path;
};
using NextLineSource = std::function<bool(NextLine&)>; // false: the part has no more

// The lines of one part of the account (software, manuals), found as a second run finds
// them: the same records, content check and conditional requests, with up to a few times
// `connections` of them under way, and no byte of a full answer read past its first ones.
// Each card copy is checked just before its file's request is queued; the answers are
// judged in the part's order, so that the account reads as the commands take their files.
class Asking {
public:
    Asking(Looking& looking, NextLineSource next)
        : looking_(looking), next_(std::move(next)), scheduler_(looking.client),
          window_(2 * static_cast<std::size_t>(std::max(1, looking.connections))) {
        scheduler_.AskChangedWhole(false); // a changed file is all a status needs to know
        scheduler_.SetFeed([this] { Fill(); });
    }

    void Run() {
        Fill();
        while (!ahead_.empty() && !looking_.stopped) {
            Pending pending = std::move(ahead_.front());
            ahead_.pop_front();
            if (pending.asked) {
                --asked_;
                RequestHandle request = scheduler_.Take(pending.place);
                Judge(pending, *request);
                CloseRequest(request);
                if (looking_.stopped) {
                    break;
                }
            }
            if (pending.current != nullptr && pending.line.verdict == StatusVerdict::Current) {
                ++*pending.current;
            }
            looking_.account.lines.push_back(std::move(pending.line));
            Fill();
        }
        scheduler_.Clear(); // a stop: what is still under way is given up at once
    }

private:
    struct Pending {
        StatusLine line;
        std::size_t* current = nullptr;
        bool asked = false; // a request at place waits for its answer
        std::size_t place = 0;
        std::string url;
        Validators ask;
    };

    // Called before each refill as well, while an earlier file's answer is awaited.
    void Fill() {
        while (!done_ && !looking_.stopped && asked_ < window_) {
            if (!looking_.host.KeepAlive()) {
                looking_.stopped = true;
                return;
            }
            NextLine next;
            if (!next_(next)) {
                done_ = true;
                return;
            }
            Pending& pending = ahead_.emplace_back();
            pending.line = std::move(next.line);
            pending.current = next.current;
            if (next.path.empty()) {
                continue;
            }
            pending.ask = AskIfChanged(looking_.records.Find(next.recordName), next.path);
            if (pending.ask.Empty()) {
                // No record it could trust: the update asks for the file whole, whatever the
                // server has.
                pending.line.verdict =
                    StateOf(next.path) ? StatusVerdict::Replace : StatusVerdict::Add;
                continue;
            }
            pending.url = next.url;
            pending.place = scheduler_.Queue(std::move(next.url), pending.ask);
            pending.asked = true;
            ++asked_;
        }
    }

    void Judge(Pending& pending, Request& request) {
        static std::array<std::uint8_t, kFirstBytes> first;
        StatusLine& line = pending.line;
        const ReadResult read = ReadOnce(request, first.data(), first.size());
        const DownloadFailure failure = FailureOf(request);
        if (!read.ok && IsCurrent(pending.ask, failure)) {
            line.verdict = StatusVerdict::Current;
        } else if (read.ok || failure == DownloadFailure::Changed) {
            line.verdict = StatusVerdict::Replace; // another version: the update would write it
        } else if (failure == DownloadFailure::Stopped) {
            looking_.stopped = true;
        } else {
            if (const std::string detail = DetailOf(request); !detail.empty()) {
                looking_.host.FailureDetail(line.name, detail);
            }
            line.verdict = StatusVerdict::Unchecked;
            line.reason = DescribeFailure(request, pending.url);
        }
    }

    Looking& looking_;
    NextLineSource next_;
    RequestScheduler scheduler_;
    const std::size_t window_; // requests queued and not yet judged, at most
    std::deque<Pending> ahead_;
    std::size_t asked_ = 0;
    bool done_ = false;
};

void LookAtSoftware(Looking& looking, const std::string& base) {
    looking.account.software = true;
    std::size_t index = 0;
    Asking(looking, [&](NextLine& next) {
        if (index == std::size(kSoftwareFiles)) {
            return false;
        }
        const SoftwareFile& file = kSoftwareFiles[index++];
        next.line = {file.cardName, StatusVerdict::Replace, {}};
        next.current = &looking.account.softwareCurrent;
        next.url = base + file.serverName;
        next.recordName = file.cardName;
        next.path = CardPath(looking.root, file.cardName);
        return true;
    }).Run();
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
    std::size_t index = 0;
    Asking(looking, [&](NextLine& next) {
        while (index < plan.Size()) {
            const ListPlan::Entry& planned = plan[index++];
            if (!planned.listed) {
                continue;
            }
            next.line = {std::string(plan.View(planned.shown)), StatusVerdict::NotUpdated, {}};
            if (!planned.problem.empty()) {
                next.line.reason = std::string(planned.problem);
                refused = true;
                return true;
            }
            const std::string relative(plan.View(planned.relative));
            const CardPathCheck target = CheckCardTarget(looking.root, relative);
            if (target.status == CardPathStatus::FolderMissing &&
                UpdateMakesFolder(looking.root, relative)) {
                next.line.verdict = StatusVerdict::Add;
                return true;
            }
            if (target.status != CardPathStatus::Ok) {
                next.line.reason = TargetProblem(looking.guard, target, relative);
                refused = true;
                return true;
            }
            next.line.verdict = StatusVerdict::Replace;
            next.current = &account.manualsCurrent;
            // The server's path as the update forms it: from the resolved entry.
            next.url = base + "DATA/" +
                       UrlForm(ResolveCardRelative(std::string(plan.View(planned.raw)))
                                   .value_or(std::string()));
            next.recordName = relative;
            next.path = target.Target();
            return true;
        }
        return false;
    }).Run();
    if (looking.stopped) {
        return;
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
    // A request answered ahead of its turn keeps no more than a read takes of it.
    auto client = OpenClientFor(settings, kFirstBytes);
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
        Looking looking{host, *client, settings.connections, *check.card, root, records, account};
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
