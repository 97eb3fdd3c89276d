// The two process-wide buffers every download reads into; allocated once so that no
// download allocates memory for its body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rq7 {

inline constexpr std::size_t kListBufferSize = 1048576;
// A file larger than this is read in several parts. Enough for the card to keep up with the
// network and for several cards to drift apart a little (fan_out.h); every page of it counts
// in the process's resident memory once a large file went through, so no larger.
inline constexpr std::size_t kTransferBufferSize = 4194304;

extern std::array<std::uint8_t, kListBufferSize> ListBuffer;
extern std::array<std::uint8_t, kTransferBufferSize> TransferBuffer;

} // namespace rq7
