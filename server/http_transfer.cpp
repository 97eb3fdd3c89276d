#include "http_transfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "curl_failure.h"
#include "resume_decision.h"

namespace rq7 {

namespace {

constexpr long kReceiveBufferSize = 256 * 1024;

constexpr long kMaxRedirects = 10;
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

DownloadClient::DownloadClient(const TransferSettings& settings) : settings_(settings) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ != nullptr) {
        // Larger socket reads: fewer wake-ups per file on a fast link. Set once: curl
        // refuses a new size while the handle keeps the buffer of an aborted transfer,
        // and a refusal leaves the default, which only costs wake-ups.
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        // curl's own words for a failure, for the console driver's --verbose.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    }
}

DownloadClient::~DownloadClient() {
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
    }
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
      ifChanged_(std::move(ifChanged)) {}

std::size_t Request::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeHeader(std::string_view(data, size * count));
}

std::string Request::Header(const char* name) const {
    // Every instance of the field in the response being received, joined as HTTP joins them.
    std::string value;
    curl_header* field = nullptr;
    for (std::size_t i = 0;
         curl_easy_header(client_.easy_, name, i, CURLH_HEADER, -1, &field) == CURLHE_OK; ++i) {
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
    long status = 0;
    curl_easy_getinfo(client_.easy_, CURLINFO_RESPONSE_CODE, &status);
    responseStatus_ = status;
    curl_off_t length = -1;
    curl_easy_getinfo(client_.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    contentLength_ = length;
    etag_ = Header("ETag");
    lastModified_ = Header("Last-Modified");
    location_ = Header("Location");
    contentType_ = Header("Content-Type");
    contentEncoding_ = Header("Content-Encoding");
    rangeStart_ = -1;
    // "bytes START-END/TOTAL"
    if (const std::string range = Header("Content-Range"); range.rfind("bytes ", 0) == 0) {
        rangeStart_ = std::atoll(range.c_str() + 6);
    }
    if (responseStatus_ >= 200 && responseStatus_ <= 299 && !AcceptResponse()) {
        return 0; // aborts the attempt before a byte of the body is taken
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
    const TransferSettings& settings = client_.settings_;
    client_.errorBuffer_[0] = '\0';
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
    // The copy held is the file as the server described it then; only a change is sent.
    if (!ifChanged_.etag.empty()) {
        header("If-None-Match: " + ifChanged_.etag);
    }
    if (!ifChanged_.lastModified.empty()) {
        header("If-Modified-Since: " + ifChanged_.lastModified);
    }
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
        if (!client_.KeepGoing(TransferStatus{received_, total_}, true)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }
    return true;
}

void Request::Finished(CURLcode code) {
    if (code != CURLE_OK) {
        detail_ = client_.errorBuffer_[0] != '\0' ? client_.errorBuffer_ : curl_easy_strerror(code);
    }
    long status = 0;
    curl_easy_getinfo(client_.easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
        httpStatus_ = status;
    }

    DownloadFailure failure = DownloadFailure::None;
    if (code == CURLE_OK) {
        if (status < 200 || status > 299) {
            failure = status == 304 && !ifChanged_.Empty()
                          ? DownloadFailure::NotModified
                          : DownloadFailure::HttpStatus; // e.g. an empty error response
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
    if (!client_.KeepGoing(TransferStatus{received_, total_})) {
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

} // namespace rq7
