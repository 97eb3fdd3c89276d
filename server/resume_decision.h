// Whether a response after a broken transfer continues the bytes already taken, or whether
// the file has to be taken from its first byte again. Only a strong ETag proves that two
// responses carry the same version; anything less risks joining the head of one version to
// the tail of another.
#pragma once

#include <cstdint>
#include <string>

namespace rq7 {

// The body taken so far, over all attempts of one request.
struct HeldBytes {
    std::uint64_t count = 0; // bytes already taken (given to the caller or waiting for it)
    std::string etag;        // ETag of the response they came from, as sent
    bool encoded = false;    // they are the decoded form of a Content-Encoding body
};

// The headers of a 2xx response to a later attempt (or to the first one).
struct ResponseFacts {
    long status = 200;
    std::string ifRange;          // If-Range sent with this attempt; empty: no Range was sent
    std::string etag;             // ETag received, empty when none
    std::string lastModified;     // Last-Modified received; never enough on its own
    std::int64_t rangeStart = -1; // first byte named by Content-Range, -1 when none
    bool encoded = false;         // a Content-Encoding other than identity
};

enum class ResumeAction {
    Continue,  // take the body, after dropping `skip` bytes already held (a 206's overlap)
    Skip,      // the whole file again: drop the first `skip` bytes, which are held already
    StartOver, // the held bytes are not of this version: the file must begin anew
    Fail,      // nothing sound can be made of this response
};

struct ResumeStep {
    ResumeAction action = ResumeAction::Fail;
    std::uint64_t skip = 0;

    bool operator==(const ResumeStep&) const = default;
};

// A strong entity tag: quoted and without the weak prefix W/.
bool IsStrongEtag(const std::string& etag);

// The If-Range value a retry sends together with "Range: bytes=<held.count>-", or empty when
// a retry must ask for the whole file: nothing held, no strong ETag, or bytes decoded from an
// encoded body (a range counts bytes of the encoded form, which are not the ones held).
std::string IfRangeFor(const HeldBytes& held);

// The one rule for every response that may carry the file. A changed ETag is StartOver, not
// a failure: the server has a complete newer file, which is what the update is after.
ResumeStep DecideResume(const HeldBytes& held, const ResponseFacts& response);

} // namespace rq7
