#include "thread_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace rq7 {

pid_t CurrentThreadId() {
    return ::gettid();
}

std::optional<std::uint64_t> BytesMovedBy(pid_t thread) {
    const std::string file = "/proc/self/task/" + std::to_string(thread) + "/io";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    text[n] = '\0';
    // "rchar: N\nwchar: N\n...": what the thread's read and write calls passed, whether or not
    // it reached the device yet.
    std::uint64_t moved = 0;
    int found = 0;
    for (const char* field : {"rchar: ", "wchar: "}) {
        if (const char* at = std::strstr(text, field)) {
            moved += std::strtoull(at + std::strlen(field), nullptr, 10);
            ++found;
        }
    }
    return found == 2 ? std::optional<std::uint64_t>(moved) : std::nullopt;
}

} // namespace rq7
