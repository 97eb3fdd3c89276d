// The commands on several cards: each card checked and locked on its own, every server file
// downloaded once and fanned out to the cards (fan_out.h), each card's result under its root.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "card/card.h"
#include "card_check.h"
#include "card_download.h"
#include "command_guard.h"
#include "device_folder_id.h"
#include "fan_out.h"
#include "manuals_update.h"
#include "messages.h"
#include "network.h"
#include "request_scheduler.h"
#include "rq7_update.h"
#include "software_files.h"
#include "update_report.h"

namespace rq7 {

namespace {

// Takes what a card's check would show, for the card's part of the one message.
class CheckHost : public UpdateHost {
public:
    explicit CheckHost(UpdateHost& host) : host_(host) {}
    void ShowMessage(const std::string& text) override { message = text; }
    void ShowAccount(const std::string& text) override { account = text; }
    bool ListsEveryFailure() const override { return host_.ListsEveryFailure(); }
    void SetProgressRange(std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void RefreshAndPump() override { host_.RefreshAndPump(); }
    bool KeepAlive() override { return host_.KeepAlive(); }

    std::string message;
    std::string account;

private:
    UpdateHost& host_;
};

// Each card's part of the message, and the command's result.
class SetOutcome {
public:
    explicit SetOutcome(const std::vector<std::string>& roots) : parts_(roots.size()) {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            parts_[i].root = roots[i];
        }
    }
    void Set(std::size_t card, CommandResult result, std::string message,
             std::string account = {}) {
        parts_[card].result = result;
        parts_[card].account = account.empty() ? message : std::move(account);
        parts_[card].message = std::move(message);
    }
    void SetFromReport(std::size_t card, const UpdateReport& report, bool everyLine) {
        Set(card, report.Complete() ? CommandResult::Done : CommandResult::Incomplete,
            report.Message(everyLine), report.Message(true));
    }
    std::string Message() const { return Joined(&Part::message); }
    // The closing message, after the whole account of every card.
    void Show(UpdateHost& host) const {
        host.ShowAccount(Joined(&Part::account));
        host.ShowMessage(Message());
    }
    CommandResult Result(std::vector<CardResult>* each) const {
        bool allDone = true;
        bool noneChecked = true;
        for (const Part& part : parts_) {
            allDone = allDone && part.result == CommandResult::Done;
            noneChecked = noneChecked && part.result == CommandResult::CardCheckFailed;
            if (each != nullptr) {
                each->push_back({part.root, part.result});
            }
        }
        if (allDone) {
            return CommandResult::Done;
        }
        return noneChecked ? CommandResult::CardCheckFailed : CommandResult::Incomplete;
    }

private:
    struct Part {
        std::string root;
        CommandResult result = CommandResult::Done;
        std::string message;
        std::string account;
    };
    std::string Joined(std::string Part::*text) const {
        std::string joined;
        for (const Part& part : parts_) {
            joined += (joined.empty() ? "" : "\n") + part.root + ": " + part.*text;
        }
        return joined;
    }
    std::vector<Part> parts_;
};

// One card left: the single-card command as it is.
template <typename Run>
CommandResult OnOneCard(const std::string& root, std::vector<CardResult>* each, Run run) {
    const std::string chosen = TargetDrive;
    TargetDrive = root;
    const CommandResult result = run();
    TargetDrive = chosen;
    if (each != nullptr) {
        each->push_back({root, result});
    }
    return result;
}

// A file of the command, for the account of a stop.
struct Todo {
    std::size_t order;
    std::string name;
    std::string refused; // why it was refused without a request; empty when it was not
};

// The cards that passed their check, each with its report, records and batch.
struct Cards {
    std::vector<std::unique_ptr<SetCard>> cards;
    std::vector<std::size_t> place; // each card's place among the roots

    // lanes: the cards that may be written at once, whose writers share the open files.
    SetCard& Add(const std::string& root, std::unique_ptr<CardGuard> guard, std::size_t at,
                 std::size_t lanes) {
        auto card = std::make_unique<SetCard>();
        card->root = root;
        card->guard = std::move(guard);
        card->records = std::make_unique<UpdateRecords>(card->guard->Serial(), root);
        card->batch = std::make_unique<CardWriteBatch>(
            card->report, *card->guard, CardWriteBatch::GroupFilesFor(WritersPerLane(lanes)));
        cards.push_back(std::move(card));
        place.push_back(at);
        return *cards.back();
    }
    std::vector<SetCard*> All() const {
        std::vector<SetCard*> all;
        for (const auto& card : cards) {
            all.push_back(card.get());
        }
        return all;
    }
    std::size_t IndexOf(const SetCard& card) const {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (cards[i].get() == &card) {
                return i;
            }
        }
        return cards.size();
    }
    // A stopped command, with nothing more fetched: on each card the copies that are complete
    // go in place (a bounded amount: a batch holds at most two groups), the files not yet in
    // place keep their old copies and are named, with their own reason when they were refused.
    // todo is every file the command had to write: its place in the report, its name and the
    // reason it was refused (empty when it was not). Files found current count as updated.
    void KeepWhatArrived(UpdateHost& host, const std::vector<Todo>& todo, bool underRoots) {
        std::string text;
        for (const auto& card : cards) {
            card->batch->Commit();
            for (const Todo& file : todo) {
                const bool arrived = card->current.count(file.order) != 0 ||
                                     std::any_of(card->downloaded.begin(), card->downloaded.end(),
                                                 [order = file.order](const Downloaded& got) {
                                                     return got.order == order;
                                                 });
                if (!arrived && !card->report.Failed(file.order)) {
                    card->report.Fail(file.order, file.name,
                                      file.refused.empty() ? kStoppedReason : file.refused);
                }
            }
            const std::size_t updated =
                UpdatedCount(card->downloaded, card->report) + card->current.size();
            RecordDownloads(card->downloaded, card->report, *card->guard, card->root,
                            *card->records);
            text += (text.empty() ? "" : "\n") + (underRoots ? card->root + ": " : std::string()) +
                    card->report.StoppedMessage(updated);
        }
        host.ShowStopped(text);
    }
};

void CommitAndRecord(SetCard& card) {
    card.batch->Commit();
    RecordDownloads(card.downloaded, card.report, *card.guard, card.root, *card.records);
}

// The files a card had no room for beside their old copies, each on its own as a single card
// takes it (its own request); false when the host asked to stop.
bool SecondTries(SetCard& card, DownloadClient& client, UpdateHost& host,
                 const ClientSettings& settings, RoomMaker* makeRoom) {
    CardDownloads downloads{client, host, *card.batch, *card.guard, makeRoom, settings.retries};
    for (const auto& [url, file] : card.noRoom) {
        const CardStatus status = DownloadToCard(downloads, url, file);
        if (status.stopped) {
            return false;
        }
        if (!status.ok) {
            card.report.Fail(file.order, file.name, status.reason);
        }
    }
    card.noRoom.clear();
    card.downloaded.insert(card.downloaded.end(), downloads.downloaded.begin(),
                           downloads.downloaded.end());
    return true;
}

// The files of a command in flight together. Each file some card writes is asked for a
// stretch ahead of its turn, in list order, with what its cards recorded; the cards still
// receive the files one at a time in that order. Only that stretch is planned at a time, so
// a long list holds no plan per file and card.
class FilesAhead {
public:
    // The file at an index; none when no file is sent for it.
    using Plan = std::function<std::optional<FileJob>(std::size_t index)>;

    FilesAhead(DownloadClient& client, std::size_t count, Plan plan)
        : scheduler_(std::in_place, client), count_(count), plan_(std::move(plan)) {}

    // Sends the file at index (nothing when it has none) to the cards, after recheck, when
    // given, has looked at its tasks again. Indexes come in rising order. False when the host
    // asked to stop.
    // started is told of each file that some card writes, as it starts.
    bool Send(FanOut& fan, DownloadClient& client, UpdateHost& host, std::size_t index, int retries,
              const std::function<void()>& started,
              const std::function<void(FileJob&)>& recheck = {}) {
        PlanUpTo(std::min(count_, index + kAhead));
        while (first_ < index) {
            ahead_.pop_front();
            ++first_;
        }
        Ahead file = std::move(ahead_.front());
        ahead_.pop_front();
        ++first_;
        if (!file.job) {
            return true;
        }
        if (recheck) {
            recheck(*file.job);
        }
        if (SomeCardWrites(*file.job)) {
            started();
        }
        RequestHandle asked;
        // A file whose tasks changed since is asked for anew; the request made ahead is
        // given up when a later one is taken.
        if (file.place != kNotAsked && SomeCardWrites(*file.job) &&
            SameValidators(SharedAsk(*file.job), file.ask)) {
            asked = scheduler_->Take(file.place);
        }
        return fan.Send(client, host, std::move(*file.job), retries, std::move(asked));
    }
    // Gives up every request made ahead; before the client goes.
    void End() { scheduler_.reset(); }

private:
    // More than the scheduler ever keeps ahead of the file being read (16 in flight at most,
    // 64 answered), so it never runs short of files to ask for.
    static constexpr std::size_t kAhead = 96;
    static constexpr std::size_t kNotAsked = SIZE_MAX;

    struct Ahead {
        std::optional<FileJob> job;
        std::size_t place = kNotAsked; // in the scheduler
        Validators ask;                // what it was asked with
    };

    void PlanUpTo(std::size_t end) {
        for (; planned_ < end; ++planned_) {
            Ahead file{plan_(planned_), kNotAsked, {}};
            if (file.job && SomeCardWrites(*file.job)) {
                file.ask = SharedAsk(*file.job);
                file.place = scheduler_->Queue(file.job->url, file.ask);
            }
            ahead_.push_back(std::move(file));
        }
    }

    std::optional<RequestScheduler> scheduler_;
    std::size_t count_;
    Plan plan_;
    std::size_t planned_ = 0; // files planned so far
    std::deque<Ahead> ahead_; // planned and not sent, from index first_ on
    std::size_t first_ = 0;
};

} // namespace

std::vector<std::string> DistinctCardRoots(const std::vector<std::string>& cardRoots) {
    std::vector<std::string> distinct;
    std::set<std::pair<dev_t, ino_t>> folders;
    std::set<std::string> names;
    for (const std::string& root : cardRoots) {
        struct stat info {};
        const bool known = !root.empty() && ::stat(root.c_str(), &info) == 0
                               ? !folders.insert({info.st_dev, info.st_ino}).second
                               : !names.insert(root).second;
        if (!known) {
            distinct.push_back(root);
        }
    }
    return distinct;
}

namespace {

CommandResult UpdateSoftwareOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                    const ClientSettings& settings, std::vector<CardResult>* each) {
    const std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    if (roots.size() <= 1) {
        return OnOneCard(roots.empty() ? std::string() : roots.front(), each,
                         [&] { return UpdateSoftware(host, settings); });
    }
    host.SetProgressRange(kSoftwareRange);
    SetOutcome outcome(roots);
    Cards set;
    // The cards of each device folder, the folders in the order of their first card.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> folders;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        CheckHost checkHost(host);
        CardCheck check = CheckCard(checkHost, "rb", roots[i]);
        if (check.outcome != CardCheckOutcome::Ok) {
            outcome.Set(i, CheckFailure(check), checkHost.message, checkHost.account);
            continue;
        }
        std::uint8_t serial[kSerialBytes] = {};
        const std::size_t read = std::fread(serial, kSerialBytes, 1, check.serialFile.get());
        check.serialFile.reset();
        if (read != 1) {
            // Shorter than 64 bytes: no device writes such a file.
            CheckHost shortHost(host);
            ShowWrongDrive(shortHost, kShortSerialFileReason);
            outcome.Set(i, CommandResult::CardCheckFailed, shortHost.message, shortHost.account);
            continue;
        }
        const std::string folderId = DeriveDeviceFolderId(serial);
        set.Add(roots[i], std::move(check.card), i, roots.size());
        RemoveStaleTemporaries(roots[i]);
        auto folder = std::find_if(folders.begin(), folders.end(),
                                   [&](const auto& entry) { return entry.first == folderId; });
        if (folder == folders.end()) {
            folders.push_back({folderId, {}});
            folder = std::prev(folders.end());
        }
        folder->second.push_back(set.cards.size() - 1);
    }
    if (!set.cards.empty()) {
        const auto range = static_cast<std::int32_t>(folders.size()) * kSoftwareRange;
        host.SetProgressRange(range);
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
                const SetCard& card = *set.cards[c];
                CardTask& task = job.cards[c];
                task.kind = CardTask::Kind::Write;
                task.path = CardPath(card.root, file.cardName);
                if (!settings.full) {
                    task.ask = AskIfChanged(card.records->Find(file.cardName), task.path);
                }
            }
            return std::optional<FileJob>(std::move(job));
        });
        FanOut fan(set.All(), CommitAndRecord);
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
                if (!files.Send(fan, *client, host, f * kPerFolder + i, settings.retries,
                                started)) {
                    fan.Stop();
                    files.End();
                    set.KeepWhatArrived(host, softwareFiles, roots.size() > 1);
                    return CommandResult::Stopped;
                }
            }
        }
        fan.End();
        files.End();
        for (const auto& card : set.cards) {
            if (!card->noRoom.empty()) {
                if (!SecondTries(*card, *client, host, settings, {})) {
                    set.KeepWhatArrived(host, softwareFiles, roots.size() > 1);
                    return CommandResult::Stopped;
                }
                CommitAndRecord(*card);
            }
        }
        CloseClient(client);
        host.SetProgressPos(range);
        for (const auto& [folderId, cards] : folders) {
            for (const std::size_t c : cards) {
                set.cards[c]->report.DeviceFolderMissing(kPerFolder, settings.EffectiveBaseUrl(),
                                                         "UUU/" + folderId + "/");
            }
        }
        for (std::size_t c = 0; c < set.cards.size(); ++c) {
            outcome.SetFromReport(set.place[c], set.cards[c]->report, host.ListsEveryFailure());
        }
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

namespace {

CommandResult UpdateManualsOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                   const ClientSettings& settings, std::vector<CardResult>* each) {
    const std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    if (roots.size() <= 1) {
        return OnOneCard(roots.empty() ? std::string() : roots.front(), each,
                         [&] { return UpdateManualsAndDatabase(host, settings); });
    }
    SetOutcome outcome(roots);
    Cards set;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        CheckHost checkHost(host);
        CardCheck check = CheckCard(checkHost, "r", roots[i]);
        if (check.outcome != CardCheckOutcome::Ok) {
            outcome.Set(i, CheckFailure(check), checkHost.message, checkHost.account);
            continue;
        }
        check.serialFile.reset();
        set.Add(roots[i], std::move(check.card), i, roots.size());
    }
    if (set.cards.empty()) {
        outcome.Show(host);
        return outcome.Result(each);
    }
    auto client = OpenClientFor(settings);
    const std::string base = settings.EffectiveBaseUrl();
    const ListFetch list = FetchManualsList(host, *client, base);
    if (list.fetched.failure == DownloadFailure::Stopped) {
        set.KeepWhatArrived(host, {{0, kListName, {}}}, roots.size() > 1);
        return CommandResult::Stopped;
    }
    for (const auto& card : set.cards) {
        for (const char* folder : kCardFolders) {
            ::mkdir((std::filesystem::path(card->root) / folder).c_str(), 0777);
        }
        RemoveStaleTemporaries(card->root);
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
    std::set<std::string> listedKeys;
    const std::vector<Planned> plan = PlanEntries(list.entries, listedKeys);
    const std::string unended = KeepUnendedLine(list, listedKeys);

    host.SetProgressRange(count);
    const std::size_t afterEntries = list.entries.size();
    std::vector<std::unique_ptr<UnlistedFiles>> unlisted;
    std::vector<std::unique_ptr<UnlistedRoom>> rooms;
    // A list that may have been cut gives no file up for room either.
    for (const auto& card : set.cards) {
        unlisted.push_back(std::make_unique<UnlistedFiles>(card->root, listedKeys));
        rooms.push_back(std::make_unique<UnlistedRoom>(*unlisted.back(), card->report));
        if (!list.fetched.lengthUnknown) {
            card->room = rooms.back().get();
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
            unlisted[set.IndexOf(card)]->RemoveAll(card.report, afterEntries);
        }
    };
    std::vector<Todo> listed;
    for (std::size_t index = 0; index < plan.size(); ++index) {
        if (list.entries[index].kind != ListEntry::Kind::Empty) {
            listed.push_back({index, plan[index].shown, plan[index].problem});
        }
    }
    // The card's path of an entry for one card: a task that writes, or one refused there.
    const auto taskFor = [&](const SetCard& card, const Planned& planned, CardTask& task) {
        const CardPathCheck target = CheckCardTarget(card.root, planned.relative);
        if (target.status != CardPathStatus::Ok) {
            task.kind = CardTask::Kind::Fail;
            task.reason = TargetProblem(*card.guard, target, planned.relative);
            return;
        }
        task.kind = CardTask::Kind::Write;
        task.path = target.Target();
    };
    FilesAhead files(*client, static_cast<std::size_t>(count), [&](std::size_t index) {
        const Planned& planned = plan[index];
        if (list.entries[index].kind == ListEntry::Kind::Empty) {
            return std::optional<FileJob>();
        }
        // The request names the same resolved path as the card, so that ".." in an entry
        // cannot reach outside the server's DATA folder either.
        const std::string serverPath =
            ResolveCardRelative(list.entries[index].raw).value_or(std::string());
        FileJob job{base + "DATA/" + UrlForm(serverPath), planned.shown, index,
                    std::vector<CardTask>(set.cards.size())};
        for (std::size_t c = 0; c < set.cards.size(); ++c) {
            const SetCard& card = *set.cards[c];
            CardTask& task = job.cards[c];
            if (!planned.problem.empty()) {
                task.kind = CardTask::Kind::Fail;
                task.reason = planned.problem;
                continue;
            }
            taskFor(card, planned, task);
            if (task.kind == CardTask::Kind::Write && !settings.full) {
                task.ask = AskIfChanged(card.records->Find(planned.relative), task.path);
            }
        }
        return std::optional<FileJob>(std::move(job));
    });
    // A card's path is judged again when its file's turn comes, as it was when no file was
    // asked for ahead; what the card's copy and records said stays as read.
    const auto recheck = [&](FileJob& job) {
        const Planned& planned = plan[job.order];
        for (std::size_t c = 0; c < set.cards.size(); ++c) {
            CardTask& task = job.cards[c];
            if (task.kind == CardTask::Kind::Write) {
                taskFor(*set.cards[c], planned, task);
            }
        }
    };
    FanOut fan(set.All(), finish);
    for (std::int32_t i = 0; i < count; ++i) {
        host.RefreshAndPump();
        host.SetProgressPos(i);
        const auto started = [&] {
            host.FileStarted(static_cast<std::size_t>(i) + 1, list.entries.size(), i + 1);
        };
        if (!files.Send(fan, *client, host, static_cast<std::size_t>(i), settings.retries, started,
                        recheck)) {
            fan.Stop();
            files.End();
            set.KeepWhatArrived(host, listed, roots.size() > 1); // the unlisted files stay
            return CommandResult::Stopped;
        }
    }
    fan.End();
    files.End();
    for (const auto& card : set.cards) {
        if (!card->noRoom.empty()) {
            UnlistedRoom room(*unlisted[set.IndexOf(*card)], card->report);
            if (!SecondTries(*card, *client, host, settings, listMayBeCut ? nullptr : &room)) {
                set.KeepWhatArrived(host, listed, roots.size() > 1);
                return CommandResult::Stopped;
            }
            finish(*card);
        }
    }
    CloseClient(client);
    for (std::size_t c = 0; c < set.cards.size(); ++c) {
        outcome.SetFromReport(set.place[c], set.cards[c]->report, host.ListsEveryFailure());
    }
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

namespace {

CommandResult WriteMarkerFilesOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                      std::vector<CardResult>* each) {
    const std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    if (roots.size() <= 1) {
        return OnOneCard(roots.empty() ? std::string() : roots.front(), each,
                         [&] { return WriteMarkerFiles(host); });
    }
    SetOutcome outcome(roots);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        CheckHost cardHost(host);
        const CommandResult result =
            OnOneCard(roots[i], nullptr, [&] { return WriteMarkerFiles(cardHost); });
        outcome.Set(i, result, cardHost.message.empty() ? kDoneText : cardHost.message,
                    cardHost.account);
    }
    outcome.Show(host);
    return outcome.Result(each);
}

} // namespace

CommandResult WriteMarkerFiles(UpdateHost& host, const std::vector<std::string>& cardRoots,
                               std::vector<CardResult>* each) {
    return Guarded(host, [&] { return WriteMarkerFilesOnCards(host, cardRoots, each); });
}

} // namespace rq7
