// What every command shares on its set of cards (one card is a set of one): the card's part
// of the one message, the cards that passed their check with what each keeps, and the files of
// a command in flight together.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "card/card.h"
#include "card/descriptor_budget.h"
#include "card_check.h"
#include "card_download.h"
#include "card_lane.h"
#include "fan_out.h"
#include "messages.h"
#include "request_scheduler.h"
#include "rq7_update.h"
#include "update_report.h"
#include "update_rules.h"

namespace rq7 {

// The distinct roots of a command; one empty root (no card chosen) when none was given.
std::vector<std::string> CommandRoots(const std::vector<std::string>& cardRoots);

// The part of a card that did not answer its check.
inline std::string UnansweredCheckText() {
    return std::string(kNotEverythingText) + "\n" + kStoppedAnsweringReason;
}

// One card's check, as CheckCard gives it, with what it showed.
struct CheckedCard {
    CardCheck check;
    std::string message; // what the check showed when it failed
    std::string account;
    // Its first kSerialBytes bytes, read on the check's thread when asked for; empty when
    // the file is shorter.
    std::vector<std::uint8_t> serial;
    bool answered = true; // false: the card did not answer within the bound; check is empty
};
// Checks every root at once, each on a thread of its own (on the calling one when no thread
// can be started), waiting at most FanOut::kStalled for them all: a card that does not
// answer by then is left to its thread, which owns what it took. readSerial: also read the
// serial file's bytes; prepare, when given, runs on the card's check thread once it passed.
std::vector<CheckedCard> CheckCards(UpdateHost& host, const char* openMode,
                                    const std::vector<std::string>& roots, bool readSerial,
                                    void (*prepare)(const std::string& root) = nullptr);

// Each card's part of the message, and the command's result.
class SetOutcome {
public:
    explicit SetOutcome(const std::vector<std::string>& roots) : parts_(roots.size()) {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            parts_[i].root = roots[i];
        }
    }
    // account: the card's whole account when it differs from its message; empty when none
    // was given.
    void Set(std::size_t card, CommandResult result, std::string message,
             std::string account = {}) {
        parts_[card].result = result;
        parts_[card].account = std::move(account);
        parts_[card].message = std::move(message);
    }
    void SetFromReport(std::size_t card, const UpdateReport& report, bool everyLine) {
        Set(card, report.Complete() ? CommandResult::Done : CommandResult::Incomplete,
            report.Message(everyLine), report.Message(true));
    }
    // One card's message bare, several under their roots.
    std::string Message() const { return Joined(false); }
    // The closing message, after the whole account of every card when some card has one.
    void Show(UpdateHost& host) const {
        if (std::any_of(parts_.begin(), parts_.end(),
                        [](const Part& part) { return !part.account.empty(); })) {
            host.ShowAccount(Joined(true));
        }
        host.ShowMessage(Message());
    }
    CommandResult Result(std::vector<CardResult>* each) const {
        if (parts_.size() == 1) {
            if (each != nullptr) {
                each->push_back({parts_.front().root, parts_.front().result});
            }
            return parts_.front().result;
        }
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
    std::string Joined(bool account) const {
        if (parts_.size() == 1) {
            const Part& part = parts_.front();
            return account && !part.account.empty() ? part.account : part.message;
        }
        std::string joined;
        for (const Part& part : parts_) {
            const std::string& text =
                account && !part.account.empty() ? part.account : part.message;
            joined += (joined.empty() ? "" : "\n") + part.root + ": " + text;
        }
        return joined;
    }
    std::vector<Part> parts_;
};

// Whether a card passed its check; when not, its place in outcome says why.
inline bool PassedCheck(const CheckedCard& card, std::size_t at, SetOutcome& outcome) {
    if (!card.answered) {
        outcome.Set(at, CommandResult::Incomplete, UnansweredCheckText());
        return false;
    }
    if (card.check.outcome != CardCheckOutcome::Ok) {
        outcome.Set(at, CheckFailure(card.check), card.message, card.account);
        return false;
    }
    return true;
}

// One card left: the single-card command as it is.
// A file of the command, for the account of a stop. Views into what the command holds for
// the whole run (its plan, or constant names): a long list is not copied once more.
struct Todo {
    std::size_t order;
    std::string_view name;
    std::string_view refused; // why it was refused without a request; empty when it was not
};

// The account of a card whose lane was left behind, or failed in a step that names no file:
// only its thread may touch what the card holds, so every file of the command is named with
// the reason (what it put in place before is its complete new copy all the same).
inline UpdateReport LeftBehind(const std::string& reason, const std::vector<Todo>& todo) {
    UpdateReport report;
    for (const Todo& file : todo) {
        report.Fail(file.order, std::string(file.name),
                    file.refused.empty() ? reason : std::string(file.refused));
    }
    return report;
}

// The cards that passed their check, each with its report, records and batch.
struct Cards {
    std::vector<std::shared_ptr<SetCard>> cards;
    std::vector<std::size_t> place; // each card's place among the roots

    // lanes: the cards that may be written at once, whose writers share the open files.
    // records: the command keeps what each file got (the marker command keeps nothing).
    SetCard& Add(const std::string& root, std::unique_ptr<CardGuard> guard, std::size_t at,
                 std::size_t lanes, bool records = true) {
        auto card = std::make_shared<SetCard>();
        card->root = root;
        card->guard = std::move(guard);
        if (records) {
            card->records = std::make_unique<UpdateRecords>(card->guard->Serial(), root);
            card->checks = std::make_unique<CopyChecks>(CopyChecks::ThreadsFor(lanes));
        }
        card->batch = std::make_unique<CardWriteBatch>(
            card->report, *card->guard, CardWriteBatch::GroupFilesFor(WritersPerLane(lanes)));
        cards.push_back(std::move(card));
        place.push_back(at);
        return *cards.back();
    }
    std::vector<std::shared_ptr<SetCard>> All() const { return cards; }
    // Each card's closing part of the message.
    void Report(SetOutcome& outcome, const std::vector<Todo>& todo, bool everyLine) const {
        for (std::size_t c = 0; c < cards.size(); ++c) {
            const SetCard& card = *cards[c];
            if (card.retired) {
                outcome.SetFromReport(place[c], LeftBehind(card.leftBehind, todo), everyLine);
            } else if (!card.broken.empty() && card.report.Complete()) {
                // The lane failed where no file was named (its last step, e.g. the markers or
                // the records): whatever it did is not known to be done, so it is not "Done !".
                outcome.SetFromReport(place[c], LeftBehind(card.broken, todo), everyLine);
            } else {
                outcome.SetFromReport(place[c], card.report, everyLine);
            }
        }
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
            const std::string under = underRoots ? card->root + ": " : std::string();
            if (card->retired) {
                text += (text.empty() ? "" : "\n") + under +
                        LeftBehind(card->leftBehind, todo).StoppedMessage(0);
                continue;
            }
            if (!card->kept) {
                KeepArrived(*card);
            }
            for (const Todo& file : todo) {
                if (card->arrived.count(file.order) == 0 && card->current.count(file.order) == 0 &&
                    !card->report.Failed(file.order)) {
                    card->report.Fail(file.order, std::string(file.name),
                                      file.refused.empty() ? kStoppedReason
                                                           : std::string(file.refused));
                }
            }
            const std::size_t updated = card->keptUpdated + card->current.size();
            text += (text.empty() ? "" : "\n") + under + card->report.StoppedMessage(updated);
        }
        host.ShowStopped(text);
    }
};

inline void CommitAndRecord(SetCard& card) {
    card.batch->Commit();
    RecordDownloads(card.downloaded, card.report, *card.guard, card.root, *card.records);
}

// The files of a command in flight together. Each file some card writes is asked for a
// stretch ahead of its turn, in list order, with what its cards recorded, as soon as each
// card's copy was read and found as recorded (the copies of the stretch are read on the
// cards' check threads meanwhile); the cards still receive the files one at a time in that
// order. Only that stretch is planned at a time, so a long list holds no plan per file and
// card.
class FilesAhead {
public:
    // The file at an index; none when no file is sent for it.
    using Plan = std::function<std::optional<FileJob>(std::size_t index)>;

    FilesAhead(DownloadClient& client, std::size_t count, Plan plan)
        : scheduler_(std::in_place, client), count_(count), plan_(std::move(plan)) {
        // A copy read while a file arrives sends its file's request at once.
        scheduler_->SetFeed([this] {
            if (fan_ != nullptr) {
                QueueReady(*fan_);
            }
        });
    }

    // Sends the file at index (nothing when it has none) to the cards, once each card's lane
    // has judged its path again (as when no file was asked for ahead; what the card's copy and
    // records said stays as read). Indexes come in rising order. started is told of each file
    // that some card writes, as it starts. False when the host asked to stop.
    bool Send(FanOut& fan, DownloadClient& client, UpdateHost& host, std::size_t index, int retries,
              const std::function<void()>& started) {
        fan_ = &fan;
        // Planned in stretches, so that each card's lane judges many files at once and its
        // check threads read their copies ahead, all cards at the same time.
        if (planned_ < std::min(count_, index + kAhead / 2) &&
            !PlanUpTo(fan, host, std::min(count_, index + kAhead))) {
            return false;
        }
        while (first_ < index) {
            ahead_.pop_front();
            ++first_;
        }
        queued_ = std::max(queued_, first_);
        if (!ahead_.front().job) {
            Next();
            return true;
        }
        FileJob& job = *ahead_.front().job;
        const bool judged = std::any_of(job.cards.begin(), job.cards.end(),
                                        [](const CardTask& task) { return task.checkTarget; });
        const auto askedAsPlanned = [](const Ahead& file) {
            return file.place != kNotAsked && SomeCardWrites(*file.job) &&
                   SameValidators(SharedAsk(*file.job), file.ask);
        };
        // One wait for both: each lane takes the last file and then judges this one's path,
        // in that order. Meanwhile the first part of the request made ahead is read, so that
        // the download goes on while the cards write; it is used only when the file is still
        // asked for as it was.
        const FanOut::Prepared prepared =
            judged ? fan.PostPrepare({&job}, true) : FanOut::Prepared{};
        FanOut::EarlyPart early;
        const bool takenEarly = askedAsPlanned(ahead_.front());
        if (takenEarly) {
            fan.ReadEarly(client, host, scheduler_->Take(ahead_.front().place), early);
        }
        if (!(judged ? fan.TakePrepared(host, prepared) : fan.CatchUp(host))) {
            return false; // the requests made ahead are given up with End
        }
        if (!fan.AwaitChecks(host, job)) {
            return false;
        }
        fan.DropLostCards(job);
        QueueReady(fan); // the file itself, when it was not yet: its checks have ended
        Ahead file = Next();
        if (SomeCardWrites(*file.job)) {
            started();
        }
        RequestHandle asked;
        if (early.request && !askedAsPlanned(file)) {
            // Its tasks changed since: it is asked for anew.
            CloseRequest(early.request);
        } else if (early.unread) {
            asked = std::move(early.request);
        }
        // A file whose tasks changed since is asked for anew; the request made ahead is
        // given up when a later one is taken.
        if (!takenEarly && askedAsPlanned(file)) {
            asked = scheduler_->Take(file.place);
        }
        // The files after it whose copies were read meanwhile go out while it arrives.
        QueueReady(fan);
        return fan.Send(client, host, std::move(*file.job), retries, std::move(asked), &early);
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

    Ahead Next() {
        Ahead file = std::move(ahead_.front());
        ahead_.pop_front();
        ++first_;
        queued_ = std::max(queued_, first_);
        return file;
    }
    // Queues, in list order, the planned files whose every copy check has ended, up to the
    // first that has not.
    void QueueReady(FanOut& fan) {
        for (; queued_ < planned_; ++queued_) {
            Ahead& file = ahead_[queued_ - first_];
            if (!file.job) {
                continue;
            }
            if (!FanOut::ChecksEnded(*file.job)) {
                return;
            }
            fan.DropLostCards(*file.job);
            if (SomeCardWrites(*file.job)) {
                file.ask = SharedAsk(*file.job);
                file.place = scheduler_->Queue(file.job->url, file.ask);
            }
        }
    }

    bool PlanUpTo(FanOut& fan, UpdateHost& host, std::size_t end) {
        const std::size_t from = ahead_.size();
        for (; planned_ < end; ++planned_) {
            ahead_.push_back(Ahead{plan_(planned_), kNotAsked, {}});
        }
        std::vector<FileJob*> jobs;
        for (std::size_t i = from; i < ahead_.size(); ++i) {
            if (ahead_[i].job) {
                jobs.push_back(&*ahead_[i].job);
            }
        }
        if (!fan.Prepare(host, jobs, false)) {
            return false;
        }
        QueueReady(fan);
        return true;
    }

    std::optional<RequestScheduler> scheduler_;
    std::size_t count_;
    Plan plan_;
    std::size_t planned_ = 0; // files planned so far
    std::deque<Ahead> ahead_; // planned and not sent, from index first_ on
    std::size_t first_ = 0;
    std::size_t queued_ = 0; // the files before it are queued in the scheduler, or passed
    FanOut* fan_ = nullptr;  // the fan-out of the files sent
};

} // namespace rq7
