// What one card's lane does with the files sent to it: each task judged on the card, the bytes
// of the file being sent put where they go (a writer on the card, or on a second try a copy
// held on the computer), what becomes of the file when its download ends, and how a lane that
// cannot go on, or is stopped, leaves its card. Everything here runs on the card's own lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "card/card.h"
#include "fan_out.h"

namespace rq7 {

// A stop on the card: the copies that had arrived whole go in place (a bounded amount: a
// batch holds at most two groups) and are recorded; what arrived is noted for the account.
void KeepArrived(SetCard& card);

// The card's lane cannot go on: every copy not yet in place is dropped and fails with reason,
// and the lane takes nothing more.
void BreakLane(SetCard& card, const std::string& reason);

// One card's task judged on its lane: its path on the card and, unless targetOnly, what its
// copy and record say (the copy is read and hashed here).
void PrepareTask(SetCard& card, CardTask& task, bool targetOnly);

// The file being sent, on one card.
class LaneFile {
public:
    // The card's task of job begins: it is refused, found current or opened for writing.
    void Start(SetCard& card, std::shared_ptr<const FileJob> job, std::size_t lane);
    void Append(const std::uint8_t* data, std::size_t count);
    // The whole file came: a writer's copy goes to the batch, a held copy is put in place.
    void Done(SetCard& card, const Validators& got);
    // The download ended without the file, for reason.
    void Failed(SetCard& card, const std::string& reason);
    // The file begins anew, or is left: nothing of what came is kept.
    void Drop();
    // The card still takes the file's bytes.
    bool Taking() const { return task_ != nullptr && status_.ok; }

private:
    // A card-side failure, judged when the download ends: no room beside the old copy
    // postpones a first try; anything else is the file's reason.
    void Judge(SetCard& card);
    void End();

    std::shared_ptr<const FileJob> job_;
    const CardTask* task_ = nullptr; // the card's task of job_; none once it ended
    std::unique_ptr<CardFileWriter> writer_;
    std::unique_ptr<HeldCopy> copy_; // a second try's copy, held on the computer
    CardStatus status_;              // how the card has taken the file so far
};

} // namespace rq7
