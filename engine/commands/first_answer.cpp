/*
 * Turns a request's first read into one verdict through a chain of early returns whose order
 * matters: not modified, changed, stopped, unusable, web page, and only then a body to take. A
 * refusal sets no kind, since the answer starts as Refused and those branches fill in the reason
 * alone. SameVersion works on validators by themselves, without a request.
 */
#include "first_answer.h"

#include "records/update_records.h"
#include "update_rules.h"

namespace rq7 {

FirstAnswer JudgeFirstAnswer(DownloadClient& client, UpdateHost& host, RequestHandle& request,
                             const std::string& url, const std::string& name, const Validators& ask,
                             std::uint8_t* buffer, std::size_t size, bool last,
                             const ReadResult* read) {
    FirstAnswer answer;
    ReadResult first = read != nullptr ? *read : ReadOnce(*request, buffer, size);
    if (!first.ok && IsCurrent(ask, FailureOf(*request))) {
        answer.kind = FirstAnswer::Kind::Current;
        return answer;
    }
    // The second request carries no validators, so Current is not judged again. Its read
    // overwrites both buffer and first, and a stop during either read is caught by the next check.
    if (!first.ok && FailureOf(*request) == DownloadFailure::Changed) {
        // Not the version asked about: the file whole.
        CloseRequest(request);
        request = OpenRequest(client, url);
        first = ReadOnce(*request, buffer, size);
    }
    if (!first.ok && FailureOf(*request) == DownloadFailure::Stopped) {
        answer.kind = FirstAnswer::Kind::Stopped;
        return answer;
    }
    if (!IsUsableDownload(first.ok, first.count)) {
        if (!first.ok && FailureOf(*request) == DownloadFailure::StartOver && !last) {
            answer.kind = FirstAnswer::Kind::Again;
        } else {
            answer.reason = first.ok ? TooShortReason(first.count, url)
                                     : FailureReason(host, name, *request, url);
        }
        return answer;
    }
    // Judged on the first decoded bytes, before anything is written: a captive portal's log-in
    // page comes with any type, or none.
    if (IsWebPageInsteadOf(ContentTypeOf(*request), name) ||
        BodyIsWebPageInsteadOf(buffer, first.count, name)) {
        answer.reason = WebPageReason(url);
        return answer;
    }
    answer.kind = FirstAnswer::Kind::Take;
    answer.count = first.count;
    answer.got = ValidatorsOf(*request);
    answer.length = AnnouncedLengthOf(*request);
    return answer;
}

std::string FailureReason(UpdateHost& host, const std::string& name, const Request& request,
                          const std::string& url) {
    if (const std::string detail = DetailOf(request); !detail.empty()) {
        host.FailureDetail(name, detail);
    }
    return DescribeFailure(request, url);
}

bool SameVersion(const Validators& recorded, const Validators& got, std::int64_t length) {
    // A recorded etag decides alone: when it differs, equal dates and lengths do not count.
    if (!recorded.etag.empty()) {
        return recorded.etag == got.etag;
    }
    // The recorded length must be known: without the test for 0 or more, a recorded -1 would equal
    // an unannounced -1 and the date alone would decide.
    return !recorded.lastModified.empty() && recorded.lastModified == got.lastModified &&
           recorded.length >= 0 && recorded.length == length;
}

} // namespace rq7
