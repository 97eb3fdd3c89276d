// One card is a set of one: each case runs the same command for one card and for two, and
// expects of every card what one card gets, the message and the stop account bare for one
// card and under each card's root for two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/thread_start.h"
#include "card_fixture.h"
#include "card_mount.h"
#include "fat_card.h"
#include "recording_host.h"
#include "records/copy_checks.h"
#include "rq7_update.h"
#include "test_http_server.h"

namespace {

using namespace std::chrono_literals;
using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::CardMount;
using rq7::testing::Route;
using rq7::testing::TempCard;
using Lines = std::vector<std::string>;

constexpr const char* kSerials[] = {
    "1111111122222222444444448888888800000000000000000000000000000011",
    "1111111122222222444444448888888800000000000000000000000000000012",
};

class OnePath : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        settings.baseUrl = server.BaseUrl();
        settings.stallTimeout = 5000ms;
        settings.retryPause = 10ms;
        if (const char* state = std::getenv("XDG_STATE_HOME")) {
            previousState_ = state;
        }
        ::setenv("XDG_STATE_HOME", (state_.Root() / "state").c_str(), 1);
        for (std::size_t i = 0; i < GetParam(); ++i) {
            holders_.push_back(std::make_unique<TempCard>(kSerials[i]));
            roots.push_back(holders_.back()->Root());
        }
        Serve("Instructions/a.pdf", Bytes(4000, 1));
        Serve("DB/b.db", Bytes(3 * 1024 * 1024, 2));
        Serve("c.txt", Bytes(1001, 3));
        List("Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\n");
        Write("DB/b.db", "old database");
        Write("Instructions/old.pdf", "unlisted");
    }
    void TearDown() override {
        mounts_.clear();
        if (previousState_) {
            ::setenv("XDG_STATE_HOME", previousState_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }

    // Every card becomes a tmpfs of sizeKiB (root only; the test skips otherwise).
    bool MountCards(unsigned sizeKiB) {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            auto mount =
                std::make_unique<CardMount>(holders_[i]->Root() / "mnt", sizeKiB, kSerials[i]);
            if (!mount->Mounted()) {
                return false;
            }
            roots[i] = mount->Point();
            mounts_.push_back(std::move(mount));
        }
        Write("DB/b.db", "old database");
        Write("Instructions/old.pdf", "unlisted");
        return true;
    }
    // A tmpfs on folder of every card.
    bool MountOnFolder(const std::string& folder) {
        for (const auto& root : roots) {
            auto mount = std::make_unique<CardMount>(root / folder, 1024);
            if (!mount->Mounted()) {
                return false;
            }
            mounts_.push_back(std::move(mount));
        }
        return true;
    }

    void Serve(const std::string& entry, std::string body, const std::string& etag = {}) {
        Route route{200, std::move(body)};
        route.etag = etag;
        routes[entry] = route;
        server.Set("DATA/" + entry, route);
    }
    void List(const std::string& body) { server.Serve("DATA/FILELIST.TXT", body); }
    void Write(const std::string& relative, const std::string& content) const {
        for (const auto& root : roots) {
            rq7::testing::WriteFile(root / relative, content);
        }
    }
    std::string Read(std::size_t card, const std::string& relative) const {
        return rq7::testing::ReadFile(roots[card] / relative);
    }
    std::vector<std::string> Roots() const {
        std::vector<std::string> text;
        for (const auto& root : roots) {
            text.push_back(root.string());
        }
        return text;
    }
    CommandResult Manuals() { return rq7::UpdateManualsAndDatabase(host, Roots(), settings); }

    // What every card says, bare for one card, under each root for several.
    std::string Each(const std::string& part) const {
        if (roots.size() == 1) {
            return part;
        }
        std::string text;
        for (const auto& root : roots) {
            text += (text.empty() ? "" : "\n") + root.string() + ": " + part;
        }
        return text;
    }
    std::size_t Asked(const std::string& path) const {
        const auto paths = server.Paths();
        return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
    }

    rq7::testing::TestHttpServer server;
    rq7::testing::RecordingHost host;
    rq7::ClientSettings settings;
    std::vector<std::filesystem::path> roots;
    std::map<std::string, Route> routes;

private:
    TempCard state_{nullptr};
    std::optional<std::string> previousState_;
    std::vector<std::unique_ptr<TempCard>> holders_;
    std::vector<std::unique_ptr<CardMount>> mounts_; // before the holders go
};

TEST_P(OnePath, AStopWhileTheListComesGivesTheAccount) {
    host.keepAlive = [] { return false; };
    ASSERT_EQ(Manuals(), CommandResult::Stopped);
    EXPECT_EQ(host.stopped, Lines{Each("Stopped: 0 files were updated, 1 was not:\n"
                                       "FILELIST.TXT: the update was stopped")});
    EXPECT_TRUE(host.messages.empty());
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_EQ(Read(c, "DB/b.db"), "old database");
        EXPECT_EQ(Read(c, "Instructions/old.pdf"), "unlisted");
    }
}

// The stop comes while the database is on its way: the manual had arrived whole and goes in
// place, a file found current counts as updated, a refused entry keeps its own reason.
TEST_P(OnePath, AStopAccountsForCurrentAndRefusedFilesByTheirOwnReasons) {
    Serve("Instructions/a.pdf", routes["Instructions/a.pdf"].body, "\"a1\"");
    Serve("c.txt", routes["c.txt"].body, "\"c1\"");
    ASSERT_EQ(Manuals(), CommandResult::Done);
    rq7::testing::Gate gate;
    Route held{200, Bytes(8 * 1024 * 1024, 8)};
    held.holdAt = 1024 * 1024;
    held.hold = gate.Hold();
    server.Set("DATA/DB/b.db", held);
    List("Instructions/a.pdf\r\nDB/b.db\r\nSERIAL.YV5\r\nc.txt\r\n");
    host.keepAlive = [&] { return gate.TimesReached() == 0; };
    ASSERT_EQ(Manuals(), CommandResult::Stopped);
    gate.Open();
    EXPECT_EQ(host.stopped,
              Lines{Each("Stopped: 1 file was updated, 3 were not:\n"
                         "DB/b.db: the update was stopped\n"
                         "SERIAL.YV5: the list may not replace the card's serial file\n"
                         "c.txt: the update was stopped")});
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_EQ(Read(c, "Instructions/a.pdf"), routes["Instructions/a.pdf"].body);
        EXPECT_EQ(Read(c, "DB/b.db"), routes["DB/b.db"].body) << "the first run's copy stays";
    }
}

TEST_P(OnePath, AWholeAnswerToAConditionalRequestIsWrittenEvenWithTheRecordedTag) {
    Serve("Instructions/a.pdf", routes["Instructions/a.pdf"].body, "\"a1\"");
    ASSERT_EQ(Manuals(), CommandResult::Done);
    std::vector<ino_t> before;
    for (const auto& root : roots) {
        struct stat info {};
        ASSERT_EQ(::stat((root / "Instructions/a.pdf").c_str(), &info), 0);
        before.push_back(info.st_ino);
    }
    Route ignoring = routes["Instructions/a.pdf"];
    ignoring.honourConditions = false; // it sends the file whole, with the same tag
    server.Set("DATA/Instructions/a.pdf", ignoring);
    server.ClearRequests();
    ASSERT_EQ(Manuals(), CommandResult::Done);
    ASSERT_EQ(Asked("/DATA/Instructions/a.pdf"), 1u);
    for (const auto& request : server.Requests()) {
        if (request.path == "/DATA/Instructions/a.pdf") {
            EXPECT_EQ(request.headers.count("if-none-match"), 1u) << "asked conditionally";
        }
    }
    for (std::size_t c = 0; c < roots.size(); ++c) {
        struct stat info {};
        ASSERT_EQ(::stat((roots[c] / "Instructions/a.pdf").c_str(), &info), 0);
        EXPECT_NE(info.st_ino, before[c]) << "a 200 is no \"not modified\"";
        EXPECT_EQ(Read(c, "Instructions/a.pdf"), routes["Instructions/a.pdf"].body);
    }
}

// A second run reads the card's copies while the requests of the files before are in flight;
// a copy that is not as recorded is still never asked for with its record's validators, so
// the server cannot call it current. The last card's copy goes wrong, the others stay good.
TEST_P(OnePath, ACopyNotAsRecordedIsAskedForWholeWhileTheOthersStayCurrent) {
    const std::string name = "Instructions/a.pdf";
    struct Row {
        const char* what;
        bool damage;         // a byte flipped in place, its size and time kept
        bool removeWhenRead; // removed after its size and time were judged, before it is read
        bool noCheckThread;  // the card's copies are read on its lane, as without threads
    };
    const Row rows[] = {
        {"damaged in place", true, false, false},
        {"removed before it is read", false, true, false},
        {"damaged in place, no check thread", true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& [entry, route] : std::map<std::string, Route>(routes)) {
            Serve(entry, route.body, "\"" + entry + "-1\"");
        }
        ASSERT_EQ(Manuals(), CommandResult::Done) << ::testing::PrintToString(host.messages);
        const std::filesystem::path wrong = roots.back() / name;
        if (row.damage) {
            struct stat before {};
            ASSERT_EQ(::stat(wrong.c_str(), &before), 0);
            rq7::testing::FlipByte(wrong, 100);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, wrong.c_str(), times, 0), 0);
        }
        std::vector<ino_t> kept;
        for (const auto& root : roots) {
            struct stat info {};
            ASSERT_EQ(::stat((root / name).c_str(), &info), 0);
            kept.push_back(info.st_ino);
        }
        if (row.removeWhenRead) {
            rq7::CopyChecks::SetBeforeRead([wrong](const std::filesystem::path& path) {
                if (path == wrong) {
                    std::filesystem::remove(path);
                }
            });
        }
        if (row.noCheckThread) {
            rq7::SetThreadStartRefusal(
                [](const char* what) { return std::string(what) == "hash"; });
        }
        server.ClearRequests();
        host = {};
        const CommandResult result = Manuals();
        rq7::CopyChecks::SetBeforeRead({});
        rq7::SetThreadStartRefusal({});
        ASSERT_EQ(result, CommandResult::Done) << ::testing::PrintToString(host.messages);
        EXPECT_EQ(host.messages, Lines{Each("Done !")});
        for (const auto& request : server.Requests()) {
            if (request.path == "/DATA/" + name) {
                EXPECT_EQ(request.headers.count("if-none-match"), 0u)
                    << "a copy not as recorded is never asked for conditionally";
            } else if (request.path != "/DATA/FILELIST.TXT") {
                EXPECT_EQ(request.headers.count("if-none-match"), 1u) << request.path;
            }
        }
        EXPECT_EQ(Asked("/DATA/" + name), 1u) << "asked once, for every card";
        for (std::size_t c = 0; c < roots.size(); ++c) {
            EXPECT_EQ(Read(c, name), routes[name].body) << roots[c];
            struct stat info {};
            ASSERT_EQ(::stat((roots[c] / name).c_str(), &info), 0);
            if (c + 1 < roots.size()) {
                EXPECT_EQ(info.st_ino, kept[c]) << roots[c] << ": its good copy is current";
            } else if (!row.removeWhenRead) {
                EXPECT_NE(info.st_ino, kept[c]) << roots[c] << ": rewritten, never current";
            }
        }
    }
}

TEST_P(OnePath, EveryFileThatIsFetchedIsAnnouncedWithItsPlace) {
    List("Instructions/a.pdf\r\nSERIAL.YV5\r\nDB/b.db\r\nc.txt\r\n");
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    EXPECT_EQ(host.started, (Lines{"1 of 4, then 1", "3 of 4, then 3", "4 of 4, then 4"}));
    rq7::testing::RecordingHost software;
    for (const auto& root : roots) {
        rq7::testing::WriteFile(root / "serial.yv5", kSerials[0]); // one device folder
    }
    (void)rq7::UpdateSoftware(software, Roots(), settings);
    EXPECT_EQ(software.started, (Lines{"1 of 3, then 3", "2 of 3, then 5", "3 of 3, then 10"}));
}

// The window's and the console's "in all" adds up what each file reported last: a file that
// came whole before its turn (the small ones here, while the list's order held them) still
// reports every byte it brought.
TEST_P(OnePath, EveryFileReportsAllItsBytes) {
    ASSERT_EQ(Manuals(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    for (const char* entry : {"Instructions/a.pdf", "DB/b.db", "c.txt"}) {
        ASSERT_TRUE(host.lastBytes.count(entry)) << entry;
        EXPECT_EQ(host.lastBytes.at(entry), routes.at(entry).body.size()) << entry;
    }
}

// A file whose request is under way is read while the cards still take the file before it,
// but goes onto a card only as its path is judged in its turn: here Docs/c.txt is asked for
// ahead of its turn, and its folder on the card becomes a link to elsewhere as the server
// gets the request. Nothing goes through the link.
TEST_P(OnePath, AFileReadBeforeItsTurnGoesOnlyWhereItsPathHoldsInItsTurn) {
    TempCard elsewhere(nullptr);
    Route c{200, Bytes(1001, 4)};
    c.onRequest = [&] {
        for (const auto& root : roots) {
            std::filesystem::remove_all(root / "Docs");
            std::filesystem::create_directory_symlink(elsewhere.Root(), root / "Docs");
        }
    };
    server.Set("DATA/Docs/c.txt", c);
    List("Instructions/a.pdf\r\nDB/b.db\r\nDocs/c.txt\r\n");
    Write("Docs/kept.txt", "in the folder");
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_NE(host.messages.front().find("Docs/c.txt: "), std::string::npos)
        << host.messages.front();
    EXPECT_EQ(Asked("/DATA/Docs/c.txt"), 1u);
    EXPECT_TRUE(rq7::testing::SnapshotOf(elsewhere.Root()).empty()) << "written through a link";
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_TRUE(std::filesystem::is_symlink(roots[c] / "Docs"));
        EXPECT_EQ(Read(c, "Instructions/a.pdf"), routes["Instructions/a.pdf"].body);
        EXPECT_TRUE(Read(c, "DB/b.db") == routes["DB/b.db"].body);
        EXPECT_TRUE(rq7::testing::TemporariesBelow(roots[c]).empty());
    }
}

TEST_P(OnePath, AFileLargerThanTheCardIsRefusedBeforeAByteIsWritten) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "needs root to mount a tmpfs card";
    }
    ASSERT_TRUE(MountCards(1024));
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    EXPECT_EQ(host.messages, Lines{Each("Not everything was updated !\n"
                                        "DB/b.db: the file is larger than the card can hold")});
    EXPECT_EQ(Asked("/DATA/DB/b.db"), 1u) << "asked once, never again to make room";
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_EQ(Read(c, "DB/b.db"), "old database");
        EXPECT_EQ(Read(c, "Instructions/old.pdf"), "unlisted");
        EXPECT_EQ(Read(c, "c.txt"), routes["c.txt"].body);
        EXPECT_TRUE(rq7::testing::TemporariesBelow(roots[c]).empty());
    }
}

// Two databases fit only in place of their old copies, not beside them: both are tried again
// at the end, one after the other, and the stop comes while the second one's body arrives. The
// first one is in place by then and counts as updated, as any copy that arrived whole does.
TEST_P(OnePath, AStopDuringTheSecondTriesCountsTheFilesAlreadyInPlace) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "needs root to mount a tmpfs card";
    }
    ASSERT_TRUE(MountCards(7680));
    Write("DB/b.db", Bytes(3 * 1024 * 1024, 5));
    Write("DB/e.db", Bytes(3 * 1024 * 1024, 6));
    Serve("DB/b.db", routes["DB/b.db"].body, "\"b1\"");
    rq7::testing::Gate gate;
    Route second{200, Bytes(3 * 1024 * 1024, 7)};
    second.holdAt = 1024 * 1024;
    second.hold = gate.Hold();
    Route first{200, second.body};
    first.then = std::make_shared<const Route>(second); // the second try waits at the gate
    server.Set("DATA/DB/e.db", first);
    List("Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\nDB/e.db\r\n");
    host.keepAlive = [&] { return gate.TimesReached() == 0; };
    ASSERT_EQ(Manuals(), CommandResult::Stopped);
    gate.Open();
    EXPECT_EQ(host.stopped, Lines{Each("Stopped: 3 files were updated, 1 was not:\n"
                                       "DB/e.db: the update was stopped")});
    EXPECT_EQ(Asked("/DATA/DB/b.db"), 2u) << "tried again at the end, once for every card";
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_EQ(Read(c, "DB/b.db"), routes["DB/b.db"].body);
        EXPECT_EQ(Read(c, "DB/e.db"), Bytes(3 * 1024 * 1024, 6)) << "the old copy stays";
        EXPECT_EQ(Read(c, "Instructions/old.pdf"), "unlisted");
        EXPECT_TRUE(rq7::testing::TemporariesBelow(roots[c]).empty());
    }
    // What is in place is recorded: the next run asks for it with what it got.
    server.ClearRequests();
    host.keepAlive = [] { return true; };
    Serve("DB/e.db", Bytes(3 * 1024 * 1024, 7));
    ASSERT_EQ(Manuals(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    for (const auto& request : server.Requests()) {
        if (request.path == "/DATA/DB/b.db") {
            EXPECT_EQ(request.headers.count("if-none-match"), 1u) << "asked conditionally";
        }
    }
}

TEST_P(OnePath, UnlistedFilesStayWhenAFolderIsOnAnotherDrive) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "needs root to mount a tmpfs on a card folder";
    }
    ASSERT_TRUE(MountOnFolder("DB"));
    Write("DB/other.db", "not listed");
    List("Instructions/a.pdf\r\nc.txt\r\n");
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    EXPECT_EQ(host.messages,
              Lines{Each("Not everything was updated !\nDB: the folder is on another drive")});
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_EQ(Read(c, "Instructions/old.pdf"), "unlisted") << "the run is incomplete";
        EXPECT_EQ(Read(c, "DB/other.db"), "not listed");
        EXPECT_EQ(Read(c, "Instructions/a.pdf"), routes["Instructions/a.pdf"].body);
    }
}

// A FUSE card whose daemon stops (as a failing reader or a hung driver does) among good
// cards: it is left behind with its reason and the others are done; with no other card, the
// command still ends.
class HungCard : public OnePath {
protected:
    void SetUp() override {
        OnePath::SetUp();
        if (const std::string why = rq7::testing::FatCard::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        fat = std::make_unique<rq7::testing::FatCard>(16 * 1024);
        ASSERT_TRUE(fat->Mounted()) << fat->Problem();
        rq7::testing::WriteFile(fat->Point() / "serial.yv5", kFatSerial);
        rq7::testing::WriteFile(fat->Point() / "DB/b.db", "old database");
        roots.insert(roots.begin(), fat->Point()); // the first card hangs; the rest do not
        roots.pop_back();
    }
    void TearDown() override {
        fat.reset(); // continues the daemon first: the card's own thread then ends
        OnePath::TearDown();
    }
    // The hung card's part and the good cards' parts of the closing message.
    void ExpectLeftBehind(const std::string& text) const {
        const std::string hung = (roots.size() > 1 ? fat->Point().string() + ": " : std::string()) +
                                 "Not everything was updated !";
        EXPECT_EQ(text.rfind(hung, 0), 0u) << text;
        EXPECT_NE(text.find("the card stopped answering (it may be failing or was removed)"),
                  std::string::npos)
            << text;
        for (std::size_t c = 1; c < roots.size(); ++c) {
            EXPECT_NE(text.find(roots[c].string() + ": Done !"), std::string::npos) << text;
            EXPECT_EQ(Read(c, "DB/b.db"), routes.at("DB/b.db").body);
            EXPECT_EQ(Read(c, "c.txt"), routes.at("c.txt").body);
        }
    }

    static constexpr const char* kFatSerial =
        "1111111122222222444444448888888800000000000000000000000000000019";
    std::unique_ptr<rq7::testing::FatCard> fat;
};

TEST_P(HungCard, ACardThatStopsAnsweringDuringTheRunIsLeftBehind) {
    Route paused = routes["DB/b.db"];
    paused.onRequest = [this] { fat->Pause(); };
    server.Set("DATA/DB/b.db", paused);
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    ExpectLeftBehind(host.messages[0]);
}

// The card stops answering while its copies are read ahead for a second run.
TEST_P(HungCard, ACardThatStopsAnsweringWhileItsCopiesAreReadIsLeftBehind) {
    for (const auto& [entry, route] : std::map<std::string, Route>(routes)) {
        Serve(entry, route.body, "\"" + entry + "-1\"");
    }
    ASSERT_EQ(Manuals(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    const std::filesystem::path hung = fat->Point();
    rq7::CopyChecks::SetBeforeRead([&](const std::filesystem::path& path) {
        if (path.string().rfind(hung.string() + "/", 0) == 0) {
            fat->Pause();
        }
    });
    host = {};
    const CommandResult result = Manuals();
    rq7::CopyChecks::SetBeforeRead({});
    EXPECT_EQ(result, CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    ExpectLeftBehind(host.messages[0]);
}

TEST_P(HungCard, ACardThatDoesNotAnswerItsCheckHoldsNoOtherBack) {
    ASSERT_TRUE(fat->Pause());
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    ExpectLeftBehind(host.messages[0]);
}

TEST_P(HungCard, AStopEndsTheCommandWhateverTheHungCardDoes) {
    Route paused = routes["DB/b.db"];
    paused.onRequest = [this] { fat->Pause(); };
    server.Set("DATA/DB/b.db", paused);
    // The stop comes once the hung card holds the others back.
    host.keepAlive = [&] { return Asked("/DATA/DB/b.db") == 0; };
    ASSERT_EQ(Manuals(), CommandResult::Stopped);
    ASSERT_EQ(host.stopped.size(), 1u);
    const std::string& account = host.stopped[0];
    EXPECT_NE(account.find("the card stopped answering (it may be failing or was removed)"),
              std::string::npos)
        << account;
    for (std::size_t c = 1; c < roots.size(); ++c) {
        EXPECT_NE(account.find(roots[c].string() + ": Stopped: "), std::string::npos) << account;
        EXPECT_EQ(Read(c, "DB/b.db"), "old database");
    }
}

// On the hung card the new database fits only in place of its old copy: it is tried again at
// the end, and the card stops answering when that try's request comes.
TEST_P(HungCard, ACardThatStopsAnsweringDuringASecondTryIsLeftBehind) {
    std::filesystem::remove(fat->Point() / "DB/b.db"); // this FUSE card grows no file in place
    rq7::testing::WriteFile(fat->Point() / "DB/b.db", Bytes(3 * 1024 * 1024, 9));
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(fat->Point().c_str(), &fs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(free, 2u * 1024 * 1024);
    rq7::testing::WriteFile(fat->Point() / "filler.bin", std::string(free - 1024 * 1024, 'f'));
    Route second = routes["DB/b.db"];
    second.onRequest = [this] { fat->Pause(); };
    Route first = routes["DB/b.db"];
    first.then = std::make_shared<const Route>(second);
    server.Set("DATA/DB/b.db", first);
    ASSERT_EQ(Manuals(), CommandResult::Incomplete);
    EXPECT_EQ(Asked("/DATA/DB/b.db"), 2u) << "once for every card, once more for the hung one";
    ASSERT_EQ(host.messages.size(), 1u);
    ExpectLeftBehind(host.messages[0]);
}

TEST_P(HungCard, ACardThatStopsAnsweringWhileItsMarkersAreWrittenIsLeftBehind) {
    fat->PauseWhenLogged("F0.com");
    EXPECT_EQ(rq7::WriteMarkerFiles(host, Roots()), CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    const std::string& text = host.messages[0];
    const std::string hung = (roots.size() > 1 ? fat->Point().string() + ": " : std::string()) +
                             "Not everything was updated !";
    EXPECT_EQ(text.rfind(hung, 0), 0u) << text;
    EXPECT_NE(text.find("F0.com: the card stopped answering (it may be failing or was removed)"),
              std::string::npos)
        << text;
    for (std::size_t c = 1; c < roots.size(); ++c) {
        EXPECT_NE(text.find(roots[c].string() + ": Done !"), std::string::npos) << text;
        for (const char* marker : {"F0.com", "F1.com"}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(roots[c] / marker)) << marker;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, HungCard, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param) + "Cards"; });

// A thread the computer cannot start fails the work it was for, never the process.
TEST_P(OnePath, ACardWhoseWorkCannotStartFailsAloneAndTheOthersAreDone) {
    std::size_t lanes = 0;
    rq7::SetThreadStartRefusal(
        [&](const char* what) { return std::string(what) == "lane" && ++lanes == roots.size(); });
    const CommandResult result = Manuals();
    rq7::SetThreadStartRefusal({});
    EXPECT_EQ(result, CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    const std::string& text = host.messages[0];
    const std::string part = (roots.size() > 1 ? roots.back().string() + ": " : std::string()) +
                             "Not everything was updated !";
    EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_NE(text.find("could not start its work on the computer"), std::string::npos) << text;
    EXPECT_EQ(Read(roots.size() - 1, "DB/b.db"), "old database");
    EXPECT_EQ(Read(roots.size() - 1, "Instructions/old.pdf"), "unlisted");
    EXPECT_TRUE(rq7::testing::TemporariesBelow(roots.back()).empty());
    for (std::size_t c = 0; c + 1 < roots.size(); ++c) {
        EXPECT_NE(text.find(roots[c].string() + ": Done !"), std::string::npos) << text;
        EXPECT_EQ(Read(c, "DB/b.db"), routes["DB/b.db"].body);
    }
}

TEST_P(OnePath, WithoutABatchWorkerTheGroupsGoInPlaceAllTheSame) {
    rq7::SetThreadStartRefusal([](const char* what) { return std::string(what) == "batch"; });
    const CommandResult result = Manuals();
    rq7::SetThreadStartRefusal({});
    EXPECT_EQ(result, CommandResult::Done);
    for (std::size_t c = 0; c < roots.size(); ++c) {
        EXPECT_EQ(Read(c, "DB/b.db"), routes["DB/b.db"].body);
        EXPECT_EQ(Read(c, "c.txt"), routes["c.txt"].body);
        EXPECT_FALSE(std::filesystem::exists(roots[c] / "Instructions/old.pdf"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, OnePath, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param) + "Cards"; });

} // namespace
