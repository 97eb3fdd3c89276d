// What a thread moved through read and write calls, as the kernel counts it: a thread blocked
// on a card that stopped answering moves nothing, one copying a large file keeps moving bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace rq7 {

// The calling thread's id, for BytesMovedBy.
pid_t CurrentThreadId();

// The bytes thread (of this process) has read and written so far, files of every kind
// together; nothing when the kernel does not say (no /proc).
std::optional<std::uint64_t> BytesMovedBy(pid_t thread);

} // namespace rq7
