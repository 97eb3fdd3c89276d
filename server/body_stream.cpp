/*
 * Turns pushed response bytes into file bytes through the decoder and places them where dest_
 * points: the reader's buffer between BeginRead and EndRead, or a staging buffer that feeds the
 * backlog. Push, Drain and StoreAhead all lead to Consume, which settles a resumed body's overlap
 * before it takes anything new. While at_ is behind received_, decoded bytes are only compared;
 * once level, both move together. FoldTail must run before a buffer is let go, since that
 * comparison needs its last bytes.
 */
#include "body_stream.h"

#include <algorithm>
#include <cstring>

namespace rq7 {

void BodyStream::BeginAttempt() {
    pending_.clear();
    pendingUsed_ = 0;
    decoder_.Begin(BodyCoding::Identity);
    // Needs dest_ still on the bytes the last attempt decoded; MatchesTail counts on a tail that
    // ends at received_.
    FoldTail();
}

void BodyStream::TakeWhole(const std::string& etag, bool encoded, std::int64_t total) {
    at_ = 0;
    heldEtag_ = etag;
    heldEncoded_ = encoded;
    total_ = total;
}

void BodyStream::DropHeld() {
    received_ = 0;
    at_ = 0;
    // dest_ stays, so an open read is filled again from its first byte.
    filled_ = 0;
    folded_ = 0;
    pending_.clear();
    pendingUsed_ = 0;
    tail_.clear();
    backlog_.Clear();
}

void BodyStream::Release() {
    // Swapping with an empty vector frees the memory, which clear() would keep. The backlog stays
    // for later reads.
    std::vector<std::uint8_t>().swap(tail_);
    std::vector<std::uint8_t>().swap(scratch_);
    std::vector<std::uint8_t>().swap(pending_);
}

Taken BodyStream::Push(const std::uint8_t* data, std::size_t length) {
    const std::uint8_t* in = data;
    std::size_t left = length;
    if (const Taken taken = Consume(in, left); taken != Taken::Ok) {
        return taken;
    }
    if (HavePending() || left > 0) {
        pending_.assign(in, in + left);
        pendingUsed_ = 0;
    }
    return Taken::Ok;
}

Taken BodyStream::PushAhead(const std::uint8_t* data, std::size_t length,
                            std::vector<std::uint8_t>& staging) {
    pending_.assign(data, data + length);
    pendingUsed_ = 0;
    return StoreAhead(staging);
}

Taken BodyStream::Consume(const std::uint8_t*& in, std::size_t& left) {
    // A resumed body first repeats bytes that are held: they are compared, not taken again.
    while (at_ < received_) {
        if (scratch_.empty()) {
            scratch_.resize(kResumeOverlap);
        }
        std::uint8_t* out = scratch_.data();
        // With 1000 bytes held and 200 of them repeated, at_ starts at 800; a push that decodes to
        // 150 moves it to 950, and the next one is asked for the last 50.
        std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), received_ - at_));
        const std::size_t asked = room;
        if (!decoder_.Decode(in, left, out, room)) {
            return Taken::Damaged;
        }
        const std::size_t got = asked - room;
        if (!MatchesTail(at_, scratch_.data(), got)) {
            return Taken::Differs; // the server changed the bytes and kept their tag
        }
        at_ += got;
        if (got < asked) {
            return Taken::Ok; // the input is used: the rest of the overlap comes with the next push
        }
    }
    std::uint8_t* out = dest_ + filled_;
    std::size_t room = capacity_ - filled_;
    const std::size_t asked = room;
    if (!decoder_.Decode(in, left, out, room)) {
        return Taken::Damaged;
    }
    const std::size_t got = asked - room;
    filled_ += got;
    received_ += got;
    at_ += got;
    return Taken::Ok;
}

Taken BodyStream::Drain() {
    const std::uint8_t* in = pending_.data() + pendingUsed_;
    std::size_t left = pending_.size() - pendingUsed_;
    const Taken taken = Consume(in, left);
    pendingUsed_ = pending_.size() - left;
    if (pendingUsed_ == pending_.size()) {
        pending_.clear();
        pendingUsed_ = 0;
    }
    return taken;
}

Taken BodyStream::StoreAhead(std::vector<std::uint8_t>& staging) {
    Taken taken = Taken::Ok;
    while (taken == Taken::Ok && HavePending() && backlog_.HasRoom()) {
        dest_ = staging.data();
        capacity_ = backlog_.Room(staging.size());
        filled_ = 0;
        folded_ = 0;
        taken = Drain();
        if (taken == Taken::Ok) {
            FoldTail();
            // Kept with must, because the decoder has moved past these bytes and cannot give them
            // again. A failed round has none to keep: Consume returns its failures before it
            // counts new bytes.
            backlog_.Keep(staging.data(), filled_, true);
        }
    }
    dest_ = nullptr;
    capacity_ = 0;
    filled_ = 0;
    folded_ = 0;
    return taken;
}

void BodyStream::BeginRead(std::uint8_t* buffer, std::size_t capacity) {
    dest_ = buffer;
    capacity_ = capacity;
    // What came ahead of this read is in the tail already.
    filled_ = backlog_.Take(buffer, capacity);
    folded_ = filled_;
}

std::size_t BodyStream::EndRead() {
    FoldTail(); // the caller's buffer is the caller's from now on
    const std::size_t filled = filled_;
    dest_ = nullptr;
    capacity_ = 0;
    filled_ = 0;
    folded_ = 0;
    delivered_ += filled;
    return filled;
}

void BodyStream::FoldTail() {
    if (filled_ <= folded_) {
        return;
    }
    const std::size_t fresh = filled_ - folded_;
    const std::uint8_t* from = dest_ + folded_;
    const auto keep = static_cast<std::size_t>(kResumeOverlap);
    if (fresh >= keep) {
        tail_.assign(from + fresh - keep, from + fresh);
    } else {
        // With keep at 100, a tail of 80 and 50 fresh bytes, the oldest 30 go, leaving 50 + 50.
        if (tail_.size() + fresh > keep) {
            tail_.erase(tail_.begin(),
                        tail_.begin() + static_cast<std::ptrdiff_t>(tail_.size() + fresh - keep));
        }
        tail_.insert(tail_.end(), from, from + fresh);
    }
    folded_ = filled_;
}

bool BodyStream::MatchesTail(std::uint64_t at, const std::uint8_t* data, std::size_t size) const {
    // The tail ends where the held bytes end; BeginAttempt folded the caller's buffer into it.
    const std::uint64_t tailStart = received_ - tail_.size();
    const std::uint64_t from = std::max(at, tailStart);
    const std::uint64_t to = std::min<std::uint64_t>(at + size, received_);
    // Bytes older than the tail cannot be checked and pass. With received_ at 1000 and a tail of
    // 300, tailStart is 700: of 100 bytes from offset 650, the first 50 are skipped and 700 to 750
    // compared.
    if (from >= to) {
        return true;
    }
    return std::memcmp(data + (from - at), tail_.data() + (from - tailStart),
                       static_cast<std::size_t>(to - from)) == 0;
}

} // namespace rq7
