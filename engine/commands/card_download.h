// What a card's downloads share, whichever file they bring: what reached the card and is to be
// recorded, the room a card could give a file, and how a card-side failure is told.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "card/card.h"
#include "download_client.h"
#include "records/update_records.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

// A file whose new copy went to the card, with what the server said of it.
struct Downloaded {
    std::size_t order;
    std::string path; // the card file (a string: a path object would keep each of its parts too)
    Validators validators;
    std::uint64_t hash; // of the copy as it was verified
};
// A deque, not a vector: a long list's downloads grow it without being copied to twice the
// room.
using DownloadedFiles = std::deque<Downloaded>;

// The room that the files a list no longer names can give a listed file that does not fit.
class RoomMaker {
public:
    virtual ~RoomMaker() = default;
    // What removing every one of them would give back, in bytes.
    virtual std::uint64_t Available() = 0;
    // Removes them largest first, only as many as give back needed bytes, and none when all of
    // them together would not; each one removed is named in the report. True when needed
    // bytes were given back.
    virtual bool Make(std::uint64_t needed, const std::string& forFile) = 0;
};

// A file a card found no room for beside its old copy, for its second try.
struct CardFile {
    std::filesystem::path path; // where it goes on the card
    std::string name;           // what the user is told (progress and failure lines)
    std::size_t order;          // its place in the report
    Validators askIfChanged;    // what an earlier run recorded for the card's copy; may be empty
};

// After the copies are in place: records what the server said of each file that reached the
// card, for the next run's conditional requests, and keeps the records. A failing card keeps
// none: its records are forgotten. Empties downloaded as it goes: a long list's downloads and
// their records need not both be held whole.
void RecordDownloads(DownloadedFiles& downloaded, const UpdateReport& report, const CardGuard& card,
                     const std::filesystem::path& root, UpdateRecords& records);

// A card-side failure judged by what is still there: the card, then the file's folder (a
// card that is there with the folder refused the name itself); an I/O error marks the card
// failing and says so.
CardStatus ClassifiedCardFailure(const CardGuard& card, const std::filesystem::path& path,
                                 CardStatus status);

// Whether the card could give a file of length bytes a place at all: its free space, the old
// copy's room and what room can make. Copies waiting in batch are put in place first when
// that decides it.
bool CardCouldHold(CardWriteBatch& batch, const CardGuard& card, RoomMaker* room,
                   const std::filesystem::path& path, std::uint64_t length);

// How many of the files downloaded are in place once the batch has committed.
std::size_t UpdatedCount(const DownloadedFiles& downloaded, const UpdateReport& report);

} // namespace rq7
