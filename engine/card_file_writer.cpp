#include "card_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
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
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

std::uint64_t FreeBytes(const struct statvfs& fs) {
    return static_cast<std::uint64_t>(fs.f_bavail) * (fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
}

// A folder given as a bare file name is the current one.
std::filesystem::path FolderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

} // namespace

CardFileWriter::CardFileWriter(std::filesystem::path finalPath, dev_t cardDevice)
    : finalPath_(std::move(finalPath)), folder_(FolderOf(finalPath_)), cardDevice_(cardDevice) {}

CardFileWriter::~CardFileWriter() {
    Abandon();
}

CardStatus CardFileWriter::Failure(int error, std::uint64_t needed) const {
    if (error == EPERM || error == EACCES) {
        struct statvfs fs {};
        const bool known =
            fd_ >= 0 ? ::fstatvfs(fd_, &fs) == 0 : ::statvfs(folder_.c_str(), &fs) == 0;
        if (known) {
            error = ClassifiedWriteError(error, FreeBytes(fs), needed);
        }
    }
    return CardStatus::FromError(error);
}

CardStatus CardFileWriter::Open() {
    std::string pattern = (folder_ / (std::string(kTempPrefix) + "XXXXXX" + kTempSuffix)).string();
    folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd_ = mkostemps(pattern.data(), static_cast<int>(std::strlen(kTempSuffix)), O_CLOEXEC);
    if (fd_ < 0) {
        return Failure(errno, 0);
    }
    tempPath_ = pattern;
    struct stat created {};
    if (::fstat(fd_, &created) != 0) {
        const int error = errno;
        Abandon();
        return CardStatus::FromError(error);
    }
    if (cardDevice_ != 0 && created.st_dev != cardDevice_) {
        Abandon(); // the path led off the card: nothing may stay where it went
        return CardStatus::FromError(ENODEV);
    }
    tempDevice_ = created.st_dev;
    tempInode_ = created.st_ino;
    struct statfs fs {};
    fuse_ = ::fstatfs(fd_, &fs) == 0 && fs.f_type == kFuseMagic;
    // Give the new copy the old file's mode, or what a plain create would give.
    struct stat old {};
    mode_t mode = 0;
    if (mode_) {
        mode = *mode_;
    } else if (::lstat(finalPath_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode); // FAT and many FUSE file systems keep no modes; that is no failure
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
            return Failure(errno, size);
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
        return Failure(errno, size_);
    }
    return CardStatus::Ok();
}

bool CardFileWriter::FlushFileSystem() const {
    // syncfs on FUSE writes back the kernel's pages but asks no daemon to write anything;
    // only an fsync of each file reaches it.
    return !fuse_ && ::syncfs(fd_) == 0;
}

CardStatus CardFileWriter::OpenReadBack() {
    if (readFd_ >= 0) {
        return CardStatus::Ok();
    }
    // A descriptor of its own: on FUSE an open asks the daemon again and drops what the
    // kernel kept, and nothing the writing descriptor buffered can stand in for the card.
    const int fd = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return CardStatus::FromError(errno);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        return CardStatus::FromError(error);
    }
    if (opened.st_dev != tempDevice_ || opened.st_ino != tempInode_) {
        ::close(fd); // the path leads to another file system now: the card went
        return CardStatus::FromError(ENODEV);
    }
    readFd_ = fd;
    // The flushed pages are clean, so they can go: the read-back then comes from the card.
    posix_fadvise(readFd_, 0, 0, POSIX_FADV_DONTNEED);
    return CardStatus::Ok();
}

void CardFileWriter::StartReadBack() {
    // Ask the card for the data at once, so that the reads of several files overlap. A
    // failure here shows again in Finish, which reports it.
    if (OpenReadBack().ok) {
        posix_fadvise(readFd_, 0, 0, POSIX_FADV_WILLNEED);
    }
}

CardStatus CardFileWriter::Verify() {
    if (fd_ >= 0) {
        // Some FUSE daemons finish a file only when its last writer closes it; their
        // errors come back here.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            return Failure(errno, size_);
        }
    }
    if (CardStatus opened = OpenReadBack(); !opened.ok) {
        return opened;
    }
    static std::array<std::uint8_t, kReadBackChunk> chunk;
    ContentHash readBack;
    std::uint64_t total = 0;
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(readFd_, chunk.data(), chunk.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return CardStatus::FromError(errno);
        }
        if (n == 0) {
            break;
        }
        readBack.Add(chunk.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
        offset += n;
    }
    ::close(readFd_);
    readFd_ = -1;
    if (total != size_ || readBack.Value() != written_.Value()) {
        return CardStatus::Failed("the card did not keep the data (read-back differs)");
    }
    return CardStatus::Ok();
}

CardStatus CardFileWriter::Finish() {
    if (CardStatus verified = Verify(); !verified.ok) {
        return verified;
    }
    if (cardDevice_ != 0) {
        // The folder may have lost its card since the copy was made.
        struct stat folder {};
        if (::stat(folder_.c_str(), &folder) != 0 || folder.st_dev != cardDevice_) {
            return CardStatus::FromError(ENODEV);
        }
    }
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        const int error = errno;
        const CardStatus failed = Failure(error, 0);
        if (failed.error != ENOSPC &&
            (error == EPERM || error == EINVAL || error == EILSEQ || error == ENOENT)) {
            // The copy was made in this very folder of this card, so neither room nor
            // permission is missing: the card's file system refuses the name itself (FAT
            // drivers answer so for characters they cannot store).
            CardStatus refused = CardStatus::Failed("the card does not accept this file name");
            refused.error = error;
            return refused;
        }
        return failed;
    }
    tempPath_.clear();
    Abandon(); // nothing is left to remove; the folder is let go
    return CardStatus::Ok();
}

void CardFileWriter::Abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (readFd_ >= 0) {
        ::close(readFd_);
        readFd_ = -1;
    }
    if (!tempPath_.empty()) {
        const std::string name = tempPath_.filename().string();
        if (folderFd_ < 0 || ::unlinkat(folderFd_, name.c_str(), 0) != 0) {
            ::unlink(tempPath_.c_str());
        }
        tempPath_.clear();
    }
    if (folderFd_ >= 0) {
        ::close(folderFd_);
        folderFd_ = -1;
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

CardStatus SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return CardStatus::FromError(errno);
    }
    CardStatus status;
    // EINVAL: a file system that cannot flush folders at all; it has nothing more to give.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int error = errno;
        struct statvfs fs {};
        if (::fstatvfs(fd, &fs) == 0) {
            error = ClassifiedWriteError(error, FreeBytes(fs), 0);
        }
        status = CardStatus::FromError(error);
    }
    ::close(fd);
    return status;
}

} // namespace rq7
