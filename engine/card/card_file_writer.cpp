#include "card_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "thread_start.h"
#include "write_all.h"

namespace rq7 {

namespace {

constexpr const char* kTempPrefix = ".rq7-";
constexpr const char* kTempSuffix = ".tmp";
// Small enough that the command thread and the card worker each keep only a little of it.
constexpr std::size_t kReadBackChunk = 128 * 1024;
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

std::uint64_t FreeBytes(const struct statvfs& fs) {
    return static_cast<std::uint64_t>(fs.f_bavail) * (fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
}

// Read once: the umask cannot be read without setting it, and the worker must not see it change.
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

// Six letters or digits for a temporary's name; a name already taken is drawn again.
std::string RandomSuffix() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        static_cast<std::uint64_t>(::getpid())};
    std::string suffix(6, 'X');
    for (char& c : suffix) {
        c = kLetters[random() % (sizeof(kLetters) - 1)];
    }
    return suffix;
}

// A folder given as a bare file name is the current one.
std::filesystem::path FolderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The pages the computer keeps of a large copy's old file. They all go when the new copy is
// renamed over it, and with a whole old copy in the cache that takes as long as reading a
// tenth of it back; dropped a piece at a time while the new copy arrives, they cost the rename
// nothing. Only the computer's cache is touched: the old file stays on the card as it is
// until the new copy is in place.
class OldCopyPages {
public:
    OldCopyPages(int folderFd, const std::string& name) {
        if (folderFd < 0 || name.empty()) {
            return;
        }
        // Non-blocking and never through a link: only a plain file of the card's is looked at.
        fd_ = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        size_ = fd_ >= 0 ? info.st_size : 0;
    }
    ~OldCopyPages() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OldCopyPages(const OldCopyPages&) = delete;
    OldCopyPages& operator=(const OldCopyPages&) = delete;

    bool Left() const { return fd_ >= 0 && dropped_ < size_; }
    void DropPiece() {
        if (!Left()) {
            return;
        }
        const off_t piece = std::min<off_t>(kPiece, size_ - dropped_);
        posix_fadvise(fd_, dropped_, piece, POSIX_FADV_DONTNEED);
        dropped_ += piece;
    }

private:
    // Small enough that a part waiting to be checked waits little for it.
    static constexpr off_t kPiece = 16 << 20;
    int fd_ = -1;
    off_t size_ = 0;
    off_t dropped_ = 0;
};

} // namespace

// A folder opened once for every writer of a card in it.
struct SharedFolder {
    SharedFolder(int descriptor, const struct stat& info)
        : fd(descriptor), device(info.st_dev), inode(info.st_ino) {}
    ~SharedFolder() { ::close(fd); }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;

    const int fd;
    const dev_t device;
    const ino_t inode;
};

namespace {

// The folder's descriptor that the card's writers in it share, opened when none is open or
// when the path now leads to another folder (a fresh writer resolves its folder afresh, as it
// always did). The lookup holds its lock only for the table, never while the card is asked:
// a card that stops answering must not hold the other cards' writers.
std::shared_ptr<const SharedFolder>
OpenSharedFolder(dev_t cardDevice, const std::filesystem::path& folder, int& error) {
    using Key = std::pair<dev_t, std::string>;
    static std::mutex mutex;
    static auto* const open = new std::map<Key, std::weak_ptr<const SharedFolder>>();
    const Key key{cardDevice, folder.string()};
    struct stat now {};
    if (::stat(folder.c_str(), &now) == 0) {
        const std::lock_guard lock(mutex);
        const auto found = open->find(key);
        if (found != open->end()) {
            std::shared_ptr<const SharedFolder> shared = found->second.lock();
            if (shared && shared->device == now.st_dev && shared->inode == now.st_ino) {
                return shared;
            }
        }
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0) {
        error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    auto shared = std::make_shared<const SharedFolder>(fd, opened);
    const std::lock_guard lock(mutex);
    std::erase_if(*open, [](const auto& entry) { return entry.second.expired(); });
    (*open)[key] = shared;
    return shared;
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
    int folderError = 0;
    folderHandle_ = OpenSharedFolder(cardDevice_, folder_, folderError);
    if (!folderHandle_) {
        return Failure(folderError, 0);
    }
    folderFd_ = folderHandle_->fd;
    finalName_ = finalPath_.filename().string();
    // The new copy is made with its final mode: the old file's, or what a plain create gives.
    mode_t mode = 0;
    struct stat old {};
    if (mode_) {
        mode = *mode_;
    } else if (::fstatat(folderFd_, finalName_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        mode = 0666 & ~ProcessUmask();
    }
    for (int attempt = 0; fd_ < 0; ++attempt) {
        std::string name = kTempPrefix + RandomSuffix() + kTempSuffix;
        fd_ = ::openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            tempName_ = std::move(name);
        } else if (errno != EEXIST || attempt >= 100) {
            return Failure(errno, 0);
        }
    }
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
    // On FUSE a range flush reaches no daemon either, so only the whole-file way is sound.
    parts_ = !fuse_;
    if ((created.st_mode & 07777) != mode) {
        // The umask took bits the old file had. FAT and many FUSE file systems keep no
        // modes; that is no failure.
        ::fchmod(fd_, mode);
    }
    return CardStatus::Ok();
}

CardStatus CardFileWriter::Append(const std::uint8_t* data, std::size_t size) {
    written_.Add(data, size);
    size_ += size;
    std::size_t unwritten = 0;
    if (const int error = WriteAll(fd_, data, size, &unwritten); error != 0) {
        return Failure(error, unwritten);
    }
    if (parts_ && size_ >= startedUpTo_ + kReadBackPart) {
        CheckParts();
    }
    return CardStatus::Ok();
}

void CardFileWriter::CheckParts() {
    // Each complete part starts going to the card now, while the download goes on.
    std::uint64_t started = startedUpTo_;
    while (size_ >= started + kReadBackPart) {
        if (::sync_file_range(fd_, static_cast<off_t>(started), static_cast<off_t>(kReadBackPart),
                              SYNC_FILE_RANGE_WRITE) != 0) {
            break; // the card cannot flush a range: the whole copy is read back later
        }
        started += kReadBackPart;
    }
    std::unique_lock lock(partsMutex_);
    if (partsFailed_ || started == startedUpTo_) {
        parts_ = false;
        lock.unlock();
        StopPartReader();
        return;
    }
    const std::uint64_t before = startedUpTo_;
    startedUpTo_ = started;
    partsChanged_.notify_all();
    if (!partReader_.joinable() && !StartThread(partReader_, "parts", [this] { ReadParts(); })) {
        parts_ = false; // no thread for the parts: the whole copy is read back after its flush
        return;
    }
    // The reader has the download of one more append to check what it could check before
    // it: a card slower than the download holds the download rather than the copy's pages
    // piling up.
    partsChanged_.wait(lock, [this, before] {
        return partsFailed_ || readBackError_ != 0 || checkedUpTo_ + kReadBackPart >= before;
    });
}

void CardFileWriter::ReadParts() {
    OldCopyPages old(folderFd_, finalName_);
    std::unique_lock lock(partsMutex_);
    for (;;) {
        const auto partWaiting = [this] { return checkedUpTo_ + kReadBackPart < startedUpTo_; };
        partsChanged_.wait(lock, [&] { return partsStop_ || partWaiting() || old.Left(); });
        if (partsStop_ || readBackError_ != 0) {
            return;
        }
        if (!partWaiting()) {
            // Nothing to check yet: a piece of the old copy's pages goes meanwhile.
            lock.unlock();
            old.DropPiece();
            lock.lock();
            continue;
        }
        // The part before the newest has had a part's download time to reach the card: wait
        // for it, drop its pages and read it back from the card through the fresh descriptor.
        const auto from = static_cast<off_t>(checkedUpTo_);
        const auto length = static_cast<off_t>(kReadBackPart);
        lock.unlock();
        int error = 0;
        bool failed = false;
        if (::sync_file_range(fd_, from, length,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            failed = true; // an error of the card shows again in the final flush
        } else if (CardStatus opened = OpenReadBack(); !opened.ok) {
            error = opened.error != 0 ? opened.error : EIO;
        } else {
            posix_fadvise(readFd_, from, length, POSIX_FADV_DONTNEED);
            if (CardStatus read = ReadBack(from, from + length); !read.ok) {
                error = read.error != 0 ? read.error : EIO;
            }
        }
        lock.lock();
        if (failed || error != 0) {
            partsFailed_ = failed;
            readBackError_ = error;
            partsChanged_.notify_all();
            return;
        }
        checkedUpTo_ += kReadBackPart;
        partsChanged_.notify_all();
    }
}

void CardFileWriter::StopPartReader() {
    {
        const std::lock_guard lock(partsMutex_);
        partsStop_ = true;
        partsChanged_.notify_all();
    }
    if (partReader_.joinable()) {
        partReader_.join();
    }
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
    const int fd = ::openat(folderFd_, tempName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
        ::close(fd); // another file took the temporary's name: the card went
        return CardStatus::FromError(ENODEV);
    }
    readFd_ = fd;
    return CardStatus::Ok();
}

CardStatus CardFileWriter::ReadBack(off_t offset, off_t end) {
    // One buffer per thread: the worker reads whole copies back while the command thread
    // reads a large copy's parts. On the heap, made by the first read back: as an array it
    // would sit in every thread's own static storage, which each new thread clears, so every
    // thread of the process would hold it resident.
    thread_local std::vector<std::uint8_t> chunk(kReadBackChunk);
    while (end < 0 || offset < end) {
        const std::size_t want =
            end < 0 ? chunk.size()
                    : std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(end - offset));
        const ssize_t n = ::pread(readFd_, chunk.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return CardStatus::FromError(errno);
        }
        if (n == 0) {
            break;
        }
        readBack_.Add(chunk.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    checkedEnd_ = offset;
    return CardStatus::Ok();
}

void CardFileWriter::StartReadBack() {
    // Ask the card for the data at once, so that the reads of several files overlap. A
    // failure here shows again in Finish, which reports it. The flushed pages are clean, so
    // they can go: the read-back then comes from the card.
    StopPartReader();
    if (OpenReadBack().ok) {
        const auto from = static_cast<off_t>(checkedUpTo_);
        posix_fadvise(readFd_, from, 0, POSIX_FADV_DONTNEED);
        posix_fadvise(readFd_, from, 0, POSIX_FADV_WILLNEED);
    }
}

CardStatus CardFileWriter::Verify() {
    StopPartReader();
    if (fd_ >= 0) {
        // Some FUSE daemons finish a file only when its last writer closes it; their
        // errors come back here.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            return Failure(errno, size_);
        }
    }
    if (readBackError_ != 0) {
        return CardStatus::FromError(readBackError_);
    }
    if (CardStatus opened = OpenReadBack(); !opened.ok) {
        return opened;
    }
    // The parts read back while the copy arrived are not read again; the rest is, after the
    // final flush.
    if (CardStatus read = ReadBack(static_cast<off_t>(checkedUpTo_), -1); !read.ok) {
        return read;
    }
    ::close(readFd_);
    readFd_ = -1;
    if (static_cast<std::uint64_t>(checkedEnd_) != size_ || readBack_.Value() != written_.Value()) {
        return CardStatus::Failed("the card did not keep the data (read-back differs)");
    }
    return CardStatus::Ok();
}

CardStatus CardFileWriter::Finish() {
    if (CardStatus verified = Verify(); !verified.ok) {
        return verified;
    }
    // Through the folder resolved when the copy was made, on the card it was made on: a path
    // through a card that went could lead elsewhere.
    if (::renameat(folderFd_, tempName_.c_str(), folderFd_, finalName_.c_str()) != 0) {
        // A rename writes no data, so a refusal is never the card being full, even where
        // the card has no room left (fusefat answers EPERM for a name it cannot store).
        const int error = errno;
        const CardStatus failed = CardStatus::FromError(error);
        if (error == EPERM || error == EINVAL || error == EILSEQ || error == ENOENT) {
            // The copy was made in this very folder of this card, so neither room nor
            // permission is missing: the card's file system refuses the name itself (FAT
            // drivers answer so for characters they cannot store).
            CardStatus refused = CardStatus::Failed("the card does not accept this file name");
            refused.error = error;
            return refused;
        }
        return failed;
    }
    tempName_.clear();
    Abandon(); // nothing is left to remove; the folder is let go
    return CardStatus::Ok();
}

void CardFileWriter::Abandon() {
    StopPartReader();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (readFd_ >= 0) {
        ::close(readFd_);
        readFd_ = -1;
    }
    if (!tempName_.empty() && folderFd_ >= 0) {
        ::unlinkat(folderFd_, tempName_.c_str(), 0);
    }
    tempName_.clear();
    folderHandle_.reset(); // the last writer in the folder closes it
    folderFd_ = -1;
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
