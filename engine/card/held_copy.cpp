#include "held_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "card_file_writer.h"
#include "card_write_batch.h"
#include "update_rules.h"
#include "write_all.h"

namespace rq7 {

namespace {

constexpr const char* kHeldPrefix = "rq7-held-";
constexpr const char* kHeldName = "rq7-held-XXXXXX";
constexpr const char* kKeptPrefix = "rq7-kept-";
constexpr const char* kNoteSuffix = ".card";
constexpr const char* kNoteHeader = "rq7-update held copy 1\n";

// Names the card without putting its serial on the computer's disk.
std::string SerialKey(const std::string& serial) {
    return HexOf(HashOfText(serial));
}
constexpr std::size_t kChunk = 1 << 20;

CardStatus ComputerFailed(int error, const std::filesystem::path& folder) {
    return CardStatus::Failed(HeldCopyReason(error == EFBIG ? ENOSPC : error, folder.string()));
}

// An absolute path from the environment, or empty (a relative one does not count).
std::filesystem::path FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

std::filesystem::path CacheFolder() {
    if (std::filesystem::path cache = FromEnvironment("XDG_CACHE_HOME"); !cache.empty()) {
        return cache / "rq7-update";
    }
    if (std::filesystem::path home = FromEnvironment("HOME"); !home.empty()) {
        return home / ".cache" / "rq7-update";
    }
    return {};
}

int CreateIn(const std::filesystem::path& folder, std::filesystem::path& created) {
    std::string pattern = (folder / kHeldName).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // mode 0600
    if (fd >= 0) {
        created = pattern;
    }
    return fd;
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::uint64_t RoundUp(std::uint64_t size, std::uint64_t block) {
    return (size + block - 1) / block * block;
}

// Writes copy to cardFile the usual way and makes the rename durable.
CardStatus WriteOnCard(const HeldCopy& copy, const std::filesystem::path& cardFile,
                       dev_t cardDevice, std::optional<mode_t> mode) {
    CardFileWriter writer(cardFile, cardDevice);
    if (mode) {
        writer.SetMode(*mode); // the old file is gone; its copy keeps its permissions
    }
    if (CardStatus opened = writer.Open(); !opened.ok) {
        return opened;
    }
    if (CardStatus written = copy.WriteTo(writer); !written.ok) {
        return written;
    }
    return CardWriteBatch::PutInPlace(writer);
}

// Copies the card file that lstat described as old into into, durably.
CardStatus KeepOnComputer(const std::filesystem::path& cardFile, const struct stat& old,
                          HeldCopy& into) {
    const auto unreadable = [](int error) {
        return CardStatus::Failed(OldFileUnreadableReason(error));
    };
    const int fd = ::open(cardFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return unreadable(errno);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != old.st_dev || opened.st_ino != old.st_ino) {
        ::close(fd);
        return unreadable(ESTALE); // replaced since it was looked at
    }
    CardStatus status = into.Open();
    std::vector<std::uint8_t> chunk(kChunk);
    while (status.ok) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            status = unreadable(errno);
        } else if (n == 0) {
            break;
        } else {
            status = into.Append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (status.ok) {
        status = into.Flush();
    }
    return status;
}

// A small file's whole text, without blocking; nullopt when it is not a regular file of at most
// limit bytes.
std::optional<std::string> ReadSmall(const std::filesystem::path& file, std::size_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= limit) {
        std::string buffer(limit + 1, '\0');
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0 && static_cast<std::size_t>(n) <= limit) {
            buffer.resize(static_cast<std::size_t>(n));
            text = std::move(buffer);
        }
    }
    ::close(fd);
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            break; // a note is complete only with its last line ended
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

HeldCopy::~HeldCopy() {
    if (!note_.empty()) {
        ::unlink(note_.c_str());
    }
    if (!kept_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
    if (fd_ >= 0) {
        ::close(fd_); // and with it the lock, once the files are gone
    }
}

void HeldCopy::Keep() {
    kept_ = true;
    const std::filesystem::path kept =
        path_.parent_path() /
        (kKeptPrefix + path_.filename().string().substr(std::strlen(kHeldPrefix)));
    if (::rename(path_.c_str(), kept.c_str()) == 0) {
        path_ = kept;
    }
}

CardStatus HeldCopy::NoteTarget(const std::string& serial, const std::filesystem::path& cardFile) {
    const std::filesystem::path note = path_.string() + kNoteSuffix;
    const std::string text = std::string(kNoteHeader) + SerialKey(serial) + "\n" +
                             cardFile.string() + "\n" + std::to_string(size_) + " " +
                             HexOf(written_.Value()) + "\n";
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ComputerFailed(errno, path_.parent_path());
    }
    note_ = note;
    int error = WriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) {
        return ComputerFailed(error, path_.parent_path());
    }
    // The copy itself must be there after a crash as well.
    return Flush();
}

CardStatus HeldCopy::Open() {
    int error = ENOENT;
    std::filesystem::path tried = "/tmp"; // the last folder tried, for the message
    if (const std::filesystem::path cache = CacheFolder(); !cache.empty()) {
        tried = cache;
        std::error_code ignored;
        std::filesystem::create_directories(cache.parent_path(), ignored);
        if (::mkdir(cache.c_str(), 0700) == 0 || errno == EEXIST) {
            fd_ = CreateIn(cache, path_);
        }
        error = errno;
    }
    if (fd_ < 0) {
        std::filesystem::path temporary = FromEnvironment("TMPDIR");
        if (!temporary.empty()) {
            fd_ = CreateIn(temporary, path_);
            error = errno;
            tried = temporary;
        }
        if (fd_ < 0) {
            fd_ = CreateIn("/tmp", path_);
            error = errno;
            tried = "/tmp";
        }
    }
    if (fd_ < 0) {
        return ComputerFailed(error, tried);
    }
    // Held while the copy is in use: a later run that finds it locked leaves it alone.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    return CardStatus::Ok();
}

CardStatus HeldCopy::Append(const std::uint8_t* data, std::size_t size) {
    if (size > limit_ || size_ > limit_ - size) {
        // An endless body, or a file no card could take: the computer's disk is not filled.
        return CardStatus::Failed(kTooLargeForCardReason);
    }
    written_.Add(data, size);
    size_ += size;
    if (const int error = WriteAll(fd_, data, size); error != 0) {
        return ComputerFailed(error, path_.parent_path());
    }
    return CardStatus::Ok();
}

CardStatus HeldCopy::Flush() {
    if (::fsync(fd_) != 0) {
        return ComputerFailed(errno, path_.parent_path());
    }
    return CardStatus::Ok();
}

CardStatus HeldCopy::WriteTo(CardFileWriter& writer) const {
    std::vector<std::uint8_t> chunk(kChunk);
    ContentHash read;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return CardStatus::Failed(HeldCopyUnreadableReason(errno));
        }
        if (n == 0) {
            break;
        }
        const auto count = static_cast<std::size_t>(n);
        read.Add(chunk.data(), count);
        total += count;
        if (CardStatus appended = writer.Append(chunk.data(), count); !appended.ok) {
            return appended;
        }
    }
    // The card's read-back checks against what it was given, so the computer's copy is
    // checked here.
    if (total != size_ || read.Value() != written_.Value()) {
        return CardStatus::Failed(kHeldCopyChangedReason);
    }
    return CardStatus::Ok();
}

namespace {

// The card's room for a new copy of cardFile: its free space, in the units it allocates, and
// what removing the old file gives back.
struct Room {
    int error = 0; // a failed look at the card
    std::uint64_t block = 1;
    std::uint64_t free = 0;
    std::uint64_t freed = 0;
    bool readOnly = false; // its free space says nothing: nothing can be written
    struct stat old {};
};

Room RoomOf(const std::filesystem::path& cardFile, dev_t cardDevice) {
    Room room;
    const std::filesystem::path folder = FolderOf(cardFile);
    struct stat folderStat {};
    struct statvfs fs {};
    if (::stat(folder.c_str(), &folderStat) != 0 || ::statvfs(folder.c_str(), &fs) != 0) {
        room.error = errno;
        return room;
    }
    if (cardDevice != 0 && folderStat.st_dev != cardDevice) {
        room.error = ENODEV;
        return room;
    }
    const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    // A FUSE file system may count its room in units smaller than what it allocates.
    room.block =
        std::max<std::uint64_t>({unit, static_cast<std::uint64_t>(folderStat.st_blksize), 1});
    room.free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    room.readOnly = (fs.f_flag & ST_RDONLY) != 0;
    bool hasOld = false;
    if (::lstat(cardFile.c_str(), &room.old) == 0) {
        hasOld = S_ISREG(room.old.st_mode); // a link or folder there frees nothing when replaced
    } else if (errno != ENOENT) {
        room.error = errno;
        return room;
    }
    // Removing the file gives back what it holds, unless another name keeps it.
    room.freed = hasOld && room.old.st_nlink == 1
                     ? std::min(static_cast<std::uint64_t>(room.old.st_blocks) * 512,
                                RoundUp(static_cast<std::uint64_t>(room.old.st_size), room.block))
                     : 0;
    return room;
}

} // namespace

std::uint64_t RoomFor(const std::filesystem::path& cardFile, dev_t cardDevice) {
    const Room room = RoomOf(cardFile, cardDevice);
    return room.error != 0 ? 0 : room.free + room.freed;
}

std::optional<std::uint64_t> MeasuredRoomFor(const std::filesystem::path& cardFile,
                                             dev_t cardDevice) {
    const Room room = RoomOf(cardFile, cardDevice);
    if (room.error != 0 || room.readOnly) {
        return std::nullopt;
    }
    return room.free + room.freed;
}

std::unique_ptr<HeldCopy> HeldCopy::Adopt(const std::filesystem::path& path, int fd) {
    auto copy = std::make_unique<HeldCopy>();
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(copy->size_));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        copy->written_.Add(chunk.data(), static_cast<std::size_t>(n));
        copy->size_ += static_cast<std::uint64_t>(n);
    }
    copy->fd_ = fd;
    copy->path_ = path;
    return copy;
}

void RecoverHeldCopies(const std::string& serial, const std::filesystem::path& root,
                       dev_t cardDevice) {
    const std::filesystem::path cache = CacheFolder();
    DIR* dir = cache.empty() ? nullptr : ::opendir(cache.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, std::strlen(kHeldPrefix), kHeldPrefix) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    const std::string key = SerialKey(serial);
    const std::string inside = root.string() == "/" ? "/" : root.string() + "/";
    const std::size_t suffix = std::strlen(kNoteSuffix);
    // Notes first: the copies they name were about to be the only copy of a card file.
    for (const std::string& name : names) {
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kNoteSuffix) != 0) {
            continue;
        }
        const std::filesystem::path note = cache / name;
        const std::filesystem::path held = cache / name.substr(0, name.size() - suffix);
        const std::vector<std::string> lines = Lines(ReadSmall(note, 16384).value_or(""));
        if (lines.size() != 4 || lines[0] + "\n" != kNoteHeader || lines[1] != key) {
            continue; // another card's, or no note of ours
        }
        const int fd = ::open(held.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            ::unlink(note.c_str());
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // a command running now holds it
            continue;
        }
        const std::filesystem::path target = lines[2];
        struct stat there {};
        const bool gone = target.string().compare(0, inside.size(), inside) == 0 &&
                          ::lstat(target.c_str(), &there) != 0 && errno == ENOENT;
        std::unique_ptr<HeldCopy> copy = HeldCopy::Adopt(held, fd);
        if (copy == nullptr) {
            ::close(fd);
        } else if (gone && lines[3] == std::to_string(copy->Size()) + " " + HexOf(copy->Hash())) {
            // Complete and as verified: the card has no other copy of the file.
            WriteOnCard(*copy, target, cardDevice, std::nullopt);
        }
        copy.reset(); // removes the copy
        ::unlink(held.c_str());
        ::unlink(note.c_str());
    }
    // Copies of killed runs that no note names: downloads and old files kept for a put-back.
    for (const std::string& name : names) {
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kNoteSuffix) == 0) {
            continue;
        }
        const std::filesystem::path held = cache / name;
        if (::access((held.string() + kNoteSuffix).c_str(), F_OK) == 0) {
            continue; // another card's note still needs it
        }
        const int fd = ::open(held.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(held.c_str());
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

CardStatus PutHeldCopyInPlace(HeldCopy& copy, const std::filesystem::path& cardFile,
                              dev_t cardDevice,
                              const std::function<bool(std::uint64_t)>& makeRoom) {
    const std::filesystem::path folder = FolderOf(cardFile);
    Room room = RoomOf(cardFile, cardDevice);
    if (room.error != 0) {
        return CardStatus::FromError(room.error);
    }
    const std::uint64_t needed = RoundUp(copy.Size(), room.block);
    if (room.free + room.freed < needed) {
        // Only now, when neither beside nor in place of the old file will do.
        if (!makeRoom || !makeRoom(needed - room.free - room.freed)) {
            return CardStatus::FromError(ENOSPC);
        }
        room = RoomOf(cardFile, cardDevice);
        if (room.error != 0) {
            return CardStatus::FromError(room.error);
        }
        if (room.free + room.freed < needed) {
            return CardStatus::FromError(ENOSPC);
        }
    }
    if (room.freed == 0) {
        // It fits beside the old file after all (space was freed since the first try).
        return WriteOnCard(copy, cardFile, cardDevice, std::nullopt);
    }
    const struct stat& old = room.old;
    const mode_t mode = old.st_mode & 07777;

    HeldCopy oldCopy;
    if (CardStatus kept = KeepOnComputer(cardFile, old, oldCopy); !kept.ok) {
        return kept;
    }
    if (::unlink(cardFile.c_str()) != 0) {
        return CardStatus::FromError(errno);
    }
    // Makes the removal reach the card before its room is used again; a journalling file
    // system may hand out the freed blocks only once it has committed it. Whether it held is
    // told by the write that follows.
    SyncFolder(folder);
    CardStatus status = WriteOnCard(copy, cardFile, cardDevice, mode);
    if (status.ok) {
        return status;
    }
    if (WriteOnCard(oldCopy, cardFile, cardDevice, mode).ok) {
        status.reason += kOldFilePutBack;
    } else {
        oldCopy.Keep();
        status.reason += OldFileKeptAt(oldCopy.Path().string());
    }
    return status;
}

} // namespace rq7
