// The transfer itself: the libcurl handles of a client, the options every request is sent
// with, the loop that drives every transfer of the client at once, and the adaptor from
// curl's pushed body to the caller's pulled reads (curl is paused when the caller's buffer is
// full; what came with the last push waits as it was sent, and is decoded (body_decoder.h)
// only into the caller's next buffer; a request read later keeps its decoded body in its
// backlog, body_backlog.h). Whether a response is the file is decided elsewhere
// (resume_decision.h, curl_failure.h), and which file is asked for next too
// (request_scheduler.h); this unit only carries out what those decide.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "body_backlog.h"
#include "body_decoder.h"
#include "connection_warmup.h"
#include "download_client.h"

namespace rq7 {

using Clock = std::chrono::steady_clock;

class Request;

// An easy handle with curl's words for its last failure; kept between requests so that
// later ones start without setting it up again.
struct EasySlot {
    CURL* easy = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

class DownloadClient {
public:
    explicit DownloadClient(const TransferSettings& settings);
    ~DownloadClient();
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;

    bool Usable() const { return multi_ != nullptr; }
    // Calls the wait hook, at most every kHookInterval: a fast link must not spend its time
    // redrawing a window.
    bool KeepGoing(const TransferStatus& status, bool force = false);

    // One turn of the loop: moves bytes of every transfer, ends those curl finished, starts
    // retries whose pause is over and requests waiting for a free place.
    void Drive();
    // Waits at most timeout for any transfer's socket.
    void Poll(std::chrono::milliseconds timeout);
    // Requests holding a transfer; and those as well that are about to (queued, or pausing
    // before a retry).
    int Running() const;
    int InFlight() const;
    int RunningBesides(const Request& request) const;
    int Limit() const { return limit_; }
    // A server that turned away a further connection: go on with fewer from now on.
    void LowerLimit(int limit);
    // Makes a place for a request whose turn has come: the latest request read after it
    // gives its place up and asks again later. Returns how many gave their places up.
    int MakeRoomFor(const Request& request);
    // Whether a request whose turn has come waits for a place instead: after a server turned
    // connections away, giving a later file's place up closes a connection and opens another,
    // which that server may turn away again.
    bool WaitForPlace(const Request& request) const;

    EasySlot* TakeSlot();
    void GiveBack(EasySlot* slot);
    void Register(Request* request);
    void Unregister(Request* request);
    // Moves replacement to where request stands, so that it keeps that file's place in the
    // list's order.
    void PutInPlaceOf(const Request& request, Request* replacement);

    TransferSettings settings_;
    CURLM* multi_ = nullptr;
    WaitHook hook_;
    Clock::time_point lastHook_{};
    long connections_ = 0;
    int limit_ = 1;
    BacklogBudget aheadBudget_; // what the requests' backlogs hold together
    ConnectionWarmup warmup_;
    bool warmedUp_ = false; // the further connections were opened once, with the first
    // Called after each turn of the loop so that a scheduler can ask for the next files.
    std::function<void()> refill_;
    // Where a request read later decodes its body before its backlog keeps it; one for the
    // client, as the loop serves one request at a time.
    std::vector<std::uint8_t> staging_;

private:
    void Admit();

    std::vector<std::unique_ptr<EasySlot>> slots_; // every easy handle of the client
    std::vector<EasySlot*> spare_;
    std::vector<Request*> live_; // in the order they were opened: the list's order
};

class Request {
public:
    Request(DownloadClient& client, std::string url, Validators ifChanged);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    ReadResult Read(std::uint8_t* buffer, std::size_t capacity);
    // Asks for the file now, ahead of its reads, as soon as the client has a place for it.
    void Queue();

    DownloadFailure failure_ = DownloadFailure::None;
    long httpStatus_ = 0;
    std::string detail_; // curl's words for the failure, empty when it gave none
    Validators Described() const { return {etag_, lastModified_}; }
    std::string contentType_;     // of the last response
    std::string contentEncoding_; // of the last response
    bool EndAnnounced() const { return framed_ || decoder_.Encoded(); }
    std::int64_t AnnouncedLength() const { return total_; }

private:
    friend class DownloadClient;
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
    // One attempt finished (CURLMSG_DONE): decide between end, retry and failure.
    void Finished(CURLcode code);
    // Takes the attempt off the multi handle and goes on: end, another attempt, or failure.
    void EndAttempt(DownloadFailure failure);
    // After the attempt is off the handle: begin anew, end, retry or fail.
    void Settle(DownloadFailure failure);
    // A body curl finished: complete only when its decoder reached its end and its length
    // came to what its version announced.
    DownloadFailure Verdict() const;
    bool Active() const { return state_ == State::Running; }
    bool Pending() const {
        return state_ == State::Queued || state_ == State::Running || state_ == State::RetryWaiting;
    }
    // A further connection turned away while others carry the client's requests.
    bool TurnedAway(DownloadFailure failure) const;
    // Gives the place up: asks again later from the first byte.
    void GiveUpPlace();
    // The loop's look at this request: stall, end of a retry pause, room in the budget.
    void Tick(Clock::time_point now);
    // Ahead of its turn: decodes what waits into the backlog while its budget has room.
    bool StoreAhead();
    CURL* Easy() const { return slot_ != nullptr ? slot_->easy : nullptr; }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t TakeHeader(std::string_view line);
    std::string Header(const char* name) const;
    std::size_t TakeBody(const char* data, std::size_t length);
    // Decodes what came into the caller's buffer: first the part of a resumed body that is
    // held already (compared with the tail), then new bytes. False when refused.
    bool Consume(const std::uint8_t*& in, std::size_t& left);
    // Decodes what waits from the last push; false when refused.
    bool Drain();
    bool HavePending() const { return pendingUsed_ < pending_.size() || decoder_.OutputPending(); }
    // The overlap of a resumed body differs from what is held: another version.
    bool StartOverNow();
    // Brings the tail up to the end of what is held.
    void FoldTail();
    // Whether the bytes at offset `at` of the file are those held there, as far as the tail
    // holds them.
    bool MatchesTail(std::uint64_t at, const std::uint8_t* data, std::size_t size) const;
    // The headers of a 2xx response are complete: refuse it or fix what of its body is kept.
    bool AcceptResponse();
    bool Refuse(DownloadFailure failure) {
        refusal_ = failure;
        rejected_ = true;
        return false;
    }
    // Forgets the body taken so far; only while the caller has none of it.
    void DropHeld() {
        received_ = 0;
        at_ = 0;
        filled_ = 0;
        folded_ = 0;
        pending_.clear();
        pendingUsed_ = 0;
        tail_.clear();
        backlog_.Clear();
    }

    DownloadClient& client_;
    std::string url_;
    bool https_ = false;
    State state_ = State::Idle;
    EasySlot* slot_ = nullptr;
    bool attached_ = false;
    bool configured_ = false;  // the handle's callbacks and headers point at this request
    bool paused_ = false;      // curl paused while the caller's buffer is full
    bool aheadPaused_ = false; // curl paused while the backlog's budget is full
    bool reading_ = false;     // inside Read: the body goes to the caller's buffer
    curl_slist* headers_ = nullptr;
    int attempt_ = 0;
    int turnedAway_ = 0;         // times a further connection was turned away for this request
    int othersAtStart_ = 0;      // requests in flight besides this one when its attempt began
    bool turnAwayPause_ = false; // pauses after a turn-away while nothing else ran
    Clock::time_point retryAt_{};
    Clock::time_point lastActivity_{};

    // The body as the caller sees it: one stream over all attempts.
    std::uint64_t received_ = 0;  // bytes decoded into the caller's buffers or the backlog
    std::uint64_t delivered_ = 0; // bytes reads have returned to the caller
    std::uint64_t at_ = 0;        // file offset of the current response's next decoded byte
    std::int64_t total_ = -1;     // announced body size; -1 for an encoded body
    std::string heldEtag_;        // ETag of the response the held bytes came from
    bool heldEncoded_ = false;    // the held bytes were decoded from an encoded body
    std::string sentIfRange_;     // If-Range of the current attempt, empty without Range
    std::uint64_t asked_ = 0;     // first byte of the Range of the current attempt
    // The last bytes held (at most kResumeOverlap), to compare a resumed body's overlap with;
    // they end at received_ once FoldTail has taken in the caller's buffer.
    std::vector<std::uint8_t> tail_;
    std::size_t folded_ = 0;            // bytes of the caller's buffer already in the tail
    std::vector<std::uint8_t> scratch_; // the overlap, decoded to be compared

    // The current response.
    std::string etag_, lastModified_, location_;
    const Validators ifChanged_;      // a conditional request asks only for a changed file
    const bool headOnly_;             // only a date to ask with: a HEAD compares it exactly
    long responseStatus_ = 0;         // status line of the current response
    std::int64_t contentLength_ = -1; // of the current response
    std::int64_t rangeStart_ = -1;    // from Content-Range of a 206
    std::int64_t rangeEnd_ = -1;
    std::int64_t rangeTotal_ = -1;
    bool framed_ = false;    // its end is announced: Content-Length, chunked or HTTP/2
    bool inHeaders_ = false; // between the status line and the blank line
    bool accepted_ = false;  // AcceptResponse let its body through

    // The current attempt.
    bool sawResponse_ = false;                        // a status line arrived
    bool rejected_ = false;                           // a callback refused the response
    DownloadFailure refusal_ = DownloadFailure::None; // why, where the status does not tell
    bool restartNow_ = false;                         // refused to begin the file again at once
    bool activity_ = false;                           // bytes arrived since the last look
    bool redirected_ = false;                         // the attempt's last response was a redirect
    bool freshConnect_ = false; // the next attempt must not reuse the connection

    // The current read's destination, and what of the last push did not fit into it, as sent.
    std::uint8_t* dest_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    BodyDecoder decoder_;
    std::vector<std::uint8_t> pending_;
    std::size_t pendingUsed_ = 0;
    // Decoded body of a request not being read yet, in order.
    BodyBacklog backlog_;
};

} // namespace rq7
