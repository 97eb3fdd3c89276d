#include "run_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "proxy_settings.h"

namespace rq7 {

namespace {

std::string ErrorText(const std::string& path, int error) {
    return "the log " + path + " could not be written (" + std::strerror(error) + ")";
}

// A field on one line: a line break in a mount root must not start a line of its own.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = '?';
        }
    }
    return text;
}

std::string TimeText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

std::string EntryText(const RunLogEntry& entry, std::chrono::system_clock::time_point when) {
    std::string text = TimeText(when) + " " + entry.program + " " + entry.command + "\n";
    text += "cards:";
    for (const std::string& card : entry.cards) {
        text += " " + OneLine(card);
    }
    text += "\nserver: " + OneLine(WithoutCredentials(entry.server)) + "\n";
    // The account's lines indented, so that each entry's first line stands out.
    std::size_t start = 0;
    while (start <= entry.account.size()) {
        std::size_t end = entry.account.find('\n', start);
        if (end == std::string::npos) {
            end = entry.account.size();
        }
        std::string line = entry.account.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        text += "  " + line + "\n";
        start = end + 1;
    }
    return text + "\n";
}

bool WriteAll(int fd, const char* data, std::size_t size, off_t at, bool append) {
    while (size > 0) {
        const ssize_t written = append ? ::write(fd, data, size) : ::pwrite(fd, data, size, at);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        at += written;
    }
    return true;
}

// Moves the log's last kRunLogLimit bytes, from its first whole line on, to its front.
bool Trim(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size <= kRunLogLimit) {
        return true;
    }
    // One byte before the kept part tells whether it begins a line.
    std::string tail(kRunLogLimit + 1, '\0');
    std::size_t got = 0;
    const off_t from = static_cast<off_t>(size - tail.size());
    while (got < tail.size()) {
        const ssize_t read =
            ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(read);
    }
    const std::size_t lineEnd = tail.find('\n');
    const std::size_t keep = lineEnd == std::string::npos ? tail.size() : lineEnd + 1;
    return WriteAll(fd, tail.data() + keep, tail.size() - keep, 0, false) &&
           ::ftruncate(fd, static_cast<off_t>(tail.size() - keep)) == 0;
}

} // namespace

std::string RunLogPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string folder;
    if (state != nullptr && state[0] == '/') {
        folder = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        folder = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    return folder + "/rq7-update/log";
}

std::string AppendRunLog(const std::string& path, const RunLogEntry& entry,
                         std::chrono::system_clock::time_point when) {
    if (path.empty()) {
        return "no folder for the log (neither XDG_STATE_HOME nor HOME is set)";
    }
    std::error_code error;
    // Only the user reads what was on their cards and which server they use.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ErrorText(path, errno);
    }
    // One program at a time appends and cuts, so that entries stay whole.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string text = EntryText(entry, when);
    bool ok = WriteAll(fd, text.data(), text.size(), 0, true);
    if (ok) {
        // The cut reads the file, so it needs its own descriptor that can.
        const int readable = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ok = readable >= 0 && Trim(readable);
        if (readable >= 0) {
            ::close(readable);
        }
    }
    const int saved = errno;
    ::close(fd);
    return ok ? std::string() : ErrorText(path, saved);
}

} // namespace rq7
