/*
 * Checks what is decided from an HTTP status and its Retry-After text, without a server or any
 * real waiting. A single table feeds DecideBusy row by row, and the step, the wait and the seconds
 * asked for are compared exactly. The current time is passed in as a constant, so rows with dates
 * give the same waits on every run.
 */
#include <gtest/gtest.h>

#include <string>

#include "busy_answer.h"

namespace {

using namespace std::chrono_literals;
using rq7::BusyStep;
using rq7::DecideBusy;

constexpr std::time_t kNow = 1767225600; // Thu, 01 Jan 2026 00:00:00 GMT
// The pause before the first further try; it doubles with each later one up to 60000ms. Attempt 3
// gives 1000 * 2 * 2 = 4000ms, and attempt 30 meets the cap.
constexpr auto kPause = 1000ms;

struct BusyCase {
    const char* what;
    long status;
    std::string retryAfter;
    int waits;   // times the file was told to wait before
    int attempt; // the try that would follow
    BusyStep step;
    // For BusyStep::Wait this is the time asked for plus 50ms, so "1" gives 1050ms; NotBusy and
    // TooLong expect 0ms.
    std::chrono::milliseconds wait;
    // Seconds read from Retry-After, or -1 when the status is not a busy one or the text is
    // missing or unreadable. A past date gives 0, and a huge number is held to 365 days.
    std::int64_t asked;
};

// One row per answer a busy server can give, and what the tool does with it.
TEST(BusyAnswer, EachAnswerIsWaitedForFailedOrTriedAgain) {
    const BusyCase cases[] = {
        {"a plain answer", 200, "5", 0, 1, BusyStep::NotBusy, 0ms, -1},
        {"a 500 is no busy answer", 500, "5", 0, 1, BusyStep::NotBusy, 0ms, -1},
        {"seconds", 503, "1", 0, 1, BusyStep::Wait, 1050ms, 1},
        {"seconds with blanks", 429, " 0 ", 0, 1, BusyStep::Wait, 50ms, 0},
        {"a minute is still waited for", 503, "60", 0, 1, BusyStep::Wait, 60050ms, 60},
        {"longer than a minute", 503, "61", 0, 1, BusyStep::TooLong, 0ms, 61},
        {"a number too large for any type", 429, "99999999999999999999999", 0, 1, BusyStep::TooLong,
         0ms, 365 * 86400},
        {"an HTTP date", 503, "Thu, 01 Jan 2026 00:00:30 GMT", 0, 1, BusyStep::Wait, 30050ms, 30},
        {"an RFC 850 date", 429, "Thursday, 01-Jan-26 00:00:02 GMT", 0, 1, BusyStep::Wait, 2050ms,
         2},
        {"an asctime date", 503, "Thu Jan  1 00:00:03 2026", 0, 1, BusyStep::Wait, 3050ms, 3},
        {"a date two minutes ahead", 503, "Thu, 01 Jan 2026 00:02:00 GMT", 0, 1, BusyStep::TooLong,
         0ms, 120},
        {"a date already past", 503, "Wed, 31 Dec 2025 23:00:00 GMT", 0, 1, BusyStep::Wait, 50ms,
         0},
        {"no Retry-After: the first further try", 503, "", 0, 1, BusyStep::UseTry, 1000ms, -1},
        {"no Retry-After: the pause doubles", 429, "", 0, 3, BusyStep::UseTry, 4000ms, -1},
        {"no Retry-After: at most a minute", 503, "", 0, 30, BusyStep::UseTry, 60000ms, -1},
        {"an unreadable Retry-After", 503, "soon", 0, 1, BusyStep::UseTry, 1000ms, -1},
        {"told to wait too often", 503, "1", rq7::kBusyWaits, 2, BusyStep::UseTry, 2000ms, 1},
    };
    for (const BusyCase& c : cases) {
        const rq7::BusyDecision got =
            DecideBusy(c.status, c.retryAfter, kNow, c.waits, c.attempt, kPause);
        EXPECT_EQ(got.step, c.step) << c.what;
        EXPECT_EQ(got.wait, c.wait) << c.what;
        EXPECT_EQ(got.asked, c.asked) << c.what;
    }
}

} // namespace
