#include "request_scheduler.h"

#include <algorithm>

#include "request.h"
#include "transfer_loop.h"

namespace rq7 {

namespace {

// Files answered but not yet taken, beyond those in flight: a bound on the requests held,
// whatever their backlogs hold.
constexpr std::size_t kAnsweredAhead = 64;

} // namespace

RequestScheduler::RequestScheduler(DownloadClient& client) : client_(client) {
    client_.SetRefill([this] { Refill(); });
}

RequestScheduler::~RequestScheduler() {
    client_.SetRefill(nullptr);
    Clear();
}

std::size_t RequestScheduler::Queue(std::string url, Validators ifChanged) {
    entries_.push_back({std::move(url), std::move(ifChanged), nullptr});
    return Size() - 1;
}

RequestHandle RequestScheduler::Take(std::size_t place) {
    if (place >= Size() || place < taken_) {
        return OpenRequest(client_, {}, {}); // fails at its first read
    }
    for (std::size_t i = taken_; i < place; ++i) {
        At(i).request.reset();
    }
    taken_ = place + 1;
    Entry& entry = At(place);
    RequestHandle request =
        entry.request ? std::move(entry.request) : OpenRequest(client_, entry.url, entry.ifChanged);
    // Places taken or given up are dropped: a long list's URLs and validators add up.
    while (dropped_ < taken_) {
        entries_.pop_front();
        ++dropped_;
    }
    next_ = std::max(next_, taken_);
    Refill(); // the next files go out while this one is read
    return request;
}

void RequestScheduler::Clear() {
    for (Entry& entry : entries_) {
        entry.request.reset();
    }
    taken_ = next_ = Size();
}

void RequestScheduler::Refill() {
    if (feed_) {
        feed_();
    }
    if (client_.Limit() <= 1 && client_.Settings().connections <= 1) {
        return; // one at a time: each file is asked for when it is read
    }
    int room = client_.Limit() - client_.InFlight();
    // A HEAD that found its file changed: the file is asked for whole at once, before the
    // files after it, so that its body is on the way when its turn comes and not a round
    // trip later. It keeps its file's place among the requests.
    for (std::size_t i = taken_; askChangedWhole_ && i < next_ && room > 0; ++i) {
        Entry& entry = At(i);
        if (entry.request != nullptr && FailureOf(*entry.request) == DownloadFailure::Changed) {
            RequestHandle whole = OpenRequest(client_, entry.url);
            client_.PutInPlaceOf(*entry.request, whole.get());
            entry.request = std::move(whole);
            entry.ifChanged = {};
            entry.request->Queue();
            --room;
        }
    }
    while (next_ < Size() && room > 0 && next_ < taken_ + kAnsweredAhead) {
        Entry& entry = At(next_++);
        entry.request = OpenRequest(client_, entry.url, entry.ifChanged);
        entry.request->Queue();
        --room;
    }
}

} // namespace rq7
