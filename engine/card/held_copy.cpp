#include "held_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr const char* kHeldName = "rq7-held-XXXXXX";
constexpr std::size_t kChunk = 1 << 20;

CardStatus ComputerFailed(int error) {
    return CardStatus::Failed(HeldCopyReason(error == EFBIG ? ENOSPC : error));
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

} // namespace

HeldCopy::~HeldCopy() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!kept_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
}

CardStatus HeldCopy::Open() {
    int error = ENOENT;
    if (const std::filesystem::path cache = CacheFolder(); !cache.empty()) {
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
        }
        if (fd_ < 0) {
            fd_ = CreateIn("/tmp", path_);
            error = errno;
        }
    }
    if (fd_ < 0) {
        return ComputerFailed(error);
    }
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
        return ComputerFailed(error);
    }
    return CardStatus::Ok();
}

CardStatus HeldCopy::Flush() {
    if (::fsync(fd_) != 0) {
        return ComputerFailed(errno);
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
