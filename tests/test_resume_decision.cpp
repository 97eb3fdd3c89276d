/*
 * Pins down three functions with tables and boundary values: how much of a broken-off download is
 * asked for again, whether that request carries an If-Range tag, and what is done with the bytes
 * already held once the answer is in. The helpers build one matching pair, 100000 held bytes and a
 * 206 from byte 34464, and a table row usually changes one fact of it. DecideResume then has to
 * notice that fact by itself. Offsets given to DecideResume come from ResumeOffset, so a change of
 * the overlap shows in both places.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "resume_decision.h"

namespace rq7 {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in rq7 beside ResumeStep;
// in the unnamed namespace it would not be found.
void PrintTo(const ResumeStep& step, std::ostream* os) {
    // Indexed by the enum's number, so the order has to follow ResumeAction; a further action
    // without a name here would read past the end.
    static const char* const kNames[] = {"Continue", "Skip", "StartOver", "Fail"};
    *os << kNames[static_cast<int>(step.action)] << " skip " << step.skip;
}

} // namespace rq7

namespace {

using rq7::DecideResume;
using rq7::HeldBytes;
using rq7::ResponseFacts;
using rq7::ResumeAction;
using rq7::ResumeStep;

const std::string kV1 = "\"v1\"";
const std::string kV2 = "\"v2\"";
constexpr std::int64_t kLength = 300000; // the file's length in the first answer
constexpr std::uint64_t kHeld = 100000;
// 34464, written out by hand and not taken from ResumeOffset, so that the two can be checked
// against each other below. It is signed because it is used as a range start, where -1 stands for
// no Content-Range. Change it together with kHeld.
constexpr std::int64_t kAsked = 100000 - 65536; // the overlap asked for again

// What an earlier try left behind. An encoded body has length -1, and the offset follows from
// count: 100000 gives 34464, while 1000 gives 0.
HeldBytes Held(std::uint64_t count = kHeld, std::string etag = kV1, bool encoded = false) {
    return HeldBytes{count, std::move(etag), encoded, encoded ? -1 : kLength,
                     rq7::ResumeOffset(count)};
}

// A 206 that answers "Range: bytes=34464-" with If-Range "v1".
ResponseFacts Part(std::int64_t start = kAsked, std::string etag = kV1) {
    ResponseFacts facts;
    facts.status = 206;
    facts.ifRange = kV1;
    facts.etag = std::move(etag);
    facts.rangeStart = start;
    // The end of a Content-Range is inclusive: the last byte of 300000 is number 299999.
    facts.rangeEnd = kLength - 1;
    facts.rangeTotal = kLength;
    return facts;
}

// A 200 to the same range request, or (encoded) to a request for the whole file.
ResponseFacts Whole(std::string etag = kV1, bool encoded = false) {
    ResponseFacts facts;
    facts.etag = std::move(etag);
    facts.encoded = encoded;
    // Matches IfRangeFor, which gives no tag for a body that was held decoded, so such a request
    // goes out without If-Range.
    facts.ifRange = encoded ? "" : kV1;
    return facts;
}

HeldBytes HeldWithoutLength() {
    HeldBytes held = Held();
    held.length = -1; // chunked: the part's total cannot be checked against it
    return held;
}

// Works on its own copy of the facts and returns it, so that a table row can alter one field in
// place.
template <typename Change> ResponseFacts With(ResponseFacts facts, Change change) {
    change(facts);
    return facts;
}

struct ResumeCase {
    const char* name;
    HeldBytes held;
    ResponseFacts response;
    ResumeStep step;
};

// Puts the row's name into a failure message; GoogleTest would otherwise print the raw bytes of
// the struct.
void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decide : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Decide, ContinuesOnlyTheSameVersion) {
    EXPECT_EQ(DecideResume(GetParam().held, GetParam().response), GetParam().step);
}

// skip is left at its default, since nothing held is kept in these two outcomes.
constexpr ResumeStep kStartOver{ResumeAction::StartOver};
constexpr ResumeStep kFail{ResumeAction::Fail};

// The skip is the number of bytes of the answer that are already held. A part from 34464 overlaps
// 100000 held bytes by 65536; with 1000 held the part starts at 0 and the overlap is 1000; an
// encoded body is sent again from its first byte, so it is the full 100000. A part has to start
// exactly at the offset asked: 34064 and 100000 both start over. The last argument makes the row's
// name part of the test's name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Responses, Decide,
    ::testing::Values(
        ResumeCase{"FirstBody",
                   Held(0, ""),
                   With(Whole(""), [](auto& f) { f.ifRange.clear(); }),
                   {ResumeAction::Continue}},
        ResumeCase{"FirstBodyWithTag",
                   Held(0, ""),
                   With(Whole(kV2), [](auto& f) { f.ifRange.clear(); }),
                   {ResumeAction::Continue}},
        ResumeCase{"PartNobodyAskedFor", Held(0, ""), Part(0), kFail},
        ResumeCase{"ErrorStatus", Held(), With(Whole(), [](auto& f) { f.status = 404; }), kFail},
        // The overlap asked for again is handed back to be compared with what is held.
        ResumeCase{"PartAtTheOffsetAsked", Held(), Part(), {ResumeAction::Continue, 65536}},
        ResumeCase{"PartOfASmallHeldBody", Held(1000), Part(0), {ResumeAction::Continue, 1000}},
        ResumeCase{"PartStartingBeforeTheOffsetAsked", Held(), Part(kAsked - 400), kStartOver},
        ResumeCase{"PartStartingAtTheEndOfWhatIsHeld", Held(), Part(kHeld), kStartOver},
        ResumeCase{"PartLeavingAGap", Held(), Part(kHeld + 200), kStartOver},
        ResumeCase{"PartWithoutContentRange", Held(), Part(-1), kStartOver},
        ResumeCase{"PartOfALongerFile", Held(),
                   With(Part(), [](auto& f) { f.rangeTotal = kLength + 1000; }), kStartOver},
        ResumeCase{"PartOfAFileOfUnknownLength", Held(),
                   With(Part(), [](auto& f) { f.rangeTotal = -1; }), kStartOver},
        ResumeCase{"PartEndingBeforeTheEnd", Held(),
                   With(Part(), [](auto& f) { f.rangeEnd = kLength - 1000; }), kStartOver},
        ResumeCase{"FirstAnswerWithoutLength", HeldWithoutLength(), Part(), kStartOver},
        // A server that ignores If-Range sends a part of its new version.
        ResumeCase{"PartOfAnotherVersion", Held(), Part(kAsked, kV2), kStartOver},
        ResumeCase{"PartWithoutTag", Held(), Part(kAsked, ""), kStartOver},
        ResumeCase{"PartNotAskedWithIfRange", Held(),
                   With(Part(), [](auto& f) { f.ifRange.clear(); }), kStartOver},
        ResumeCase{"PartOfAnEncodedBody", Held(), With(Part(), [](auto& f) { f.encoded = true; }),
                   kStartOver},
        // A range asked for and the whole file sent: not trusted with the rest.
        ResumeCase{"WholeSameVersionToARange", Held(), Whole(), kStartOver},
        ResumeCase{"WholeAnotherVersion", Held(), Whole(kV2), kStartOver},
        ResumeCase{"WholeWithoutTagAfterTag", Held(), Whole(""), kStartOver},
        ResumeCase{"NoTagEitherTime", Held(kHeld, ""), Whole(""), kStartOver},
        ResumeCase{"WeakTagSame", Held(kHeld, "W/\"v1\""), Whole("W/\"v1\""), kStartOver},
        ResumeCase{"UnquotedTagSame", Held(kHeld, "v1"), Whole("v1"), kStartOver},
        ResumeCase{
            "LastModifiedAloneSame", Held(kHeld, ""),
            With(Whole(""), [](auto& f) { f.lastModified = "Tue, 01 Oct 2024 10:00:00 GMT"; }),
            kStartOver},
        ResumeCase{"EncodedSameVersion",
                   Held(kHeld, kV1, true),
                   Whole(kV1, true),
                   {ResumeAction::Skip, kHeld}},
        ResumeCase{"EncodingDropped", Held(kHeld, kV1, true), Whole(kV1, false), kStartOver},
        ResumeCase{"EncodingAdded", Held(kHeld, kV1, false), Whole(kV1, true), kStartOver}),
    [](const auto& info) { return std::string(info.param.name); });

// The offsets are unsigned, so the subtraction has to stop at zero: 65536 held still gives 0, and
// 65537 is the first count that gives 1.
TEST(ResumeOffset, AsksAgainForUpTo64KiBOfWhatIsHeld) {
    EXPECT_EQ(rq7::ResumeOffset(0), 0u);
    EXPECT_EQ(rq7::ResumeOffset(1000), 0u);
    EXPECT_EQ(rq7::ResumeOffset(65536), 0u);
    EXPECT_EQ(rq7::ResumeOffset(65537), 1u);
    EXPECT_EQ(rq7::ResumeOffset(kHeld), static_cast<std::uint64_t>(kAsked));
}

struct IfRangeCase {
    const char* name;
    HeldBytes held;
    std::string ifRange;
};

void PrintTo(const IfRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class AskForTheRest : public ::testing::TestWithParam<IfRangeCase> {};

// An empty string is the expected answer wherever the rest may not be asked for under a tag.
TEST_P(AskForTheRest, OnlyWithAStrongTagOfPlainBytes) {
    EXPECT_EQ(rq7::IfRangeFor(GetParam().held), GetParam().ifRange);
}

// Rows differ from StrongTag in one respect. Nothing still has the tag and the length, so it is
// the count of zero alone that rules the tag out; NoLength has a strong tag and is refused because
// a part's total could not be compared.
INSTANTIATE_TEST_SUITE_P(Held, AskForTheRest,
                         ::testing::Values(IfRangeCase{"Nothing", Held(0), ""},
                                           IfRangeCase{"StrongTag", Held(), kV1},
                                           IfRangeCase{"WeakTag", Held(kHeld, "W/\"v1\""), ""},
                                           IfRangeCase{"NoTag", Held(kHeld, ""), ""},
                                           IfRangeCase{"NoLength", HeldWithoutLength(), ""},
                                           IfRangeCase{"Decoded", Held(kHeld, kV1, true), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
