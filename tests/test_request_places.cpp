// Who holds a connection, as a table of situations: no server, only the policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_places.h"

namespace {

using rq7::PlaceView;

// A request in the list, by letter: r running, R running with bytes its caller has, a running
// one held up by the budget, q queued, p pausing after a turn-away, i idle.
std::vector<PlaceView> Live(const std::string& letters) {
    std::vector<PlaceView> live;
    for (const char c : letters) {
        PlaceView view;
        view.running = c == 'r' || c == 'R' || c == 'a';
        view.started = c == 'R';
        view.aheadPaused = c == 'a';
        view.queued = c == 'q';
        view.holdsPause = c == 'p';
        live.push_back(view);
    }
    return live;
}

TEST(RequestPlaces, QueuedRequestsTakeTheFreePlacesInListOrder) {
    struct Row {
        const char* live;
        int limit;
        std::vector<std::size_t> admitted;
    };
    const Row rows[] = {
        {"qqq", 2, {0, 1}},
        {"rqq", 2, {1}},
        {"iqiq", 6, {1, 3}},
        // A request pausing after a turn-away keeps its place.
        {"pqq", 2, {1}},
        {"rrq", 2, {}},
        {"", 3, {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::Admitted(Live(row.live), row.limit), row.admitted) << row.live;
    }
}

TEST(RequestPlaces, LaterRequestsGiveTheirPlacesUpLatestFirstUnlessTheirCallerHasBytes) {
    struct Row {
        const char* live;
        std::size_t self;
        int limit;
        std::vector<std::size_t> givingUp;
    };
    const Row rows[] = {
        {"qrrr", 0, 2, {3, 2}},
        {"qrrr", 0, 4, {}},
        {"qrrR", 0, 2, {2, 1}},
        {"qRR", 0, 1, {}},
        // Running itself, it is not asked to give its own place up.
        {"rr", 1, 2, {0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::GivingUp(Live(row.live), row.self, row.limit), row.givingUp) << row.live;
    }
}

TEST(RequestPlaces, AFileWaitsForAPlaceOnlyAfterATurnAwayAndWhileAnotherStillArrives) {
    struct Row {
        const char* live;
        int limit;
        int configured;
        bool waits;
    };
    const Row rows[] = {
        {"qrr", 2, 2, false}, // never turned away: a later file gives its place up
        {"qrr", 2, 6, true},  {"qr", 2, 6, false}, // a place is free
        {"qaa", 2, 6, false}, // the others wait for the budget, not for the server
        {"qar", 2, 6, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::WaitsForPlace(Live(row.live), 0, row.limit, row.configured), row.waits)
            << row.live << " limit " << row.limit << " of " << row.configured;
    }
}

TEST(RequestPlaces, ATurnAwayLowersTheLimitToTheOthersButNeverBelowOne) {
    EXPECT_EQ(rq7::LimitAfterTurnAway(6, 3), 3);
    EXPECT_EQ(rq7::LimitAfterTurnAway(6, 0), 1);
    EXPECT_EQ(rq7::LimitAfterTurnAway(2, 5), 2);
}

TEST(RequestPlaces, OnlyARefusalWhileOthersRanIsATurnAway) {
    using rq7::DownloadFailure;
    struct Row {
        rq7::TurnAwayFacts facts;
        bool turnedAway;
    };
    const Row rows[] = {
        {{DownloadFailure::HttpStatus, 503, true, 0, 1, 0}, true},
        {{DownloadFailure::HttpStatus, 429, true, 0, 0, 2}, true},
        {{DownloadFailure::HttpStatus, 404, true, 0, 1, 1}, false},
        {{DownloadFailure::Unreachable, 0, false, 0, 1, 1}, true},
        {{DownloadFailure::BrokeOff, 0, false, 0, 1, 1}, true},
        // A body that began and broke off is the file's own failure.
        {{DownloadFailure::BrokeOff, 200, true, 0, 1, 1}, false},
        // Alone, the server's answer is its answer to this file.
        {{DownloadFailure::HttpStatus, 503, true, 0, 0, 0}, false},
        // Turned away often enough: the answer is taken as the file's own.
        {{DownloadFailure::HttpStatus, 503, true, rq7::kTurnAwayLimit, 1, 1}, false},
        {{DownloadFailure::Stalled, 0, true, 0, 1, 1}, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rq7::TurnedAway(rows[i].facts), rows[i].turnedAway) << "row " << i;
    }
}

// A new connection that a server with few workers leaves in its queue: unanswered for a while
// as the others are answered. Anything short of that is a slow answer, not a turn-away.
TEST(RequestPlaces, ANewConnectionLeftUnansweredWhileOthersAreAnsweredWaitsInTheQueue) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        rq7::UnansweredFacts facts;
        bool left;
    };
    const Row rows[] = {
        {"unanswered while others are", {false, 2000ms, 2, 1, true}, true},
        {"not long enough", {false, 1999ms, 50, 1, true}, false},
        {"nothing else answered either", {false, 9000ms, 1, 1, true}, false},
        {"on a kept connection", {false, 9000ms, 50, 0, true}, false},
        {"its request has not gone out", {false, 9000ms, 50, 1, false}, false},
        {"streams of one HTTP/2 connection", {true, 9000ms, 50, 1, true}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::LeftInTheQueue(row.facts), row.left) << row.name;
    }
}

} // namespace
