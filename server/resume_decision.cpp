#include "resume_decision.h"

#include <algorithm>

namespace rq7 {

bool IsStrongEtag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

std::uint64_t ResumeOffset(std::uint64_t held) {
    return held - std::min(held, kResumeOverlap);
}

std::string IfRangeFor(const HeldBytes& held) {
    // Without the first answer's length no part could be checked against it.
    if (held.count == 0 || held.encoded || held.length < 0 || !IsStrongEtag(held.etag)) {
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
        // The whole file again is fine only where no range was asked for (an encoded body);
        // a server that answers a range with something else is not trusted with the rest.
        if (!response.ifRange.empty()) {
            return {ResumeAction::StartOver};
        }
        return {ResumeAction::Skip, held.count};
    }
    // A part continues the held bytes only if it answers the range asked for with this
    // version's tag, counts plain bytes, starts at the byte asked, runs to the end of a file
    // as long as the first answer said, and overlaps no more than was asked.
    const bool exact = response.ifRange == held.etag && !response.encoded &&
                       held.asked <= held.count && response.rangeStart >= 0 &&
                       static_cast<std::uint64_t>(response.rangeStart) == held.asked &&
                       held.length >= 0 && response.rangeTotal == held.length &&
                       response.rangeEnd == held.length - 1;
    if (!exact) {
        return {ResumeAction::StartOver};
    }
    return {ResumeAction::Continue, held.count - held.asked};
}

} // namespace rq7
