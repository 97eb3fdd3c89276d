#include "curl_failure.h"

namespace rq7 {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) {
            return false;
        }
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

DownloadFailure FailureOfAttempt(const AttemptError& error) {
    switch (error.code) {
    case CURLE_OK:
        return DownloadFailure::None;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return DownloadFailure::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
        // Only the connect time-out is set: without a connection it is that one.
        return error.reachedServer ? DownloadFailure::Stalled : DownloadFailure::Unreachable;
    case CURLE_TOO_MANY_REDIRECTS:
        return DownloadFailure::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Without a redirect this is what curl says of an answer without a status line
        // (HTTP/0.9), such as the rest of an earlier body left on a kept-alive connection.
        if (error.redirectTarget.empty()) {
            return DownloadFailure::NotHttp;
        }
        // From an https address only https redirects are allowed; a plain http target is
        // a downgrade, anything else a scheme this tool does not speak.
        if (error.httpsRequest && StartsWithNoCase(error.redirectTarget, "http:")) {
            return DownloadFailure::Unencrypted;
        }
        return DownloadFailure::BadRedirect;
    case CURLE_WEIRD_SERVER_REPLY:
        return DownloadFailure::NotHttp;
    case CURLE_SSL_CACERT_BADFILE:
        return DownloadFailure::CaFile; // it has no certificate curl could read
    case CURLE_URL_MALFORMAT:
        return DownloadFailure::BadAddress;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CERTPROBLEM:
        return DownloadFailure::Certificate;
    default:
        return DownloadFailure::BrokeOff;
    }
}

DownloadFailure ThroughProxy(DownloadFailure failure, CURLcode code, long httpStatus,
                             const ProxyFacts& proxy) {
    if (!proxy.used) {
        return failure;
    }
    // Only the proxy's address is connected to and resolved: the server is its affair.
    if (code == CURLE_COULDNT_CONNECT) {
        return DownloadFailure::ProxyRefused;
    }
    if (code == CURLE_COULDNT_RESOLVE_PROXY ||
        (code == CURLE_COULDNT_RESOLVE_HOST && !proxy.serverResolvedHere) ||
        (code == CURLE_OPERATION_TIMEDOUT && failure == DownloadFailure::Unreachable)) {
        return DownloadFailure::ProxyUnreachable;
    }
    // 407 comes from a proxy only: to CONNECT, or as the answer to a plain request. Some
    // proxies (tinyproxy) refuse a wrong password to CONNECT with 401.
    if (proxy.connectStatus == 407 || proxy.connectStatus == 401 ||
        (failure == DownloadFailure::HttpStatus && httpStatus == 407)) {
        return proxy.credentials ? DownloadFailure::ProxyLoginFailed
                                 : DownloadFailure::ProxyLoginNeeded;
    }
    // A tunnel refused, or a SOCKS proxy that could not reach the server.
    if ((proxy.connectStatus != 0 && (proxy.connectStatus < 200 || proxy.connectStatus > 299) &&
         failure != DownloadFailure::None) ||
        code == CURLE_PROXY) {
        return DownloadFailure::ProxyFailed;
    }
    return failure;
}

bool IsRetryable(DownloadFailure failure) {
    // An answer that was not HTTP is tried again on a new connection. A proxy that refuses
    // or does not answer may be restarting; one that wants a password does not change.
    return failure == DownloadFailure::Unreachable || failure == DownloadFailure::BrokeOff ||
           failure == DownloadFailure::Stalled || failure == DownloadFailure::NotHttp ||
           failure == DownloadFailure::ProxyRefused ||
           failure == DownloadFailure::ProxyUnreachable ||
           failure == DownloadFailure::ProxyFailed || failure == DownloadFailure::LengthUnknown;
}

} // namespace rq7
