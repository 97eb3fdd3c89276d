/*
 * Turns a 503 or 429 answer and its Retry-After text into one step and a pause: a named wait is
 * weighed first, and the doubling pause serves when none can be read or the waits are used up.
 */
#include "busy_answer.h"

#include <curl/curl.h>

#include <algorithm>

namespace rq7 {

std::int64_t RetryAfterSeconds(const std::string& value, std::time_t now) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return -1;
    }
    const auto last = value.find_last_not_of(" \t");
    const std::string text = value.substr(first, last - first + 1);
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Delta-seconds; anything beyond a day is as good as never.
        constexpr std::int64_t kDay = 86400;
        std::int64_t seconds = 0;
        for (const char c : text) {
            // Capped at each digit, so a long run of digits cannot overflow: the product starts
            // from 31536000 at most.
            seconds = std::min(kDay * 365, seconds * 10 + (c - '0'));
        }
        return seconds;
    }
    const std::time_t when = curl_getdate(text.c_str(), nullptr);
    if (when < 0) {
        return -1;
    }
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(when) - now);
}

BusyDecision DecideBusy(long status, const std::string& retryAfter, std::time_t now, int waits,
                        int attempt, std::chrono::milliseconds pause) {
    BusyDecision decision;
    if (status != 503 && status != 429) {
        return decision;
    }
    decision.asked = RetryAfterSeconds(retryAfter, now);
    // 60 seconds still pass and 61 do not, however many waits are left.
    if (decision.asked > kLongestBusyWait.count()) {
        decision.step = BusyStep::TooLong;
        return decision;
    }
    if (decision.asked >= 0 && waits < kBusyWaits) {
        decision.step = BusyStep::Wait;
        // A date names whole seconds; coming back a moment early would only be sent away.
        decision.wait = std::chrono::seconds(decision.asked) + std::chrono::milliseconds(50);
        return decision;
    }
    decision.step = BusyStep::UseTry;
    // A pause of 2 s gives 8 s for attempt 3 and, cut from 64, 60 s for attempt 6; the clamp keeps
    // the shift within 0 to 10 whatever attempt is.
    const auto doubled = pause * (1LL << std::clamp(attempt - 1, 0, 10));
    decision.wait = std::min<std::chrono::milliseconds>(doubled, kLongestBusyWait);
    return decision;
}

} // namespace rq7
