// Whether a response after a broken transfer continues the bytes already taken, or whether
// the file has to be taken from its first byte again. Only a strong ETag proves that two
// responses carry the same version, and only a part that starts where it was asked to and
// belongs to a file of the same length continues it; anything less risks joining the head of
// one version to the tail of another. As insurance against a server that keeps a tag over
// changed bytes, the rest is asked from a little before the end of what is held, and the
// transfer compares that overlap with the held bytes.
#pragma once

#include <cstdint>
#include <string>

namespace rq7 {

// The body taken so far, over all attempts of one request.
struct HeldBytes {
    std::uint64_t count = 0;  // bytes already taken (given to the caller or waiting for it)
    std::string etag;         // ETag of the response they came from, as sent
    bool encoded = false;     // they are the decoded form of a Content-Encoding body
    std::int64_t length = -1; // the file's length as the first answer gave it, -1 unknown
    std::uint64_t asked = 0;  // first byte of the Range sent (ResumeOffset), with an If-Range
};

// How much of what is held a retry asks for again, to compare.
inline constexpr std::uint64_t kResumeOverlap = 64 * 1024;

// The first byte a retry asks for: up to kResumeOverlap before the end of what is held.
std::uint64_t ResumeOffset(std::uint64_t held);

// The headers of a 2xx response to a later attempt (or to the first one).
struct ResponseFacts {
    long status = 200;
    std::string ifRange;          // If-Range sent with this attempt; empty: no Range was sent
    std::string etag;             // ETag received, empty when none
    std::string lastModified;     // Last-Modified received; never enough on its own
    std::int64_t rangeStart = -1; // Content-Range "bytes START-END/TOTAL", -1 when absent
    std::int64_t rangeEnd = -1;
    std::int64_t rangeTotal = -1; // also -1 for "*"
    bool encoded = false;         // a Content-Encoding other than identity
};

enum class ResumeAction {
    Continue,  // take the body; its first `skip` bytes are held already (a 206's overlap)
    Skip,      // the whole file again: its first `skip` bytes are held already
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

// The If-Range value a retry sends together with "Range: bytes=<ResumeOffset>-", or empty when
// a retry must ask for the whole file: nothing held, no strong ETag, no length from the first
// answer, or bytes decoded from an encoded body (a range counts bytes of the encoded form,
// which are not the ones held).
std::string IfRangeFor(const HeldBytes& held);

// The one rule for every response that may carry the file. A changed ETag is StartOver, not
// a failure: the server has a complete newer file, which is what the update is after. Where a
// range was asked for, nothing but the exact part continues: any other answer starts over.
ResumeStep DecideResume(const HeldBytes& held, const ResponseFacts& response);

} // namespace rq7
