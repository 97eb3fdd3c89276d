// HTTP access to the update server: one client per command, one GET per file, pull-style
// reads into the caller's buffer. The requests of a client share its connections and move
// together whichever of them is being read (request_scheduler.h asks for files ahead).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proxy_settings.h"

namespace rq7 {

// How a client's transfers behave; the engine fills it from the command's settings.
struct TransferSettings {
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds stallTimeout{30000}; // no byte for this long abandons a transfer
    int retries = 2;                               // further tries after a broken transfer
    std::chrono::milliseconds retryPause{1000};
    std::string caFile;  // certificates to trust for https; empty: the system's store
    int connections = 6; // requests in flight at once, and connections to the server at most
    // Most body bytes a request read later keeps ahead of its turn; past them its transfer
    // waits for its read. 0: as much as the backlog takes (body_backlog.h). A command that
    // reads only a file's first bytes bounds it to those, so that no more is downloaded.
    std::size_t aheadBytes = 0;
    ProxySettings proxy; // none: straight to the server
};

// Why a request did not deliver its file.
enum class DownloadFailure {
    None,
    Unreachable,      // no connection to the server
    HttpStatus,       // final status outside 2xx
    BrokeOff,         // the body ended before its announced end (a compressed one before
                      // its stream's end), or the connection failed
    Stalled,          // no byte for longer than the stall time-out
    TooManyRedirects, // more than 10
    BadRedirect,      // a redirect to a scheme other than http or https
    Stopped,          // the command was stopped by the user
    BadAddress,       // the URL could not be used
    Other,
    UnsupportedEncoding, // a Content-Encoding other than gzip, x-gzip, deflate or identity
    StartOver,           // after a break the bytes held could not be continued: see ReadOnce
    Certificate,         // the server's certificate could not be verified
    Unencrypted,         // an https address redirected to plain http
    NotModified,         // 304 to a conditional request: the copy held is still the file
    Damaged,             // a compressed body that does not decode, or with bytes after its end
    NotHttp,             // what came back was not an HTTP response
    CaFile,              // the file of certificates to trust could not be read
    Changed,             // a HEAD for a date and length found another: ask for the file whole
    Busy,                // 503 or 429 asking to come back later than the tool waits
    ComputerFull,        // a folder on the computer that held part of the body is full
    // Through a proxy (ProxyOf names it), what the proxy itself said:
    ProxyRefused,     // it refused the connection (nothing listens there)
    ProxyUnreachable, // its name is not known, or it did not answer in time
    ProxyLoginNeeded, // 407: it asks for a user name and password, and none was given
    ProxyLoginFailed, // 407 to the user name and password given
    ProxyFailed,      // it could not open the way to the server (a CONNECT or SOCKS failure)
    ProxyInvalid,     // the proxy the environment names is no proxy's address
    LengthUnknown,    // a plain body whose end nothing framed: a cut looks the same
};

// What a failed request adds to its kind, for the sentence a user reads.
struct FailureFacts {
    std::int64_t askedWait = -1; // Busy: the seconds the server asked to wait
    std::string folder;          // ComputerFull: the folder on the computer that is full
    // The address that failed when a redirect led away from the one asked; empty otherwise.
    std::string failedAt;
};

// A server's validators of a file, exactly as it sent them; empty when it sent none.
struct Validators {
    std::string etag;
    std::string lastModified;
    // Asked with only a date: the length of the copy held. A date names no version (a file
    // rolled back to an older one has an older date), so the request is a HEAD and the file
    // counts as unchanged only when both are exactly as given.
    std::int64_t length = -1;
    bool Empty() const { return etag.empty() && lastModified.empty(); }
};

// What a waiting transfer reports to the command; returning false stops it.
struct TransferStatus {
    std::uint64_t bytes = 0; // body bytes received so far for this request
    std::int64_t total = -1; // announced body size, -1 when unknown or encoded
};
using WaitHook = std::function<bool(const TransferStatus&)>;

struct ReadResult {
    bool ok = false;
    std::size_t count = 0;
};

struct FetchResult {
    bool ok = false;
    std::size_t count = 0;
    DownloadFailure failure = DownloadFailure::None;
    long httpStatus = 0;
    bool truncated = false;      // the body did not fit the buffer
    std::string contentType;     // ContentTypeOf the request
    std::string contentEncoding; // ContentEncodingOf the request
    std::string detail;          // DetailOf the request
    bool lengthUnknown = false;  // !EndAnnounced: a connection that dropped looks the same
    std::string proxy;           // ProxyOf the request
    FailureFacts facts;          // FactsOf the request
};

class DownloadClient;
class Request;

// Handles that close themselves at scope end as well.
struct ClientCloser {
    void operator()(DownloadClient* client) const;
};
struct RequestCloser {
    void operator()(Request* request) const;
};
using ClientHandle = std::unique_ptr<DownloadClient, ClientCloser>;
using RequestHandle = std::unique_ptr<Request, RequestCloser>;

// The network layer of the whole process: started once before the first client, stopped after
// the last one.
bool StartNetworkLayer();
void StopNetworkLayer();

ClientHandle OpenClient(const TransferSettings& settings = {});
void CloseClient(ClientHandle& client);

// Called while a transfer of this client waits on the network, at most about every 50 ms
// however fast the data comes. Replaced by the next call; an empty hook removes it.
void SetWaitHook(DownloadClient& client, WaitHook hook);

// A GET of url; nothing is sent until the first read. With validators the request is
// conditional (If-None-Match, If-Modified-Since): a 304 then ends it as NotModified. With a
// date but no ETag it is a HEAD instead: the same Last-Modified and Content-Length end it as
// NotModified, anything else as Changed (then open a plain request).
RequestHandle OpenRequest(DownloadClient& client, const std::string& url,
                          const Validators& ifChanged = {});
void CloseRequest(RequestHandle& request);

// Blocks until buffer is full or the body has ended. A read after the end succeeds with 0
// bytes. A failed read (no connection, error status, broken or stalled transfer) reports 0
// bytes, and every later read on the request fails as well.
//
// The bytes of all reads form one body, decoded when the server sent it gzip or deflate
// encoded. A broken or stalled transfer is tried again (TransferSettings::retries) and
// continued only where a strong ETag proves the server still has the same version (see
// resume_decision.h). Otherwise the file has to begin anew: while no read has returned a
// byte the request does that by itself; once the caller holds bytes, the read fails with
// DownloadFailure::StartOver. The caller then drops everything it took from this request
// (e.g. its temporary file), closes it and opens a new request for the same address on the
// same client, into a fresh destination. A caller bounds how often it starts over; a file
// that changes at every try never settles.
ReadResult ReadOnce(Request& request, std::uint8_t* buffer, std::size_t capacity);

// Whether the request reached the server already (its transfer started), so that reading it
// asks the server nothing it was not asked.
bool AlreadyAsked(const Request& request);
DownloadFailure FailureOf(const Request& request);
long HttpStatusOf(const Request& request);
// Raw header values of the last response (after redirects), empty when it had none.
std::string ContentTypeOf(const Request& request);
std::string ContentEncodingOf(const Request& request);
// The validators of the response the body came from.
Validators ValidatorsOf(const Request& request);
// The length of the file the body carries as the server announced it (Content-Length of a
// plain 200), known after the first read; -1 when unknown, encoded or a part.
std::int64_t AnnouncedLengthOf(const Request& request);
// The body's end was announced, not just the connection's: a Content-Length, chunked
// framing, HTTP/2's own, or a compressed stream that reached its end. Without any of these
// a body that ends with the connection cannot be told from one cut short.
bool EndAnnounced(const Request& request);
// The proxy a request went through as messages name it ("http://p:3128/", never with its
// credentials); empty when it went straight to its server.
std::string ProxyOf(const Request& request);
FailureFacts FactsOf(const Request& request);
// curl's own words for a failed request (e.g. "Connection refused"), empty when none.
std::string DetailOf(const Request& request);
// How many connections the client has opened so far (one when every request reused it).
long ConnectionsOpened(const DownloadClient& client);

// OpenRequest, one ReadOnce, CloseRequest. A body that does not fit is marked truncated.
FetchResult FetchToBuffer(DownloadClient& client, const std::string& url, std::uint8_t* buffer,
                          std::size_t capacity);

} // namespace rq7
