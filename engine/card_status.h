// The result of a card or download step: ok, or the reason a user is told.
#pragma once

#include <string>

namespace rq7 {

struct CardStatus {
    bool ok = true;
    bool stopped = false; // the user stopped the command; no message is due
    std::string reason;

    static CardStatus Ok() { return {}; }
    static CardStatus Failed(std::string why) { return {false, false, std::move(why)}; }
    static CardStatus Stop() { return {false, true, "the update was stopped"}; }
};

// A reason a user understands for a failed card operation.
std::string CardErrorReason(int error);

} // namespace rq7
