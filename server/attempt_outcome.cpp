#include "attempt_outcome.h"

namespace rq7 {

namespace {

DownloadFailure JudgeWithoutProxy(const AttemptFacts& f) {
    if (f.headOnly && (f.code == CURLE_OK || (f.rejected && f.sawResponse))) {
        // Any answer but the same date and length asks for the file whole, a server that
        // refuses HEAD as well.
        const bool same = f.status >= 200 && f.status <= 299 && f.sameDescription;
        if (same) {
            return DownloadFailure::NotModified;
        }
        // A busy server, or a further connection turned away, tells nothing about the file:
        // asked again.
        const bool busy = f.status == 503 || f.status == 429;
        return busy || f.turnedAwayIfStatus ? DownloadFailure::HttpStatus
                                            : DownloadFailure::Changed;
    }
    if (f.code == CURLE_OK) {
        if (f.status == 304 && f.conditional) {
            // A 304 that names another version than the one asked about does not answer the
            // question: the file is asked for whole.
            return f.otherTag ? DownloadFailure::Changed : DownloadFailure::NotModified;
        }
        if (f.status < 200 || f.status > 299) {
            return DownloadFailure::HttpStatus; // e.g. an empty error response
        }
        return DownloadFailure::None;
    }
    if (f.rejected || f.code == CURLE_WRITE_ERROR) {
        return f.refusal != DownloadFailure::None           ? f.refusal
               : (f.httpStatus < 200 || f.httpStatus > 299) ? DownloadFailure::HttpStatus
                                                            : DownloadFailure::BrokeOff;
    }
    if (f.sawResponse && f.responseStatus >= 400) {
        // An error page that did not arrive whole is still the error.
        return DownloadFailure::HttpStatus;
    }
    return FailureOfAttempt(f.error);
}

} // namespace

DownloadFailure JudgeAttempt(const AttemptFacts& f) {
    return ThroughProxy(JudgeWithoutProxy(f), f.code, f.httpStatus, f.proxy);
}

DownloadFailure BodyVerdict(const BodyEnd& end) {
    if (end.damaged) {
        return DownloadFailure::Damaged;
    }
    if (!end.streamEnded || end.at < end.received ||
        (end.total >= 0 && end.received != static_cast<std::uint64_t>(end.total))) {
        return DownloadFailure::BrokeOff;
    }
    return DownloadFailure::None;
}

bool DeadKeptConnection(DownloadFailure failure, const ConnectionFacts& facts) {
    return (failure == DownloadFailure::BrokeOff || failure == DownloadFailure::Stalled) &&
           !facts.sawResponse && facts.requestSent && facts.connects == 0 &&
           facts.freshStarts < kFreshStarts;
}

NextStep AfterAttempt(bool restartNow, DownloadFailure failure, bool turnedAway, bool triesLeft,
                      bool deadKept) {
    if (restartNow) {
        return NextStep::AskWhole;
    }
    if (failure == DownloadFailure::None) {
        return NextStep::End;
    }
    if (deadKept) {
        return NextStep::NewConnection;
    }
    if (turnedAway) {
        return NextStep::TurnedAway;
    }
    if (IsRetryable(failure) && triesLeft) {
        return NextStep::Retry;
    }
    return NextStep::Fail;
}

} // namespace rq7
