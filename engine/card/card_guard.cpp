#include "card_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace rq7 {

namespace {

// serial.yv5 holds 64 bytes; more than this is read only to tell two cards apart.
constexpr std::size_t kSerialCompareBytes = 4096;

// openError: the errno when serial.yv5 could not be opened at all.
std::optional<std::string> ReadSerial(const std::filesystem::path& root, int* openError = nullptr) {
    const int fd =
        ::open((root / "serial.yv5").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (openError != nullptr) {
            *openError = errno;
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd); // a FIFO put there would block every check
        return std::nullopt;
    }
    std::array<char, kSerialCompareBytes> buffer{};
    std::size_t filled = 0;
    bool ok = true;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return std::string(buffer.data(), filled);
}

} // namespace

CardGuard::~CardGuard() {
    if (lockFd_ >= 0) {
        ::close(lockFd_); // releases the lock
    }
}

CardGuard::Outcome CardGuard::Lock(const std::filesystem::path& root, int operation) {
    root_ = root;
    lockFd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd_ < 0) {
        return Outcome::Gone;
    }
    if (::flock(lockFd_, operation | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        return error == EWOULDBLOCK ? Outcome::Busy : Outcome::Gone;
    }
    return Note();
}

CardGuard::Outcome CardGuard::Take(const std::filesystem::path& root) {
    return Lock(root, LOCK_EX);
}

CardGuard::Outcome CardGuard::Look(const std::filesystem::path& root) {
    // Shared, so that two commands that only read do not turn each other away; let go before
    // the card is read, so that an update can start at any time after.
    const Outcome outcome = Lock(root, LOCK_SH);
    if (lockFd_ >= 0) {
        ::flock(lockFd_, LOCK_UN);
    }
    return outcome;
}

CardGuard::Outcome CardGuard::Note() {
    struct stat info {};
    if (::fstat(lockFd_, &info) != 0) {
        return Outcome::Gone;
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    struct statvfs fs {};
    readOnlyAtStart_ = ::fstatvfs(lockFd_, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
    const std::optional<std::string> serial = ReadSerial(root_);
    if (!serial) {
        return Outcome::Gone;
    }
    serial_ = *serial;
    return Outcome::Held;
}

bool CardGuard::StillThere() const {
    struct stat info {};
    if (lockFd_ < 0 || ::stat(root_.c_str(), &info) != 0 || info.st_dev != device_ ||
        info.st_ino != inode_) {
        return false;
    }
    int openError = 0;
    const std::optional<std::string> serial = ReadSerial(root_, &openError);
    if (!serial && (openError == EMFILE || openError == ENFILE)) {
        // The computer ran out of descriptors: that says nothing about the card, whose root
        // is still the same device and folder. The step that needs a descriptor next fails
        // with the limit as its reason, not with a card said to be removed.
        return true;
    }
    return serial && *serial == serial_;
}

bool CardGuard::NoteError(int error) const {
    switch (error) {
    case 0:
    // Full.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    // A name the card refuses, or a folder or file in the way.
    case EINVAL:
    case EILSEQ:
    case ENAMETOOLONG:
    case EEXIST:
    case EISDIR:
    case ENOTDIR:
    case EBUSY:
    // Gone, refused, or the computer's own limits.
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
    case ENOMEDIUM:
    case EPERM:
    case EACCES:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
        break;
    case EROFS:
        if (!readOnlyAtStart_) {
            failing_ = true; // it went read-only under the command
        }
        break;
    default:
        failing_ = true;
        break;
    }
    // The mark stays: after an EIO, even a later ENOSPC returns true.
    return failing_.load();
}

bool CardGuard::OnCard(const std::filesystem::path& folder) const {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && info.st_dev == device_;
}

} // namespace rq7
