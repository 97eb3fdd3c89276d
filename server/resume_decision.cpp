#include "resume_decision.h"

namespace rq7 {

bool IsStrongEtag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

std::string IfRangeFor(const HeldBytes& held) {
    if (held.count == 0 || held.encoded || !IsStrongEtag(held.etag)) {
        return {};
    }
    return held.etag;
}

ResumeStep DecideResume(const HeldBytes& held, const ResponseFacts& response) {
    if (response.status < 200 || response.status > 299) {
        return {ResumeAction::Fail};
    }
    const bool partial = response.status == 206;
    if (held.count == 0) {
        // Nothing was asked for by range, so a part of the file cannot be placed.
        return partial ? ResumeStep{ResumeAction::Fail} : ResumeStep{ResumeAction::Continue};
    }
    const bool sameVersion =
        IsStrongEtag(held.etag) && response.etag == held.etag && response.encoded == held.encoded;
    if (!sameVersion) {
        return {ResumeAction::StartOver};
    }
    if (!partial) {
        return {ResumeAction::Skip, held.count};
    }
    // A part continues the held bytes only if it answers the range asked for with this
    // version's tag, counts plain bytes, and leaves no gap.
    if (response.ifRange != held.etag || response.encoded || response.rangeStart < 0 ||
        static_cast<std::uint64_t>(response.rangeStart) > held.count) {
        return {ResumeAction::StartOver};
    }
    return {ResumeAction::Continue, held.count - static_cast<std::uint64_t>(response.rangeStart)};
}

} // namespace rq7
