// Body bytes that arrived ahead of the reader: a request whose turn has not come yet keeps
// what it receives here, in memory while that is small and in an unnamed file on the
// computer when it grows, so that the file goes to the card in list order later. Every
// backlog of a client draws on one budget; a full budget pauses the transfer instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rq7 {

// What the backlogs of one client hold together, against the limits below, and the buffers
// and unnamed files they gave back: used again by the next, their pages need not be found
// and cleared again for every file.
struct BacklogBudget {
    BacklogBudget() = default;
    ~BacklogBudget();
    BacklogBudget(const BacklogBudget&) = delete;
    BacklogBudget& operator=(const BacklogBudget&) = delete;

    std::size_t memory = 0;
    std::uint64_t disk = 0;
    std::size_t perRequest = 0; // TransferSettings::aheadBytes: 0 for the limits below
    struct SpareFile {
        int fd;
        std::string folder; // where it was made, for a message when it is full
    };
    std::vector<SpareFile> spareFiles;
    std::vector<std::vector<std::uint8_t>> spareMemory;
};

class BodyBacklog {
public:
    // In memory: enough for the small files of a list, far below the process's memory goal.
    static constexpr std::size_t kMemoryPerRequest = 64u << 10;
    static constexpr std::size_t kMemoryPerClient = 256u << 10;
    // On the computer: a large file ahead of its turn, but not a whole card's worth.
    static constexpr std::uint64_t kDiskPerClient = 512ull << 20;

    explicit BodyBacklog(BacklogBudget& budget) : budget_(budget) {}
    ~BodyBacklog();
    BodyBacklog(const BodyBacklog&) = delete;
    BodyBacklog& operator=(const BodyBacklog&) = delete;

    bool Empty() const { return Size() == 0; }
    // Whether more may be kept, in memory or on the computer.
    bool HasRoom() const;
    // How much of most the next Keep may take within the request's own bound.
    std::size_t Room(std::size_t most) const;
    std::uint64_t Size() const;
    // Appends the bytes after those held. With must (bytes curl cannot hand again) they are
    // kept whatever the budget says; otherwise false when the budget has no room for them.
    bool Keep(const std::uint8_t* data, std::size_t length, bool must);
    // Moves the oldest bytes into buffer; returns how many.
    std::size_t Take(std::uint8_t* buffer, std::size_t capacity);
    // The unnamed file could not be written or read back: what is held is not the body.
    bool Broken() const { return broken_; }
    // When broken because the unnamed file's folder has no room left: that folder.
    std::string FullFolder() const;
    void Clear();

private:
    bool KeepOnDisk(const std::uint8_t* data, std::size_t length);
    void KeepInMemory(const std::uint8_t* data, std::size_t length);
    void GiveFileBack();
    void ReleaseMemory();

    BacklogBudget& budget_;
    std::vector<std::uint8_t> memory_;
    std::size_t memoryRead_ = 0; // bytes of memory_ already taken
    int fd_ = -1;
    std::string folder_;          // of the unnamed file
    int diskError_ = 0;           // of the last write that failed; no more goes to the file then
    std::uint64_t diskRead_ = 0;  // offset of the oldest byte in the file
    std::uint64_t diskWrite_ = 0; // end of the bytes in the file
    bool broken_ = false;
};

} // namespace rq7
