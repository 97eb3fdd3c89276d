/*
 * Works out by counting which requests get, keep or give up a connection, and whether a refusal
 * means the server wants fewer of them. Nothing here changes a request: DownloadClient passes a
 * snapshot of its live list and then acts on the answer. The indices returned point into that
 * snapshot, so they hold only while the live list keeps its order.
 */
#include "request_places.h"

#include <algorithm>

namespace rq7 {

std::vector<std::size_t> Admitted(const std::vector<PlaceView>& live, int limit) {
    // A pausing request fills a place without running: with limit 3, one running and one pausing,
    // a single queued request is admitted.
    int placed = static_cast<int>(std::count_if(
        live.begin(), live.end(), [](const PlaceView& r) { return r.running || r.holdsPause; }));
    std::vector<std::size_t> admitted;
    for (std::size_t i = 0; i < live.size() && placed < limit; ++i) {
        if (live[i].queued) {
            ++placed;
            admitted.push_back(i);
        }
    }
    return admitted;
}

std::vector<std::size_t> GivingUp(const std::vector<PlaceView>& live, std::size_t self, int limit) {
    int running = static_cast<int>(
        std::count_if(live.begin(), live.end(), [](const PlaceView& r) { return r.running; }));
    std::vector<std::size_t> givingUp;
    // The test comes before the decrement, so the unsigned index ends at 0 and an empty list is
    // never entered. With limit 4 and 4 running, one request gives up and the count of 3 ends the
    // loop.
    for (std::size_t i = live.size(); i-- > 0 && running >= limit;) {
        if (i != self && live[i].running && !live[i].started) {
            givingUp.push_back(i);
            --running;
        }
    }
    return givingUp;
}

bool WaitsForPlace(const std::vector<PlaceView>& live, std::size_t self, int limit,
                   int configured) {
    const int running = static_cast<int>(
        std::count_if(live.begin(), live.end(), [](const PlaceView& r) { return r.running; }));
    // The floor of 1 matches the client's constructor, so a configured 0 does not look like a
    // lowered limit.
    if (limit >= std::max(1, configured) || running < limit) {
        return false;
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (i != self && live[i].running && !live[i].aheadPaused) {
            return true;
        }
    }
    return false;
}

int LimitAfterTurnAway(int limit, int others) {
    // Limit 6 with 3 others gives 3; with no others the floor keeps one connection.
    return std::max(1, std::min(limit, others));
}

bool TurnedAway(const TurnAwayFacts& facts) {
    const DownloadFailure failure = facts.failure;
    const bool refused = (failure == DownloadFailure::HttpStatus &&
                          (facts.httpStatus == 503 || facts.httpStatus == 429)) ||
                         failure == DownloadFailure::Unreachable ||
                         (failure == DownloadFailure::BrokeOff && !facts.sawResponse);
    const int others = std::max(facts.othersAtStart, facts.othersNow);
    // The count covers earlier refusals only, so 0, 1 and 2 pass and the fourth refusal stands as
    // the answer.
    return refused && facts.turnedAway < kTurnAwayLimit && others > 0;
}

bool LeftInTheQueue(const UnansweredFacts& facts) {
    return !facts.multiplexed && facts.waited >= kUnansweredFor &&
           facts.answeredMeanwhile >= kAnsweredMeanwhile && facts.connects > 0 && facts.requestSent;
}

} // namespace rq7
