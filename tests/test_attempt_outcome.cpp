// How an attempt ended, as a table of what curl and the callbacks saw: no server.
#include <gtest/gtest.h>

#include "attempt_outcome.h"

namespace {

using rq7::AttemptFacts;
using rq7::DownloadFailure;
using rq7::NextStep;

// Gives the three status fields one value, so a row departs from a plain end only in the flags set
// afterwards. Status 0 stands for no answer: sawResponse and error.reachedServer are then false,
// as in the CURLE_COULDNT_CONNECT row.
AttemptFacts Ended(CURLcode code, long status) {
    AttemptFacts facts;
    facts.code = code;
    facts.status = status;
    facts.httpStatus = status;
    facts.responseStatus = status;
    facts.sawResponse = status != 0;
    facts.error.code = code;
    facts.error.reachedServer = facts.sawResponse;
    return facts;
}

TEST(AttemptOutcome, EachEndOfAnAttemptHasItsFailure) {
    struct Row {
        const char* name;
        AttemptFacts facts;
        DownloadFailure failure;
    };
    AttemptFacts headSame = Ended(CURLE_OK, 200);
    headSame.headOnly = true;
    headSame.sameDescription = true;
    // Copied from headSame so that sameDescription alone turns NotModified into Changed.
    AttemptFacts headOther = headSame;
    headOther.sameDescription = false;
    // sameDescription is set although the request was refused: with a 405 a match must not count,
    // so the verdict is Changed. A 503 or 429 to a HEAD stays HttpStatus instead.
    AttemptFacts headRefused = Ended(CURLE_OK, 405);
    headRefused.headOnly = true;
    headRefused.sameDescription = true;
    // turnedAwayIfStatus does not alter this verdict: headBusy leaves it at its default and
    // expects HttpStatus too.
    AttemptFacts headTurnedAway = Ended(CURLE_OK, 503);
    headTurnedAway.headOnly = true;
    headTurnedAway.turnedAwayIfStatus = true;
    AttemptFacts headBusy = Ended(CURLE_OK, 503);
    headBusy.headOnly = true;
    AttemptFacts headTooMany = Ended(CURLE_OK, 429);
    headTooMany.headOnly = true;
    AttemptFacts notModified = Ended(CURLE_OK, 304);
    notModified.conditional = true;
    // Only otherTag differs from the copied facts, and it is enough to make a conditional 304 mean
    // Changed.
    AttemptFacts notModifiedOther = notModified;
    notModifiedOther.otherTag = true;
    // curl returns CURLE_WRITE_ERROR when the write callback does not take all the bytes it was
    // handed, so the code alone cannot tell a refusal from another failure. With rejected and
    // refusal set the verdict is Damaged; without them the same code and status give BrokeOff.
    AttemptFacts damaged = Ended(CURLE_WRITE_ERROR, 200);
    damaged.rejected = true;
    damaged.refusal = DownloadFailure::Damaged;
    AttemptFacts refusedPage = Ended(CURLE_WRITE_ERROR, 404);
    refusedPage.rejected = true;
    // The 500 outweighs the early end: a cut error page is HttpStatus, not BrokeOff.
    AttemptFacts cutPage = Ended(CURLE_PARTIAL_FILE, 500);

    const Row rows[] = {
        {"HEAD with the same date and length", headSame, DownloadFailure::NotModified},
        {"HEAD with another", headOther, DownloadFailure::Changed},
        {"HEAD refused", headRefused, DownloadFailure::Changed},
        {"HEAD turned away", headTurnedAway, DownloadFailure::HttpStatus},
        {"HEAD answered busy", headBusy, DownloadFailure::HttpStatus},
        {"HEAD answered too many requests", headTooMany, DownloadFailure::HttpStatus},
        {"body taken", Ended(CURLE_OK, 200), DownloadFailure::None},
        {"304 to a conditional request", notModified, DownloadFailure::NotModified},
        {"304 naming another tag", notModifiedOther, DownloadFailure::Changed},
        {"304 unasked", Ended(CURLE_OK, 304), DownloadFailure::HttpStatus},
        {"empty error page", Ended(CURLE_OK, 404), DownloadFailure::HttpStatus},
        {"refused by the decoder", damaged, DownloadFailure::Damaged},
        {"error page refused", refusedPage, DownloadFailure::HttpStatus},
        {"write error in a 2xx body", Ended(CURLE_WRITE_ERROR, 200), DownloadFailure::BrokeOff},
        {"error page cut", cutPage, DownloadFailure::HttpStatus},
        {"no connection", Ended(CURLE_COULDNT_CONNECT, 0), DownloadFailure::Unreachable},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::JudgeAttempt(row.facts), row.failure) << row.name;
    }
}

TEST(AttemptOutcome, ABodyIsCompleteOnlyAtItsStreamsEndAndItsAnnouncedLength) {
    struct Row {
        const char* name;
        rq7::BodyEnd end;
        DownloadFailure failure;
    };
    // The last number is the announced length, -1 when there is none to check against. In the 50,
    // 100, 100 row the second count equals that length, yet the first lags behind it, so the body
    // is not complete. The damaged row has full counts and an ended stream: damage outranks
    // completeness.
    const Row rows[] = {
        {"whole", {false, true, 100, 100, 100}, DownloadFailure::None},
        {"no length that counts", {false, true, 100, 100, -1}, DownloadFailure::None},
        {"short of its length", {false, true, 99, 99, 100}, DownloadFailure::BrokeOff},
        {"compressed stream before its end",
         {false, false, 100, 100, -1},
         DownloadFailure::BrokeOff},
        {"resumed body before the end of what is held",
         {false, true, 50, 100, 100},
         DownloadFailure::BrokeOff},
        {"damaged", {true, true, 100, 100, 100}, DownloadFailure::Damaged},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::BodyVerdict(row.end), row.failure) << row.name;
    }
}

TEST(AttemptOutcome, AfterAnAttemptComesTheStepItsEndCalls) {
    struct Row {
        bool restartNow;
        DownloadFailure failure;
        bool turnedAway;
        bool triesLeft;
        bool deadKept;
        NextStep step;
    };
    // restartNow gives AskWhole even with no failure and no tries left. TurnedAway is likewise
    // expected without a try left. BrokeOff is retried while tries remain, whereas Certificate
    // fails with tries still left.
    const Row rows[] = {
        {true, DownloadFailure::None, false, false, false, NextStep::AskWhole},
        {false, DownloadFailure::None, false, true, false, NextStep::End},
        {false, DownloadFailure::HttpStatus, true, false, false, NextStep::TurnedAway},
        {false, DownloadFailure::BrokeOff, false, true, false, NextStep::Retry},
        {false, DownloadFailure::BrokeOff, false, false, false, NextStep::Fail},
        {false, DownloadFailure::Certificate, false, true, false, NextStep::Fail},
        // A kept connection that had died costs no try, and is no turn-away either.
        {false, DownloadFailure::BrokeOff, true, false, true, NextStep::NewConnection},
    };
    // The rows carry no name, so a mismatch is reported by index from 0: row 4 is BrokeOff with no
    // tries left.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(rq7::AfterAttempt(row.restartNow, row.failure, row.turnedAway, row.triesLeft,
                                    row.deadKept),
                  row.step)
            << "row " << i;
    }
}

// Only an attempt whose request went out on a kept connection and got no byte back found
// that connection dead; a new connection failing is the server's answer (or a turn-away).
TEST(AttemptOutcome, AKeptConnectionIsDeadOnlyWhenItsRequestGotNoByteBack) {
    struct Row {
        const char* name;
        DownloadFailure failure;
        rq7::ConnectionFacts facts;
        bool dead;
    };
    // Each row expecting false changes one thing from the first row, so each shows one condition
    // to be necessary. The last number is held against kFreshStarts: at 0 the connection counts as
    // dead, at kFreshStarts it no longer does, which bounds the new connections that cost no try.
    const Row rows[] = {
        {"closed or reset when used again", DownloadFailure::BrokeOff, {false, true, 0, 0}, true},
        {"silent when used again", DownloadFailure::Stalled, {false, true, 0, 0}, true},
        {"on a new connection", DownloadFailure::BrokeOff, {false, true, 1, 0}, false},
        {"an answer had begun", DownloadFailure::BrokeOff, {true, true, 0, 0}, false},
        {"nothing went out", DownloadFailure::BrokeOff, {false, false, 0, 0}, false},
        {"an error status", DownloadFailure::HttpStatus, {false, true, 0, 0}, false},
        {"asked again often enough",
         DownloadFailure::BrokeOff,
         {false, true, 0, rq7::kFreshStarts},
         false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(rq7::DeadKeptConnection(row.failure, row.facts), row.dead) << row.name;
    }
}

} // namespace
