// New card copies that have arrived but are not yet in place. Flushing each file on its own
// costs the card one journal or FAT update per file; a batch makes a whole group durable with
// one flush, then reads each copy back and renames it over its old file. Until then every
// old file stays as it was, so a crash or a stop leaves the card no worse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card_file_writer.h"
#include "update_report.h"

namespace rq7 {

class CardWriteBatch {
public:
    static constexpr std::size_t kMaxFiles = 64;
    static constexpr std::uint64_t kMaxBytes = 32ull << 20;

    explicit CardWriteBatch(UpdateReport& report) : report_(report) {}
    ~CardWriteBatch() { Abandon(); }
    CardWriteBatch(const CardWriteBatch&) = delete;
    CardWriteBatch& operator=(const CardWriteBatch&) = delete;

    // Takes a writer whose new copy is complete; commits the batch when it is full.
    void Add(std::unique_ptr<CardFileWriter> writer, std::string cardName);
    bool Empty() const { return pending_.empty(); }

    // Puts every pending copy in place; each one that fails goes into the report and
    // keeps its old file.
    void Commit();
    // Drops every pending copy: the old files stay, no temporary is left.
    void Abandon();

private:
    struct Pending {
        std::unique_ptr<CardFileWriter> writer;
        std::string cardName;
    };
    UpdateReport& report_;
    std::vector<Pending> pending_;
    std::uint64_t bytes_ = 0;
};

} // namespace rq7
