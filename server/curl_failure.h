// What a libcurl error of one attempt means for the download, kept apart from the transfer
// so that every code has one stated meaning.
#pragma once

#include <curl/curl.h>

#include <string>

#include "download_client.h"

namespace rq7 {

struct AttemptError {
    CURLcode code = CURLE_OK;
    bool httpsRequest = false;  // the request's own address is https
    std::string redirectTarget; // where the attempt's last redirect pointed, empty when none
    bool reachedServer = false; // a connection was made or a response had begun
};

// The failure of an attempt curl ended with an error. Refusals of the transfer's own
// callbacks (CURLE_WRITE_ERROR) carry their own reason and are not judged here.
DownloadFailure FailureOfAttempt(const AttemptError& error);

// What a request through a proxy met: whether the proxy was on its way (ProxyRoute::shown),
// whether a user name was given, whether the server's name is looked up here too (socks5;
// every other proxy looks it up itself), and the proxy's status to CONNECT (0 when none).
struct ProxyFacts {
    bool used = false;
    bool credentials = false;
    bool serverResolvedHere = false;
    long connectStatus = 0;
};

// The failure judged so far (from the status, or FailureOfAttempt), told as the proxy's own
// where the proxy is what failed: its refusal, its 407, a tunnel it could not open. A status
// of the server's stays the server's.
DownloadFailure ThroughProxy(DownloadFailure failure, CURLcode code, long httpStatus,
                             const ProxyFacts& proxy);

// Failures a further attempt may cure. A certificate or a refused redirect stays as it is.
bool IsRetryable(DownloadFailure failure);

} // namespace rq7
