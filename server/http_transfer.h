// The transfer itself: the libcurl handles of a client, the options every request is sent
// with, the wait loop, and the adaptor from curl's pushed body to the caller's pulled reads
// (curl is paused when the caller's buffer is full; what came with the last push waits as it
// was sent, and is decoded (body_decoder.h) only into the caller's next buffer). Whether a response
// is the file is decided elsewhere (resume_decision.h, curl_failure.h); this unit only carries out
// what those decide.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "body_decoder.h"
#include "download_client.h"

namespace rq7 {

using Clock = std::chrono::steady_clock;

class DownloadClient {
public:
    explicit DownloadClient(const TransferSettings& settings);
    ~DownloadClient();
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;

    bool Usable() const { return easy_ != nullptr && multi_ != nullptr; }
    // Calls the wait hook, at most every kHookInterval: a fast link must not spend its time
    // redrawing a window.
    bool KeepGoing(const TransferStatus& status, bool force = false);

    TransferSettings settings_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    WaitHook hook_;
    Clock::time_point lastHook_{};
    long connections_ = 0;
    char errorBuffer_[CURL_ERROR_SIZE] = {}; // curl's own words for the last failure
};

class Request {
public:
    Request(DownloadClient& client, std::string url, Validators ifChanged);
    ~Request() { Detach(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    ReadResult Read(std::uint8_t* buffer, std::size_t capacity);

    DownloadFailure failure_ = DownloadFailure::None;
    long httpStatus_ = 0;
    std::string detail_; // curl's words for the failure, empty when it gave none
    Validators Described() const { return {etag_, lastModified_}; }
    std::string contentType_;     // of the last response
    std::string contentEncoding_; // of the last response
    bool EndAnnounced() const { return framed_ || decoder_.Encoded(); }

private:
    // Draining: curl has the whole body of the attempt, but some of it still waits to be
    // decoded into the caller's buffers; whether it was complete is known after that.
    enum class State { Idle, Running, Draining, Ended, Failed };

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
    bool Wait(Clock::time_point& lastActivity);
    bool PauseBeforeRetry();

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
    }

    DownloadClient& client_;
    std::string url_;
    bool https_ = false;
    State state_ = State::Idle;
    bool attached_ = false;
    bool configured_ = false; // the handle's callbacks and headers point at this request
    bool paused_ = false;
    curl_slist* headers_ = nullptr;
    int attempt_ = 0;

    // The body as the caller sees it: one stream over all attempts.
    std::uint64_t received_ = 0;  // bytes decoded into the caller's buffers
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
};

} // namespace rq7
