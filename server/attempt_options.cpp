#include "attempt_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rq7 {

namespace {

constexpr long kMaxRedirects = 10;

} // namespace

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

bool SetAttemptOptions(CURL* easy, const AttemptOptions& o, curl_slist*& headers) {
    bool set = true;
    const auto option = [&set](CURLcode result) { set = set && result == CURLE_OK; };
    const auto header = [&headers, &set](const std::string& line) {
        curl_slist* longer = curl_slist_append(headers, line.c_str());
        if (longer == nullptr) {
            set = false;
            return;
        }
        headers = longer;
    };

    option(curl_easy_setopt(easy, CURLOPT_URL, o.url.c_str()));
    // The handle is reused: make sure this is a plain GET whatever came before.
    option(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    // The update server's logs know the tool by this name.
    option(curl_easy_setopt(easy, CURLOPT_USERAGENT, "Rovquill"));
    // Straight to the server, whatever the environment says, or through the proxy the
    // settings name: every proxy option is set in one place (proxy_settings.h).
    option(ApplyProxy(easy, o.proxy) ? CURLE_OK : CURLE_FAILED_INIT);
    // Nothing but HTTP, whatever the address says.
    option(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    // An https address may not be led to plain http, where anyone on the way could
    // replace the file.
    option(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, o.https ? "https" : "http,https"));
    // Servers move files; follow them, but not in circles.
    option(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    option(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
    // A server that cannot be reached is reported instead of waited for.
    option(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                            static_cast<long>(o.settings.connectTimeout.count())));
    // Time-outs must not use signals, which belong to the whole process.
    option(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    // Certificates are checked, host name included; stated so no default can change it.
    option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!o.settings.caFile.empty()) {
        // A private server's own authority, trusted instead of the system's store.
        option(curl_easy_setopt(easy, CURLOPT_CAINFO, o.settings.caFile.c_str()));
    }
    // Bodies a server encodes unasked are decoded here (body_decoder.h), never by curl:
    // curl would not tell a compressed stream cut short, and would keep all it decodes of one
    // push while the caller's buffer is full.
    option(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr));
    option(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    // After an answer that was not HTTP, the connection it came on is not trusted again.
    option(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, o.freshConnect ? 1L : 0L));
    // The body goes straight into the caller's buffer; headers tell about the version.
    option(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, o.onBody));
    option(curl_easy_setopt(easy, CURLOPT_WRITEDATA, o.owner));
    option(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, o.onHeader));
    option(curl_easy_setopt(easy, CURLOPT_HEADERDATA, o.owner));
    // The loop hands each finished transfer back to its request.
    option(curl_easy_setopt(easy, CURLOPT_PRIVATE, o.owner));
    // Over HTTP/2 a further request rides on the connection being opened instead of
    // opening its own. Plain http is HTTP/1.1 here, where waiting would hold every further
    // request until the first one has arrived whole.
    option(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, o.https ? 1L : 0L));

    // The file as the server has it now, not a cache's copy on the way.
    header("Pragma: no-cache");
    header("Cache-Control: no-cache");
    header("Accept-Encoding:"); // empty: curl sends none of its own
    // A handle may have carried a HEAD before.
    option(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    if (o.headOnly) {
        option(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    }
    // The copy held is the file as the server described it then; only a change is sent.
    if (!o.ifChanged.etag.empty()) {
        header("If-None-Match: " + o.ifChanged.etag);
        if (!o.ifChanged.lastModified.empty()) {
            header("If-Modified-Since: " + o.ifChanged.lastModified);
        }
    }
    if (!o.ifRange.empty()) {
        // Only the rest of the same version; for any other the server sends the whole file.
        // The rest begins a little before the end of what is held, to compare the overlap.
        header("Range: bytes=" + std::to_string(o.rangeFrom) + "-");
        header("If-Range: " + o.ifRange);
    }
    // The request's own header fields, replacing or removing curl's.
    option(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
    return set;
}

} // namespace rq7
