// One request's decoded body over all its attempts, as its caller sees it: the caller's
// buffer while it reads, what of the last push waits as curl sent it, the overlap a resumed
// body repeats (compared with the tail of what is held, never taken twice), and the backlog
// a request read later keeps its body in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "attempt_outcome.h"
#include "body_backlog.h"
#include "body_decoder.h"
#include "resume_decision.h"

namespace rq7 {

// How bytes of a push were taken.
enum class Taken {
    Ok,
    Damaged, // the decoder refused them
    Differs, // a resumed body's overlap differs from what is held: another version
};

class BodyStream {
public:
    explicit BodyStream(BacklogBudget& budget) : backlog_(budget) {}

    std::uint64_t Received() const { return received_; }
    std::uint64_t Delivered() const { return delivered_; }
    std::int64_t Total() const { return total_; }
    bool Encoded() const { return decoder_.Encoded(); }
    HeldBytes Held(std::uint64_t asked = 0) const {
        return {received_, heldEtag_, heldEncoded_, total_, asked};
    }
    bool HavePending() const { return pendingUsed_ < pending_.size() || decoder_.OutputPending(); }
    BodyEnd End() const {
        return {decoder_.Damaged(), decoder_.Complete(), at_, received_, total_};
    }

    // A new attempt: whatever waited of the last one is not its body.
    void BeginAttempt();
    // A response's body begins in this coding.
    void BeginResponse(BodyCoding coding) { decoder_.Begin(coding); }
    // The body continues what is held; its first skip bytes are held already.
    void ResumeAt(std::uint64_t skip) { at_ = received_ - skip; }
    // The body is the file from its first byte; total is the length that counts, or -1.
    void TakeWhole(const std::string& etag, bool encoded, std::int64_t total);
    // Forgets the body taken so far; only while the caller has none of it.
    void DropHeld();
    // No attempt follows: what a resume would compare is not needed, and many ended requests
    // may wait for their reads.
    void Release();

    // A push while the caller reads: decoded into its buffer, the rest waits as sent.
    Taken Push(const std::uint8_t* data, std::size_t length);
    // A push ahead of its turn: decoded into the backlog as far as its budget allows; the
    // rest waits as sent.
    Taken PushAhead(const std::uint8_t* data, std::size_t length,
                    std::vector<std::uint8_t>& staging);
    // Decodes what waits from the last push into the caller's buffer.
    Taken Drain();
    // Ahead of its turn: decodes what waits into the backlog while its budget has room.
    Taken StoreAhead(std::vector<std::uint8_t>& staging);

    // A read into buffer begins with what came ahead of it.
    void BeginRead(std::uint8_t* buffer, std::size_t capacity);
    bool Full() const { return filled_ >= capacity_; }
    // The read failed: whatever reached the buffer is not the file.
    void AbandonRead() {
        dest_ = nullptr;
        capacity_ = 0;
    }
    // The read ends: returns how many bytes the buffer holds, which are the caller's now.
    std::size_t EndRead();

    bool BacklogBroken() const { return backlog_.Broken(); }
    std::string BacklogFullFolder() const { return backlog_.FullFolder(); }
    bool BacklogEmpty() const { return backlog_.Empty(); }
    bool BacklogHasRoom() const { return backlog_.HasRoom(); }

private:
    // Decodes what came into the caller's buffer: first the part of a resumed body that is
    // held already (compared with the tail), then new bytes.
    Taken Consume(const std::uint8_t*& in, std::size_t& left);
    // Brings the tail up to the end of what is held.
    void FoldTail();
    // Whether the bytes at offset `at` of the file are those held there, as far as the tail
    // holds them.
    bool MatchesTail(std::uint64_t at, const std::uint8_t* data, std::size_t size) const;

    std::uint64_t received_ = 0;  // bytes decoded into the caller's buffers or the backlog
    std::uint64_t delivered_ = 0; // bytes reads have returned to the caller
    std::uint64_t at_ = 0;        // file offset of the current response's next decoded byte
    std::int64_t total_ = -1;     // announced body size; -1 for an encoded body
    std::string heldEtag_;        // ETag of the response the held bytes came from
    bool heldEncoded_ = false;    // the held bytes were decoded from an encoded body
    // The last bytes held (at most kResumeOverlap), to compare a resumed body's overlap with;
    // they end at received_ once FoldTail has taken in the caller's buffer.
    std::vector<std::uint8_t> tail_;
    std::size_t folded_ = 0;            // bytes of the caller's buffer already in the tail
    std::vector<std::uint8_t> scratch_; // the overlap, decoded to be compared

    // The current read's destination, and what of the last push did not fit into it, as sent.
    std::uint8_t* dest_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    BodyDecoder decoder_;
    std::vector<std::uint8_t> pending_;
    std::size_t pendingUsed_ = 0;
    // Decoded body of a request not being read yet, in order.
    BodyBacklog backlog_;
};

} // namespace rq7
