#include "download_client.h"

#include <curl/curl.h>
#include <malloc.h>

#include "request.h"
#include "transfer_loop.h"

namespace rq7 {

void ClientCloser::operator()(DownloadClient* client) const {
    delete client;
}

void RequestCloser::operator()(Request* request) const {
    delete request;
}

bool StartNetworkLayer() {
    // Bodies that arrive ahead of their turn come and go in buffers of up to a few hundred
    // KiB. glibc would raise its mmap threshold to the largest buffer freed and keep later
    // ones in a heap it does not give back; a fixed threshold returns each to the system.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

void StopNetworkLayer() {
    curl_global_cleanup();
}

ClientHandle OpenClient(const TransferSettings& settings) {
    return ClientHandle(new DownloadClient(settings));
}

void CloseClient(ClientHandle& client) {
    client.reset();
}

void SetWaitHook(DownloadClient& client, WaitHook hook) {
    client.SetWaitHook(std::move(hook));
}

long ConnectionsOpened(const DownloadClient& client) {
    return client.ConnectionsOpened();
}

RequestHandle OpenRequest(DownloadClient& client, const std::string& url,
                          const Validators& ifChanged) {
    RequestHandle request(new Request(client, url, ifChanged));
    if (!client.Usable()) {
        request->FailUnusable();
    }
    return request;
}

void CloseRequest(RequestHandle& request) {
    request.reset();
}

ReadResult ReadOnce(Request& request, std::uint8_t* buffer, std::size_t capacity) {
    if (request.Failure() != DownloadFailure::None) {
        return {};
    }
    return request.Read(buffer, capacity);
}

bool AlreadyAsked(const Request& request) {
    return request.Asked();
}

DownloadFailure FailureOf(const Request& request) {
    return request.Failure();
}

long HttpStatusOf(const Request& request) {
    return request.HttpStatus();
}

std::string ContentTypeOf(const Request& request) {
    return request.ContentType();
}

std::string ContentEncodingOf(const Request& request) {
    return request.ContentEncoding();
}

Validators ValidatorsOf(const Request& request) {
    return request.Described();
}

std::int64_t AnnouncedLengthOf(const Request& request) {
    return request.AnnouncedLength();
}

bool EndAnnounced(const Request& request) {
    return request.EndAnnounced();
}

std::string ProxyOf(const Request& request) {
    return request.Proxy();
}

FailureFacts FactsOf(const Request& request) {
    return request.Facts();
}

std::string DetailOf(const Request& request) {
    return request.Detail();
}

FetchResult FetchToBuffer(DownloadClient& client, const std::string& url, std::uint8_t* buffer,
                          std::size_t capacity) {
    auto request = OpenRequest(client, url);
    request->TakeUnframedEnd(); // told to the caller as lengthUnknown
    const ReadResult first = ReadOnce(*request, buffer, capacity);
    FetchResult result;
    result.ok = first.ok;
    result.count = first.count;
    result.failure = FailureOf(*request);
    result.httpStatus = HttpStatusOf(*request);
    result.contentType = ContentTypeOf(*request);
    result.contentEncoding = ContentEncodingOf(*request);
    result.detail = DetailOf(*request);
    result.proxy = ProxyOf(*request);
    result.lengthUnknown = first.ok && !EndAnnounced(*request);
    result.facts = FactsOf(*request);
    if (first.ok && first.count == capacity) {
        // The body filled the buffer: one more byte tells whether it was cut.
        std::uint8_t probe = 0;
        const ReadResult more = ReadOnce(*request, &probe, 1);
        result.truncated = !more.ok || more.count > 0;
    }
    CloseRequest(request);
    return result;
}

} // namespace rq7
