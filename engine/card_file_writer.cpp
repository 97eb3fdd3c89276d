#include "card_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rq7 {

namespace {

constexpr const char* kTempPrefix = ".rq7-";
constexpr const char* kTempSuffix = ".tmp";
constexpr std::size_t kReadBackChunk = 1 << 20;

CardStatus FromErrno() {
    return CardStatus::FromError(errno);
}

} // namespace

CardFileWriter::CardFileWriter(std::filesystem::path finalPath)
    : finalPath_(std::move(finalPath)) {}

CardFileWriter::~CardFileWriter() {
    Abandon();
}

CardStatus CardFileWriter::Open() {
    std::string pattern =
        (finalPath_.parent_path() / (std::string(kTempPrefix) + "XXXXXX" + kTempSuffix)).string();
    fd_ = mkostemps(pattern.data(), static_cast<int>(std::strlen(kTempSuffix)), O_CLOEXEC);
    if (fd_ < 0) {
        return FromErrno();
    }
    tempPath_ = pattern;
    // Give the new copy the old file's mode, or what a plain create would give.
    struct stat old {};
    mode_t mode = 0;
    if (::lstat(finalPath_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
    return CardStatus::Ok();
}

CardStatus CardFileWriter::Append(const std::uint8_t* data, std::size_t size) {
    const auto start = static_cast<off_t>(size_);
    const std::size_t length = size;
    written_.Add(data, size);
    size_ += size;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FromErrno();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // Let the card start writing now, while the download goes on; the flush later then
    // finds little left to do. Where this is not supported it is a harmless no-op.
    ::sync_file_range(fd_, start, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    return CardStatus::Ok();
}

CardStatus CardFileWriter::Flush() {
    if (::fsync(fd_) != 0) {
        return FromErrno();
    }
    return CardStatus::Ok();
}

bool CardFileWriter::FlushFileSystem() const {
    return ::syncfs(fd_) == 0;
}

void CardFileWriter::StartReadBack() {
    // Drop the cached pages so that the read-back comes from the card itself, and ask the
    // card for them at once, so that the reads of several files overlap.
    posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    posix_fadvise(fd_, 0, 0, POSIX_FADV_WILLNEED);
    readBackStarted_ = true;
}

CardStatus CardFileWriter::Verify() {
    if (!readBackStarted_) {
        posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    }
    static std::array<std::uint8_t, kReadBackChunk> chunk;
    ContentHash readBack;
    std::uint64_t total = 0;
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FromErrno();
        }
        if (n == 0) {
            break;
        }
        readBack.Add(chunk.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
        offset += n;
    }
    if (total != size_ || readBack.Value() != written_.Value()) {
        return CardStatus::Failed("the card did not keep the data (read-back differs)");
    }
    return CardStatus::Ok();
}

CardStatus CardFileWriter::Commit() {
    if (CardStatus flushed = Flush(); !flushed.ok) {
        return flushed;
    }
    return Finish();
}

CardStatus CardFileWriter::Finish() {
    if (CardStatus verified = Verify(); !verified.ok) {
        return verified;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        return FromErrno();
    }
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        return FromErrno();
    }
    tempPath_.clear();
    return CardStatus::Ok();
}

void CardFileWriter::Abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool IsTemporaryName(const std::string& name) {
    const std::size_t prefix = std::strlen(kTempPrefix);
    const std::size_t suffix = std::strlen(kTempSuffix);
    return name.size() > prefix + suffix && name.compare(0, prefix, kTempPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kTempSuffix) == 0;
}

void RemoveStaleTemporaries(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (IsTemporaryName(entry->d_name)) {
            // unlinkat never follows a link and fails on a folder, so nothing else goes.
            ::unlinkat(dirFd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace rq7
