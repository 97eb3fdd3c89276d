#include "http_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "curl_failure.h"
#include "resume_decision.h"

namespace rq7 {

namespace {

constexpr long kReceiveBufferSize = 32 * 1024;

constexpr long kMaxRedirects = 10;
// A request turned away this often while others ran takes the server's answer as its own.
constexpr int kTurnAwayLimit = 3;
// What a request read later decodes at a time into its backlog.
constexpr std::size_t kStagingSize = 128 * 1024;
constexpr int kWaitSliceMs = 50;
// About 20 calls a second keep a window alive; more only cost the download time.
constexpr auto kHookInterval = std::chrono::milliseconds(50);

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsHttps(const std::string& url) {
    return LowerCase(url.substr(0, 6)) == "https:";
}

// "bytes START-END/TOTAL"; a field that is missing or "*" stays -1.
void ParseContentRange(const std::string& value, std::int64_t& start, std::int64_t& end,
                       std::int64_t& total) {
    start = end = total = -1;
    if (value.rfind("bytes ", 0) != 0) {
        return;
    }
    const char* text = value.c_str() + 6;
    char* after = nullptr;
    const long long first = std::strtoll(text, &after, 10);
    if (after == text || *after != '-') {
        return;
    }
    text = after + 1;
    const long long last = std::strtoll(text, &after, 10);
    if (after == text || *after != '/') {
        return;
    }
    text = after + 1;
    const long long size = std::strtoll(text, &after, 10);
    start = first;
    end = last;
    total = after == text ? -1 : size;
}

// Why the file of certificates to trust cannot be used, or 0. curl would only say that the
// certificate could not be verified, which blames the server.
int CaFileProblem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat info {};
    int problem = ::fstat(fd, &info) != 0 ? errno : 0;
    if (problem == 0 && S_ISDIR(info.st_mode)) {
        problem = EISDIR;
    } else if (problem == 0 && !S_ISREG(info.st_mode)) {
        problem = EINVAL;
    }
    ::close(fd);
    return problem;
}

} // namespace

DownloadClient::DownloadClient(const TransferSettings& settings)
    : settings_(settings), limit_(std::max(1, settings.connections)) {
    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
        // HTTP/2 servers carry every request of the client as streams of one connection.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // Never more connections to the server than requests in flight.
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limit_));
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(limit_));
        // Keep every idle connection: by default curl's cache holds four per request
        // attached, so while the card catches up with few requests attached it closes
        // connections that the next files would have used, and opens new ones for them.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(limit_));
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

void DownloadClient::LowerLimit(int limit) {
    limit_ = std::max(1, std::min(limit_, limit));
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(limit_));
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(limit_));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(limit_));
    warmup_.Close();
}

int DownloadClient::MakeRoomFor(const Request& request) {
    int givenUp = 0;
    for (auto it = live_.rbegin(); it != live_.rend() && Running() >= limit_; ++it) {
        Request* later = *it;
        if (later != &request && later->Active() && later->delivered_ == 0) {
            later->GiveUpPlace();
            ++givenUp;
        }
    }
    return givenUp;
}

bool DownloadClient::WaitForPlace(const Request& request) const {
    if (limit_ >= std::max(1, settings_.connections) || Running() < limit_) {
        return false;
    }
    // A later file that still arrives frees its place soon; one held up by the budget does not.
    return std::any_of(live_.begin(), live_.end(), [&](const Request* r) {
        return r != &request && r->Active() && !r->aheadPaused_;
    });
}

void DownloadClient::Admit() {
    // In the list's order: the file read next gets the first free place. A request that was
    // turned away keeps its place through its pause, so that a later file does not take the
    // connection it will ask on.
    int placed = static_cast<int>(std::count_if(live_.begin(), live_.end(), [](const Request* r) {
        return r->Active() || (r->state_ == Request::State::RetryWaiting && r->turnAwayPause_);
    }));
    for (Request* request : live_) {
        if (placed >= limit_) {
            break;
        }
        if (request->state_ != Request::State::Queued) {
            continue;
        }
        ++placed;
        // The file being read starts itself as soon as this turn of the loop ends.
        if (!request->reading_ && !request->Start()) {
            request->Fail(DownloadFailure::Other);
        }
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

Request::Request(DownloadClient& client, std::string url, Validators ifChanged)
    : client_(client), url_(std::move(url)), https_(IsHttps(url_)),
      ifChanged_(std::move(ifChanged)),
      headOnly_(ifChanged_.etag.empty() && !ifChanged_.lastModified.empty()),
      backlog_(client.aheadBudget_) {
    client_.Register(this);
}

Request::~Request() {
    Detach();
    client_.Unregister(this);
}

void Request::Queue() {
    if (state_ == State::Idle) {
        state_ = State::Queued;
    }
}

std::size_t Request::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeHeader(std::string_view(data, size * count));
}

std::string Request::Header(const char* name) const {
    // Every instance of the field in the response being received, joined as HTTP joins them.
    std::string value;
    curl_header* field = nullptr;
    for (std::size_t i = 0;
         curl_easy_header(Easy(), name, i, CURLH_HEADER, -1, &field) == CURLHE_OK; ++i) {
        value += (value.empty() ? "" : ", ") + std::string(field->value);
        if (i + 1 >= field->amount) {
            break;
        }
    }
    return value;
}

std::size_t Request::TakeHeader(std::string_view line) {
    activity_ = true;
    if (line.substr(0, 5) == "HTTP/") {
        // A new response begins (after a redirect or an interim 1xx): forget the last one.
        inHeaders_ = true;
        accepted_ = false;
        sawResponse_ = true;
        return line.size();
    }
    if (!inHeaders_ || (line != "\r\n" && line != "\n")) {
        return line.size(); // curl keeps the fields; trailers say nothing about the file
    }
    // The blank line: the response's fields are all in, and curl has parsed them.
    inHeaders_ = false;
    CURL* easy = Easy();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    responseStatus_ = status;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    contentLength_ = length;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    framed_ = contentLength_ >= 0 || version >= CURL_HTTP_VERSION_2_0 ||
              LowerCase(Header("Transfer-Encoding")).find("chunked") != std::string::npos;
    etag_ = Header("ETag");
    lastModified_ = Header("Last-Modified");
    location_ = Header("Location");
    redirected_ = status >= 300 && status <= 399 && !location_.empty();
    contentType_ = Header("Content-Type");
    contentEncoding_ = Header("Content-Encoding");
    ParseContentRange(Header("Content-Range"), rangeStart_, rangeEnd_, rangeTotal_);
    if (responseStatus_ == 416 && !sentIfRange_.empty()) {
        // The rest asked for is not there (the file is shorter now): begin the file anew.
        StartOverNow();
        return 0;
    }
    if (responseStatus_ >= 200 && responseStatus_ <= 299 && !AcceptResponse()) {
        return 0; // aborts the attempt before a byte of the body is taken
    }
    return line.size();
}

bool Request::StartOverNow() {
    if (delivered_ > 0) {
        return Refuse(DownloadFailure::StartOver); // the caller must begin anew
    }
    DropHeld();
    restartNow_ = true; // not a retry: the next attempt asks for the whole file
    return Refuse(DownloadFailure::None);
}

bool Request::AcceptResponse() {
    accepted_ = true;
    httpStatus_ = responseStatus_;
    const BodyCoding coding = CodingOf(contentEncoding_);
    if (coding == BodyCoding::Unsupported) {
        return Refuse(DownloadFailure::UnsupportedEncoding);
    }
    const bool encoded = coding != BodyCoding::Identity;
    const HeldBytes held{received_, heldEtag_, heldEncoded_, total_, asked_};
    const ResponseFacts facts{.status = responseStatus_,
                              .ifRange = sentIfRange_,
                              .etag = etag_,
                              .lastModified = lastModified_,
                              .rangeStart = rangeStart_,
                              .rangeEnd = rangeEnd_,
                              .rangeTotal = rangeTotal_,
                              .encoded = encoded};
    const ResumeStep step = DecideResume(held, facts);
    decoder_.Begin(coding);
    switch (step.action) {
    case ResumeAction::Fail:
        return Refuse(DownloadFailure::Other);
    case ResumeAction::StartOver:
        if (responseStatus_ == 206 || delivered_ > 0) {
            return StartOverNow(); // a part is no beginning: ask for the whole file
        }
        DropHeld();
        break; // this response is the whole file: take it from its first byte
    case ResumeAction::Continue:
    case ResumeAction::Skip:
        at_ = received_ - step.skip;
        if (held.count > 0) {
            return true;
        }
        break;
    }
    at_ = 0;
    heldEtag_ = etag_;
    heldEncoded_ = encoded;
    // An encoded body's length counts encoded bytes; its own stream end tells instead.
    total_ = encoded || responseStatus_ == 206 ? -1 : contentLength_;
    return true;
}

std::size_t Request::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeBody(data, size * count);
}

std::size_t Request::TakeBody(const char* data, std::size_t length) {
    activity_ = true;
    if (!accepted_) {
        long status = 0;
        curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
        httpStatus_ = status;
        // An error page is never the file: refuse it before any of it is taken.
        if (status < 200 || status > 299) {
            rejected_ = true;
            return 0;
        }
        responseStatus_ = status;
        if (!AcceptResponse()) {
            return 0;
        }
    }
    if (HavePending()) {
        // curl keeps this push as sent until the caller has taken the last one: at most one
        // receive buffer waits there, however well the body compresses.
        (reading_ ? paused_ : aheadPaused_) = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(data);
    if (!reading_) {
        // Ahead of its turn: decoded into the backlog as far as its budget allows; the rest
        // waits as sent, and curl with it.
        pending_.assign(in, in + length);
        pendingUsed_ = 0;
        if (!StoreAhead()) {
            return 0;
        }
        aheadPaused_ = HavePending();
        return length;
    }
    std::size_t left = length;
    if (!Consume(in, left)) {
        return 0;
    }
    if (HavePending() || left > 0) {
        pending_.assign(in, in + left);
        pendingUsed_ = 0;
        paused_ = true;
    }
    return length;
}

bool Request::Consume(const std::uint8_t*& in, std::size_t& left) {
    // A resumed body first repeats bytes that are held: they are compared, not taken again.
    while (at_ < received_) {
        if (scratch_.empty()) {
            scratch_.resize(kResumeOverlap);
        }
        std::uint8_t* out = scratch_.data();
        std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), received_ - at_));
        const std::size_t asked = room;
        if (!decoder_.Decode(in, left, out, room)) {
            return Refuse(DownloadFailure::Damaged);
        }
        const std::size_t got = asked - room;
        if (!MatchesTail(at_, scratch_.data(), got)) {
            return StartOverNow(); // the server changed the bytes and kept their tag
        }
        at_ += got;
        if (got < asked) {
            return true; // the input is used: the rest of the overlap comes with the next push
        }
    }
    std::uint8_t* out = dest_ + filled_;
    std::size_t room = capacity_ - filled_;
    const std::size_t asked = room;
    if (!decoder_.Decode(in, left, out, room)) {
        return Refuse(DownloadFailure::Damaged);
    }
    const std::size_t got = asked - room;
    filled_ += got;
    received_ += got;
    at_ += got;
    return true;
}

bool Request::Drain() {
    const std::uint8_t* in = pending_.data() + pendingUsed_;
    std::size_t left = pending_.size() - pendingUsed_;
    const bool taken = Consume(in, left);
    pendingUsed_ = pending_.size() - left;
    if (pendingUsed_ == pending_.size()) {
        pending_.clear();
        pendingUsed_ = 0;
    }
    return taken;
}

void Request::FoldTail() {
    if (filled_ <= folded_) {
        return;
    }
    const std::size_t fresh = filled_ - folded_;
    const std::uint8_t* from = dest_ + folded_;
    const auto keep = static_cast<std::size_t>(kResumeOverlap);
    if (fresh >= keep) {
        tail_.assign(from + fresh - keep, from + fresh);
    } else {
        if (tail_.size() + fresh > keep) {
            tail_.erase(tail_.begin(),
                        tail_.begin() + static_cast<std::ptrdiff_t>(tail_.size() + fresh - keep));
        }
        tail_.insert(tail_.end(), from, from + fresh);
    }
    folded_ = filled_;
}

bool Request::MatchesTail(std::uint64_t at, const std::uint8_t* data, std::size_t size) const {
    // The tail ends where the held bytes end; Start() folded the caller's buffer into it.
    const std::uint64_t tailStart = received_ - tail_.size();
    const std::uint64_t from = std::max(at, tailStart);
    const std::uint64_t to = std::min<std::uint64_t>(at + size, received_);
    if (from >= to) {
        return true;
    }
    return std::memcmp(data + (from - at), tail_.data() + (from - tailStart),
                       static_cast<std::size_t>(to - from)) == 0;
}

bool Request::Start() {
    if (slot_ == nullptr) {
        slot_ = client_.TakeSlot();
        if (slot_ == nullptr) {
            return false;
        }
    }
    CURL* easy = slot_->easy;
    const TransferSettings& settings = client_.settings_;
    slot_->errorBuffer[0] = '\0';
    othersAtStart_ = client_.RunningBesides(*this);
    sawResponse_ = false;
    rejected_ = false;
    refusal_ = DownloadFailure::None;
    restartNow_ = false;
    inHeaders_ = false;
    accepted_ = false;
    responseStatus_ = 0;
    redirected_ = false;
    location_.clear();
    paused_ = false;
    aheadPaused_ = false;
    activity_ = true; // a new attempt starts its own stall clock
    lastActivity_ = Clock::now();
    // Whatever waited of the last attempt is not this one's body.
    pending_.clear();
    pendingUsed_ = 0;
    decoder_.Begin(BodyCoding::Identity);
    FoldTail();

    if (https_ && !settings.caFile.empty()) {
        if (const int problem = CaFileProblem(settings.caFile); problem != 0) {
            detail_ = settings.caFile + ": " + std::strerror(problem);
            refusal_ = DownloadFailure::CaFile;
            return false;
        }
    }

    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    configured_ = true;
    // Every setting is checked: one that does not take would leave curl's default in force,
    // such as a proxy from the environment or any protocol curl knows.
    bool set = true;
    const auto option = [&set](CURLcode result) { set = set && result == CURLE_OK; };
    const auto header = [this, &set](const std::string& line) {
        curl_slist* longer = curl_slist_append(headers_, line.c_str());
        if (longer == nullptr) {
            set = false;
            return;
        }
        headers_ = longer;
    };

    option(curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()));
    // The handle is reused: make sure this is a plain GET whatever came before.
    option(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    // The update server's logs know the tool by this name.
    option(curl_easy_setopt(easy, CURLOPT_USERAGENT, "Rovquill"));
    // Straight to the server: no proxy, whatever the environment says.
    option(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
    option(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
    // Nothing but HTTP, whatever the address says.
    option(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    // An https address may not be led to plain http, where anyone on the way could
    // replace the file.
    option(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https_ ? "https" : "http,https"));
    // Servers move files; follow them, but not in circles.
    option(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    option(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
    // A server that cannot be reached is reported instead of waited for.
    option(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                            static_cast<long>(settings.connectTimeout.count())));
    // Time-outs must not use signals, which belong to the whole process.
    option(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    // Certificates are checked, host name included; stated so no default can change it.
    option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!settings.caFile.empty()) {
        // A private server's own authority, trusted instead of the system's store.
        option(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str()));
    }
    // Bodies a server encodes unasked are decoded here (body_decoder.h), never by curl:
    // curl would not tell a compressed stream cut short, and would keep all it decodes of one
    // push while the caller's buffer is full.
    option(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr));
    option(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    // After an answer that was not HTTP, the connection it came on is not trusted again.
    option(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, freshConnect_ ? 1L : 0L));
    freshConnect_ = false;
    // The body goes straight into the caller's buffer; headers tell about the version.
    option(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnBody));
    option(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    option(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::OnHeader));
    option(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this));
    // The loop hands each finished transfer back to its request.
    option(curl_easy_setopt(easy, CURLOPT_PRIVATE, this));
    // Over HTTP/2 a further request rides on the connection being opened instead of
    // opening its own. Plain http is HTTP/1.1 here, where waiting would hold every further
    // request until the first one has arrived whole.
    option(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, https_ ? 1L : 0L));

    // The file as the server has it now, not a cache's copy on the way.
    header("Pragma: no-cache");
    header("Cache-Control: no-cache");
    header("Accept-Encoding:"); // empty: curl sends none of its own
    // A handle may have carried a HEAD before.
    option(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    if (headOnly_) {
        option(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    }
    // The copy held is the file as the server described it then; only a change is sent.
    if (!ifChanged_.etag.empty()) {
        header("If-None-Match: " + ifChanged_.etag);
        if (!ifChanged_.lastModified.empty()) {
            header("If-Modified-Since: " + ifChanged_.lastModified);
        }
    }
    sentIfRange_ = IfRangeFor(HeldBytes{received_, heldEtag_, heldEncoded_, total_});
    asked_ = 0;
    if (!sentIfRange_.empty()) {
        // Only the rest of the same version; for any other the server sends the whole file.
        // The rest begins a little before the end of what is held, to compare the overlap.
        asked_ = ResumeOffset(received_);
        header("Range: bytes=" + std::to_string(asked_) + "-");
        header("If-Range: " + sentIfRange_);
    }
    // The request's own header fields, replacing or removing curl's.
    option(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_));

    if (!set) {
        return false;
    }
    if (!client_.warmedUp_ && client_.limit_ > 1 && !https_ &&
        client_.InFlight() == (Pending() ? 1 : 0)) {
        // The client's first request, alone: the list. The files after it will want the
        // other connections.
        client_.warmup_.Allow(client_.limit_ - 1);
    }
    client_.warmedUp_ = true;
    if (curl_multi_add_handle(client_.multi_, easy) != CURLM_OK) {
        return false;
    }
    attached_ = true;
    state_ = State::Running;
    return true;
}

void Request::Detach() {
    if (slot_ == nullptr) {
        return;
    }
    if (attached_) {
        curl_multi_remove_handle(client_.multi_, slot_->easy);
        attached_ = false;
    }
    if (configured_) {
        // The handle outlives this request: nothing may point back at it.
        curl_easy_setopt(slot_->easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(slot_->easy, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(slot_->easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(slot_->easy, CURLOPT_PRIVATE, nullptr);
        configured_ = false;
    }
    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    client_.GiveBack(slot_);
    slot_ = nullptr;
    paused_ = false;
    aheadPaused_ = false;
}

void Request::GiveUpPlace() {
    Detach();
    DropHeld();
    state_ = State::Queued;
}

bool Request::TurnedAway(DownloadFailure failure) const {
    const bool refused =
        (failure == DownloadFailure::HttpStatus && (httpStatus_ == 503 || httpStatus_ == 429)) ||
        failure == DownloadFailure::Unreachable ||
        (failure == DownloadFailure::BrokeOff && !sawResponse_);
    // Alone, the answer is the server's answer to this file. Others that ran when it was
    // asked for count too: a short file may have ended before the refusal is seen.
    const int others = std::max(othersAtStart_, client_.RunningBesides(*this));
    return refused && turnedAway_ < kTurnAwayLimit && others > 0;
}

void Request::Tick(Clock::time_point now) {
    if (state_ == State::RetryWaiting && now >= retryAt_) {
        state_ = State::Queued;
        turnAwayPause_ = false;
        return;
    }
    if (!reading_ && (state_ == State::Running || state_ == State::Draining) && HavePending() &&
        backlog_.HasRoom() && !StoreAhead()) {
        EndAttempt(refusal_);
        return;
    }
    if (!reading_ && state_ == State::Draining && !HavePending()) {
        Settle(Verdict()); // everything of the attempt is in the backlog
        return;
    }
    if (state_ != State::Running) {
        return;
    }
    if (aheadPaused_) {
        if (!HavePending() && backlog_.HasRoom()) {
            // Room again: curl may hand the body on.
            aheadPaused_ = false;
            lastActivity_ = now;
            curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
        }
        return;
    }
    if (paused_) {
        return; // waiting for its caller, not for the server
    }
    if (activity_) {
        activity_ = false;
        lastActivity_ = now;
    } else if (now - lastActivity_ > client_.settings_.stallTimeout) {
        // A stall is a broken transfer that has not noticed yet: the same retries apply.
        EndAttempt(DownloadFailure::Stalled);
    }
}

bool Request::StoreAhead() {
    std::vector<std::uint8_t>& staging = client_.staging_;
    if (staging.empty()) {
        staging.resize(kStagingSize);
    }
    bool ok = true;
    while (ok && HavePending() && backlog_.HasRoom()) {
        dest_ = staging.data();
        capacity_ = staging.size();
        filled_ = 0;
        folded_ = 0;
        ok = Drain();
        if (ok) {
            FoldTail();
            backlog_.Keep(staging.data(), filled_, true);
        }
    }
    dest_ = nullptr;
    capacity_ = 0;
    filled_ = 0;
    folded_ = 0;
    return ok;
}

void Request::Finished(CURLcode code) {
    if (code != CURLE_OK) {
        detail_ = slot_->errorBuffer[0] != '\0' ? slot_->errorBuffer : curl_easy_strerror(code);
    }
    long status = 0;
    curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
        httpStatus_ = status;
    }

    DownloadFailure failure = DownloadFailure::None;
    if (headOnly_ && (code == CURLE_OK || (rejected_ && sawResponse_))) {
        // Any answer but the same date and length asks for the file whole, a server that
        // refuses HEAD as well.
        const bool same = status >= 200 && status <= 299 &&
                          lastModified_ == ifChanged_.lastModified &&
                          contentLength_ == ifChanged_.length;
        failure = same ? DownloadFailure::NotModified : DownloadFailure::Changed;
        if (!same && TurnedAway(DownloadFailure::HttpStatus)) {
            // A further connection turned away tells nothing about the file: asked again.
            failure = DownloadFailure::HttpStatus;
        }
    } else if (code == CURLE_OK) {
        if (status < 200 || status > 299) {
            failure = status == 304 && !ifChanged_.Empty()
                          ? DownloadFailure::NotModified
                          : DownloadFailure::HttpStatus; // e.g. an empty error response
        }
    } else if (rejected_ || code == CURLE_WRITE_ERROR) {
        failure = refusal_ != DownloadFailure::None          ? refusal_
                  : (httpStatus_ < 200 || httpStatus_ > 299) ? DownloadFailure::HttpStatus
                                                             : DownloadFailure::BrokeOff;
    } else if (sawResponse_ && responseStatus_ >= 400) {
        // An error page that did not arrive whole is still the error.
        failure = DownloadFailure::HttpStatus;
    } else {
        long connects = 0;
        curl_easy_getinfo(Easy(), CURLINFO_NUM_CONNECTS, &connects);
        AttemptError error;
        error.code = code;
        error.httpsRequest = https_;
        error.reachedServer = connects > 0 || sawResponse_;
        // While it follows redirects curl does not report the target it refused
        // (CURLINFO_REDIRECT_URL stays empty); the redirect's Location header names it.
        error.redirectTarget = redirected_ ? location_ : std::string();
        failure = FailureOfAttempt(error);
    }
    if (failure == DownloadFailure::NotHttp) {
        freshConnect_ = true; // what the connection still held was not this answer
    }
    EndAttempt(failure);
}

void Request::EndAttempt(DownloadFailure failure) {
    if (attached_) {
        long connects = 0;
        curl_easy_getinfo(Easy(), CURLINFO_NUM_CONNECTS, &connects);
        client_.connections_ += connects;
        curl_multi_remove_handle(client_.multi_, Easy());
        attached_ = false;
    }
    if (failure == DownloadFailure::None && !restartNow_ && HavePending()) {
        state_ = State::Draining; // the verdict waits for the rest to be decoded
        return;
    }
    Settle(failure == DownloadFailure::None && !restartNow_ ? Verdict() : failure);
}

DownloadFailure Request::Verdict() const {
    if (decoder_.Damaged()) {
        return DownloadFailure::Damaged;
    }
    // A compressed stream that stops before its end, however cleanly its framing ended, and
    // over all attempts a body that does not come to the size its version announced.
    // A resumed body that ended before it reached the end of what is held is cut as well.
    if (!decoder_.Complete() || at_ < received_ ||
        (total_ >= 0 && received_ != static_cast<std::uint64_t>(total_))) {
        return DownloadFailure::BrokeOff;
    }
    return DownloadFailure::None;
}

void Request::Settle(DownloadFailure failure) {
    if (restartNow_) {
        // Not a retry: the next attempt asks for the whole file and cannot end here again.
        if (!Start()) {
            Fail(refusal_ != DownloadFailure::None ? refusal_ : DownloadFailure::Other);
        }
        return;
    }
    if (failure == DownloadFailure::None) {
        state_ = State::Ended;
        Detach();
        // No attempt follows: what a resume would compare is not needed, and many ended
        // requests may wait for their reads.
        std::vector<std::uint8_t>().swap(tail_);
        std::vector<std::uint8_t>().swap(scratch_);
        std::vector<std::uint8_t>().swap(pending_);
        return;
    }
    if (TurnedAway(failure)) {
        // Not this file's fault: fewer connections from now on, and this file asks again
        // when a place is free, without using up one of its tries.
        ++turnedAway_;
        const int others = client_.RunningBesides(*this);
        client_.LowerLimit(others);
        detail_.clear();
        httpStatus_ = 0;
        if (others == 0) {
            // Nothing else waits for a place to free: a pause (no try) lets the server take
            // the connections that just closed off its count.
            state_ = State::RetryWaiting;
            retryAt_ = Clock::now() + client_.settings_.retryPause;
            turnAwayPause_ = true;
        } else {
            state_ = State::Queued;
        }
        Detach();
        return;
    }
    if (IsRetryable(failure) && attempt_ < client_.settings_.retries) {
        ++attempt_;
        state_ = State::RetryWaiting;
        retryAt_ = Clock::now() + client_.settings_.retryPause;
        Detach();
        return;
    }
    Fail(failure);
}

ReadResult Request::Read(std::uint8_t* buffer, std::size_t capacity) {
    if (state_ == State::Failed) {
        return {};
    }
    dest_ = buffer;
    capacity_ = capacity;
    // What came ahead of this read is in the tail already.
    filled_ = backlog_.Take(buffer, capacity);
    folded_ = filled_;
    reading_ = true;
    lastActivity_ = Clock::now(); // the time spent away from the reads is not a stall
    while (!backlog_.Broken() && filled_ < capacity_ && backlog_.Empty()) {
        if ((state_ == State::Idle || state_ == State::Queued) && client_.WaitForPlace(*this)) {
            client_.Drive();
            if (!client_.KeepGoing(TransferStatus{received_, total_}, true)) {
                Fail(DownloadFailure::Stopped);
                break;
            }
            if (state_ == State::Idle || state_ == State::Queued) {
                client_.Poll(std::chrono::milliseconds(kWaitSliceMs));
            }
            continue;
        }
        if (state_ == State::Idle || state_ == State::Queued) {
            // This file's turn: it does not wait behind files read later.
            const int givenUp = client_.MakeRoomFor(*this);
            if (!Start()) {
                Fail(refusal_ != DownloadFailure::None ? refusal_ : DownloadFailure::Other);
                break;
            }
            // The server may not have seen those connections close yet.
            othersAtStart_ += givenUp;
        }
        if (state_ != State::Running && state_ != State::Draining &&
            state_ != State::RetryWaiting) {
            break;
        }
        if (HavePending() && !Drain()) {
            // What waited was refused (damaged, or another version than the part held).
            EndAttempt(refusal_);
            continue;
        }
        if (filled_ >= capacity_ || HavePending()) {
            break;
        }
        if (state_ == State::Draining) {
            Settle(Verdict()); // everything of the attempt is decoded
            continue;
        }
        if (state_ == State::Running && (paused_ || aheadPaused_)) {
            paused_ = false;
            aheadPaused_ = false;
            curl_easy_pause(Easy(), CURLPAUSE_CONT);
            if (filled_ >= capacity_ || HavePending()) {
                break;
            }
        }
        client_.Drive();
        if (state_ == State::Failed || state_ == State::Ended || state_ == State::Draining ||
            filled_ >= capacity_ || paused_) {
            continue;
        }
        if (!client_.KeepGoing(TransferStatus{received_, total_}, state_ == State::RetryWaiting)) {
            Fail(DownloadFailure::Stopped);
            break;
        }
        auto wait = std::chrono::milliseconds(kWaitSliceMs);
        if (state_ == State::RetryWaiting) {
            wait = std::clamp(
                std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - Clock::now()),
                std::chrono::milliseconds(0), wait);
        }
        client_.Poll(wait);
    }
    reading_ = false;
    if (backlog_.Broken() && state_ != State::Failed) {
        detail_ = "the part kept on the computer could not be read back";
        Fail(DownloadFailure::Other);
    }
    if (state_ == State::Failed) {
        // A failed read reports no bytes; whatever reached the buffer is not the file.
        dest_ = nullptr;
        capacity_ = 0;
        return {};
    }
    FoldTail(); // the caller's buffer is the caller's from now on
    const std::size_t filled = filled_;
    dest_ = nullptr;
    capacity_ = 0;
    filled_ = 0;
    folded_ = 0;
    delivered_ += filled;
    return {true, filled};
}

} // namespace rq7
