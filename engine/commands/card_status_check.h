// Whether a card is current, without writing to it or to the records: what software and
// manuals would do with each file, decided as a second run decides it (the records, the
// card copy's content, a conditional request), and the files the list no longer names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rq7 {

// What an update would do with one card file.
enum class StatusVerdict {
    Current,    // a second run would leave it as it is
    Replace,    // it would download it over the card's copy
    Add,        // it would download it; the card has none
    Remove,     // the list no longer names it
    NotUpdated, // the update would refuse it (the reason says why)
    Unchecked,  // the server's answer could not tell (the reason says why)
};

struct StatusLine {
    std::string name; // as the update names it
    StatusVerdict verdict = StatusVerdict::Current;
    std::string reason; // NotUpdated and Unchecked
};

// One card's findings, in the order the commands take their files.
struct CardStatusAccount {
    std::vector<StatusLine> lines;
    bool software = false; // checked
    bool manuals = false;
    std::size_t softwareCurrent = 0;
    std::size_t manualsCurrent = 0;

    bool Current() const;
    // Nothing would change, but something could not be checked.
    bool Unknown() const;
    // The card's message: a verdict first, then each file that is not current, then how many
    // are; each current file by name too with listCurrent.
    std::string Message(bool listCurrent) const;
};

} // namespace rq7
