// How one attempt ended and what follows it: the request's end, another attempt at once, a
// turn-away, a retry after a pause, or its failure. A pure judgement over what the attempt
// left; the request gathers the facts and carries the step out.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "curl_failure.h"
#include "download_client.h"

namespace rq7 {

// What curl and the request's callbacks saw of one attempt (CURLMSG_DONE).
struct AttemptFacts {
    CURLcode code = CURLE_OK;
    long status = 0;                 // the attempt's final status, 0 when none came
    long httpStatus = 0;             // the request's status so far, this attempt's when it had one
    long responseStatus = 0;         // status line of the attempt's last response
    bool headOnly = false;           // a HEAD that compares a date and length
    bool sameDescription = false;    // its date and length are those asked with
    bool turnedAwayIfStatus = false; // TurnedAway would hold for an HTTP status failure
    bool conditional = false;        // asked with validators
    bool otherTag = false;           // a 304 that names another ETag than the one asked about
    bool sawResponse = false;        // a status line arrived
    bool rejected = false;           // a callback refused the response
    DownloadFailure refusal = DownloadFailure::None; // why, where the status does not tell
    AttemptError error;                              // for an error curl ended the attempt with
    ProxyFacts proxy;                                // the proxy on its way, if any
};

// The failure of the attempt, or None when curl delivered a body (judged by BodyVerdict).
// Through a proxy, what the proxy itself said is told as its own (ThroughProxy).
DownloadFailure JudgeAttempt(const AttemptFacts& facts);

// The end of a body curl finished, as the stream saw it over all attempts.
struct BodyEnd {
    bool damaged = false;       // the decoder refused it
    bool streamEnded = false;   // a compressed body reached its own end, or it is plain
    std::uint64_t at = 0;       // file offset the current response reached
    std::uint64_t received = 0; // bytes held
    std::int64_t total = -1;    // announced length, -1 when none counts
};

// Complete only when its decoder reached its end and its length came to what its version
// announced. A compressed stream that stops before its end, however cleanly its framing
// ended, and a resumed body that ended before it reached the end of what is held are cut.
DownloadFailure BodyVerdict(const BodyEnd& end);

enum class NextStep {
    AskWhole,      // refused to begin the file anew: not a retry, the whole file at once
    End,           // the body is complete
    NewConnection, // the kept connection it went on had died: again on a new one, no try
    TurnedAway,    // not this file's fault: ask again when a place is free, without a try
    Retry,         // another try after the pause
    Fail,
};

// How an attempt used its connection, to judge a failure before any byte of its answer.
struct ConnectionFacts {
    bool sawResponse = false; // a status line arrived
    bool requestSent = false; // its request went out
    long connects = 0;        // connections it opened: 0 when it used a kept one
    int freshStarts = 0;      // times the request was asked again on a new connection before
};

// How often one request is asked again on a new connection after a kept one had died.
inline constexpr int kFreshStarts = 3;

// The attempt failed on a kept connection before any byte of its answer: the server had
// closed the connection (or its far end is gone), which says nothing about the file.
bool DeadKeptConnection(DownloadFailure failure, const ConnectionFacts& facts);

// After the attempt is off the handle. turnedAway: TurnedAway holds for this failure;
// triesLeft: the request has tries left; deadKept: DeadKeptConnection holds.
NextStep AfterAttempt(bool restartNow, DownloadFailure failure, bool turnedAway, bool triesLeft,
                      bool deadKept);

} // namespace rq7
