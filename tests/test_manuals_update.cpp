#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "card_fixture.h"
#include "card_mount.h"
#include "command_test.h"
#include "rq7_update.h"
#include "test_http_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::CardMount;
using rq7::testing::Files;
using rq7::testing::Gate;
using rq7::testing::ReadFile;
using rq7::testing::Route;
using Events = std::vector<std::string>;

// The list and the files it names are registered with the server separately. A test can therefore
// list a file it never serves, which the server answers with 404, as the test of long reports
// does.
class ManualsUpdate : public rq7::testing::CommandTest {
protected:
    void List(const std::string& body) { server.Serve("DATA/FILELIST.TXT", body); }
    // Serves a file under DATA/ and returns its content.
    std::string File(const std::string& entry, std::size_t size, unsigned seed) {
        // Callers pass differing seeds so that a body stored under the wrong entry's name shows up
        // in the comparison.
        std::string content = Bytes(size, seed);
        server.Serve("DATA/" + entry, content);
        return content;
    }
    // Uses host and settings as they stand at the call, so changes to retries, connections or
    // keepAlive must be made before it.
    CommandResult Run() { return rq7::UpdateManualsAndDatabase(host, settings); }
    std::vector<std::string> Paths() const { return server.Paths(); }
};

TEST_F(ManualsUpdate, ThreeEntriesLeaveExactlyTheListedFiles) {
    List("Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\n");
    const std::string a = File("Instructions/a.pdf", 4000, 1);
    const std::string b = File("DB/b.db", 20 * 1024 * 1024, 2); // larger than one buffer
    // One byte more than the 1000 bytes for which y.txt is refused in the next test, so the two
    // together pin the size limit from both sides.
    const std::string c = File("c.txt", 1001, 3);
    // Removal reaches only unlisted files lying directly in Instructions or DB: old.pdf and old.db
    // go, while the sub-folder and the card's root keep theirs.
    card.Write("Instructions/old.pdf", "old manual");
    card.Write("Instructions/sub/kept.pdf", "sub-folder file");
    card.Write("DB/old.db", "old db");
    card.Write("other.bin", "untouched");

    EXPECT_EQ(Run(), CommandResult::Done);
    Files expected = {{"serial.yv5", card.Read("serial.yv5")},
                      {"Instructions/a.pdf", a},
                      {"Instructions/sub/kept.pdf", "sub-folder file"},
                      {"DB/b.db", b},
                      {"c.txt", c},
                      {"other.bin", "untouched"}};
    EXPECT_TRUE(card.Snapshot() == expected);
    // Three entries give positions 0 to 2, each after a refresh; the position then returns to 0
    // before the closing message.
    EXPECT_EQ(host.events, (Events{"range 3", "refresh", "pos 0", "refresh", "pos 1", "refresh",
                                   "pos 2", "pos 0", "message Done !"}));
    // The list first; its files are asked for together, in whatever order they arrive.
    std::vector<std::string> asked = Paths();
    // The list's own request stays in front and only the rest is sorted. The min keeps the start
    // of the range valid when no request was recorded at all, so that case fails in the comparison
    // instead of running past the end.
    std::sort(asked.begin() + std::min<std::ptrdiff_t>(1, std::ssize(asked)), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/DATA/FILELIST.TXT", "/DATA/DB/b.db",
                                               "/DATA/Instructions/a.pdf", "/DATA/c.txt"}));
}

TEST_F(ManualsUpdate, FailedEntriesKeepTheirOldCopyAndAreReported) {
    // The list names a.pdf in upper case; the card's copy matches it as FAT does.
    List("Instructions/A.PDF\r\ny.txt\r\n\r\nDB/new.db\r\n");
    // The error page has 5000 bytes, more than enough for a usable file, so the status alone must
    // keep it from replacing the old manual.
    server.Status("DATA/Instructions/A.PDF", 404, std::string(5000, 'x'));
    server.Serve("DATA/y.txt", std::string(1000, 'y'));
    const std::string fresh = File("DB/new.db", 3000, 4);
    card.Write("Instructions/a.pdf", "old a");
    card.Write("y.txt", "old y");

    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_EQ(card.Read("Instructions/a.pdf"), "old a");
    EXPECT_EQ(card.Read("y.txt"), "old y");
    // An entry that arrives is put in place even though the two named before it failed.
    EXPECT_TRUE(card.Read("DB/new.db") == fresh);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0], "Not everything was updated !\n"
                                "Instructions/A.PDF: not found on the server " +
                                    settings.baseUrl +
                                    " (HTTP 404)\n"
                                    "y.txt: the server " +
                                    settings.baseUrl + " sent no usable file (only 1000 bytes)");
    // The empty line takes its step without a request.
    EXPECT_EQ(host.positions, (std::vector<std::int32_t>{0, 1, 2, 3, 0}));
    // One request for the list and three for the named entries.
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(ManualsUpdate, EntriesAreFetchedByTheirOwnBytesAndWrittenByTheirName) {
    // "Manual A" with a blank; "Ü" in Windows-1252 (0xDC) and in UTF-8.
    List("Instructions/Manual A.pdf\r\nInstructions/\xDC"
         "ber.pdf\r\nDB/\xC3\xA4.db\r\n");
    const std::string manual = File("Instructions/Manual A.pdf", 2000, 5);
    server.Serve("DATA/Instructions/\xDC"
                 "ber.pdf",
                 Bytes(2000, 6));
    server.Serve("DATA/DB/\xC3\xA4.db", Bytes(2000, 7));

    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_TRUE(card.Read("Instructions/Manual A.pdf") == manual);
    // The single byte 0xDC becomes the two bytes C3 9C on the card, while the name in DB is UTF-8
    // already and keeps its bytes. The server is still asked with the bytes of the list, %DC and
    // %C3%A4.
    EXPECT_TRUE(card.Exists("Instructions/\xC3\x9C"
                            "ber.pdf"))
        << "written as UTF-8";
    EXPECT_TRUE(card.Exists("DB/\xC3\xA4.db"));
    auto paths = Paths();
    ASSERT_EQ(paths.size(), 4u);
    std::sort(paths.begin() + 1, paths.end()); // asked for together, in any order
    EXPECT_EQ(paths[1], "/DATA/DB/%C3%A4.db");
    EXPECT_EQ(paths[2], "/DATA/Instructions/%DCber.pdf");
    EXPECT_EQ(paths[3], "/DATA/Instructions/Manual%20A.pdf");
}

TEST_F(ManualsUpdate, ATooLongLineIsRefusedAndTheNextEntriesStillArrive) {
    // 13 + 140 + 4 = 157 bytes, well over the 99 that a line may have.
    const std::string longLine = "Instructions/" + std::string(140, 'x') + ".pdf";
    List(longLine + "\r\nInstructions/a.pdf\r\nDB/b.db\r\n");
    const std::string a = File("Instructions/a.pdf", 2000, 8);
    const std::string b = File("DB/b.db", 2000, 9);

    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_TRUE(card.Read("Instructions/a.pdf") == a);
    EXPECT_TRUE(card.Read("DB/b.db") == b);
    ASSERT_EQ(host.messages.size(), 1u);
    // The report cuts the entry to its first 40 characters, the 13 of "Instructions/" and 27 of
    // the x's, and then adds the dots.
    EXPECT_EQ(host.messages[0], "Not everything was updated !\nInstructions/" +
                                    std::string(27, 'x') +
                                    "...: the line in FILELIST.TXT is longer than 99 bytes");
    EXPECT_EQ(Paths().size(), 3u) << "the long line is never requested";
}

// The list format counts only ended lines; a last line without its end may still be a file
// the server means to keep, so it is neither fetched nor removed, and the run is not done.
TEST_F(ManualsUpdate, ALastLineWithoutLineEndIsNotUsedAndItsFileStays) {
    List("Instructions/a.pdf\r\nDB/b.db");
    const std::string a = File("Instructions/a.pdf", 2000, 8);
    File("DB/b.db", 2000, 9);
    card.Write("DB/b.db", "old database");

    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_TRUE(card.Read("Instructions/a.pdf") == a);
    EXPECT_EQ(card.Read("DB/b.db"), "old database");
    EXPECT_EQ(host.messages, (std::vector<std::string>{
                                 "Not everything was updated !\nFILELIST.TXT: its last line has "
                                 "no line end and was not used (DB/b.db)"}));
    EXPECT_EQ(Paths(),
              (std::vector<std::string>{"/DATA/FILELIST.TXT", "/DATA/Instructions/a.pdf"}));
}

// One way for FILELIST.TXT to be unusable, with the reason the host must be given.
struct BadList {
    const char* name;
    int status; // 0: the server is down
    std::string body;
    const char* reason; // SERVER stands for the address the command was given
};

// GoogleTest finds this overload through the type's namespace and prints a failing parameter by
// its name; without it the raw bytes of the struct would be shown.
void PrintTo(const BadList& c, std::ostream* os) {
    *os << c.name;
}

// ManualsUpdate already brings the test base class, so only the parameter interface is added here;
// deriving from TestWithParam would bring that base in twice.
class BadLists : public ManualsUpdate, public ::testing::WithParamInterface<BadList> {};

TEST_P(BadLists, NeverEmptyTheCard) {
    const BadList& c = GetParam();
    if (c.status == 0) {
        settings.baseUrl = "http://127.0.0.1:" + std::to_string(rq7::testing::UnusedPort()) + "/";
        settings.retries = 0;
    } else {
        server.Set("DATA/FILELIST.TXT", Route{c.status, c.body});
    }
    // The entry is available and of usable size, so a run that wrongly followed a bad list would
    // succeed in fetching it and change the snapshot.
    server.Serve("DATA/Instructions/a.pdf", Bytes(2000));
    card.Write("Instructions/old.pdf", "old manual");
    card.Write("DB/old.db", "old db");
    const Files before = card.Snapshot();

    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_TRUE(card.Snapshot() == before);
    ASSERT_EQ(host.messages.size(), 1u);
    // A server that cannot be reached is said first, with its address, as a common cause.
    std::string reason = c.reason;
    // The search is case-sensitive: "the server could not be reached" holds no placeholder and
    // stays as it is. The address is filled in only now because the server-down case has changed
    // it above.
    if (const auto at = reason.find("SERVER"); at != std::string::npos) {
        reason.replace(at, 6, settings.baseUrl);
    }
    // With the server down the cause stands in the heading, so the line for FILELIST.TXT ends
    // after the name.
    const std::string expected =
        c.status == 0 ? "The server " + settings.baseUrl + " could not be reached.\nFILELIST.TXT"
                      : "FILELIST.TXT: " + reason;
    EXPECT_EQ(host.messages[0], "Not everything was updated !\n" + expected);
    // With the server down there are no recorded paths and the loop has nothing to check.
    for (const auto& path : Paths()) {
        EXPECT_EQ(path, "/DATA/FILELIST.TXT") << "no entry is fetched from a bad list";
    }
}

// "TenBytes" is 5 + 2 + 1 + 2 = 10 bytes and counts as naming no files although it holds two
// names. "OnlyEmptyLines" is longer, 12 bytes, but has no entry in it. The names become part of
// the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, BadLists,
    ::testing::Values(
        BadList{"ServerDown", 0, "", "the server could not be reached"},
        BadList{"NotFound", 404, std::string(3000, 'e'),
                "not found on the server SERVER (HTTP 404)"},
        BadList{"Empty", 200, "", "the list names no files"},
        BadList{"TenBytes", 200, "a.pdf\r\nb\r\n", "the list names no files"},
        BadList{"OnlyEmptyLines", 200, "\r\n\r\n\r\n\r\n\r\n\r\n", "the list names no files"},
        BadList{"LargerThanTheBuffer", 200, rq7::testing::BigList("Instructions/a.pdf"),
                "the list is larger than 1 MiB and would be cut"}),
    [](const auto& info) { return std::string(info.param.name); });

// The folders must not depend on the list: here it fails with status 500, and they are there all
// the same.
TEST_F(ManualsUpdate, MissingFoldersAreCreatedEvenWhenNothingArrives) {
    server.Status("DATA/FILELIST.TXT", 500, std::string(2000, 'e'));
    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_TRUE(fs::is_directory(card.Root() / "Instructions"));
    EXPECT_TRUE(fs::is_directory(card.Root() / "DB"));
}

TEST_F(ManualsUpdate, NoEntryReachesOutsideTheCard) {
    // The card lies in a folder of its own, beside a folder that must stay untouched.
    const fs::path outside = card.Root() / "outside";
    const fs::path cardRoot = card.Root() / "card";
    fs::create_directories(outside);
    rq7::testing::WriteFile(outside / "victim.pdf", "outside file");
    fs::create_directories(cardRoot / "Instructions");
    // The fixture's serial.yv5 lies one level up, in what is now the parent folder, so the card
    // built here gets one of its own.
    rq7::testing::WriteFile(cardRoot / "serial.yv5", std::string(64, '1'));
    fs::create_symlink(outside, cardRoot / "Instructions" / "out");
    fs::create_symlink(outside, cardRoot / "DB"); // a folder that leads off the card
    // From here on the command works on the inner folder, while the fixture's card object still
    // refers to the parent. The checks below therefore use cardRoot.
    rq7::TargetDrive = cardRoot.string();

    // Each of the first four names resolves to a plain file name at the root:
    // "Instructions/../../w.pdf" goes down one level, up two, and ends as w.pdf. Backslashes
    // separate folders just as slashes do.
    List("../../x.pdf\r\n/y.pdf\r\n..\\..\\z.pdf\r\nInstructions/../../w.pdf\r\n"
         "Instructions/out/victim.pdf\r\nDB/victim.pdf\r\nOther/v.pdf\r\n");
    // All seven are served under their resolved names, so a refusal in the report comes from the
    // path and not from a 404.
    for (const char* name : {"x.pdf", "y.pdf", "z.pdf", "w.pdf", "Instructions/out/victim.pdf",
                             "DB/victim.pdf", "Other/v.pdf"}) {
        server.Serve(std::string("DATA/") + name, Bytes(2000));
    }

    EXPECT_EQ(Run(), CommandResult::Incomplete);
    // Climbing stops at the card's root: those names land on the root itself.
    for (const char* name : {"x.pdf", "y.pdf", "z.pdf", "w.pdf"}) {
        EXPECT_TRUE(fs::exists(cardRoot / name)) << name;
    }
    // Counting the entries also catches a file written there under a new name, which the content
    // check on victim.pdf would miss.
    std::size_t outsideFiles = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside)) {
        ++outsideFiles;
    }
    EXPECT_EQ(outsideFiles, 1u);
    EXPECT_EQ(ReadFile(outside / "victim.pdf"), "outside file");
    EXPECT_FALSE(fs::exists(cardRoot / "Other")) << "no folder but the two is created";
    for (const auto& path : Paths()) {
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(path.rfind("/DATA/", 0), 0u) << path << " leaves the server's DATA folder";
    }
    EXPECT_EQ(host.messages.at(0), "Not everything was updated !\n"
                                   "Instructions/out/victim.pdf: the path leads outside the card\n"
                                   "DB/victim.pdf: the path leads outside the card\n"
                                   "Other/v.pdf: the folder \"Other\" does not exist on the card");
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // folder outside.
    EXPECT_TRUE(fs::exists(fs::symlink_status(cardRoot / "Instructions" / "out")))
        << "an incomplete run removes nothing";

    // A complete run removes what the list no longer names. The link in Instructions is a
    // plain entry there, so it goes: the link, never its target; DB leads off the card and
    // is not emptied at all.
    List("Instructions/a.pdf\r\n");
    server.Serve("DATA/Instructions/a.pdf", Bytes(2000));
    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cardRoot / "Instructions" / "out")));
    EXPECT_TRUE(fs::exists(outside / "victim.pdf"));
    EXPECT_EQ(fs::read_symlink(cardRoot / "DB"), outside);
}

TEST_F(ManualsUpdate, LongReportsAreCutAfterTenLines) {
    std::string body;
    for (int i = 0; i < 13; ++i) {
        body += "DB/missing" + std::to_string(i) + ".db\r\n";
    }
    List(body);
    EXPECT_EQ(Run(), CommandResult::Incomplete);
    const std::string& message = host.messages.at(0);
    // The heading, ten reports and the "... and 3 more" line make 12 lines, hence 11 line breaks.
    // The ten are missing0 to missing9, which leaves 13 - 10 = 3.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 11);
    EXPECT_NE(message.find("DB/missing9.db: not found on the server " + settings.baseUrl +
                           " (HTTP 404)\n... and 3 more"),
              std::string::npos)
        << message;
}

// The stop comes while DB/b.db is held past the transfer buffer, so that its first part lies
// in a temporary on the card, and the two manuals, which arrived whole, wait there as
// temporaries: they go in place, the file under way (its temporary too) and those after it
// keep their old ones, the unlisted file stays, and nothing more is asked.
TEST_F(ManualsUpdate, StopPutsTheCompleteCopiesInPlaceAndKeepsTheRest) {
    List("Instructions/a.pdf\r\nInstructions/a2.pdf\r\nDB/b.db\r\nc.txt\r\n");
    const std::string a = File("Instructions/a.pdf", 4000, 1);
    const std::string a2 = File("Instructions/a2.pdf", 300000, 2);
    const Gate gate;
    Route held{200, Bytes(17 * 1024 * 1024, 3)};
    held.holdAt = held.body.size() - 512 * 1024; // past the 16 MiB transfer buffer
    held.hold = gate.Hold();
    server.Set("DATA/DB/b.db", held);
    File("c.txt", 2000, 4);
    card.Write("Instructions/unlisted.pdf", "unlisted");
    card.Write("DB/b.db", "old b");
    card.Write("c.txt", "old c");
    bool temporaries = false;
    host.keepAlive = [&] {
        if (gate.TimesReached() == 0) {
            return true;
        }
        temporaries = rq7::testing::TemporariesAppear(card.Root(), 3);
        return false;
    };
    // One file after the other: b.db is held only once a2.pdf has arrived whole.
    settings.connections = 1;

    EXPECT_EQ(Run(), CommandResult::Stopped);
    EXPECT_TRUE(temporaries) << "the complete copies and the first part of DB/b.db did not all "
                                "wait on the card as temporaries";
    const Files expected{{"serial.yv5", card.Read("serial.yv5")},
                         {"Instructions/a.pdf", a},
                         {"Instructions/a2.pdf", a2},
                         {"Instructions/unlisted.pdf", "unlisted"},
                         {"DB/b.db", "old b"},
                         {"c.txt", "old c"}};
    EXPECT_EQ(rq7::testing::Differences(expected, card.Snapshot()), "") << "no temporary either";
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.stopped, (Events{"Stopped: 2 files were updated, 2 were not:\n"
                                    "DB/b.db: the update was stopped\n"
                                    "c.txt: the update was stopped"}));
    EXPECT_EQ(Paths().size(), 4u) << "nothing is fetched after the stop";
}

// A stop while the list arrives changes nothing and says that the list was not had.
TEST_F(ManualsUpdate, StopDuringTheListChangesNothing) {
    const Gate gate;
    Route held{200, "Instructions/a.pdf\r\n" + std::string(5000, '#') + "\r\n"};
    // Ten bytes end inside the first entry's name, so not even one whole line has come when the
    // stop is asked for.
    held.holdAt = 10;
    held.hold = gate.Hold();
    server.Set("DATA/FILELIST.TXT", held);
    card.Write("Instructions/old.pdf", "old");
    const Files before = card.Snapshot();
    host.keepAlive = [&gate] { return gate.TimesReached() == 0; };
    EXPECT_EQ(Run(), CommandResult::Stopped);
    EXPECT_TRUE(card.Snapshot() == before);
    EXPECT_EQ(host.stopped, (Events{"Stopped: 0 files were updated, 1 was not:\n"
                                    "FILELIST.TXT: the update was stopped"}));
}

TEST_F(ManualsUpdate, ANearlyFullCardTakesEveryFileThatFitsBesideItsOldCopy) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs as a nearly full card";
    }
    const auto mount = MountCard(4 * 1024);
    ASSERT_TRUE(mount);
    // Old files and one new copy take 3 x 1200 = 3600 KiB of the 4096; a second waiting copy would
    // need 4800. The new a.db must therefore replace its old file before b.db is written.
    const std::size_t size = 1200 * 1024; // two old files plus one new copy fit, not two
    mount->Write("DB/a.db", Bytes(size, 1));
    mount->Write("DB/b.db", Bytes(size, 2));
    List("DB/a.db\r\nDB/b.db\r\n");
    const std::string a = File("DB/a.db", size, 3);
    const std::string b = File("DB/b.db", size, 4);

    EXPECT_EQ(Run(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    EXPECT_TRUE(mount->Read("DB/a.db") == a);
    EXPECT_TRUE(mount->Read("DB/b.db") == b);
}

TEST_F(ManualsUpdate, AnUnlistedFileThatCannotBeRemovedIsReported) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "needs root to bind-mount a write-protected folder";
    }
    List("DB/new.db\r\n");
    const std::string fresh = File("DB/new.db", 3000, 1);
    card.Write("Instructions/retired.pdf", "retired");
    const fs::path folder = card.Root() / "Instructions";
    // The folder turns write-protected, as a card's folder can when its file system has
    // gone read-only under us.
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    // Linux ignores the read-only flag on the call that creates a bind mount, so it takes this
    // second call, a remount, to set it.
    const bool readOnly =
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // The result and readOnly are only stored here and checked after the unmount. A failed ASSERT
    // leaves the test at once, and before the unmount it would leave the folder mounted.
    const CommandResult result = Run();
    ::umount2(folder.c_str(), MNT_DETACH);
    ASSERT_TRUE(readOnly);

    EXPECT_EQ(result, CommandResult::Incomplete);
    EXPECT_EQ(host.messages.at(0), "Not everything was updated !\n"
                                   "Instructions/retired.pdf: could not be removed from the card "
                                   "(the card is write-protected)");
    EXPECT_TRUE(card.Read("DB/new.db") == fresh);
    EXPECT_EQ(card.Read("Instructions/retired.pdf"), "retired");
}

TEST_F(ManualsUpdate, ATemporaryLeftByAnInterruptedRunIsRemoved) {
    card.Write("DB/.rq7-abc123.tmp", "stub of an earlier run");
    // Unlisted files on the root are otherwise left alone, like other.bin in the first test, so
    // this one can go only because it is recognised as a temporary.
    card.Write(".rq7-0a1b2c.tmp", "stub on the root");
    List("DB/base.db\r\n");
    const std::string b = File("DB/base.db", 2000, 1);
    EXPECT_EQ(Run(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    EXPECT_FALSE(card.Exists("DB/.rq7-abc123.tmp"));
    EXPECT_FALSE(card.Exists(".rq7-0a1b2c.tmp"));
    EXPECT_TRUE(card.Read("DB/base.db") == b);
}

} // namespace
