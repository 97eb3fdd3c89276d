// Who may hold a connection now: the requests of a client in the list's order, the file read
// next first, and how many connections to go on with after a server turned one away. A pure
// policy over what the loop tells of each request.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "download_client.h"

namespace rq7 {

// A request turned away this often while others ran takes the server's answer as its own.
inline constexpr int kTurnAwayLimit = 3;

// One request as the policy sees it.
struct PlaceView {
    bool running = false;     // holds a transfer
    bool queued = false;      // waits for a place
    bool holdsPause = false;  // pauses after a turn-away, keeping its place
    bool started = false;     // its caller has bytes of it already
    bool aheadPaused = false; // held up by the budget of bodies ahead of their turn
};

// The queued requests that get the free places, in the list's order. A request that was
// turned away keeps its place through its pause, so that a later file does not take the
// connection it will ask on.
std::vector<std::size_t> Admitted(const std::vector<PlaceView>& live, int limit);

// The requests, latest first, that give their places up for the one at self whose turn has
// come; one its caller has bytes of keeps its place.
std::vector<std::size_t> GivingUp(const std::vector<PlaceView>& live, std::size_t self, int limit);

// Whether the request at self, whose turn has come, waits for a place instead: after a
// server turned connections away (limit below configured), giving a later file's place up
// closes a connection and opens another, which that server may turn away again. A later file
// that still arrives frees its place soon; one held up by the budget does not.
bool WaitsForPlace(const std::vector<PlaceView>& live, std::size_t self, int limit, int configured);

// The limit after a turn-away while others held the client's connections.
int LimitAfterTurnAway(int limit, int others);

struct TurnAwayFacts {
    DownloadFailure failure = DownloadFailure::None;
    long httpStatus = 0;
    bool sawResponse = false; // a status line arrived in the attempt
    int turnedAway = 0;       // times this request was turned away before
    int othersAtStart = 0;    // requests in flight besides it when the attempt began
    int othersNow = 0;        // requests in flight besides it now
};

// A request not answered yet, as the loop sees it.
struct UnansweredFacts {
    bool multiplexed = false;            // the client's answers come as HTTP/2 streams
    std::chrono::milliseconds waited{0}; // since its attempt began
    long answeredMeanwhile = 0;          // answers the client got since then
    long connects = 0;                   // connections its attempt opened
    bool requestSent = false;            // its request went out
};

// A new connection unanswered this long, while at least kAnsweredMeanwhile answers came on
// the others, waits in the server's queue. Long enough for a far server's first byte.
inline constexpr std::chrono::milliseconds kUnansweredFor{2000};
inline constexpr long kAnsweredMeanwhile = 2;

// The request went out on a new connection that the server leaves in its queue while it
// answers others (a server with few workers serves it only once another connection closes):
// turned away, in effect. A kept connection the server serves answers in time; one it
// dropped fails or stalls (DeadKeptConnection).
bool LeftInTheQueue(const UnansweredFacts& facts);

// A further connection turned away while others carry the client's requests. Alone, the
// answer is the server's answer to this file. Others that ran when it was asked for count
// too: a short file may have ended before the refusal is seen.
bool TurnedAway(const TurnAwayFacts& facts);

} // namespace rq7
