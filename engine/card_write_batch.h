// New card copies that have arrived but are not yet in place. Flushing each file on its own
// costs the card one journal or FAT update per file; a batch makes a whole group durable with
// one flush, then reads each copy back and renames it over its old file. The card reads a full
// group back while the next group downloads, and that group is checked and put in place when
// the next one is flushed. Until then every old file stays as it was, so a crash or a stop
// leaves the card no worse. The batch is the only way a CardFileWriter's copy gets in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_file_writer.h"
#include "card_guard.h"
#include "card_status.h"
#include "update_report.h"

namespace rq7 {

class CardWriteBatch {
public:
    // Enough files to spread one flush's cost, few enough bytes that a group's read-back
    // overlaps the next group's download rather than the end of the command.
    static constexpr std::size_t kGroupFiles = 64;
    static constexpr std::uint64_t kGroupBytes = 32ull << 20;

    // Before a group is put in place the card is checked to be the one the command started
    // on; a card that went away fails every copy not yet in place. A group is flushed once it
    // holds maxFiles copies or maxBytes bytes.
    CardWriteBatch(UpdateReport& report, const CardGuard& card, std::size_t maxFiles = kGroupFiles,
                   std::uint64_t maxBytes = kGroupBytes);
    ~CardWriteBatch() { Abandon(); }
    CardWriteBatch(const CardWriteBatch&) = delete;
    CardWriteBatch& operator=(const CardWriteBatch&) = delete;

    // Takes a writer whose new copy is complete; a full group is flushed and its read-back
    // started. order is the file's place in the command's report.
    void Add(std::unique_ptr<CardFileWriter> writer, std::string cardName, std::size_t order);
    bool Empty() const;

    // Puts every copy in place and makes the renames durable; each copy that fails goes into
    // the report and keeps its old file.
    void Commit();
    // Drops every copy not yet in place: the old files stay, no temporary is left.
    void Abandon();

    // One complete copy put in place at once, by the same steps as a group, its folder made
    // durable too: for a copy that must be in place before the command goes on (a copy held on
    // the computer, written over an old file already removed). The writer's card device stands
    // in for the card check. Failures carry the errno as the writer's do.
    static CardStatus PutInPlace(CardFileWriter& writer);

private:
    struct Pending {
        std::unique_ptr<CardFileWriter> writer;
        std::string cardName;
        std::size_t order;
    };
    struct Renamed {
        std::string cardName;
        std::size_t order;
    };

    // Flushes one file of a group whose card was (or could not be) flushed whole, and starts
    // reading it back.
    static CardStatus Flushed(CardFileWriter& writer, bool wholeCardFlushed);
    // Puts the previous group in place, then flushes the pending one and starts reading it
    // back.
    void Advance();
    void FinishSettling();
    void FailAll(std::vector<Pending>& files, const std::string& reason);

    UpdateReport& report_;
    const CardGuard& card_;
    const std::size_t maxFiles_;
    const std::uint64_t maxBytes_;
    std::vector<Pending> pending_;  // complete, not yet flushed
    std::vector<Pending> settling_; // flushed, read-back under way
    // Folders renamed into, with the files put there: a folder that cannot be flushed leaves
    // those renames unsure.
    std::map<std::filesystem::path, std::vector<Renamed>> renamedIn_;
    std::uint64_t bytes_ = 0;
};

} // namespace rq7
