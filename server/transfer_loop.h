// A client's transfers: the multi handle that drives every transfer of the client at once,
// the easy handles kept for later requests, and the requests in the list's order. Which of
// them may hold a connection is decided by request_places.h; each request's own life is
// request.h.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "body_backlog.h"
#include "connection_warmup.h"
#include "download_client.h"
#include "request_places.h"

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
    const TransferSettings& Settings() const { return settings_; }
    void SetWaitHook(WaitHook hook) { hook_ = std::move(hook); }
    // Called after each turn of the loop so that a scheduler can ask for the next files.
    void SetRefill(std::function<void()> refill) { refill_ = std::move(refill); }
    long ConnectionsOpened() const { return connections_; }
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
    void LowerLimit(int others);
    // Makes a place for a request whose turn has come: the latest request read after it
    // gives its place up and asks again later. Returns how many gave their places up.
    int MakeRoomFor(const Request& request);
    // Whether a request whose turn has come waits for a place instead (WaitsForPlace).
    bool WaitForPlace(const Request& request) const;

    // The requests' side: their handles, their place in the list, and the loop's resources.
    EasySlot* TakeSlot();
    void GiveBack(EasySlot* slot);
    void Register(Request* request);
    void Unregister(Request* request);
    // Moves replacement to where request stands, so that it keeps that file's place in the
    // list's order.
    void PutInPlaceOf(const Request& request, Request* replacement);
    // An attempt, which the caller counts in flight or not, is about to join the loop: the
    // client's first request alone opens the further connections its files will want, unless
    // it may not (https, where HTTP/2 likely carries every request on one connection, or a
    // proxy on the way).
    void AttemptBegins(bool noWarmup, bool pending);
    bool Attach(CURL* easy) { return curl_multi_add_handle(multi_, easy) == CURLM_OK; }
    void Remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }
    void CountConnections(long opened) { connections_ += opened; }
    // A final answer's headers came in, over HTTP/2 or not.
    void CountAnswer(bool http2) {
        ++answers_;
        multiplexed_ = multiplexed_ || http2;
    }
    long Answers() const { return answers_; }
    bool Multiplexed() const { return multiplexed_; }
    BacklogBudget& AheadBudget() { return aheadBudget_; }
    // Where a request read later decodes its body before its backlog keeps it; one for the
    // client, as the loop serves one request at a time.
    std::vector<std::uint8_t>& Staging();

private:
    void Admit();
    // What the places policy sees of every request, in the list's order.
    std::vector<PlaceView> Places() const;
    std::size_t IndexOf(const Request& request) const;

    TransferSettings settings_;
    CURLM* multi_ = nullptr;
    WaitHook hook_;
    Clock::time_point lastHook_{};
    long connections_ = 0;
    long answers_ = 0;         // final answers of every request so far
    bool multiplexed_ = false; // an answer came over HTTP/2: requests share one connection
    int limit_ = 1;
    BacklogBudget aheadBudget_; // what the requests' backlogs hold together
    ConnectionWarmup warmup_;
    bool warmedUp_ = false; // the further connections were opened once, with the first
    std::function<void()> refill_;
    std::vector<std::uint8_t> staging_;

    std::vector<std::unique_ptr<EasySlot>> slots_; // every easy handle of the client
    std::vector<EasySlot*> spare_;
    std::vector<Request*> live_; // in the order they were opened: the list's order
};

} // namespace rq7
