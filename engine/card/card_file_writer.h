// Replacing a card file without ever leaving it worse: the new copy goes to a temporary file
// in the same folder, is flushed to the device and read back, and only then renamed over the
// old file. Any failure removes the temporary and leaves the old file as it was. A writer makes
// the copy; CardWriteBatch takes it from there. A large copy is flushed and read back in parts
// while it still arrives, so that its check ends shortly after its last byte.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "card_status.h"
#include "content_hash.h"

namespace rq7 {

struct SharedFolder;

class CardFileWriter {
public:
    // cardDevice: the card's device (CardGuard::Device()). When non-zero the copy is written
    // and renamed only on that device: a card unmounted under the command can leave its mount
    // folder behind, and paths through it then lead onto the computer's own disk. Either
    // case fails with CardStatus::FromError(ENODEV), "the card was removed".
    explicit CardFileWriter(std::filesystem::path finalPath, dev_t cardDevice = 0);
    ~CardFileWriter(); // removes the temporary unless it was put in place
    CardFileWriter(const CardFileWriter&) = delete;
    CardFileWriter& operator=(const CardFileWriter&) = delete;

    // The new copy's permissions, for a file whose old copy is already gone; by default they
    // are the old file's, or what a plain create gives. Before Open.
    void SetMode(mode_t mode) { mode_ = mode; }

    // Failures of Open and Append carry the errno in CardStatus::error; a full card is ENOSPC
    // even where its file system says EPERM or EACCES.
    CardStatus Open();
    CardStatus Append(const std::uint8_t* data, std::size_t size);
    // Drops the copy: the temporary goes, the old file stays as it was.
    void Abandon();

    std::uint64_t Size() const { return size_; }
    // The content hash of what was appended: what the card holds once the copy is in place.
    std::uint64_t Hash() const { return written_.Value(); }

    // A copy larger than this is flushed and read back part by part while it is written.
    static constexpr std::uint64_t kReadBackPart = 8ull << 20;

private:
    // The copy is put in place only by CardWriteBatch, which flushes, reads back and renames
    // a whole group at once, checking the card before it does.
    friend class CardWriteBatch;

    // FlushFileSystem writes out every file of the card in one go and is false when the card
    // reported an error, or always on FUSE, where syncfs reaches no daemon; then Flush (fsync)
    // flushes this file and tells whether it failed. StartReadBack asks the card for the data
    // not yet read back, Finish verifies it and renames. Failures carry the errno as Open's do.
    // These run on the batch's worker, never at the same time as Open or Append.
    bool FlushFileSystem() const;
    CardStatus Flush();
    void StartReadBack();
    CardStatus Finish();

    CardStatus OpenReadBack();
    // Reads the copy back from offset to its end into readBack_.
    CardStatus ReadBack(off_t offset, off_t end);
    // Starts each complete part on its way to the card and lets the part reader check the
    // ones before the newest; the download waits only when the reader has not, by the next
    // append, checked what it could check before it.
    void CheckParts();
    // The part reader's thread: flushes and reads back each part once the next one is
    // started, so that waiting for the card and reading it overlap the download; while no
    // part waits, it lets go of the old file's pages in the computer's cache.
    void ReadParts();
    // Stops the part reader after the part it is on; what it did not check is read back with
    // the rest of the copy.
    void StopPartReader();
    CardStatus Verify();
    CardStatus Failure(int error, std::uint64_t needed) const;

    std::filesystem::path finalPath_;
    std::filesystem::path folder_;
    std::string finalName_; // within folderFd_
    std::string tempName_;
    dev_t cardDevice_ = 0;
    std::optional<mode_t> mode_;
    int fd_ = -1;     // writes the temporary
    int readFd_ = -1; // a fresh descriptor for the read-back
    // The temporary's folder, resolved once: the temporary is made, read back, renamed and
    // removed through it, so none of that can lead off a card that was lazily unmounted
    // meanwhile (its path then leads elsewhere). The writers of one card in one folder share
    // one descriptor of it, so that the copies waiting to go in place do not each hold their
    // folder open too.
    std::shared_ptr<const SharedFolder> folderHandle_;
    int folderFd_ = -1; // folderHandle_'s
    dev_t tempDevice_ = 0;
    ino_t tempInode_ = 0;
    bool fuse_ = false;
    ContentHash written_;
    std::uint64_t size_ = 0;
    // Parts: written out from the start to startedUpTo_, read back into readBack_ up to
    // checkedUpTo_. Off on FUSE and where the card cannot flush a range; then the whole copy
    // is read back after the flush.
    // While the part reader runs, it alone touches readFd_, readBack_, readBackError_ and
    // checkedEnd_; startedUpTo_, checkedUpTo_ and the stop are shared under partsMutex_.
    bool parts_ = false;
    std::uint64_t startedUpTo_ = 0;
    std::uint64_t checkedUpTo_ = 0;
    std::mutex partsMutex_;
    std::condition_variable partsChanged_;
    bool partsStop_ = false;
    bool partsFailed_ = false; // the card cannot flush a range: the rest is read back later
    std::thread partReader_;
    ContentHash readBack_;
    int readBackError_ = 0; // a part the card could not give back
    off_t checkedEnd_ = 0;  // where the last read-back ended
};

// Temporary files of this tool are named ".rq7-XXXXXX.tmp".
bool IsTemporaryName(const std::string& fileName);
// Removes temporaries an interrupted earlier run left in folder (not below it).
void RemoveStaleTemporaries(const std::filesystem::path& folder);
// Makes the renames in folder durable (an fsync of the folder, on every file system; on FUSE
// it is the only way they reach the daemon). A failed open or flush of the folder is reported.
CardStatus SyncFolder(const std::filesystem::path& folder);

} // namespace rq7
