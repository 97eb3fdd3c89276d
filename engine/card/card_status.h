// The result of a card or download step: ok, or the reason a user is told.
#pragma once

#include <cstdint>
#include <string>

#include "update_rules.h"

namespace rq7 {

// The errno a failed write, create or flush on a card stands for. Some FUSE file systems answer
// EPERM or EACCES when the card is full; with less room left than was being written (or none)
// that is ENOSPC, otherwise the refusal it says.
int ClassifiedWriteError(int error, std::uint64_t freeBytes, std::uint64_t needed);

struct CardStatus {
    bool ok = true;
    bool stopped = false; // the user stopped the command; no message is due
    std::string reason;
    int error = 0;        // the errno of a failed card operation, 0 otherwise
    bool current = false; // ok without a write: the card already holds the server's file

    static CardStatus Ok() { return {}; }
    static CardStatus Current() { return {true, false, {}, 0, true}; }
    static CardStatus Failed(std::string why) { return {false, false, std::move(why), 0}; }
    static CardStatus Stop() { return {false, true, kStoppedReason, 0}; }
    static CardStatus FromError(int error) { return {false, false, CardErrorReason(error), error}; }
};

} // namespace rq7
