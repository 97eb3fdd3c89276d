// What earlier runs wrote onto a card, remembered on the computer (never on the card), so that
// an update asks the server only for files that changed. For every card file it wrote and
// verified, a run records the server's validators, the card file's size and modification time
// and the content hash of the copy; the next run reads the card file again, and only when it
// is still as recorded, content and all, asks conditionally: a 304 then means the file is
// current. The records of a card are keyed by its serial file and its volume, so
// that another card never matches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "download_client.h"

namespace rq7 {

// A card file as the file system shows it.
struct CardFileState {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0; // st_mtim in nanoseconds
    bool operator==(const CardFileState&) const = default;
};

struct RecordedFile {
    Validators validators;
    CardFileState state;
    std::uint64_t hash = 0; // ContentHash of the copy as it was verified
};

// The validators to ask with: only for a recorded file the server described (an ETag, or a
// Last-Modified with the copy's length beside it), whose card file is still at its recorded
// size and time. Empty: ask for the whole file.
Validators AskIfChanged(const std::optional<RecordedFile>& record,
                        const std::optional<CardFileState>& onCard);
// The same, once the card file itself has been read and its content hash is the recorded
// one: a file damaged in place with its size and time kept is asked for whole.
Validators AskIfChanged(const std::optional<RecordedFile>& record,
                        const std::filesystem::path& cardFile);
// Whether the file on the card is current: it was asked for conditionally and the server
// answered that it has not changed.
bool IsCurrent(const Validators& asked, DownloadFailure failure);

std::optional<CardFileState> StateOf(const std::filesystem::path& cardFile);

class UpdateRecords {
public:
    // The records of the card whose serial file holds serial and whose root is root, from
    // ${XDG_STATE_HOME:-$HOME/.local/state}/rq7-update/. A missing, damaged or foreign record
    // file loads as empty.
    UpdateRecords(const std::string& serial, const std::filesystem::path& root);

    std::optional<RecordedFile> Find(const std::string& cardName) const;
    // The card file now holds what the server described with validators (none: forgotten).
    void Remember(const std::string& cardName, const Validators& validators,
                  const std::filesystem::path& cardFile, std::uint64_t hash);
    void Forget(const std::string& cardName);
    void ForgetAll() { files_.clear(); }
    // Writes the records atomically; false when they could not be kept (the next run then
    // downloads in full, which is never wrong).
    bool Save() const;

    const std::filesystem::path& File() const { return file_; }

private:
    std::filesystem::path file_;
    std::string key_;
    std::map<std::string, RecordedFile> files_;
};

// Where the records live: ${XDG_STATE_HOME:-$HOME/.local/state}/rq7-update.
std::filesystem::path RecordsFolder();

} // namespace rq7
