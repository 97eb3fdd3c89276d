#include "body_backlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rq7 {

namespace {

// An unnamed file: nothing of it is left behind, however the process ends. madeIn is set to
// its folder.
int OpenUnnamed(std::string& madeIn) {
    const char* folder = std::getenv("TMPDIR");
    const std::string place = folder != nullptr && folder[0] == '/' ? folder : "/tmp";
    madeIn = place;
    int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && place != "/tmp") {
        madeIn = "/tmp";
        fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string pattern = "/tmp/rq7-ahead-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(pattern.c_str());
        }
    }
    return fd;
}

// Files kept for the next backlogs, and what each keeps of its blocks.
constexpr std::size_t kSpareFiles = 6;
constexpr off_t kSpareFileBytes = 4 << 20;

} // namespace

BacklogBudget::~BacklogBudget() {
    for (const SpareFile& spare : spareFiles) {
        ::close(spare.fd);
    }
}

BodyBacklog::~BodyBacklog() {
    Clear();
}

std::uint64_t BodyBacklog::Size() const {
    return (memory_.size() - memoryRead_) + (diskWrite_ - diskRead_);
}

bool BodyBacklog::HasRoom() const {
    if (budget_.perRequest != 0 && Size() >= budget_.perRequest) {
        return false;
    }
    const bool onDisk = diskWrite_ > diskRead_;
    const bool memoryRoom = !onDisk && memory_.size() - memoryRead_ < kMemoryPerRequest &&
                            budget_.memory < kMemoryPerClient;
    // After a failed write the file takes nothing more: the transfer waits for its turn,
    // rather than growing in memory.
    return memoryRoom || (diskError_ == 0 && budget_.disk < kDiskPerClient);
}

std::size_t BodyBacklog::Room(std::size_t most) const {
    if (budget_.perRequest == 0) {
        return most;
    }
    const std::uint64_t held = Size();
    return held >= budget_.perRequest
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(most, budget_.perRequest - held));
}

std::string BodyBacklog::FullFolder() const {
    return broken_ && (diskError_ == ENOSPC || diskError_ == EDQUOT) ? folder_ : std::string();
}

bool BodyBacklog::Keep(const std::uint8_t* data, std::size_t length, bool must) {
    if (length == 0) {
        return true;
    }
    const bool onDisk = diskWrite_ > diskRead_; // later bytes must follow earlier ones there
    const std::size_t held = memory_.size() - memoryRead_;
    const bool memoryRoom =
        held + length <= kMemoryPerRequest && budget_.memory + length <= kMemoryPerClient;
    if (!onDisk && memoryRoom) {
        KeepInMemory(data, length);
        return true;
    }
    if ((must || budget_.disk + length <= kDiskPerClient) && KeepOnDisk(data, length)) {
        return true;
    }
    if (must && !onDisk) {
        // No file to be had: memory it is, rather than losing bytes curl cannot send again.
        // HasRoom now says no, so this happens once per push at most.
        KeepInMemory(data, length);
        return true;
    }
    if (must) {
        broken_ = true; // the file holds the bytes before these: no order can be kept
        return true;
    }
    return false;
}

void BodyBacklog::KeepInMemory(const std::uint8_t* data, std::size_t length) {
    if (memory_.capacity() == 0) {
        if (!budget_.spareMemory.empty()) {
            memory_ = std::move(budget_.spareMemory.back());
            budget_.spareMemory.pop_back();
        } else {
            memory_.reserve(kMemoryPerRequest);
        }
    }
    memory_.insert(memory_.end(), data, data + length);
    budget_.memory += length;
}

bool BodyBacklog::KeepOnDisk(const std::uint8_t* data, std::size_t length) {
    if (fd_ < 0 && !budget_.spareFiles.empty()) {
        fd_ = budget_.spareFiles.back().fd;
        folder_ = std::move(budget_.spareFiles.back().folder);
        budget_.spareFiles.pop_back();
    }
    if (fd_ < 0) {
        fd_ = OpenUnnamed(folder_);
        if (fd_ < 0) {
            diskError_ = errno;
            return false;
        }
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote =
            ::pwrite(fd_, data + done, length - done, static_cast<off_t>(diskWrite_ + done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            diskError_ = wrote < 0 ? errno : ENOSPC;
            return false; // the bytes after diskWrite_ do not count
        }
        done += static_cast<std::size_t>(wrote);
    }
    diskWrite_ += length;
    budget_.disk += length;
    return true;
}

std::size_t BodyBacklog::Take(std::uint8_t* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    const std::size_t held = memory_.size() - memoryRead_;
    if (held > 0) {
        filled = std::min(capacity, held);
        std::memcpy(buffer, memory_.data() + memoryRead_, filled);
        memoryRead_ += filled;
        budget_.memory -= filled;
        if (memoryRead_ == memory_.size()) {
            ReleaseMemory();
        }
    }
    while (filled < capacity && diskRead_ < diskWrite_) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(capacity - filled, diskWrite_ - diskRead_));
        const ssize_t got = ::pread(fd_, buffer + filled, want, static_cast<off_t>(diskRead_));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            broken_ = true;
            break;
        }
        filled += static_cast<std::size_t>(got);
        diskRead_ += static_cast<std::uint64_t>(got);
        budget_.disk -= static_cast<std::uint64_t>(got);
    }
    if (diskRead_ == diskWrite_ && diskWrite_ > 0) {
        // Drained: later bytes may use memory again.
        GiveFileBack();
    }
    return filled;
}

void BodyBacklog::ReleaseMemory() {
    memory_.clear();
    memoryRead_ = 0;
    if (memory_.capacity() == 0) {
        return;
    }
    // As many as may be filled at once stay; a buffer grown beyond its size goes.
    if (memory_.capacity() <= kMemoryPerRequest &&
        budget_.spareMemory.size() < kMemoryPerClient / kMemoryPerRequest) {
        budget_.spareMemory.push_back(std::move(memory_));
    }
    std::vector<std::uint8_t>().swap(memory_);
}

void BodyBacklog::Clear() {
    budget_.memory -= memory_.size() - memoryRead_;
    ReleaseMemory();
    budget_.disk -= diskWrite_ - diskRead_;
    GiveFileBack();
    broken_ = false;
    diskError_ = 0;
}

void BodyBacklog::GiveFileBack() {
    const std::uint64_t used = diskWrite_;
    diskRead_ = diskWrite_ = 0;
    if (fd_ < 0) {
        return;
    }
    // What it held stays unread (reads end at diskWrite_); beyond a little its blocks go.
    const bool kept = budget_.spareFiles.size() < kSpareFiles &&
                      (used <= static_cast<std::uint64_t>(kSpareFileBytes) ||
                       ::ftruncate(fd_, kSpareFileBytes) == 0);
    if (kept) {
        budget_.spareFiles.push_back({fd_, folder_}); // folder_ stays for FullFolder
    } else {
        ::close(fd_);
    }
    fd_ = -1;
}

} // namespace rq7
