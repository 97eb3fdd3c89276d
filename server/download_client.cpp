#include "download_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "server_base_url.h"

namespace rq7 {

namespace {

constexpr long kReceiveBufferSize = 256 * 1024;

constexpr long kMaxRedirects = 10;
constexpr int kWaitSliceMs = 50;

using Clock = std::chrono::steady_clock;

bool IsRetryable(DownloadFailure failure) {
    return failure == DownloadFailure::Unreachable || failure == DownloadFailure::BrokeOff ||
           failure == DownloadFailure::Stalled;
}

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
    Request(DownloadClient& client, std::string url) : client_(client), url_(std::move(url)) {}
    ~Request() { Detach(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    ReadResult Read(std::uint8_t* buffer, std::size_t capacity);

    DownloadFailure failure_ = DownloadFailure::None;
    long httpStatus_ = 0;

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
    bool Wait(Clock::time_point& lastActivity);
    bool PauseBeforeRetry();

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    std::size_t TakeBody(const char* data, std::size_t length);

    DownloadClient& client_;
    std::string url_;
    State state_ = State::Idle;
    bool attached_ = false;
    bool paused_ = false;
    curl_slist* headers_ = nullptr;
    int attempt_ = 0;

    // The body as the caller sees it: one stream over all attempts.
    std::uint64_t received_ = 0;      // bytes taken into the caller's buffer or the spill
    std::uint64_t skip_ = 0;          // bytes of a restarted body the caller already has
    std::int64_t total_ = -1;         // announced body size
    std::string validator_;           // ETag or Last-Modified of the first response
    std::string etag_, lastModified_; // of the current response
    long responseStatus_ = 0;         // status line of the current response
    std::int64_t contentLength_ = -1; // of the current response
    std::int64_t rangeStart_ = -1;    // from Content-Range of a 206
    bool sawHeaders_ = false;         // of the current attempt
    bool bodySeen_ = false;           // of any attempt
    bool rejected_ = false;           // the write callback refused the body
    bool activity_ = false;           // bytes arrived since the last look

    // The current read's destination, and bytes that did not fit into it.
    std::uint8_t* dest_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::vector<std::uint8_t> spill_;
};

std::size_t Request::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& request = *static_cast<Request*>(self);
    const std::size_t length = size * count;
    const std::string line(data, length);
    request.activity_ = true;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after a redirect or an interim 1xx): forget the last one.
        request.etag_.clear();
        request.lastModified_.clear();
        request.contentLength_ = -1;
        request.rangeStart_ = -1;
        const auto blank = line.find(' ');
        request.responseStatus_ = blank == std::string::npos ? 0 : std::atol(line.c_str() + blank);
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        return length;
    }
    const std::string name = LowerCase(line.substr(0, colon));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (name == "etag") {
        request.etag_ = value;
    } else if (name == "last-modified") {
        request.lastModified_ = value;
    } else if (name == "content-length") {
        request.contentLength_ = std::atoll(value.c_str());
    } else if (name == "content-range") {
        // "bytes START-END/TOTAL"
        const auto space = value.find(' ');
        if (space != std::string::npos) {
            request.rangeStart_ = std::atoll(value.c_str() + space + 1);
        }
    }
    return length;
}

std::size_t Request::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeBody(data, size * count);
}

std::size_t Request::TakeBody(const char* data, std::size_t length) {
    activity_ = true;
    if (!sawHeaders_) {
        sawHeaders_ = true;
        long status = 0;
        curl_easy_getinfo(client_.easy_, CURLINFO_RESPONSE_CODE, &status);
        httpStatus_ = status;
        // An error page is never the file: refuse it before any of it is taken.
        if (status < 200 || status > 299) {
            rejected_ = true;
            return 0;
        }
        const std::string validator = !etag_.empty() ? etag_ : lastModified_;
        if (!bodySeen_) {
            bodySeen_ = true;
            validator_ = validator;
            total_ = status == 206 ? -1 : contentLength_;
        } else if (received_ > 0 && !validator_.empty() && validator != validator_) {
            rejected_ = true;
            failure_ = DownloadFailure::Changed;
            return 0;
        }
        if (status == 206 && rangeStart_ >= 0) {
            if (static_cast<std::uint64_t>(rangeStart_) > received_) {
                rejected_ = true; // a gap would corrupt the file
                return 0;
            }
            skip_ = received_ - static_cast<std::uint64_t>(rangeStart_);
        } else {
            skip_ = received_; // the server started over: drop what the caller already has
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
    sawHeaders_ = false;
    rejected_ = false;
    responseStatus_ = 0;
    paused_ = false;
    activity_ = true; // a new attempt starts its own stall clock

    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Rovquill");
    // Straight to the server: no proxy, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Larger socket reads: fewer wake-ups per file on a fast link.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);

    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    headers_ = curl_slist_append(headers_, "Pragma: no-cache");
    headers_ = curl_slist_append(headers_, "Cache-Control: no-cache");
    if (received_ > 0) {
        const std::string range = "Range: bytes=" + std::to_string(received_) + "-";
        headers_ = curl_slist_append(headers_, range.c_str());
        if (!validator_.empty()) {
            headers_ = curl_slist_append(headers_, ("If-Range: " + validator_).c_str());
        }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);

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
        // The handle outlives this request: nothing may point back at it.
        curl_easy_setopt(client_.easy_, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(client_.easy_, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(client_.easy_, CURLOPT_HTTPHEADER, nullptr);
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
    long connects = 0;
    curl_easy_getinfo(client_.easy_, CURLINFO_NUM_CONNECTS, &connects);
    client_.connections_ += connects;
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
            // Over all attempts the body must come to the size first announced.
            failure = DownloadFailure::BrokeOff;
        }
    } else if (rejected_ || code == CURLE_WRITE_ERROR) {
        failure = failure_ == DownloadFailure::Changed       ? DownloadFailure::Changed
                  : (httpStatus_ < 200 || httpStatus_ > 299) ? DownloadFailure::HttpStatus
                                                             : DownloadFailure::BrokeOff;
    } else {
        switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            failure = DownloadFailure::Unreachable;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            failure = connects == 0 && !sawHeaders_ && responseStatus_ == 0
                          ? DownloadFailure::Unreachable
                          : DownloadFailure::Stalled;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            failure = DownloadFailure::TooManyRedirects;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            failure = DownloadFailure::BadRedirect;
            break;
        case CURLE_URL_MALFORMAT:
            failure = DownloadFailure::BadAddress;
            break;
        default:
            failure = DownloadFailure::BrokeOff;
            break;
        }
    }

    curl_multi_remove_handle(client_.multi_, client_.easy_);
    attached_ = false;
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
        Fail(DownloadFailure::Stalled);
        return false;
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
    return {true, filled_};
}

void ClientCloser::operator()(DownloadClient* client) const {
    delete client;
}

void RequestCloser::operator()(Request* request) const {
    delete request;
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

FetchResult FetchToBuffer(DownloadClient& client, const std::string& url, std::uint8_t* buffer,
                          std::size_t capacity) {
    auto request = OpenRequest(client, url);
    const ReadResult first = ReadOnce(*request, buffer, capacity);
    FetchResult result{first.ok, first.count, FailureOf(*request), HttpStatusOf(*request), false};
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

std::string DescribeFailure(DownloadFailure failure, long httpStatus) {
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
    case DownloadFailure::Changed:
        return "the file changed on the server during the download";
    case DownloadFailure::Stopped:
        return "the update was stopped";
    case DownloadFailure::BadAddress:
        return "the server address is not valid";
    case DownloadFailure::Other:
        break;
    }
    return "the download failed";
}

} // namespace rq7
