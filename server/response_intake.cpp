/*
 * Collects the header fields of a response from curl and turns them, with the bytes already held,
 * into one verdict on the body. ReadResponseHead does all the reading through the curl handle;
 * JudgeResponse works on the resulting values alone. It rules out the coding first, then missing
 * framing, and only then lets DecideResume compare version and range, whose action it translates
 * into an IntakeKind.
 */
#include "response_intake.h"

#include "http_fields.h"

namespace rq7 {

std::string HeaderOf(CURL* easy, const char* name) {
    std::string value;
    curl_header* field = nullptr;
    // Request -1 means the last one of the transfer, so fields of an earlier redirect answer are
    // not mixed in.
    for (std::size_t i = 0; curl_easy_header(easy, name, i, CURLH_HEADER, -1, &field) == CURLHE_OK;
         ++i) {
        // Two fields "a" and "b" give "a, b". An absent field gives an empty string, the same as
        // one sent without a value.
        value += (value.empty() ? "" : ", ") + std::string(field->value);
        if (i + 1 >= field->amount) {
            break;
        }
    }
    return value;
}

ResponseHead ReadResponseHead(CURL* easy) {
    ResponseHead head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    // curl reports -1 for an unknown length, so a Content-Length of 0 still counts as framed
    // below.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.contentLength = length;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    // curl's constants rise with the version, so HTTP/3 sets this too.
    head.http2 = version >= CURL_HTTP_VERSION_2_0;
    head.framed = head.contentLength >= 0 ||
                  (!head.http2 && LowerCase(HeaderOf(easy, "Transfer-Encoding")).find("chunked") !=
                                      std::string::npos);
    head.etag = HeaderOf(easy, "ETag");
    head.lastModified = HeaderOf(easy, "Last-Modified");
    head.location = HeaderOf(easy, "Location");
    // A 304 without a Location is in the range but stays no redirect.
    head.redirected = head.status >= 300 && head.status <= 399 && !head.location.empty();
    head.contentType = HeaderOf(easy, "Content-Type");
    head.contentEncoding = HeaderOf(easy, "Content-Encoding");
    head.retryAfter = HeaderOf(easy, "Retry-After");
    ParseContentRange(HeaderOf(easy, "Content-Range"), head.rangeStart, head.rangeEnd,
                      head.rangeTotal);
    return head;
}

Intake JudgeResponse(const ResponseHead& head, const HeldBytes& held, const std::string& ifRange,
                     bool started, bool unframedTaken) {
    Intake intake;
    intake.coding = CodingOf(head.contentEncoding);
    if (intake.coding == BodyCoding::Unsupported) {
        intake.kind = IntakeKind::Unsupported;
        return intake;
    }
    // A 206 passes here because DecideResume checks its range against the length held.
    if (!head.framed && intake.coding == BodyCoding::Identity && head.status != 206 &&
        !unframedTaken) {
        intake.kind = IntakeKind::Unframed;
        return intake;
    }
    // ifRange is what this attempt sent, not a field of the response; it tells DecideResume
    // whether a range was asked for.
    const ResponseFacts facts{.status = head.status,
                              .ifRange = ifRange,
                              .etag = head.etag,
                              .lastModified = head.lastModified,
                              .rangeStart = head.rangeStart,
                              .rangeEnd = head.rangeEnd,
                              .rangeTotal = head.rangeTotal,
                              .encoded = intake.coding != BodyCoding::Identity};
    const ResumeStep step = DecideResume(held, facts);
    switch (step.action) {
    case ResumeAction::Fail:
        intake.kind = IntakeKind::Fail;
        break;
    // With bytes held but none given to the caller, a 200 with a new ETag becomes Whole and the
    // held bytes are dropped; once started, it becomes StartOver.
    case ResumeAction::StartOver:
        // A part is no beginning: ask for the whole file.
        intake.kind = head.status == 206 || started ? IntakeKind::StartOver : IntakeKind::Whole;
        intake.dropHeld = true;
        break;
    case ResumeAction::Continue:
    case ResumeAction::Skip:
        // A first answer also arrives as Continue, with nothing held and skip 0. With 100000 bytes
        // held and 34464 asked, a matching 206 skips 65536; a repeated whole body skips all
        // 100000.
        intake.kind = held.count > 0 ? IntakeKind::Resume : IntakeKind::Whole;
        intake.skip = step.skip;
        break;
    }
    return intake;
}

} // namespace rq7
