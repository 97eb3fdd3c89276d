// A card with room for only one copy of a file cannot take a new copy beside the old one. The
// download is then held complete on the computer, and put in place of the old file only when
// the two fit: the old file is kept on the computer too, removed from the card, and the new
// copy written the usual way (temporary, flush, read-back, rename). Should that fail, the old
// file goes back the same way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "card_status.h"
#include "content_hash.h"

namespace rq7 {

class CardFileWriter;

// A complete file kept on the computer, in $XDG_CACHE_HOME/rq7-update/ (or
// $HOME/.cache/rq7-update/), else in $TMPDIR or /tmp when that folder cannot be made. Readable
// by its owner only; removed with the object unless kept.
class HeldCopy {
public:
    HeldCopy() = default;
    ~HeldCopy();
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    // The same writing interface as CardFileWriter. Failures are the computer's, not the
    // card's: CardStatus::error stays 0 so that no caller takes them for a full card.
    CardStatus Open();
    // Fails with "the file is larger than the card can hold" once more than limit bytes came.
    void SetLimit(std::uint64_t limit) { limit_ = limit; }
    CardStatus Append(const std::uint8_t* data, std::size_t size);
    std::uint64_t Size() const { return size_; }
    std::uint64_t Hash() const { return written_.Value(); }

    // Makes the copy durable on the computer (before it is the only one left).
    CardStatus Flush();
    // Writes the whole copy into writer (already open), checked against what was appended.
    CardStatus WriteTo(CardFileWriter& writer) const;
    // The file stays on the computer after the object goes (a message names it); it is
    // renamed so that no later run takes it for a leftover.
    void Keep();
    // The copy is about to be the only one of cardFile, on the card whose serial file holds
    // serial: a note beside it lets the next run on that card put it in place should this one
    // be killed before it is. Removed with the copy.
    CardStatus NoteTarget(const std::string& serial, const std::filesystem::path& cardFile);
    const std::filesystem::path& Path() const { return path_; }

    // A copy an earlier run left at path, open as fd (taken over): nullptr when unreadable.
    static std::unique_ptr<HeldCopy> Adopt(const std::filesystem::path& path, int fd);

private:
    std::filesystem::path path_;
    std::filesystem::path note_;
    int fd_ = -1;
    ContentHash written_;
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = UINT64_MAX;
    bool kept_ = false;
};

// Copies an earlier run on this card (serial as CardGuard::Serial(), root its mount root) left
// on the computer when it was killed: a complete copy whose old file is gone from the card is
// put in place, every other one is removed. Copies a running command holds are left alone.
void RecoverHeldCopies(const std::string& serial, const std::filesystem::path& root,
                       dev_t cardDevice);

// What the card can give a new copy of cardFile: its free space and what the old file holds.
std::uint64_t RoomFor(const std::filesystem::path& cardFile, dev_t cardDevice);

// RoomFor, or nothing when the card could not be looked at there (e.g. the folder is still to
// be made) or takes no writes at all.
std::optional<std::uint64_t> MeasuredRoomFor(const std::filesystem::path& cardFile,
                                             dev_t cardDevice);

// Puts copy in place of cardFile, freeing the old file's room first, when the card's free
// space and the old file's allocated space together hold the copy; else makeRoom (may be
// empty) is asked for the bytes still missing, and only when it gives them back does the copy
// go on; otherwise it fails with "the card is full" (CardStatus::error ENOSPC) and touches
// nothing. A failure after the old
// file was removed puts it back and says so in the reason, e.g. "the card is full; the old file
// was put back", or "...; the old file was removed and could not be put back (a copy is kept at
// <path>)", leaving that copy on the computer. cardDevice as for CardFileWriter.
CardStatus PutHeldCopyInPlace(HeldCopy& copy, const std::filesystem::path& cardFile,
                              dev_t cardDevice,
                              const std::function<bool(std::uint64_t)>& makeRoom = {});

} // namespace rq7
