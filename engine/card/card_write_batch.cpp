#include "card_write_batch.h"

#include <sys/stat.h>

#include <cerrno>

#include "thread_start.h"
#include "update_rules.h"

namespace rq7 {

CardWriteBatch::CardWriteBatch(UpdateReport& report, const CardGuard& card, std::size_t maxFiles,
                               std::uint64_t maxBytes)
    : report_(report), card_(card), maxFiles_(maxFiles), maxBytes_(maxBytes) {}

void CardWriteBatch::Add(std::unique_ptr<CardFileWriter> writer, std::string cardName,
                         std::size_t order) {
    Collect();
    bytes_ += writer->Size();
    pending_.push_back({std::move(writer), std::move(cardName), order});
    if (pending_.size() >= maxFiles_ || bytes_ >= maxBytes_) {
        HandOver();
    }
}

void CardWriteBatch::HandOver() {
    if (pending_.empty()) {
        return;
    }
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) {
        stopping_ = false;
        if (!StartThread(worker_, "batch", [this] { Work(); })) {
            // No worker to be had: the group goes in place on this thread, as the worker
            // would have put it.
            lock.unlock();
            Group group = std::move(pending_);
            pending_.clear();
            bytes_ = 0;
            std::vector<Outcome> outcomes;
            PutGroupInPlace(group, outcomes);
            group.clear();
            const std::lock_guard relock(mutex_);
            outcomes_.insert(outcomes_.end(), std::make_move_iterator(outcomes.begin()),
                             std::make_move_iterator(outcomes.end()));
            return;
        }
    }
    // One group waits besides the one being worked on: more would only hold descriptors and
    // temporaries while the card is behind anyway.
    changed_.wait(lock, [this] { return queue_.empty(); });
    queue_.push_back(std::move(pending_));
    pending_.clear();
    bytes_ = 0;
    changed_.notify_all();
}

void CardWriteBatch::Collect() {
    std::vector<Outcome> outcomes;
    {
        const std::lock_guard lock(mutex_);
        outcomes.swap(outcomes_);
    }
    for (Outcome& outcome : outcomes) {
        if (outcome.reason.empty()) {
            renamedIn_[outcome.renamedIn].push_back({std::move(outcome.cardName), outcome.order});
        } else {
            report_.Fail(outcome.order, std::move(outcome.cardName), std::move(outcome.reason));
        }
    }
}

void CardWriteBatch::WaitForCard() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && !working_; });
    }
    Collect();
}

void CardWriteBatch::Commit() {
    HandOver();
    WaitForCard();
    // A rename that a pulled card loses leaves the old file, never a mix, so the folders
    // are made durable once, when the command is about to say it is done; and only on the
    // card they are on: paths through a swapped card's place lead to another card.
    const bool there = renamedIn_.empty() || card_.StillThere();
    for (const auto& [folder, files] : renamedIn_) {
        const CardStatus synced = there ? SyncFolder(folder) : CardStatus::FromError(ENODEV);
        if (!synced.ok) {
            const std::string reason =
                card_.NoteError(synced.error) ? kCardFailingReason : synced.reason;
            for (const Renamed& file : files) {
                report_.Fail(file.order, file.cardName, reason);
            }
        }
    }
    renamedIn_.clear();
}

void CardWriteBatch::Abandon() {
    pending_.clear(); // the writers remove their temporaries
    bytes_ = 0;
    if (worker_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        worker_.join(); // it renames nothing more; the copies it held are removed
    }
    queue_.clear();
    outcomes_.clear();
    stopping_ = false;
}

bool CardWriteBatch::Empty() const {
    const std::lock_guard lock(mutex_);
    return pending_.empty() && queue_.empty() && !working_;
}

CardStatus CardWriteBatch::PutInPlace(CardFileWriter& writer) {
    CardStatus status = Flushed(writer, writer.FlushFileSystem());
    if (status.ok && writer.cardDevice_ != 0) {
        // The folder's path may have lost its card since the copy was made.
        struct stat folder {};
        if (::stat(writer.folder_.c_str(), &folder) != 0 || folder.st_dev != writer.cardDevice_) {
            status = CardStatus::FromError(ENODEV);
        }
    }
    if (status.ok) {
        status = writer.Finish();
    }
    if (status.ok) {
        status = SyncFolder(writer.folder_);
    }
    return status;
}

CardStatus CardWriteBatch::Flushed(CardFileWriter& writer, bool wholeCardFlushed) {
    // Where the whole card could not be flushed, or it reported an error, each file is flushed
    // on its own, which also finds the ones it hit.
    CardStatus status = wholeCardFlushed ? CardStatus::Ok() : writer.Flush();
    if (status.ok) {
        writer.StartReadBack();
    }
    return status;
}

void CardWriteBatch::Work() {
    for (;;) {
        Group group;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            group = std::move(queue_.front());
            queue_.pop_front();
            working_ = true;
            changed_.notify_all();
        }
        std::vector<Outcome> outcomes;
        PutGroupInPlace(group, outcomes);
        group.clear(); // copies that failed remove their temporaries
        const std::lock_guard lock(mutex_);
        outcomes_.insert(outcomes_.end(), std::make_move_iterator(outcomes.begin()),
                         std::make_move_iterator(outcomes.end()));
        working_ = false;
        changed_.notify_all();
    }
}

void CardWriteBatch::PutGroupInPlace(Group& group, std::vector<Outcome>& outcomes) const {
    const auto fail = [&](Pending& file, std::string reason) {
        outcomes.push_back({std::move(file.cardName), file.order, {}, std::move(reason)});
        file.writer.reset();
    };
    const auto failRest = [&](std::string reason) {
        for (Pending& file : group) {
            if (file.writer) {
                fail(file, reason);
            }
        }
    };
    // A failing card takes nothing more in place.
    if (card_.Failing()) {
        failRest(kCardFailingReason);
        return;
    }
    // A card that went away is not flushed: its writes could only fail, and slowly.
    if (!card_.StillThere()) {
        failRest(CardErrorReason(ENODEV));
        return;
    }
    const auto reasonOf = [this](const CardStatus& status) {
        return card_.NoteError(status.error) ? std::string(kCardFailingReason) : status.reason;
    };
    // One flush for the whole card where the file system allows it.
    const bool flushed = group.front().writer->FlushFileSystem();
    for (Pending& file : group) {
        if (const CardStatus status = Flushed(*file.writer, flushed); !status.ok) {
            fail(file, reasonOf(status));
        }
        ++progress_;
    }
    if (card_.Failing()) {
        // What the other files' flushes said cannot be trusted: the card lost data of one.
        failRest(kCardFailingReason);
        return;
    }
    // The copies go in place only on the card they were written to; the flush may have taken
    // long enough for it to go.
    if (!card_.StillThere()) {
        failRest(CardErrorReason(ENODEV));
        return;
    }
    for (Pending& file : group) {
        if (stopping_) {
            return; // a stop renames nothing more; the rest keep their old files
        }
        if (!file.writer) {
            continue;
        }
        ++progress_;
        if (card_.Failing()) {
            fail(file, kCardFailingReason);
        } else if (const CardStatus status = file.writer->Finish(); status.ok) {
            outcomes.push_back({std::move(file.cardName), file.order, file.writer->folder_, {}});
        } else {
            fail(file, reasonOf(status));
        }
    }
}

} // namespace rq7
