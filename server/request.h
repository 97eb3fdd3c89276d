// One request's life: its attempts on the client's loop, and the pull loop its caller sees.
// curl's pushed body is adapted to the caller's pulled reads (curl is paused when the
// caller's buffer is full; what came with the last push waits as it was sent, and is decoded
// only into the caller's next buffer; a request read later keeps its decoded body in its
// backlog, body_stream.h). What its headers say is response_intake.h, how an attempt ended
// attempt_outcome.h, its options attempt_options.h; this unit carries out what those decide.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "body_stream.h"
#include "curl_failure.h"
#include "download_client.h"
#include "request_places.h"
#include "response_intake.h"
#include "transfer_loop.h"

namespace rq7 {

class Request {
public:
    Request(DownloadClient& client, std::string url, Validators ifChanged);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    ReadResult Read(std::uint8_t* buffer, std::size_t capacity);
    // Asks for the file now, ahead of its reads, as soon as the client has a place for it.
    void Queue();
    // A request of a client that could not be made: it fails at its first read.
    void FailUnusable() { failure_ = DownloadFailure::Other; }
    // Its caller judges a body without a framed end itself (EndAnnounced): such a body is
    // taken instead of refused.
    void TakeUnframedEnd() { unframedTaken_ = true; }

    DownloadFailure Failure() const { return failure_; }
    long HttpStatus() const { return httpStatus_; }
    // curl's words for the failure, empty when it gave none.
    const std::string& Detail() const { return detail_; }
    // The proxy of the last attempt as messages name it, empty when it went straight.
    const std::string& Proxy() const { return proxyShown_; }
    // An encoded body without an ETag names no version a later run could check: a HEAD
    // gives its encoded length, or none, never the length of the file kept.
    Validators Described() const {
        return head_.etag.empty() && body_.Held().encoded
                   ? Validators{}
                   : Validators{head_.etag, head_.lastModified};
    }
    // What the failure's kind alone does not say.
    const FailureFacts& Facts() const { return facts_; }
    // Of the last response.
    const std::string& ContentType() const { return head_.contentType; }
    const std::string& ContentEncoding() const { return head_.contentEncoding; }
    bool EndAnnounced() const { return head_.framed || body_.Encoded(); }
    std::int64_t AnnouncedLength() const { return body_.Total(); }

    // The server was asked already: reading it sends nothing new.
    bool Asked() const {
        return state_ == State::Running || state_ == State::Draining || state_ == State::Ended;
    }
    // The loop's side (transfer_loop.h).
    bool Active() const { return state_ == State::Running; }
    bool Pending() const {
        return state_ == State::Queued || state_ == State::Running || state_ == State::RetryWaiting;
    }
    PlaceView Place() const;
    // A place is free for it: it starts, unless its caller is reading it, which starts it as
    // soon as this turn of the loop ends.
    void TakePlace();
    // Gives the place up: asks again later from the first byte.
    void GiveUpPlace();
    // Ahead of its turn, with the budget full, over HTTP/2: ends its stream, keeps what it
    // holds, and asks for the rest once the budget has room or its turn comes.
    void YieldToBudget();
    bool HeldBackForBudget() const;
    // One attempt finished (CURLMSG_DONE): decide between end, retry and failure.
    void Finished(CURLcode code);
    // The loop's look at this request: stall, end of a retry pause, room in the budget.
    void Tick(Clock::time_point now);

private:
    // Draining: curl has the whole body of the attempt, but some of it still waits to be
    // decoded into the caller's buffers; whether it was complete is known after that.
    // Queued: waits for a place among the requests in flight; RetryWaiting: pauses before
    // its next attempt.
    enum class State { Idle, Queued, Running, RetryWaiting, Draining, Ended, Failed };

    bool Start();
    void Detach();
    void Fail(DownloadFailure failure) {
        failure_ = failure;
        state_ = State::Failed;
        Detach();
    }
    // Takes the attempt off the multi handle and goes on: end, another attempt, or failure.
    void EndAttempt(DownloadFailure failure);
    // After the attempt is off the handle: begin anew, end, retry or fail.
    void Settle(DownloadFailure failure);
    DownloadFailure Verdict() const { return BodyVerdict(body_.End()); }
    // A further connection turned away while others carry the client's requests.
    bool TurnedAway(DownloadFailure failure) const;
    // A new connection whose request the server leaves in its queue (LeftInTheQueue).
    bool LeftInTheQueue(Clock::time_point now) const;
    // A 503 or 429 (busy_answer.h): waits, fails, or goes on to a try; true when it settled
    // the attempt.
    bool SettleBusy(DownloadFailure failure);
    CURL* Easy() const { return slot_ != nullptr ? slot_->easy : nullptr; }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t TakeHeader(std::string_view line);
    std::size_t TakeBody(const char* data, std::size_t length);
    // The headers of a 2xx response are complete: refuse it or fix what of its body is kept.
    bool AcceptResponse();
    // The overlap of a resumed body differs from what is held: another version.
    bool StartOverNow();
    // What the body stream made of bytes: false when they were refused.
    bool Took(Taken taken);
    bool Drain() { return Took(body_.Drain()); }
    bool StoreAhead() { return Took(body_.StoreAhead(client_.Staging())); }
    bool Refuse(DownloadFailure failure) {
        refusal_ = failure;
        rejected_ = true;
        return false;
    }

    DownloadClient& client_;
    std::string url_;
    bool https_ = false;
    State state_ = State::Idle;
    DownloadFailure failure_ = DownloadFailure::None;
    FailureFacts facts_;
    long httpStatus_ = 0;
    std::string detail_;
    std::string proxyShown_;
    ProxyFacts proxyFacts_; // the proxy of the current attempt
    EasySlot* slot_ = nullptr;
    bool attached_ = false;
    bool configured_ = false;  // the handle's callbacks and headers point at this request
    bool paused_ = false;      // curl paused while the caller's buffer is full
    bool aheadPaused_ = false; // curl paused while the backlog's budget is full
    bool reading_ = false;     // inside Read: the body goes to the caller's buffer
    curl_slist* headers_ = nullptr;
    int attempt_ = 0;
    int turnedAway_ = 0;         // times a further connection was turned away for this request
    int busyWaits_ = 0;          // times a busy server's Retry-After was waited for
    int freshStarts_ = 0;        // times asked again on a new connection after a kept one died
    int othersAtStart_ = 0;      // requests in flight besides this one when its attempt began
    bool turnAwayPause_ = false; // pauses after a turn-away while nothing else ran
    Clock::time_point retryAt_{};
    Clock::time_point lastActivity_{};

    // The body as the caller sees it: one stream over all attempts.
    BodyStream body_;
    std::string sentIfRange_; // If-Range of the current attempt, empty without Range
    std::uint64_t asked_ = 0; // first byte of the Range of the current attempt

    // The current response.
    ResponseHead head_;
    const Validators ifChanged_; // a conditional request asks only for a changed file
    const bool headOnly_;        // only a date to ask with: a HEAD compares it exactly
    bool inHeaders_ = false;     // between the status line and the blank line
    bool accepted_ = false;      // AcceptResponse let its body through

    // The current attempt.
    bool sawResponse_ = false;                        // a status line arrived
    bool rejected_ = false;                           // a callback refused the response
    DownloadFailure refusal_ = DownloadFailure::None; // why, where the status does not tell
    bool restartNow_ = false;                         // refused to begin the file again at once
    bool activity_ = false;                           // bytes arrived since the last look
    bool freshConnect_ = false; // the next attempt must not reuse the connection
    Clock::time_point attemptStart_{};
    long answersAtStart_ = 0;    // the client's answers when the attempt began
    long attemptConnects_ = 0;   // connections the attempt opened: 0 when it used a kept one
    bool attemptSent_ = false;   // the attempt's request went out
    bool unframedTaken_ = false; // TakeUnframedEnd
    bool discarding_ = false;    // the transfer is being taken off: its bytes are not the body
};

} // namespace rq7
