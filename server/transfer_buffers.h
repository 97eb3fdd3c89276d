// The two process-wide buffers every download reads into; allocated once so that no
// download allocates memory for its body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rq7 {

inline constexpr std::size_t kListBufferSize = 1048576;
inline constexpr std::size_t kTransferBufferSize = 16777216;

extern std::array<std::uint8_t, kListBufferSize> ListBuffer;
extern std::array<std::uint8_t, kTransferBufferSize> TransferBuffer;

} // namespace rq7
