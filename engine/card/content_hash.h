// A running 64-bit hash (XXH64) of a file's bytes, to compare what was downloaded with what
// the card gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rq7 {

class ContentHash {
public:
    void Add(const std::uint8_t* data, std::size_t size);
    std::uint64_t Value() const;

private:
    std::uint64_t lanes_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0ull,
                               0x61C8864E7A143579ull};
    std::uint8_t pending_[32] = {};
    std::size_t pendingSize_ = 0;
    std::uint64_t total_ = 0;
};

// The hash of a text in one call, and a hash as the 16 hex digits files on the computer keep.
std::uint64_t HashOfText(std::string_view text);
std::string HexOf(std::uint64_t value);

} // namespace rq7
