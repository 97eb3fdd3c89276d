#include "transfer_loop.h"

#include <algorithm>

#include "request.h"

namespace rq7 {

namespace {

constexpr long kReceiveBufferSize = 32 * 1024;
// What a request read later decodes at a time into its backlog.
constexpr std::size_t kStagingSize = 128 * 1024;
// About 20 calls a second keep a window alive; more only cost the download time.
constexpr auto kHookInterval = std::chrono::milliseconds(50);

void SetConnectionLimits(CURLM* multi, int limit) {
    // Never more connections to the server than requests in flight.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limit));
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(limit));
    // Keep every idle connection: by default curl's cache holds four per request
    // attached, so while the card catches up with few requests attached it closes
    // connections that the next files would have used, and opens new ones for them.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(limit));
}

} // namespace

DownloadClient::DownloadClient(const TransferSettings& settings)
    : settings_(settings), limit_(std::max(1, settings.connections)) {
    aheadBudget_.perRequest = settings.aheadBytes;
    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
        // HTTP/2 servers carry every request of the client as streams of one connection.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        SetConnectionLimits(multi_, limit_);
    }
}

DownloadClient::~DownloadClient() {
    for (const auto& slot : slots_) {
        curl_easy_cleanup(slot->easy);
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
}

EasySlot* DownloadClient::TakeSlot() {
    if (!spare_.empty()) {
        EasySlot* slot = spare_.back();
        spare_.pop_back();
        return slot;
    }
    auto slot = std::make_unique<EasySlot>();
    slot->easy = curl_easy_init();
    if (slot->easy == nullptr) {
        return nullptr;
    }
    // Larger socket reads: fewer wake-ups per file on a fast link. Set once: curl
    // refuses a new size while the handle keeps the buffer of an aborted transfer,
    // and a refusal leaves the default, which only costs wake-ups.
    curl_easy_setopt(slot->easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // curl's own words for a failure, for the console driver's --verbose.
    curl_easy_setopt(slot->easy, CURLOPT_ERRORBUFFER, slot->errorBuffer);
    warmup_.Attach(slot->easy);
    slots_.push_back(std::move(slot));
    return slots_.back().get();
}

void DownloadClient::GiveBack(EasySlot* slot) {
    spare_.push_back(slot);
}

void DownloadClient::Register(Request* request) {
    live_.push_back(request);
}

void DownloadClient::Unregister(Request* request) {
    live_.erase(std::remove(live_.begin(), live_.end(), request), live_.end());
}

void DownloadClient::PutInPlaceOf(const Request& request, Request* replacement) {
    live_.erase(std::remove(live_.begin(), live_.end(), replacement), live_.end());
    live_.insert(std::find(live_.begin(), live_.end(), &request), replacement);
}

void DownloadClient::AttemptBegins(bool noWarmup, bool pending) {
    if (!warmedUp_ && limit_ > 1 && !noWarmup && InFlight() == (pending ? 1 : 0)) {
        // The client's first request, alone: the list. The files after it will want the
        // other connections.
        warmup_.Allow(limit_ - 1);
    }
    warmedUp_ = true;
}

std::vector<std::uint8_t>& DownloadClient::Staging() {
    if (staging_.empty()) {
        staging_.resize(kStagingSize);
    }
    return staging_;
}

int DownloadClient::Running() const {
    return static_cast<int>(
        std::count_if(live_.begin(), live_.end(), [](const Request* r) { return r->Active(); }));
}

int DownloadClient::InFlight() const {
    return static_cast<int>(
        std::count_if(live_.begin(), live_.end(), [](const Request* r) { return r->Pending(); }));
}

int DownloadClient::RunningBesides(const Request& request) const {
    return static_cast<int>(std::count_if(live_.begin(), live_.end(), [&](const Request* r) {
        return r != &request && r->Active();
    }));
}

std::vector<PlaceView> DownloadClient::Places() const {
    std::vector<PlaceView> places;
    places.reserve(live_.size());
    for (const Request* request : live_) {
        places.push_back(request->Place());
    }
    return places;
}

std::size_t DownloadClient::IndexOf(const Request& request) const {
    return static_cast<std::size_t>(std::find(live_.begin(), live_.end(), &request) -
                                    live_.begin());
}

void DownloadClient::LowerLimit(int others) {
    limit_ = LimitAfterTurnAway(limit_, others);
    SetConnectionLimits(multi_, limit_);
    warmup_.Close();
}

int DownloadClient::MakeRoomFor(const Request& request) {
    const std::vector<std::size_t> givingUp = GivingUp(Places(), IndexOf(request), limit_);
    for (const std::size_t index : givingUp) {
        live_[index]->GiveUpPlace();
    }
    return static_cast<int>(givingUp.size());
}

bool DownloadClient::WaitForPlace(const Request& request) const {
    return WaitsForPlace(Places(), IndexOf(request), limit_, settings_.connections);
}

void DownloadClient::Admit() {
    for (const std::size_t index : Admitted(Places(), limit_)) {
        live_[index]->TakePlace();
    }
}

void DownloadClient::Drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    warmup_.StartAsked();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        char* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        const CURLcode result = message->data.result;
        if (owner != nullptr) {
            reinterpret_cast<Request*>(owner)->Finished(result);
        }
    }
    const auto now = Clock::now();
    for (Request* request : live_) {
        request->Tick(now);
    }
    if (refill_) {
        refill_();
    }
    Admit();
}

void DownloadClient::Poll(std::chrono::milliseconds timeout) {
    int ready = 0;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), &ready);
}

bool DownloadClient::KeepGoing(const TransferStatus& status, bool force) {
    if (!hook_) {
        return true;
    }
    const auto now = Clock::now();
    if (!force && now - lastHook_ < kHookInterval) {
        return true;
    }
    lastHook_ = now;
    return hook_(status);
}

} // namespace rq7
