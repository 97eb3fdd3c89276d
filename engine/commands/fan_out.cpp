#include "fan_out.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "card/thread_io.h"
#include "card_lane.h"
#include "command_guard.h"
#include "first_answer.h"
#include "transfer_buffers.h"
#include "update_rules.h"

namespace rq7 {

namespace {

// A check that ended is applied to its task; one still pending is given up when giveUp.
bool Settle(CardTask& task, bool giveUp) {
    if (!task.check) {
        return true;
    }
    const CopyCheck::Outcome outcome = task.check->Now();
    if (outcome == CopyCheck::Outcome::Pending && !giveUp) {
        return false;
    }
    if (outcome != CopyCheck::Outcome::Matches) {
        task.ask = {}; // not as recorded, or never read: the file whole
    }
    task.check.reset();
    return true;
}

} // namespace

bool SameValidators(const Validators& a, const Validators& b) {
    return a.etag == b.etag && a.lastModified == b.lastModified && a.length == b.length;
}

bool SomeCardWrites(const FileJob& job) {
    return std::any_of(job.cards.begin(), job.cards.end(),
                       [](const CardTask& task) { return task.kind == CardTask::Kind::Write; });
}

Validators SharedAsk(const FileJob& job) {
    const Validators* shared = nullptr;
    for (const CardTask& task : job.cards) {
        if (task.kind != CardTask::Kind::Write) {
            continue;
        }
        if (shared == nullptr) {
            shared = &task.ask;
        } else if (!SameValidators(*shared, task.ask)) {
            // One differing card is enough to drop the condition: with records A, A and B, an
            // answer that A is current would leave the third card without its file. A card without
            // a record differs from one that has a record in the same way.
            return {};
        }
    }
    return shared == nullptr || shared->Empty() ? Validators{} : *shared;
}

std::uint64_t FanOut::Post(Message message, int wanting) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t seq = first_ + log_.size();
    if (message.kind == Message::Kind::Start) {
        currentStart_ = seq;
        wanting_ = wanting;
    }
    if (message.kind == Message::Kind::Data) {
        partUse_[message.part] = first_ + log_.size() + 1;
    }
    log_.push_back(std::move(message));
    changed_.notify_all();
    return seq;
}

bool FanOut::Wanted() {
    const std::lock_guard lock(mutex_);
    return wanting_ > 0;
}

bool FanOut::LanesReach(UpdateHost& host, std::unique_lock<std::mutex>& lock,
                        const std::function<std::uint64_t()>& place) {
    auto lastAsked = std::chrono::steady_clock::now();
    const auto reached = [&] {
        const std::uint64_t at = place();
        for (std::size_t lane = 0; lane < cursors_.size(); ++lane) {
            if (Live(lane) && cursors_[lane] < at) {
                return false;
            }
        }
        return true;
    };
    while (!reached()) {
        // The host keeps its say while the cards catch up; a card that stopped answering is
        // left behind.
        changed_.wait_for(lock, kKeepAliveEvery);
        RetireStalled();
        if (std::chrono::steady_clock::now() - lastAsked >= kKeepAliveEvery) {
            lock.unlock();
            const bool keepOn = host.KeepAlive();
            lock.lock();
            if (!keepOn) {
                return false;
            }
            lastAsked = std::chrono::steady_clock::now();
        }
    }
    return true;
}

std::uint8_t* FanOut::FreePart(UpdateHost& host, std::size_t& part) {
    part = nextPart_;
    std::unique_lock lock(mutex_);
    // The slowest card may be a whole buffer behind: the download waits for it.
    if (!LanesReach(host, lock, [&] { return partUse_[part]; })) {
        return nullptr;
    }
    nextPart_ = (part + 1) % kParts;
    return TransferBuffer.data() + part * partSize_;
}

void FanOut::ReadEarly(DownloadClient& client, UpdateHost& host, RequestHandle asked,
                       EarlyPart& early) {
    if (!asked || !AlreadyAsked(*asked)) {
        // Reading would send it: a file is asked for only once the cards took the last.
        early.request = std::move(asked);
        early.unread = true;
        return;
    }
    std::size_t part = 0;
    std::uint8_t* buffer = FreePart(host, part);
    if (buffer == nullptr) {
        return;
    }
    // No progress is told for a file not yet started; a stop is still heard.
    SetWaitHook(client, [&host](const TransferStatus&) { return host.KeepAlive(); });
    early.first = ReadOnce(*asked, buffer, partSize_);
    SetWaitHook(client, {});
    early.part = part;
    early.request = std::move(asked);
}

bool FanOut::Send(DownloadClient& client, UpdateHost& host, FileJob job, int retries,
                  RequestHandle asked, EarlyPart* early) {
    if (early != nullptr && !early->request) {
        early = nullptr;
    }
    if (!SomeCardWrites(job)) {
        CloseRequest(asked);
        if (early != nullptr) {
            CloseRequest(early->request);
        }
        Post(Message::StartOf(std::make_shared<const FileJob>(std::move(job))));
        Post(Message::Of(Message::Kind::Done));
        return true;
    }
    // Only a copy found as recorded may take a "not modified" as current.
    bool unchecked = false;
    for (CardTask& task : job.cards) {
        unchecked = unchecked || task.check != nullptr;
        Settle(task, true);
    }
    if (unchecked) {
        CloseRequest(asked); // it may have been asked with what no longer holds
    }
    const Validators ask = SharedAsk(job);
    SetWaitHook(client, [&host, name = job.name](const TransferStatus& status) {
        host.TransferProgress(name, status.bytes, status.total);
        return host.KeepAlive();
    });
    bool keepOn = true;
    // A break that cannot be continued starts the file over, as often as a break may be
    // retried.
    for (int start = 0; start <= retries; ++start) {
        bool again = false;
        keepOn = Stream(client, host, job, ask, asked, start == 0 ? early : nullptr,
                        start == retries, again) &&
                 keepOn;
        if (!keepOn || !again) {
            break;
        }
    }
    SetWaitHook(client, {});
    CloseRequest(asked); // not used when the host asked to stop first
    return keepOn;
}

bool FanOut::Stream(DownloadClient& client, UpdateHost& host, const FileJob& job,
                    const Validators& ask, RequestHandle& asked, EarlyPart* early, bool last,
                    bool& again) {
    again = false;
    std::size_t part = early != nullptr ? early->part : 0;
    std::uint8_t* buffer =
        early != nullptr ? TransferBuffer.data() + part * partSize_ : FreePart(host, part);
    if (buffer == nullptr) {
        return false;
    }
    auto start = std::make_shared<FileJob>(job);
    const auto startAs = [&](CardTask::Kind kind, const std::string& reason) {
        for (CardTask& task : start->cards) {
            if (task.kind == CardTask::Kind::Write) {
                task.kind = kind;
                task.reason = reason;
            }
        }
        Post(Message::StartOf(start));
        Post(Message::Of(Message::Kind::Done));
    };
    // The request asked ahead is used once; a further start asks anew.
    RequestHandle request = early != nullptr ? std::move(early->request)
                            : asked          ? std::move(asked)
                                             : OpenRequest(client, job.url, ask);
    const FirstAnswer first =
        JudgeFirstAnswer(client, host, request, job.url, job.name, ask, buffer, partSize_, last,
                         early != nullptr ? &early->first : nullptr);
    if (first.kind != FirstAnswer::Kind::Take) {
        CloseRequest(request);
        again = first.kind == FirstAnswer::Kind::Again;
        if (first.kind == FirstAnswer::Kind::Current) {
            startAs(CardTask::Kind::Current, {});
        } else if (first.kind == FirstAnswer::Kind::Refused) {
            startAs(CardTask::Kind::Fail, first.reason);
        }
        return first.kind != FirstAnswer::Kind::Stopped;
    }
    const Validators& got = first.got;
    start->length = first.length;
    // Asked without conditions (its cards' records differ), the server could not say "not
    // modified": a card whose record names the version sent holds it. A server that was asked
    // and sent the file anyway is not trusted with it.
    for (CardTask& task : start->cards) {
        if (ask.Empty() && task.kind == CardTask::Kind::Write && !task.ask.Empty() &&
            SameVersion(task.ask, got, start->length)) {
            task.kind = CardTask::Kind::Current;
        }
    }
    const auto writers =
        std::count_if(start->cards.begin(), start->cards.end(),
                      [](const auto& task) { return task.kind == CardTask::Kind::Write; });
    Post(Message::StartOf(start), static_cast<int>(writers));
    Post(Message::DataOf(part, first.count));
    std::uint64_t received = first.count;
    for (;;) {
        if (!Wanted()) {
            // No card takes the file any more (each is full, failing or gone): reading on
            // would only fill the parts, and an endless body would never end.
            CloseRequest(request);
            Post(Message::Of(Message::Kind::Done));
            return true;
        }
        buffer = FreePart(host, part);
        if (buffer == nullptr) {
            CloseRequest(request);
            return false;
        }
        const ReadResult read = ReadOnce(*request, buffer, partSize_);
        if (!read.ok) {
            const DownloadFailure failure = FailureOf(*request);
            bool keepOn = true;
            if (failure == DownloadFailure::Stopped) {
                keepOn = false;
            } else if (failure == DownloadFailure::StartOver && !last) {
                // The server sent another version than the part already written: only a
                // fresh copy is sound.
                again = true;
                Post(Message::Of(Message::Kind::Again));
            } else {
                Message failed = Message::Of(Message::Kind::Failed);
                failed.reason = FailureReason(host, job.name, *request, job.url);
                Post(std::move(failed));
            }
            CloseRequest(request);
            return keepOn;
        }
        if (read.count == 0) {
            break;
        }
        received += read.count;
        Post(Message::DataOf(part, read.count));
    }
    CloseRequest(request);
    // A body that came whole ahead of its turn was never waited for: the host learns its
    // bytes here, so that the run's count holds every file.
    host.TransferProgress(job.name, received, start->length);
    // A copy whose last byte came in is complete: a stop from here on still puts it in place.
    Message done = Message::Of(Message::Kind::Done);
    done.got = got;
    Post(std::move(done));
    return true;
}

bool FanOut::Prepare(UpdateHost& host, std::vector<FileJob*> jobs, bool targetOnly) {
    return TakePrepared(host, PostPrepare(std::move(jobs), targetOnly));
}

FanOut::Prepared FanOut::PostPrepare(std::vector<FileJob*> jobs, bool targetOnly) {
    Prepared prepared;
    if (jobs.empty()) {
        return prepared;
    }
    prepared.copies = std::make_shared<std::vector<FileJob>>();
    for (const FileJob* job : jobs) {
        prepared.copies->push_back(*job);
    }
    prepared.jobs = std::move(jobs);
    Message prepare = Message::Of(Message::Kind::Prepare);
    prepare.jobs = prepared.copies;
    prepare.targetOnly = targetOnly;
    prepared.seq = Post(std::move(prepare));
    return prepared;
}

bool FanOut::TakePrepared(UpdateHost& host, const Prepared& prepared) {
    if (prepared.jobs.empty()) {
        return true;
    }
    if (!CatchUp(host)) {
        return false;
    }
    const std::lock_guard lock(mutex_);
    for (std::size_t lane = 0; lane < cards_.size(); ++lane) {
        if (!Live(lane) || cursors_[lane] <= prepared.seq) {
            continue; // left behind: DropLostCards fails its tasks
        }
        for (std::size_t k = 0; k < prepared.jobs.size(); ++k) {
            if (lane < prepared.jobs[k]->cards.size()) {
                prepared.jobs[k]->cards[lane] = (*prepared.copies)[k].cards[lane];
            }
        }
    }
    return true;
}

bool FanOut::ChecksEnded(FileJob& job) {
    bool ended = true;
    for (CardTask& task : job.cards) {
        ended = Settle(task, false) && ended;
    }
    return ended;
}

bool FanOut::AwaitChecks(UpdateHost& host, FileJob& job) {
    for (std::size_t lane = 0; lane < job.cards.size(); ++lane) {
        CardTask& task = job.cards[lane];
        if (!task.check) {
            continue;
        }
        std::uint64_t seen = task.check->Progress();
        auto since = std::chrono::steady_clock::now();
        while (task.check->Wait(kKeepAliveEvery) == CopyCheck::Outcome::Pending) {
            if (lane >= cards_.size() || cards_[lane]->retired.load()) {
                break; // DropLostCards fails its task
            }
            if (!host.KeepAlive()) {
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (const std::uint64_t progress = task.check->Progress(); progress != seen) {
                seen = progress;
                since = now;
            } else if (now - since >= kStalled) {
                const std::lock_guard lock(mutex_);
                Retire(lane, kStoppedAnsweringReason);
                break;
            }
        }
        Settle(task, true);
    }
    return true;
}

bool FanOut::SecondTries(DownloadClient& client, UpdateHost& host, int retries) {
    if (!CatchUp(host)) {
        return false;
    }
    // Every lane took what it was sent: its list of files without room is complete. A file
    // several cards had no room for is asked once for them all.
    std::vector<FileJob> again;
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t lane = 0; lane < cards_.size(); ++lane) {
            if (!Live(lane)) {
                continue;
            }
            for (auto& [url, file] : cards_[lane]->noRoom) {
                // Named again for the lambda: not every compiler lets one capture a binding.
                const std::string& at = url;
                const std::size_t order = file.order;
                auto job = std::find_if(again.begin(), again.end(), [&](const FileJob& known) {
                    return known.url == at && known.order == order;
                });
                if (job == again.end()) {
                    job = again.insert(again.end(), FileJob{url, file.name, file.order,
                                                            std::vector<CardTask>(cards_.size())});
                }
                CardTask& task = job->cards[lane];
                task.kind = CardTask::Kind::Write;
                task.path = file.path;
                task.ask = file.askIfChanged;
                task.secondTry = true;
            }
            cards_[lane]->noRoom.clear();
        }
    }
    for (FileJob& job : again) {
        DropLostCards(job);
        if (!Send(client, host, std::move(job), retries)) {
            return false;
        }
    }
    return true;
}

bool FanOut::CatchUp(UpdateHost& host) {
    std::unique_lock lock(mutex_);
    return LanesReach(host, lock, [&] { return first_ + log_.size(); });
}

void FanOut::DropLostCards(FileJob& job) const {
    for (std::size_t c = 0; c < job.cards.size() && c < cards_.size(); ++c) {
        CardTask& task = job.cards[c];
        if (task.kind != CardTask::Kind::Write) {
            continue;
        }
        const SetCard& card = *cards_[c];
        if (card.retired.load()) {
            task.kind = CardTask::Kind::Fail;
            task.reason = card.leftBehind;
        } else if (card.goneSeen.load()) {
            task.kind = CardTask::Kind::Fail;
            task.reason = CardErrorReason(ENODEV);
        } else if (card.guard->Failing()) {
            task.kind = CardTask::Kind::Fail;
            task.reason = kCardFailingReason;
        }
    }
}

void FanOut::Lane(std::size_t reader) {
    SetCard& card = *cards_[reader];
    {
        const std::lock_guard lock(mutex_);
        threadIds_[reader] = CurrentThreadId();
    }
    LaneFile file;
    std::uint64_t startedAt = 0; // the Start message of the file being taken
    bool counted = false;        // the card is counted among those that take the file
    // Left behind, the lane touches nothing the command still uses: it drops what its card
    // held and ends.
    const auto leave = [&] {
        file.Drop();
        if (card.batch) {
            card.batch->Abandon();
        }
    };
    for (bool running = true; running;) {
        std::optional<Message> taken;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(
                lock, [&] { return retired_[reader] || cursors_[reader] < first_ + log_.size(); });
            if (retired_[reader]) {
                lock.unlock();
                leave();
                return;
            }
            // A copy: once the lane is left behind, the log may drop the message.
            taken = log_[cursors_[reader] - first_];
            stamps_[reader] = std::chrono::steady_clock::now();
        }
        const Message* message = &*taken;
        try {
            switch (message->kind) {
            case Message::Kind::Start:
                startedAt = cursors_[reader];
                counted = message->job->cards[reader].kind == CardTask::Kind::Write;
                file.Start(card, message->job, reader);
                break;
            case Message::Kind::Data:
                file.Append(TransferBuffer.data() + message->part * partSize_, message->count);
                break;
            case Message::Kind::Done:
                file.Done(card, message->got);
                break;
            case Message::Kind::Failed:
                file.Failed(card, message->reason);
                break;
            case Message::Kind::Again:
                file.Drop(); // nothing of the earlier version is kept
                break;
            case Message::Kind::Prepare:
                for (FileJob& prepared : *message->jobs) {
                    if (reader < prepared.cards.size()) {
                        PrepareTask(card, prepared.cards[reader], message->targetOnly);
                    }
                }
                break;
            case Message::Kind::Finish:
                if (!card.retired) {
                    finish_(card);
                }
                running = false;
                break;
            case Message::Kind::Stop:
                // The copies that had arrived whole go in place (a bounded amount: a batch
                // holds at most two groups); the one still arriving is dropped.
                file.Drop();
                if (!card.retired) {
                    KeepArrived(card);
                }
                running = false;
                break;
            }
        } catch (...) {
            // Whatever went wrong is this card's alone: it takes nothing more, what waited in
            // its batch is dropped, and the other cards go on.
            const bool ending =
                message->kind == Message::Kind::Finish || message->kind == Message::Kind::Stop;
            running = running && !ending;
            BreakLane(card, CurrentExceptionReason());
            file.Drop();
        }
        std::unique_lock lock(mutex_);
        if (retired_[reader]) {
            lock.unlock();
            leave();
            return;
        }
        if (counted && !file.Taking() &&
            (message->kind == Message::Kind::Start || message->kind == Message::Kind::Data)) {
            counted = false; // this card takes no more of the file
            if (startedAt == currentStart_) {
                --wanting_;
            }
        }
        ++cursors_[reader];
        stamps_[reader] = std::chrono::steady_clock::now();
        std::uint64_t slowest = first_ + log_.size();
        for (std::size_t lane = 0; lane < cursors_.size(); ++lane) {
            if (Live(lane)) {
                slowest = std::min(slowest, cursors_[lane]);
            }
        }
        while (first_ < slowest) {
            log_.pop_front();
            ++first_;
        }
        laneEnded_[reader] = running ? 0 : 1;
        changed_.notify_all();
    }
}

} // namespace rq7
