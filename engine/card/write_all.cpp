/*
 * Repeats write until the buffer is empty or a call fails for good.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

namespace rq7 {

int WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::size_t* unwritten) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal interrupted the call before any byte went, so the same range is tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            if (unwritten != nullptr) {
                *unwritten = size;
            }
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace rq7
