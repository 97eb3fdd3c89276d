#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "resume_decision.h"

namespace rq7 {

void PrintTo(const ResumeStep& step, std::ostream* os) {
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

HeldBytes Held(std::uint64_t count, std::string etag = kV1, bool encoded = false) {
    return HeldBytes{count, std::move(etag), encoded};
}

// A 206 that answers "Range: bytes=1000-" with If-Range "v1".
ResponseFacts Part(std::int64_t start = 1000, std::string etag = kV1) {
    ResponseFacts facts;
    facts.status = 206;
    facts.ifRange = kV1;
    facts.etag = std::move(etag);
    facts.rangeStart = start;
    return facts;
}

ResponseFacts Whole(std::string etag = kV1, bool encoded = false) {
    ResponseFacts facts;
    facts.etag = std::move(etag);
    facts.encoded = encoded;
    return facts;
}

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

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decide : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Decide, ContinuesOnlyTheSameVersion) {
    EXPECT_EQ(DecideResume(GetParam().held, GetParam().response), GetParam().step);
}

constexpr ResumeStep kStartOver{ResumeAction::StartOver};
constexpr ResumeStep kFail{ResumeAction::Fail};

INSTANTIATE_TEST_SUITE_P(
    Responses, Decide,
    ::testing::Values(
        ResumeCase{"FirstBody", Held(0, ""), Whole(""), {ResumeAction::Continue}},
        ResumeCase{"FirstBodyWithTag", Held(0, ""), Whole(kV2), {ResumeAction::Continue}},
        ResumeCase{"PartNobodyAskedFor", Held(0, ""), Part(0), kFail},
        ResumeCase{"ErrorStatus", Held(1000), With(Whole(), [](auto& f) { f.status = 404; }),
                   kFail},
        ResumeCase{"PartOfTheSameVersion", Held(1000), Part(1000), {ResumeAction::Continue, 0}},
        ResumeCase{
            "PartOverlappingWhatIsHeld", Held(1000), Part(600), {ResumeAction::Continue, 400}},
        ResumeCase{"PartLeavingAGap", Held(1000), Part(1200), kStartOver},
        ResumeCase{"PartWithoutContentRange", Held(1000), Part(-1), kStartOver},
        // A server that ignores If-Range sends a part of its new version.
        ResumeCase{"PartOfAnotherVersion", Held(1000), Part(1000, kV2), kStartOver},
        ResumeCase{"PartWithoutTag", Held(1000), Part(1000, ""), kStartOver},
        ResumeCase{"PartNotAskedWithIfRange", Held(1000),
                   With(Part(), [](auto& f) { f.ifRange.clear(); }), kStartOver},
        ResumeCase{"PartOfAnEncodedBody", Held(1000),
                   With(Part(), [](auto& f) { f.encoded = true; }), kStartOver},
        ResumeCase{"WholeSameVersion", Held(1000), Whole(), {ResumeAction::Skip, 1000}},
        ResumeCase{"WholeAnotherVersion", Held(1000), Whole(kV2), kStartOver},
        ResumeCase{"WholeWithoutTagAfterTag", Held(1000), Whole(""), kStartOver},
        ResumeCase{"NoTagEitherTime", Held(1000, ""), Whole(""), kStartOver},
        ResumeCase{"WeakTagSame", Held(1000, "W/\"v1\""), Whole("W/\"v1\""), kStartOver},
        ResumeCase{"UnquotedTagSame", Held(1000, "v1"), Whole("v1"), kStartOver},
        ResumeCase{
            "LastModifiedAloneSame", Held(1000, ""),
            With(Whole(""), [](auto& f) { f.lastModified = "Tue, 01 Oct 2024 10:00:00 GMT"; }),
            kStartOver},
        ResumeCase{"EncodedSameVersion",
                   Held(1000, kV1, true),
                   Whole(kV1, true),
                   {ResumeAction::Skip, 1000}},
        ResumeCase{"EncodingDropped", Held(1000, kV1, true), Whole(kV1, false), kStartOver},
        ResumeCase{"EncodingAdded", Held(1000, kV1, false), Whole(kV1, true), kStartOver}),
    [](const auto& info) { return std::string(info.param.name); });

struct IfRangeCase {
    const char* name;
    HeldBytes held;
    std::string ifRange;
};

void PrintTo(const IfRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class AskForTheRest : public ::testing::TestWithParam<IfRangeCase> {};

TEST_P(AskForTheRest, OnlyWithAStrongTagOfPlainBytes) {
    EXPECT_EQ(rq7::IfRangeFor(GetParam().held), GetParam().ifRange);
}

INSTANTIATE_TEST_SUITE_P(Held, AskForTheRest,
                         ::testing::Values(IfRangeCase{"Nothing", Held(0), ""},
                                           IfRangeCase{"StrongTag", Held(1000), kV1},
                                           IfRangeCase{"WeakTag", Held(1000, "W/\"v1\""), ""},
                                           IfRangeCase{"NoTag", Held(1000, ""), ""},
                                           IfRangeCase{"Decoded", Held(1000, kV1, true), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
