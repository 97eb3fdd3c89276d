// What one response's headers say: its status, validators and framing as curl parsed them,
// and whether its body is taken from the first byte, continues what is held, or is refused.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "body_decoder.h"
#include "download_client.h"
#include "resume_decision.h"

namespace rq7 {

struct ResponseHead {
    long status = 0;
    std::int64_t contentLength = -1;
    std::int64_t rangeStart = -1; // from Content-Range of a 206
    std::int64_t rangeEnd = -1;
    std::int64_t rangeTotal = -1;
    // Its end is announced: a Content-Length, or chunks. HTTP/2 alone does not say it: curl
    // ends a stream the server resets with NO_ERROR as a success.
    bool framed = false;
    bool redirected = false; // a redirect with somewhere to go
    std::string etag, lastModified, location, contentType, contentEncoding, retryAfter;
    bool http2 = false; // came as a stream of a shared connection
};

// Every instance of the field in the response being received, joined as HTTP joins them.
std::string HeaderOf(CURL* easy, const char* name);

// The response whose blank line curl has just passed on: its fields are all in and parsed.
ResponseHead ReadResponseHead(CURL* easy);

enum class IntakeKind {
    Unsupported, // a coding the tool does not decode
    Fail,        // nothing sound can be made of it
    StartOver,   // the held bytes are not of this version and this is no beginning
    Unframed,    // a plain body whose end nothing will frame
    Whole,       // the body is the file from its first byte
    Resume,      // the body continues what is held; its first `skip` bytes are held already
};

struct Intake {
    IntakeKind kind = IntakeKind::Fail;
    BodyCoding coding = BodyCoding::Identity;
    bool dropHeld = false; // Whole: what is held is of another version
    std::uint64_t skip = 0;
};

// The headers of a 2xx response are complete: refuse it or fix what of its body is kept.
// started: the caller has bytes of the file already, so it cannot simply begin again here.
// A plain body that neither a length nor chunks frame ends the same way whole or cut, so it
// is refused unless the caller judges its end itself (unframedTaken); a compressed body is
// framed by its own stream's end, and a part by the length the first answer gave.
Intake JudgeResponse(const ResponseHead& head, const HeldBytes& held, const std::string& ifRange,
                     bool started, bool unframedTaken);

} // namespace rq7
