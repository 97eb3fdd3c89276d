// New card copies that have arrived but are not yet in place. Flushing each file on its own
// costs the card one journal or FAT update per file; a batch makes a whole group durable with
// one flush, then reads each copy back and renames it over its old file. That work is done by
// the batch's own worker thread, so that the card flushes, reads back and renames a group
// while the command goes on with the next requests. Until a copy is renamed its old file stays
// as it was, so a crash or a stop leaves the card no worse. What the worker finds reaches the
// report only on the command's thread, in Add, WaitForCard and Commit. The batch is the only
// way a CardFileWriter's copy gets in place.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_file_writer.h"
#include "card_guard.h"
#include "card_status.h"
#include "update_report.h"

namespace rq7 {

class CardWriteBatch {
public:
    // Enough files to spread one flush's cost, few enough bytes that a group's read-back
    // overlaps the next group's download rather than the end of the command. At most one
    // group waits for the worker besides the one it works on; a command that gets ahead of
    // the card waits in Add.
    static constexpr std::size_t kGroupFiles = 64;
    static constexpr std::uint64_t kGroupBytes = 32ull << 20;
    // The group for a card that may keep writers open at once (WritersPerLane): a batch
    // holds at most three groups, one being filled, one waiting and one being put in place,
    // so that fewer descriptors make smaller groups, never a failed file.
    static constexpr std::size_t GroupFilesFor(std::size_t writers) {
        return std::clamp<std::size_t>(writers / 3, 1, kGroupFiles);
    }

    // Before a group is put in place the card is checked to be the one the command started
    // on; a card that went away fails every copy not yet in place. A group is flushed once it
    // holds maxFiles copies or maxBytes bytes.
    CardWriteBatch(UpdateReport& report, const CardGuard& card, std::size_t maxFiles = kGroupFiles,
                   std::uint64_t maxBytes = kGroupBytes);
    ~CardWriteBatch() { Abandon(); }
    CardWriteBatch(const CardWriteBatch&) = delete;
    CardWriteBatch& operator=(const CardWriteBatch&) = delete;

    // Takes a writer whose new copy is complete (it is not touched by the caller again); a
    // full group goes to the worker. order is the file's place in the command's report.
    void Add(std::unique_ptr<CardFileWriter> writer, std::string cardName, std::size_t order);
    // Nothing is waiting to go in place.
    bool Empty() const;
    // Grows with every copy the worker flushed or put in place: a card that is slow but
    // answering is told from one that stopped. Any thread may read it.
    std::uint64_t Progress() const { return progress_.load(); }

    // Waits until every full group handed to the worker is in place or failed, and reports
    // the failures. The group still being filled stays.
    void WaitForCard();
    // Puts every copy in place and makes the renames durable; each copy that fails goes into
    // the report and keeps its old file.
    void Commit();
    // Stops the worker and drops every copy not yet in place: the old files stay, no
    // temporary is left, nothing is renamed after it returns.
    void Abandon();

    // One complete copy put in place at once, by the same steps as a group, its folder made
    // durable too: for a copy that must be in place before the command goes on (a copy held on
    // the computer, written over an old file already removed). The writer's card device stands
    // in for the card check. Failures carry the errno as the writer's do.
    static CardStatus PutInPlace(CardFileWriter& writer);

private:
    struct Pending {
        std::unique_ptr<CardFileWriter> writer;
        std::string cardName;
        std::size_t order;
    };
    using Group = std::vector<Pending>;
    // What the worker found for one copy: its folder when it was renamed into it, else why
    // it failed.
    struct Outcome {
        std::string cardName;
        std::size_t order;
        std::filesystem::path renamedIn;
        std::string reason;
    };
    struct Renamed {
        std::string cardName;
        std::size_t order;
    };

    // Flushes one file of a group whose card was (or could not be) flushed whole, and starts
    // reading it back.
    static CardStatus Flushed(CardFileWriter& writer, bool wholeCardFlushed);
    // Command thread: the group being filled goes to the worker; what the worker found goes
    // into the report.
    void HandOver();
    void Collect();
    // Worker thread.
    void Work();
    void PutGroupInPlace(Group& group, std::vector<Outcome>& outcomes) const;

    UpdateReport& report_;
    const CardGuard& card_;
    const std::size_t maxFiles_;
    const std::uint64_t maxBytes_;
    Group pending_; // being filled on the command thread
    std::uint64_t bytes_ = 0;
    // Folders renamed into, with the files put there: a folder that cannot be flushed leaves
    // those renames unsure.
    std::map<std::filesystem::path, std::vector<Renamed>> renamedIn_;

    // Shared with the worker, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Group> queue_;
    bool working_ = false; // a group taken from the queue is not done yet
    std::vector<Outcome> outcomes_;
    std::atomic<bool> stopping_{false};
    mutable std::atomic<std::uint64_t> progress_{0};
    std::thread worker_;
};

} // namespace rq7
