// What earlier runs recorded, and when a card file counts as current.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "card/content_hash.h"
#include "card_fixture.h"
#include "card_mount.h"
#include "records/update_records.h"

namespace {

namespace fs = std::filesystem;
using rq7::CardFileState;
using rq7::DownloadFailure;
using rq7::RecordedFile;
using rq7::Validators;
using rq7::testing::TempCard;

TEST(UpdateRecords, WhenAFileIsAskedForConditionallyAndWhenItIsCurrent) {
    const Validators both{"\"v1\"", "Tue, 22 Dec 2026 06:00:00 GMT"};
    const CardFileState state{5000, 1766383200123456789};
    const CardFileState touched{5000, 1766383201000000000};
    const CardFileState resized{4999, 1766383200123456789};
    struct Case {
        const char* name;
        std::optional<RecordedFile> record;
        std::optional<CardFileState> onCard;
        Validators asked; // what goes into the request
        DownloadFailure answer;
        bool current; // no write, counts as updated
    };
    const Case cases[] = {
        {"no record", std::nullopt, state, {}, DownloadFailure::None, false},
        {"recorded, unchanged, 304", RecordedFile{both, state}, state, both,
         DownloadFailure::NotModified, true},
        {"recorded, unchanged, 200", RecordedFile{both, state}, state, both, DownloadFailure::None,
         false},
        {"only an ETag, 304",
         RecordedFile{{"\"v1\"", ""}, state},
         state,
         {"\"v1\"", ""},
         DownloadFailure::NotModified,
         true},
        {"only a date: asked with the copy's length (a HEAD), the same found",
         RecordedFile{{"", both.lastModified}, state},
         state,
         {"", both.lastModified, 5000},
         DownloadFailure::NotModified,
         true},
        {"only a date, another found",
         RecordedFile{{"", both.lastModified}, state},
         state,
         {"", both.lastModified, 5000},
         DownloadFailure::Changed,
         false},
        {"card file touched", RecordedFile{both, state}, touched, {}, DownloadFailure::None, false},
        {"card file of another size",
         RecordedFile{both, state},
         resized,
         {},
         DownloadFailure::None,
         false},
        {"card file gone",
         RecordedFile{both, state},
         std::nullopt,
         {},
         DownloadFailure::None,
         false},
        {"server gave no validators",
         RecordedFile{{}, state},
         state,
         {},
         DownloadFailure::None,
         false},
        {"a 304 nobody asked for", std::nullopt, state, {}, DownloadFailure::NotModified, false},
    };
    for (const Case& c : cases) {
        const Validators asked = rq7::AskIfChanged(c.record, c.onCard);
        EXPECT_EQ(asked.etag, c.asked.etag) << c.name;
        EXPECT_EQ(asked.lastModified, c.asked.lastModified) << c.name;
        EXPECT_EQ(asked.length, c.asked.length) << c.name;
        EXPECT_EQ(rq7::IsCurrent(asked, c.answer), c.current) << c.name;
    }
}

// The card's database written with content at a time of its own (a coarse clock may give two
// cards written at once the same), as a run leaves it; its path.
fs::path WrittenAt(const TempCard& on, const std::string& content, int second) {
    on.Write("DB/rq7.db", content);
    fs::last_write_time(on.Root() / "DB/rq7.db",
                        fs::file_time_type(std::chrono::seconds(1'700'000'000 + second)));
    return on.Root() / "DB/rq7.db";
}

class RecordsOnDisk : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_STATE_HOME", state.Root().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    std::string Serial() const { return card.Read("serial.yv5"); }
    // The card and its clone each write the database and record it with v, both records
    // loaded before either saves, as cards written in one run are.
    bool BothWritten(const TempCard& clone, const Validators& v) const {
        rq7::UpdateRecords first(Serial(), card.Root());
        rq7::UpdateRecords second(Serial(), clone.Root());
        first.Remember("DB/rq7.db", v, WrittenAt(card, "database", 1), 11);
        second.Remember("DB/rq7.db", v, WrittenAt(clone, "database", 2), 11);
        return first.Save() && second.Save();
    }

    TempCard state{nullptr};
    TempCard card;
};

// A card file's content hash is its bytes' hash, whatever its length against the parts it is
// read in and the blocks a read past the cache needs, on the file systems at hand (a tmpfs
// when a mount can be made).
TEST(ContentHashOf, HashesTheWholeFileAtEveryLengthAroundThePartsAndBlocks) {
    TempCard card{nullptr};
    std::vector<fs::path> folders{card.Root()};
    rq7::testing::CardMount tmpfs(card.Root() / "tmpfs", 4096);
    if (tmpfs.Mounted()) {
        folders.push_back(tmpfs.Point());
    }
    constexpr std::size_t kPart = 256 * 1024;
    const std::size_t lengths[] = {0,         1,     511,       4095,          4096,   4097,
                                   kPart - 1, kPart, kPart + 1, 3 * kPart + 7, 1 << 21};
    for (const fs::path& folder : folders) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(folder.string() + ", " + std::to_string(length) + " bytes");
            const std::string bytes =
                rq7::testing::Bytes(length, static_cast<unsigned>(length % 7));
            const fs::path file = folder / "file.bin";
            rq7::testing::WriteFile(file, bytes);
            EXPECT_EQ(rq7::ContentHashOf(file), rq7::HashOfText(bytes));
        }
    }
    EXPECT_EQ(rq7::ContentHashOf(card.Root() / "missing.bin"), std::nullopt);
    int parts = 0;
    EXPECT_EQ(rq7::ContentHashOf(folders.back() / "file.bin", [&] { return ++parts < 2; }),
              std::nullopt)
        << "a read given up is no hash";
}

TEST_F(RecordsOnDisk, SurviveTheRunForTheSameCardOnly) {
    card.Write("DB/rq7.db", "database");
    const Validators validators{"\"tab\there\"", "Tue, 22 Dec 2026 06:00:00 GMT"};
    {
        rq7::UpdateRecords records(Serial(), card.Root());
        records.Remember("DB/rq7.db", validators, card.Root() / "DB/rq7.db", 0x0123456789abcdefull);
        ASSERT_TRUE(records.Save());
    }
    const rq7::UpdateRecords again(Serial(), card.Root());
    const auto found = again.Find("DB/rq7.db");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->validators.etag, validators.etag);
    EXPECT_EQ(found->validators.lastModified, validators.lastModified);
    EXPECT_TRUE(found->state == *rq7::StateOf(card.Root() / "DB/rq7.db"));
    EXPECT_EQ(found->hash, 0x0123456789abcdefull);

    // Another card (another serial file) on the same volume never sees them.
    const rq7::UpdateRecords other(Serial() + "x", card.Root());
    EXPECT_FALSE(other.Find("DB/rq7.db").has_value());
}

TEST_F(RecordsOnDisk, ADamagedOrForeignRecordIsIgnored) {
    card.Write("a.pdf", "a");
    fs::path file;
    {
        rq7::UpdateRecords records(Serial(), card.Root());
        records.Remember("a.pdf", {"\"1\"", ""}, card.Root() / "a.pdf", 1);
        ASSERT_TRUE(records.Save());
        file = records.File();
    }
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto damaged = [&](const std::string& content) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return !rq7::UpdateRecords(Serial(), card.Root()).Find("a.pdf").has_value();
    };
    EXPECT_TRUE(damaged(text.substr(0, text.size() / 2))) << "cut short";
    std::string flipped = text;
    flipped[flipped.find("\"1\"") + 1] = '2';
    EXPECT_TRUE(damaged(flipped)) << "a changed validator";
    EXPECT_TRUE(damaged("")) << "empty";
    EXPECT_FALSE(damaged(text)) << "the record itself still loads";
    // Another card's record copied under this card's name.
    rq7::UpdateRecords foreign(Serial() + "other", card.Root());
    foreign.Remember("a.pdf", {"\"9\"", ""}, card.Root() / "a.pdf", 1);
    ASSERT_TRUE(foreign.Save());
    fs::copy_file(foreign.File(), file, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(rq7::UpdateRecords(Serial(), card.Root()).Find("a.pdf").has_value());
}

// Byte copies of one card share the serial file and, on one volume, the volume's id: each
// keeps the copy it holds, also when both save what they wrote at the same time, and what one
// of them forgets or writes anew leaves the other's as it is, unless the server's file changed.
TEST_F(RecordsOnDisk, ClonedCardsEachKeepTheCopyTheyHold) {
    TempCard clone(Serial().c_str());
    const Validators v1{"\"1\"", ""};
    const auto stateOf = [](const TempCard& on) { return *rq7::StateOf(on.Root() / "DB/rq7.db"); };
    ASSERT_TRUE(BothWritten(clone, v1));
    for (const TempCard* each : {&card, &clone}) {
        const auto found = rq7::UpdateRecords(Serial(), each->Root()).Find("DB/rq7.db");
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->state == stateOf(*each)) << each->Root();
        EXPECT_EQ(found->validators.etag, v1.etag);
    }

    // A card that failed forgets what it held; its clone still finds its own.
    {
        rq7::UpdateRecords failing(Serial(), card.Root());
        ASSERT_TRUE(failing.Find("DB/rq7.db").has_value());
        failing.ForgetAll();
        ASSERT_TRUE(failing.Save());
    }
    const auto mine = rq7::UpdateRecords(Serial(), card.Root()).Find("DB/rq7.db");
    EXPECT_FALSE(mine && mine->state == stateOf(card)) << "the failed card's copy is still there";
    const auto theirs = rq7::UpdateRecords(Serial(), clone.Root()).Find("DB/rq7.db");
    ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(theirs->state == stateOf(clone));

    // The server's file changed and the first card got it: the clone's copy of the old version
    // could only ask for a file that changed, so it goes.
    {
        rq7::UpdateRecords records(Serial(), card.Root());
        records.Remember("DB/rq7.db", {"\"2\"", ""}, WrittenAt(card, "database 2", 3), 22);
        ASSERT_TRUE(records.Save());
    }
    const auto now = rq7::UpdateRecords(Serial(), clone.Root()).Find("DB/rq7.db");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->validators.etag, "\"2\"");
    EXPECT_TRUE(now->state == stateOf(card));
    EXPECT_TRUE(rq7::AskIfChanged(now, clone.Root() / "DB/rq7.db").Empty());
}

// A card's copy as Find saw it is the one a later Remember replaces, also when the records
// were saved in between (a file tried again after the others were recorded): the old copy
// goes, the clone's stays.
TEST_F(RecordsOnDisk, TheCopyFindSawIsReplacedAfterASaveInBetween) {
    TempCard clone(Serial().c_str());
    const Validators v1{"\"1\"", ""};
    ASSERT_TRUE(BothWritten(clone, v1));
    const rq7::CardFileState old = *rq7::StateOf(card.Root() / "DB/rq7.db");
    {
        rq7::UpdateRecords records(Serial(), card.Root());
        ASSERT_TRUE(records.Find("DB/rq7.db").has_value());
        card.Write("a.pdf", "a");
        records.Remember("a.pdf", v1, card.Root() / "a.pdf", 1);
        ASSERT_TRUE(records.Save());
        // The same version written anew, as after a copy damaged in place.
        records.Remember("DB/rq7.db", v1, WrittenAt(card, "database", 4), 11);
        ASSERT_TRUE(records.Save());
    }
    WrittenAt(card, "database", 1); // the old copy's size and time again
    const auto found = rq7::UpdateRecords(Serial(), card.Root()).Find("DB/rq7.db");
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->state == old) << "the replaced copy is still recorded";
    const auto theirs = rq7::UpdateRecords(Serial(), clone.Root()).Find("DB/rq7.db");
    ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(theirs->state == *rq7::StateOf(clone.Root() / "DB/rq7.db"));
}

} // namespace
