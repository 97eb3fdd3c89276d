/*
 * Sets aside 17 MiB of static storage, zeroed before any dynamic initialization.
 */
#include "transfer_buffers.h"

namespace rq7 {

std::array<std::uint8_t, kListBufferSize> ListBuffer{};
std::array<std::uint8_t, kTransferBufferSize> TransferBuffer{};

} // namespace rq7
