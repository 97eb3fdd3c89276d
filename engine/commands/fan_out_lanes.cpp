// The fan-out's lanes from their start to their end: each card's thread started on its own,
// a lane that makes no progress for the bound left behind, and the lanes joined at the end or
// after a stop, those that do not end by the deadline left to end by themselves.
#include <chrono>
#include <thread>

#include "card/thread_io.h"
#include "card/thread_start.h"
#include "fan_out.h"
#include "transfer_buffers.h"
#include "update_rules.h"

namespace rq7 {

std::shared_ptr<FanOut> FanOut::Start(std::vector<std::shared_ptr<SetCard>> cards,
                                      std::function<void(SetCard&)> finish) {
    auto fan = std::make_shared<FanOut>(std::move(cards), std::move(finish));
    // Every lane is built before the first thread starts; one that cannot start is left
    // behind at once, and the ring never waits for it.
    for (std::size_t reader = 0; reader < fan->cards_.size(); ++reader) {
        std::weak_ptr<FanOut> weak = fan;
        const bool started = StartThread(fan->threads_[reader], "lane", [weak, reader] {
            if (const auto self = weak.lock()) {
                self->Lane(reader);
            }
        });
        if (!started) {
            const std::lock_guard lock(fan->mutex_);
            fan->Retire(reader, kNoThreadReason);
            fan->laneEnded_[reader] = 1;
        }
    }
    return fan;
}

FanOut::FanOut(std::vector<std::shared_ptr<SetCard>> cards, std::function<void(SetCard&)> finish)
    : cards_(std::move(cards)), finish_(std::move(finish)),
      partSize_(TransferBuffer.size() / kParts), cursors_(cards_.size(), 0), partUse_(kParts, 0),
      threads_(cards_.size()), stamps_(cards_.size(), std::chrono::steady_clock::now()),
      progressSeen_(cards_.size(), 0), threadIds_(cards_.size(), 0), retired_(cards_.size(), 0),
      laneEnded_(cards_.size(), 0) {}

FanOut::~FanOut() {
    // Only lanes that ended are joined; a lane left behind holds this object until it ends,
    // so its thread is never the one that gets here while joinable.
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
}

void FanOut::Retire(std::size_t lane, const char* reason) {
    if (retired_[lane]) {
        return;
    }
    retired_[lane] = 1;
    SetCard& card = *cards_[lane];
    card.leftBehind = reason;
    card.retired = true;
    changed_.notify_all();
}

void FanOut::RetireStalled() {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t end = first_ + log_.size();
    for (std::size_t lane = 0; lane < cards_.size(); ++lane) {
        if (!Live(lane) || laneEnded_[lane]) {
            continue;
        }
        if (cursors_[lane] >= end) {
            stamps_[lane] = now; // waiting for work
            continue;
        }
        // A card putting copies in place, or a lane still moving bytes (a large copy read
        // back or written from the computer), is slow but answering.
        std::uint64_t progress = cards_[lane]->batch ? cards_[lane]->batch->Progress() : 0;
        if (threadIds_[lane] != 0) {
            progress += BytesMovedBy(threadIds_[lane]).value_or(0);
        }
        if (progress != progressSeen_[lane]) {
            stamps_[lane] = now;
            progressSeen_[lane] = progress;
        } else if (now - stamps_[lane] >= kStalled) {
            Retire(lane, kStoppedAnsweringReason);
        }
    }
}

void FanOut::AwaitLanes(std::unique_lock<std::mutex>& lock,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto allEnded = [&] {
        for (std::size_t lane = 0; lane < cards_.size(); ++lane) {
            if (Live(lane) && !laneEnded_[lane]) {
                return false;
            }
        }
        return true;
    };
    while (!allEnded()) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            for (std::size_t lane = 0; lane < cards_.size(); ++lane) {
                if (!laneEnded_[lane]) {
                    Retire(lane, kStoppedAnsweringReason);
                }
            }
            return;
        }
        changed_.wait_for(lock, kKeepAliveEvery);
        RetireStalled();
    }
}

void FanOut::JoinLanes() {
    std::vector<char> ended;
    {
        const std::lock_guard lock(mutex_);
        ended = laneEnded_;
    }
    for (std::size_t lane = 0; lane < threads_.size(); ++lane) {
        if (!threads_[lane].joinable()) {
            continue;
        }
        if (ended[lane]) {
            threads_[lane].join();
        } else {
            // Blocked on its card, maybe in the kernel, where no thread can be cancelled: it
            // is left to end by itself, owning what it holds (its card's lock among them).
            threads_[lane].detach();
        }
    }
    ended_ = true;
}

void FanOut::End() {
    Post(Message::Of(Message::Kind::Finish));
    {
        std::unique_lock lock(mutex_);
        AwaitLanes(lock, std::nullopt);
    }
    JoinLanes();
}

void FanOut::Stop() {
    if (ended_) {
        return;
    }
    Post(Message::Of(Message::Kind::Stop));
    {
        std::unique_lock lock(mutex_);
        AwaitLanes(lock, std::chrono::steady_clock::now() + kStopDeadline);
    }
    JoinLanes();
}

} // namespace rq7
