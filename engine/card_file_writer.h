// Replacing a card file without ever leaving it worse: the new copy goes to a temporary file
// in the same folder, is flushed to the device and read back, and only then renamed over the
// old file. Any failure removes the temporary and leaves the old file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "card_status.h"
#include "content_hash.h"

namespace rq7 {

class CardFileWriter {
public:
    explicit CardFileWriter(std::filesystem::path finalPath);
    ~CardFileWriter(); // removes the temporary unless committed
    CardFileWriter(const CardFileWriter&) = delete;
    CardFileWriter& operator=(const CardFileWriter&) = delete;

    CardStatus Open();
    CardStatus Append(const std::uint8_t* data, std::size_t size);
    // Flush to the device, read back past the page cache, rename over the final name.
    CardStatus Commit();
    void Abandon();

    // Commit in steps, for several files at once (see CardWriteBatch): FlushFileSystem
    // writes out every file of the card in one go (false when the card reported an error;
    // Flush then tells which file it hit), StartReadBack asks the card for the data, Finish
    // verifies and renames.
    bool FlushFileSystem() const;
    CardStatus Flush();
    void StartReadBack();
    CardStatus Finish();

    std::uint64_t Size() const { return size_; }
    const std::filesystem::path& FinalPath() const { return finalPath_; }

private:
    CardStatus Verify();

    std::filesystem::path finalPath_;
    std::filesystem::path tempPath_;
    int fd_ = -1;
    ContentHash written_;
    std::uint64_t size_ = 0;
    bool readBackStarted_ = false;
};

// Temporary files of this tool are named ".rq7-XXXXXX.tmp".
bool IsTemporaryName(const std::string& fileName);
// Removes temporaries an interrupted earlier run left in folder (not below it).
void RemoveStaleTemporaries(const std::filesystem::path& folder);
// Makes the renames in folder durable.
void SyncFolder(const std::filesystem::path& folder);

} // namespace rq7
