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

bool IsRetryable(DownloadFailure failure) {
    // An answer that was not HTTP is tried again on a new connection.
    return failure == DownloadFailure::Unreachable || failure == DownloadFailure::BrokeOff ||
           failure == DownloadFailure::Stalled || failure == DownloadFailure::NotHttp;
}

} // namespace rq7
