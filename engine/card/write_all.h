// A whole buffer into a descriptor, however the kernel splits the write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rq7 {

// 0 when every byte went, otherwise the errno of the write that failed; unwritten (when given)
// then holds how many bytes were left.
int WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::size_t* unwritten = nullptr);

} // namespace rq7
