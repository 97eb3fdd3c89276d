// What a busy server's answer (503 Service Unavailable, 429 Too Many Requests) asks of the
// tool. With Retry-After it names when to come back: honoured up to a minute without using a
// try, since the file is not at fault; a longer wait fails the file with the wait named.
// Without one, the answer is tried again within the tries, after pauses that double.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace rq7 {

// The longest Retry-After honoured: a run must not sit still for longer without saying why.
inline constexpr std::chrono::seconds kLongestBusyWait{60};
// How often one file may be told to wait; beyond that a busy answer uses a try, so that a
// server that is always busy ends in a message.
inline constexpr int kBusyWaits = 10;

enum class BusyStep {
    NotBusy, // not a busy answer: judged as any other
    Wait,    // come back after `wait`, without using a try
    TooLong, // the server asked for longer than the tool waits: the file fails
    UseTry,  // ask again after `wait` if a try is left
};

struct BusyDecision {
    BusyStep step = BusyStep::NotBusy;
    std::chrono::milliseconds wait{0};
    std::int64_t asked = -1; // the seconds the server asked for, -1 when it named none
};

// Retry-After's value as seconds from now: delta-seconds or an HTTP date (a date already past
// is 0); -1 when absent or unreadable.
std::int64_t RetryAfterSeconds(const std::string& value, std::time_t now);

// status and Retry-After of an answer; waits: how often this file was told to wait already;
// attempt: the try that follows (1 for the first further one); pause: the tool's retry pause.
BusyDecision DecideBusy(long status, const std::string& retryAfter, std::time_t now, int waits,
                        int attempt, std::chrono::milliseconds pause);

} // namespace rq7
