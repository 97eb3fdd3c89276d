/*
 * Folds input into four 64-bit lanes, 32 bytes at a time, and holds any shorter remainder for the
 * next Add, so the hash depends on the bytes and not on how calls split them. Value finishes on
 * local copies, so it can be asked midway and adding can go on. HashOfText and HexOf wrap this for
 * short texts and for the text form kept in notes.
 */
#include "content_hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rq7 {

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ull;

// r must stay within 1 to 63: a shift by 64 is undefined.
std::uint64_t Rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

std::uint64_t Read64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8); // little-endian hosts only, like every machine this runs on
    return v;
}

std::uint32_t Read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t Round(std::uint64_t acc, std::uint64_t input) {
    acc += input * P2;
    acc = Rotl(acc, 31);
    return acc * P1;
}

std::uint64_t Merge(std::uint64_t acc, std::uint64_t lane) {
    acc ^= Round(0, lane);
    return acc * P1 + P4;
}

} // namespace

void ContentHash::Add(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    // The earlier remainder must be completed first to keep byte order: with 20 pending and 50
    // arriving, 12 fill the block, 32 are hashed straight from data and 6 stay pending.
    if (pendingSize_ > 0) {
        const std::size_t take = std::min<std::size_t>(32 - pendingSize_, size);
        std::memcpy(pending_ + pendingSize_, data, take);
        pendingSize_ += take;
        data += take;
        size -= take;
        if (pendingSize_ < 32) {
            return;
        }
        for (int i = 0; i < 4; ++i) {
            lanes_[i] = Round(lanes_[i], Read64(pending_ + 8 * i));
        }
        pendingSize_ = 0;
    }
    while (size >= 32) {
        for (int i = 0; i < 4; ++i) {
            lanes_[i] = Round(lanes_[i], Read64(data + 8 * i));
        }
        data += 32;
        size -= 32;
    }
    std::memcpy(pending_, data, size);
    pendingSize_ = size;
}

std::uint64_t ContentHash::Value() const {
    std::uint64_t h;
    // Below 32 bytes no block has reached the lanes, and the whole input is still in pending_.
    if (total_ >= 32) {
        h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
        for (const std::uint64_t lane : lanes_) {
            h = Merge(h, lane);
        }
    } else {
        h = P5;
    }
    h += total_;
    const std::uint8_t* p = pending_;
    std::size_t left = pendingSize_;
    // The tail is at most 31 bytes; 15 go in as one 8, one 4 and three single bytes.
    while (left >= 8) {
        h ^= Round(0, Read64(p));
        h = Rotl(h, 27) * P1 + P4;
        p += 8;
        left -= 8;
    }
    if (left >= 4) {
        h ^= static_cast<std::uint64_t>(Read32(p)) * P1;
        h = Rotl(h, 23) * P2 + P3;
        p += 4;
        left -= 4;
    }
    while (left > 0) {
        h ^= *p * P5;
        h = Rotl(h, 11) * P1;
        ++p;
        --left;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

std::uint64_t HashOfText(std::string_view text) {
    ContentHash hash;
    hash.Add(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return hash.Value();
}

std::string HexOf(std::uint64_t value) {
    // Sixteen digits and the terminator; zero padding keeps the width fixed, so 255 ends in ff
    // after fourteen zeros.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace rq7
