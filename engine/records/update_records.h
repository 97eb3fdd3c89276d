// What earlier runs wrote onto a card, remembered on the computer (never on the card), so that
// an update asks the server only for files that changed. For every card file it wrote and
// verified, a run records the server's validators, the card file's size and modification time
// and the content hash of the copy; the next run reads the card file again, and only when it
// is still as recorded, content and all, asks conditionally: a 304 then means the file is
// current. The records of a card are keyed by its serial file and its volume, so
// that another card never matches.
//
// Cards are often cloned: byte copies share the serial file and the volume's id, and nothing
// on the card that the tool may write tells them apart. What does is the copy each one holds
// once a run has written it: its size and modification time. So a record keeps, for every
// card file, each verified copy that a card of that serial and volume holds (newest first,
// a bounded number), and a card uses the one its own file shows. The mount point and the
// device name would tell clones apart only until they are plugged in another order, and then
// every file of both would be written again; the copies follow each card wherever it is
// mounted, and a clone made from an up-to-date card is up to date at once (its content is
// still read and compared before it counts).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// What the card file holds now, read from the card where the system can drop its cached
// pages; none when it cannot be read whole, or when keepOn, asked after each part, says no.
std::optional<std::uint64_t> ContentHashOf(const std::filesystem::path& cardFile,
                                           const std::function<bool()>& keepOn = {});

class UpdateRecords {
public:
    // The records of the card whose serial file holds serial and whose root is root, from
    // ${XDG_STATE_HOME:-$HOME/.local/state}/rq7-update/. A missing, damaged or foreign record
    // file loads as empty.
    UpdateRecords(const std::string& serial, const std::filesystem::path& root);

    // The recorded copy that this card's file (root / cardName) shows by its size and time;
    // without one, the newest copy recorded (which then does not match the card file). What
    // this run remembered or forgot counts from its Save on.
    std::optional<RecordedFile> Find(const std::string& cardName) const;
    // The card file now holds what the server described with validators (none: every copy of
    // it is forgotten). The copy this card held before, as Find saw it, is forgotten, and so
    // is any copy of another version: it could only ask for a file that changed.
    void Remember(const std::string& cardName, const Validators& validators,
                  const std::filesystem::path& cardFile, std::uint64_t hash);
    void Forget(const std::string& cardName);
    // This card's copies, as Find saw them, are forgotten; its clones keep theirs.
    void ForgetAll();
    // Writes the records atomically, after what other cards of the same serial and volume
    // saved meanwhile (clones written in the same run): their copies stay. False when they
    // could not be kept (the next run then downloads in full, which is never wrong); only
    // when no file could be made for them are they tried again by a later Save.
    bool Save();

    const std::filesystem::path& File() const { return file_; }

    // Copies kept of one card file: as many clones as a workshop updates at once.
    static constexpr std::size_t kCopiesPerFile = 32;

private:
    // Newest first.
    using Copies = std::vector<RecordedFile>;
    // A card file's copies, and the one this card showed when Find looked (under mutex_:
    // Find may run on the command's thread while nothing else touches the records). Held
    // together, so that a long list's names are held once.
    struct Entry {
        Copies copies;
        mutable std::optional<CardFileState> seen;
    };
    using Files = std::map<std::string, Entry>;
    // What this run changed, applied onto the record file as it is when it is saved.
    struct Change {
        enum class Kind { Add, Drop, DropName } kind;
        std::string name;
        RecordedFile copy;                     // Add: the new copy; Drop: the one to forget
        std::optional<CardFileState> replaced; // Add: the card's copy it replaces
    };

    // The record file's copies as it is now, in place of those held (what Find saw stays);
    // none when it is missing, damaged or another card's.
    void Load();
    static void Apply(Files& files, const Change& change);
    void Record(Change change);

    std::filesystem::path root_;
    std::filesystem::path file_;
    std::string key_;
    Files files_;
    std::deque<Change> changes_; // a deque: a long list's changes grow it without copies
    mutable std::mutex mutex_;
};

// Where the records live: ${XDG_STATE_HOME:-$HOME/.local/state}/rq7-update.
std::filesystem::path RecordsFolder();

} // namespace rq7
