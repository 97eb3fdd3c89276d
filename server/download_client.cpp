#include "download_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "curl_failure.h"
#include "resume_decision.h"
#include "server_base_url.h"

namespace rq7 {

namespace {

constexpr long kReceiveBufferSize = 256 * 1024;

constexpr long kMaxRedirects = 10;
constexpr int kWaitSliceMs = 50;

using Clock = std::chrono::steady_clock;

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

struct Encoding {
    bool encoded = false; // the body is not sent as it is stored
    bool readable = true; // libcurl decodes every coding named
};

// Codings are listed in the order they were applied; each one must be one that is decoded
// here. curl could decode br and zstd as well, but only where it was built with them.
Encoding EncodingOf(const std::string& value) {
    Encoding encoding;
    std::size_t begin = 0;
    while (begin <= value.size()) {
        const auto comma = std::min(value.find(',', begin), value.size());
        const std::string coding = LowerCase(Trimmed(value.substr(begin, comma - begin)));
        if (coding == "gzip" || coding == "x-gzip" || coding == "deflate") {
            encoding.encoded = true;
        } else if (!coding.empty() && coding != "identity") {
            encoding.readable = false;
        }
        begin = comma + 1;
    }
    return encoding;
}

bool IsHttps(const std::string& url) {
    return LowerCase(url.substr(0, 6)) == "https:";
}

} // namespace

std::string ClientSettings::EffectiveBaseUrl() const {
    std::string url = baseUrl.empty() ? ServerBaseUrl() : baseUrl;
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    return url;
}

class DownloadClient {
public:
    explicit DownloadClient(const ClientSettings& settings) : settings_(settings) {
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        if (easy_ != nullptr) {
            // Larger socket reads: fewer wake-ups per file on a fast link. Set once: curl
            // refuses a new size while the handle keeps the buffer of an aborted transfer,
            // and a refusal leaves the default, which only costs wake-ups.
            curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        }
    }
    ~DownloadClient() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
        }
    }
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;

    bool Usable() const { return easy_ != nullptr && multi_ != nullptr; }

    ClientSettings settings_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    WaitHook hook_;
    long connections_ = 0;
    bool busy_ = false; // a request holds the handle
};

class Request {
public:
    Request(DownloadClient& client, std::string url)
        : client_(client), url_(std::move(url)), https_(IsHttps(url_)) {}
    ~Request() { Detach(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    ReadResult Read(std::uint8_t* buffer, std::size_t capacity);

    DownloadFailure failure_ = DownloadFailure::None;
    long httpStatus_ = 0;
    std::string contentType_;     // of the last response
    std::string contentEncoding_; // of the last response

private:
    enum class State { Idle, Running, Ended, Failed };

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
    bool Wait(Clock::time_point& lastActivity);
    bool PauseBeforeRetry();

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t TakeHeader(const std::string& line);
    std::size_t TakeBody(const char* data, std::size_t length);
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
        skip_ = 0;
        filled_ = 0;
        spill_.clear();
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
    std::uint64_t received_ = 0;  // bytes taken into the caller's buffer or the spill
    std::uint64_t delivered_ = 0; // bytes reads have returned to the caller
    std::uint64_t skip_ = 0;      // bytes of a resumed body the caller already has
    std::int64_t total_ = -1;     // announced body size; -1 for an encoded body
    std::string heldEtag_;        // ETag of the response the held bytes came from
    bool heldEncoded_ = false;    // the held bytes were decoded from an encoded body
    std::string sentIfRange_;     // If-Range of the current attempt, empty without Range

    // The current response.
    std::string etag_, lastModified_, location_;
    long responseStatus_ = 0;         // status line of the current response
    std::int64_t contentLength_ = -1; // of the current response
    std::int64_t rangeStart_ = -1;    // from Content-Range of a 206
    bool inHeaders_ = false;          // between the status line and the blank line
    bool accepted_ = false;           // AcceptResponse let its body through

    // The current attempt.
    bool sawResponse_ = false;                        // a status line arrived
    bool rejected_ = false;                           // a callback refused the response
    DownloadFailure refusal_ = DownloadFailure::None; // why, where the status does not tell
    bool restartNow_ = false;                         // refused to begin the file again at once
    bool activity_ = false;                           // bytes arrived since the last look

    // The current read's destination, and bytes that did not fit into it.
    std::uint8_t* dest_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::vector<std::uint8_t> spill_;
};

std::size_t Request::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeHeader(std::string(data, size * count));
}

std::size_t Request::TakeHeader(const std::string& line) {
    activity_ = true;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after a redirect or an interim 1xx): forget the last one.
        etag_.clear();
        lastModified_.clear();
        location_.clear();
        contentType_.clear();
        contentEncoding_.clear();
        contentLength_ = -1;
        rangeStart_ = -1;
        inHeaders_ = true;
        accepted_ = false;
        sawResponse_ = true;
        const auto blank = line.find(' ');
        responseStatus_ = blank == std::string::npos ? 0 : std::atol(line.c_str() + blank);
        return line.size();
    }
    if (!inHeaders_) {
        return line.size(); // trailers of a chunked body say nothing about the file
    }
    const std::string trimmed = Trimmed(line);
    if (trimmed.empty()) {
        inHeaders_ = false;
        if (responseStatus_ >= 200 && responseStatus_ <= 299 && !AcceptResponse()) {
            return 0; // aborts the attempt before a byte of the body is taken
        }
        return line.size();
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string::npos) {
        return line.size();
    }
    const std::string name = LowerCase(trimmed.substr(0, colon));
    const std::string value = Trimmed(trimmed.substr(colon + 1));
    if (name == "etag") {
        etag_ = value;
    } else if (name == "last-modified") {
        lastModified_ = value;
    } else if (name == "location") {
        location_ = value;
    } else if (name == "content-type") {
        contentType_ = value;
    } else if (name == "content-encoding") {
        contentEncoding_ += (contentEncoding_.empty() ? "" : ", ") + value;
    } else if (name == "content-length") {
        contentLength_ = std::atoll(value.c_str());
    } else if (name == "content-range") {
        // "bytes START-END/TOTAL"
        const auto space = value.find(' ');
        if (space != std::string::npos) {
            rangeStart_ = std::atoll(value.c_str() + space + 1);
        }
    }
    return line.size();
}

bool Request::AcceptResponse() {
    accepted_ = true;
    httpStatus_ = responseStatus_;
    const Encoding encoding = EncodingOf(contentEncoding_);
    if (!encoding.readable) {
        return Refuse(DownloadFailure::UnsupportedEncoding);
    }
    const HeldBytes held{received_, heldEtag_, heldEncoded_};
    const ResponseFacts facts{.status = responseStatus_,
                              .ifRange = sentIfRange_,
                              .etag = etag_,
                              .lastModified = lastModified_,
                              .rangeStart = rangeStart_,
                              .encoded = encoding.encoded};
    const ResumeStep step = DecideResume(held, facts);
    switch (step.action) {
    case ResumeAction::Fail:
        return Refuse(DownloadFailure::Other);
    case ResumeAction::StartOver:
        if (delivered_ > 0) {
            return Refuse(DownloadFailure::StartOver); // the caller must begin anew
        }
        DropHeld();
        if (responseStatus_ == 206) {
            restartNow_ = true; // a part is no beginning: ask for the whole file
            return Refuse(DownloadFailure::None);
        }
        break; // this response is the whole file: take it from its first byte
    case ResumeAction::Continue:
    case ResumeAction::Skip:
        skip_ = step.skip;
        if (held.count > 0) {
            return true;
        }
        break;
    }
    heldEtag_ = etag_;
    heldEncoded_ = encoding.encoded;
    // An encoded body's length counts encoded bytes, and curl checks that one itself.
    total_ = encoding.encoded || responseStatus_ == 206 ? -1 : contentLength_;
    return true;
}

std::size_t Request::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeBody(data, size * count);
}

std::size_t Request::TakeBody(const char* data, std::size_t length) {
    activity_ = true;
    if (!accepted_) {
        long status = 0;
        curl_easy_getinfo(client_.easy_, CURLINFO_RESPONSE_CODE, &status);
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
    std::size_t offset = 0;
    if (skip_ > 0) {
        const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, length));
        skip_ -= dropped;
        offset = dropped;
    }
    if (offset == length) {
        return length;
    }
    if (filled_ >= capacity_) {
        if (offset > 0) {
            // Keep the tail; curl must not hand the skipped head again.
            spill_.insert(spill_.end(), data + offset, data + length);
            received_ += length - offset;
            paused_ = true;
            return length;
        }
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t room = capacity_ - filled_;
    const std::size_t now = std::min(room, length - offset);
    std::memcpy(dest_ + filled_, data + offset, now);
    filled_ += now;
    received_ += length - offset;
    if (offset + now < length) {
        spill_.insert(spill_.end(), data + offset + now, data + length);
        paused_ = true;
    }
    return length;
}

bool Request::Start() {
    CURL* easy = client_.easy_;
    const ClientSettings& settings = client_.settings_;
    sawResponse_ = false;
    rejected_ = false;
    refusal_ = DownloadFailure::None;
    restartNow_ = false;
    inHeaders_ = false;
    accepted_ = false;
    responseStatus_ = 0;
    paused_ = false;
    activity_ = true; // a new attempt starts its own stall clock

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
    // Decode gzip and deflate bodies a server sends unasked; the header it would add is
    // removed below, so the request asks for no encoding.
    option(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"));
    // The body goes straight into the caller's buffer; headers tell about the version.
    option(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnBody));
    option(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    option(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::OnHeader));
    option(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this));

    // The file as the server has it now, not a cache's copy on the way.
    header("Pragma: no-cache");
    header("Cache-Control: no-cache");
    header("Accept-Encoding:"); // empty: curl sends none of its own
    sentIfRange_ = IfRangeFor(HeldBytes{received_, heldEtag_, heldEncoded_});
    if (!sentIfRange_.empty()) {
        // Only the rest of the same version; for any other the server sends the whole file.
        header("Range: bytes=" + std::to_string(received_) + "-");
        header("If-Range: " + sentIfRange_);
    }
    // The request's own header fields, replacing or removing curl's.
    option(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_));

    if (!set) {
        return false;
    }
    if (curl_multi_add_handle(client_.multi_, easy) != CURLM_OK) {
        return false;
    }
    attached_ = true;
    state_ = State::Running;
    return true;
}

void Request::Detach() {
    if (attached_) {
        curl_multi_remove_handle(client_.multi_, client_.easy_);
        attached_ = false;
    }
    if (configured_) {
        // The handle outlives this request: nothing may point back at it.
        curl_easy_setopt(client_.easy_, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(client_.easy_, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(client_.easy_, CURLOPT_HTTPHEADER, nullptr);
        configured_ = false;
    }
    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
}

bool Request::PauseBeforeRetry() {
    const auto until = Clock::now() + client_.settings_.retryPause;
    while (Clock::now() < until) {
        if (client_.hook_ && !client_.hook_(TransferStatus{received_, total_})) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }
    return true;
}

void Request::Finished(CURLcode code) {
    long status = 0;
    curl_easy_getinfo(client_.easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
        httpStatus_ = status;
    }

    DownloadFailure failure = DownloadFailure::None;
    if (code == CURLE_OK) {
        if (status < 200 || status > 299) {
            failure = DownloadFailure::HttpStatus; // e.g. an empty error response
        } else if (total_ >= 0 && received_ != static_cast<std::uint64_t>(total_)) {
            // Over all attempts the body must come to the size its version announced.
            failure = DownloadFailure::BrokeOff;
        }
    } else if (rejected_ || code == CURLE_WRITE_ERROR) {
        failure = refusal_ != DownloadFailure::None          ? refusal_
                  : (httpStatus_ < 200 || httpStatus_ > 299) ? DownloadFailure::HttpStatus
                                                             : DownloadFailure::BrokeOff;
    } else if (sawResponse_ && responseStatus_ >= 400) {
        // An error page that did not arrive whole (or could not be decoded) is still the error.
        failure = DownloadFailure::HttpStatus;
    } else {
        long connects = 0;
        curl_easy_getinfo(client_.easy_, CURLINFO_NUM_CONNECTS, &connects);
        AttemptError error;
        error.code = code;
        error.httpsRequest = https_;
        error.reachedServer = connects > 0 || sawResponse_;
        // While it follows redirects curl does not report the target it refused
        // (CURLINFO_REDIRECT_URL stays empty); the redirect's Location header names it.
        error.redirectTarget = location_;
        failure = FailureOfAttempt(error);
    }
    EndAttempt(failure);
}

void Request::EndAttempt(DownloadFailure failure) {
    long connects = 0;
    curl_easy_getinfo(client_.easy_, CURLINFO_NUM_CONNECTS, &connects);
    client_.connections_ += connects;
    curl_multi_remove_handle(client_.multi_, client_.easy_);
    attached_ = false;
    if (restartNow_) {
        // Not a retry: the next attempt asks for the whole file and cannot end here again.
        if (!Start()) {
            Fail(DownloadFailure::Other);
        }
        return;
    }
    if (failure == DownloadFailure::None) {
        state_ = State::Ended;
        Detach();
        return;
    }
    if (IsRetryable(failure) && attempt_ < client_.settings_.retries) {
        ++attempt_;
        if (!PauseBeforeRetry()) {
            Fail(DownloadFailure::Stopped);
            return;
        }
        if (!Start()) {
            Fail(DownloadFailure::Other);
        }
        return;
    }
    Fail(failure);
}

// Waits for the network for one slice; false when the transfer was abandoned.
bool Request::Wait(Clock::time_point& lastActivity) {
    if (activity_) {
        activity_ = false;
        lastActivity = Clock::now();
    }
    if (Clock::now() - lastActivity > client_.settings_.stallTimeout) {
        // A stall is a broken transfer that has not noticed yet: the same retries apply.
        EndAttempt(DownloadFailure::Stalled);
        return state_ == State::Running;
    }
    if (client_.hook_ && !client_.hook_(TransferStatus{received_, total_})) {
        Fail(DownloadFailure::Stopped);
        return false;
    }
    int ready = 0;
    curl_multi_poll(client_.multi_, nullptr, 0, kWaitSliceMs, &ready);
    return true;
}

ReadResult Request::Read(std::uint8_t* buffer, std::size_t capacity) {
    if (state_ == State::Failed) {
        return {};
    }
    dest_ = buffer;
    capacity_ = capacity;
    filled_ = 0;
    if (!spill_.empty()) {
        const std::size_t now = std::min(capacity, spill_.size());
        std::memcpy(buffer, spill_.data(), now);
        spill_.erase(spill_.begin(), spill_.begin() + static_cast<std::ptrdiff_t>(now));
        filled_ = now;
    }
    if (state_ == State::Idle && !Start()) {
        Fail(DownloadFailure::Other);
        return {};
    }
    auto lastActivity = Clock::now();
    while (state_ == State::Running) {
        if (filled_ >= capacity_ || !spill_.empty()) {
            break;
        }
        if (paused_) {
            paused_ = false;
            curl_easy_pause(client_.easy_, CURLPAUSE_CONT);
            if (filled_ >= capacity_ || !spill_.empty()) {
                break;
            }
        }
        int running = 0;
        curl_multi_perform(client_.multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(client_.multi_, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == client_.easy_) {
                Finished(message->data.result);
                break;
            }
        }
        if (state_ != State::Running || filled_ >= capacity_ || paused_) {
            continue;
        }
        if (!Wait(lastActivity)) {
            break;
        }
    }
    if (state_ == State::Failed) {
        // A failed read reports no bytes; whatever reached the buffer is not the file.
        return {};
    }
    delivered_ += filled_;
    return {true, filled_};
}

void ClientCloser::operator()(DownloadClient* client) const {
    delete client;
}

void RequestCloser::operator()(Request* request) const {
    delete request;
}

bool StartNetworkLayer() {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

void StopNetworkLayer() {
    curl_global_cleanup();
}

ClientHandle OpenClient(const ClientSettings& settings) {
    return ClientHandle(new DownloadClient(settings));
}

void CloseClient(ClientHandle& client) {
    client.reset();
}

void SetWaitHook(DownloadClient& client, WaitHook hook) {
    client.hook_ = std::move(hook);
}

const ClientSettings& SettingsOf(const DownloadClient& client) {
    return client.settings_;
}

long ConnectionsOpened(const DownloadClient& client) {
    return client.connections_;
}

RequestHandle OpenRequest(DownloadClient& client, const std::string& url) {
    RequestHandle request(new Request(client, url));
    if (!client.Usable()) {
        request->failure_ = DownloadFailure::Other;
    }
    return request;
}

void CloseRequest(RequestHandle& request) {
    request.reset();
}

ReadResult ReadOnce(Request& request, std::uint8_t* buffer, std::size_t capacity) {
    if (request.failure_ != DownloadFailure::None) {
        return {};
    }
    return request.Read(buffer, capacity);
}

DownloadFailure FailureOf(const Request& request) {
    return request.failure_;
}

long HttpStatusOf(const Request& request) {
    return request.httpStatus_;
}

std::string ContentTypeOf(const Request& request) {
    return request.contentType_;
}

std::string ContentEncodingOf(const Request& request) {
    return request.contentEncoding_;
}

FetchResult FetchToBuffer(DownloadClient& client, const std::string& url, std::uint8_t* buffer,
                          std::size_t capacity) {
    auto request = OpenRequest(client, url);
    const ReadResult first = ReadOnce(*request, buffer, capacity);
    FetchResult result;
    result.ok = first.ok;
    result.count = first.count;
    result.failure = FailureOf(*request);
    result.httpStatus = HttpStatusOf(*request);
    result.contentType = ContentTypeOf(*request);
    result.contentEncoding = ContentEncodingOf(*request);
    if (first.ok && first.count == capacity) {
        // The body filled the buffer: one more byte tells whether it was cut.
        std::uint8_t probe = 0;
        const ReadResult more = ReadOnce(*request, &probe, 1);
        result.truncated = !more.ok || more.count > 0;
    }
    CloseRequest(request);
    return result;
}

bool IsUsableDownload(bool ok, std::size_t count) {
    return ok && count > 1000;
}

std::string DescribeFailure(DownloadFailure failure, long httpStatus, const std::string& encoding) {
    const std::string status = " (HTTP " + std::to_string(httpStatus) + ")";
    switch (failure) {
    case DownloadFailure::None:
        return "the server sent no usable file";
    case DownloadFailure::Unreachable:
        return "the server could not be reached";
    case DownloadFailure::HttpStatus:
        if (httpStatus == 404 || httpStatus == 410) {
            return "not found on the server" + status;
        }
        if (httpStatus == 401 || httpStatus == 403) {
            return "the server refused the download" + status;
        }
        return "the server answered with an error" + status;
    case DownloadFailure::BrokeOff:
        return "the download broke off";
    case DownloadFailure::Stalled:
        return "the server stopped sending (timed out)";
    case DownloadFailure::TooManyRedirects:
        return "the server redirected too many times";
    case DownloadFailure::BadRedirect:
        return "the server redirected to an address that is not http or https";
    case DownloadFailure::Stopped:
        return "the update was stopped";
    case DownloadFailure::BadAddress:
        return "the server address is not valid";
    case DownloadFailure::UnsupportedEncoding:
        return "the server sent the file in an encoding this tool cannot read" +
               (encoding.empty() ? std::string() : " (" + encoding + ")");
    case DownloadFailure::StartOver:
        // Always after a break; that the file then had to begin anew is the tool's affair.
        return "the download broke off";
    case DownloadFailure::Certificate:
        return "the server's certificate could not be verified";
    case DownloadFailure::Unencrypted:
        return "the server redirected to an unencrypted address";
    case DownloadFailure::Other:
        break;
    }
    return "the download failed";
}

std::string DescribeFailure(const Request& request) {
    return DescribeFailure(FailureOf(request), HttpStatusOf(request), ContentEncodingOf(request));
}

} // namespace rq7
