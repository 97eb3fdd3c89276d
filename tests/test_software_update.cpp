#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "card_fixture.h"
#include "card_mount.h"
#include "command_test.h"
#include "recording_host.h"
#include "rq7_update.h"
#include "test_http_server.h"
#include "transfer_buffers.h"

namespace {

using namespace std::chrono_literals;
using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::CardMount;
using rq7::testing::Gate;
using rq7::testing::RecordingHost;
using rq7::testing::Route;
using rq7::testing::TempCard;
using Events = std::vector<std::string>;

constexpr const char* kFolder = "UUU/FFFFFFFF00000001/";

class SoftwareUpdate : public rq7::testing::CommandTest {
protected:
    // The server's name for the last file is update.yv5, while the copy on the card is update.YV5;
    // the tests have to use the right one on each side. A test that needs another answer calls Set
    // for that path afterwards.
    void ServeAll() {
        server.Serve(std::string(kFolder) + "security.yv5", security);
        server.Serve(std::string(kFolder) + "Resources.YV5", resources);
        server.Serve(std::string(kFolder) + "update.yv5", update);
    }
    CommandResult Run() { return rq7::UpdateSoftware(host, settings); }

    std::string security = Bytes(5000, 1);
    // Large enough not to fit the 8 MiB card of FullCardKeepsItsOldFiles and to be cut off beyond
    // the transfer buffer in the broken download.
    std::string resources = Bytes(17 * 1024 * 1024, 2);
    // One byte above the 1000 that are refused as no usable file, so this is the smallest file
    // that counts.
    std::string update = Bytes(1001, 3);
};

// The first answer waits until the other two files are asked for: they do not wait for it
// to arrive whole before their requests go out.
TEST_F(SoftwareUpdate, TheThreeFilesAreAskedForTogether) {
    ServeAll();
    // Atomic because the server's callback writes it while the test's own thread is inside Run.
    std::atomic<bool> together{false};
    Route first{200, security};
    first.onRequest = [&] {
        // Waits at most 500 times 10 ms, about 5 seconds, so files asked for one by one make the
        // test fail instead of hang.
        for (int i = 0; i < 500 && server.Requests().size() < 3; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        together = server.Requests().size() >= 3;
    };
    server.Set(std::string(kFolder) + "security.yv5", first);
    // Needs to be at least 3, or the third request would wait for a free connection and never
    // arrive during the hold.
    settings.connections = 6;
    settings.stallTimeout = 30s; // the held answer is no stall

    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_TRUE(together) << "the other files are asked for while the first is held";
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(card.Read("security.yv5") == security);
    EXPECT_TRUE(card.Read("Resources.YV5") == resources);
    EXPECT_TRUE(card.Read("update.YV5") == update);
}

TEST_F(SoftwareUpdate, WritesTheThreeFilesWithProgressAndDone) {
    ServeAll();
    card.Write("update.YV5", "old");
    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_TRUE(card.Read("security.yv5") == security);
    EXPECT_TRUE(card.Read("Resources.YV5") == resources);
    EXPECT_TRUE(card.Read("update.YV5") == update);
    // The bar gets its range, moves through 1, 3, 5 and 10, and goes back to 0 after the message.
    // This order is fixed even though the downloads overlap.
    EXPECT_EQ(host.events, (Events{"range 10", "refresh", "pos 1", "refresh", "pos 3", "refresh",
                                   "pos 5", "pos 10", "message Done !", "pos 0"}));
    // Asked for together: in whatever order they reached the server.
    std::vector<std::string> asked = server.Paths();
    // Byte order puts capitals first, hence Resources before security.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/UUU/FFFFFFFF00000001/Resources.YV5",
                                               "/UUU/FFFFFFFF00000001/security.yv5",
                                               "/UUU/FFFFFFFF00000001/update.yv5"}));
    EXPECT_EQ(card.Snapshot().size(), 4u) << "only the serial file and the three files";
}

TEST_F(SoftwareUpdate, NoDriveChosen) {
    rq7::TargetDrive.clear();
    EXPECT_EQ(Run(), CommandResult::CardCheckFailed);
    // The command ends at the message: no progress position is set, and nothing is asked of the
    // server.
    EXPECT_EQ(host.events, (Events{"range 10", "message Select Drive !"}));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SoftwareUpdate, NotADeviceCard) {
    ServeAll();
    struct Case {
        const char* name;
        const char* serial; // nullptr: no serial file
        bool serialIsFolder = false;
    };
    // An absent, a short and an empty serial file, and a folder in its place, must all lead to the
    // same message.
    for (const Case& c :
         {Case{"no serial file", nullptr},
          Case{"63-byte serial file",
               "111111112222222244444444888888880000000000000000000000000000000"},
          Case{"empty serial file", ""}, Case{"a folder named serial.yv5", nullptr, true}}) {
        TempCard other(c.serial);
        if (c.serialIsFolder) {
            std::filesystem::create_directory(other.Root() / "serial.yv5");
        }
        rq7::TargetDrive = other.Root().string();
        // A new host for each case, as events pile up in it and the comparison covers the whole
        // list.
        RecordingHost fresh;
        EXPECT_EQ(rq7::UpdateSoftware(fresh, settings), CommandResult::CardCheckFailed) << c.name;
        EXPECT_EQ(fresh.events, (Events{"range 10", "message Wrong Drive selected !"})) << c.name;
        // The card must hold just what the case put there. The folder is not counted by Snapshot,
        // so that case expects 0 like the one without a serial file.
        EXPECT_EQ(other.Snapshot().size(), c.serial ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SoftwareUpdate, TheFileSystemRootIsAChosenDriveButNotACard) {
    // On a machine with such a file the root could pass as a card, and the command would go on to
    // write into it.
    if (std::filesystem::exists("/serial.yv5")) {
        GTEST_SKIP() << "this machine has a /serial.yv5";
    }
    ServeAll();
    rq7::TargetDrive = "/";
    EXPECT_EQ(Run(), CommandResult::CardCheckFailed);
    // Not the "Select Drive !" of an empty TargetDrive: a lone slash counts as a choice, and the
    // check of the serial file turns it down.
    EXPECT_EQ(host.events, (Events{"range 10", "message Wrong Drive selected !"}));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SoftwareUpdate, ServerDownLeavesTheCardAndSaysSo) {
    card.Write("security.yv5", "old s");
    card.Write("update.YV5", "old u");
    const auto before = card.Snapshot();
    settings.baseUrl = "http://127.0.0.1:" + std::to_string(rq7::testing::UnusedPort()) + "/";
    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_EQ(card.Snapshot(), before);
    // The bar runs its full course and returns to 0 even though no file arrived.
    EXPECT_EQ(host.positions, (std::vector<std::int32_t>{1, 3, 5, 10, 0}));
    // An assertion that ends the test, since the next check reads messages[0].
    ASSERT_EQ(host.messages.size(), 1u);
    // Said once, first, with the server's address; then the files.
    EXPECT_EQ(host.messages[0], "Not everything was updated !\nThe server " + settings.baseUrl +
                                    " could not be reached.\n"
                                    "security.yv5\nResources.YV5\nupdate.YV5");
}

TEST_F(SoftwareUpdate, FilesThatDoNotCountKeepTheirOldCopies) {
    server.Serve(std::string(kFolder) + "security.yv5", security);
    // A 200 answer is not enough: with 1000 bytes the body is refused for its size, and the old
    // copy stays.
    server.Serve(std::string(kFolder) + "Resources.YV5", Bytes(1000)); // one byte short
    // update.yv5 is missing: the server's 404 page is larger than 1000 bytes.
    card.Write("Resources.YV5", "old r");
    card.Write("update.YV5", "old u");
    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_TRUE(card.Read("security.yv5") == security);
    EXPECT_EQ(card.Read("Resources.YV5"), "old r");
    EXPECT_EQ(card.Read("update.YV5"), "old u");
    // The 404 is reported as not found, although its page is long enough to pass the size check;
    // the status has to be looked at before the size. security.yv5 succeeded and is not listed.
    EXPECT_EQ(host.messages.at(0), "Not everything was updated !\n"
                                   "Resources.YV5: the server " +
                                       settings.baseUrl +
                                       " sent no usable file (only 1000 bytes)\n"
                                       "update.YV5: not found on the server " +
                                       settings.baseUrl + " (HTTP 404)");
    EXPECT_EQ(host.positions.back(), 0);
}

// Resources.YV5 breaks off once its first part filled the transfer buffer and went onto the
// card as a temporary, beside security.yv5's, which arrived whole; every try to continue it
// breaks off at once.
TEST_F(SoftwareUpdate, BrokenDownloadKeepsTheOldFileAndLeavesNoTemporary) {
    ServeAll();
    Route broken{200, resources};
    broken.breakAfter = rq7::kTransferBufferSize + 64 * 1024;
    std::atomic<bool> temporaries{false};
    // Holds the answer exactly where it will break, so the card is looked at while the download is
    // still open. After Run the temporaries are gone and could not be seen.
    broken.holdAt = broken.breakAfter;
    broken.hold = [&](const std::atomic<bool>&) {
        temporaries = rq7::testing::TemporariesAppear(card.Root(), 2);
    };
    Route rest{200, resources};
    rest.breakAfter = 0;
    // Later requests for the same path get this route, which sends nothing of the body, so no
    // retry can complete the file.
    broken.then = std::make_shared<Route>(rest);
    server.Set(std::string(kFolder) + "Resources.YV5", broken);
    card.Write("Resources.YV5", "old r");
    EXPECT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_TRUE(temporaries) << "the broken copy and the whole one were on the card";
    EXPECT_EQ(card.Read("Resources.YV5"), "old r");
    // The serial file, security, update and the old Resources.
    EXPECT_EQ(card.Snapshot().size(), 4u) << "no temporary file left";
    EXPECT_EQ(host.messages.at(0), "Not everything was updated !\n"
                                   "Resources.YV5: the download from the server " +
                                       settings.baseUrl + " broke off");
}

TEST_F(SoftwareUpdate, CardThatCannotBeWrittenIsLeftAsItWas) {
    ServeAll();
    std::unique_ptr<CardMount> mount;
    // Permission bits do not hold back root, so where a mount is possible a read-only one is used,
    // and otherwise the folder's mode. The two give different reasons in the message.
    if (CardMount::Possible()) {
        mount = MountCard(4096);
        ASSERT_TRUE(mount);
        // The old file has to be written before the mount becomes read-only.
        mount->Write("update.YV5", "old");
        ASSERT_TRUE(mount->MakeReadOnly());
    } else {
        // The folder's mode is put back at the end of the test, so that the temporary card can be
        // cleared away.
        card.Write("update.YV5", "old");
        ::chmod(card.Root().c_str(), 0555);
    }
    EXPECT_EQ(Run(), CommandResult::Incomplete);
    const std::string reason = mount ? "the card is write-protected"
                                     : "the card does not allow writing there (permission denied)";
    EXPECT_EQ(host.messages.at(0), "Not everything was updated !\nsecurity.yv5: " + reason +
                                       "\nResources.YV5: " + reason + "\nupdate.YV5: " + reason);
    // Read through TargetDrive because the card in use is either the mounted one or the fixture's.
    EXPECT_EQ(rq7::testing::ReadFile(std::filesystem::path(rq7::TargetDrive) / "update.YV5"),
              "old");
    ::chmod(card.Root().c_str(), 0755);
}

TEST_F(SoftwareUpdate, ReadsTheCardOnceAtItsStart) {
    ServeAll();
    TempCard other;
    // A drive chosen while the command runs must not redirect its later files.
    host.keepAlive = [&other] {
        // Switches the drive whenever the host is asked whether to go on. The command has to keep
        // the path it read at its start, or files would land on the other card.
        rq7::TargetDrive = other.Root().string();
        return true;
    };
    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_TRUE(card.Exists("update.YV5"));
    EXPECT_FALSE(other.Exists("update.YV5"));
    EXPECT_FALSE(other.Exists("security.yv5"));
}

// The stop comes while Resources.YV5 is held past the transfer buffer, so that its first part
// lies in a temporary on the card, and security.yv5, which arrived whole, waits there as a
// temporary too: it goes in place, the file under way and the one after it keep their old
// copies (its temporary goes), and the account says so.
TEST_F(SoftwareUpdate, StopPutsTheCompleteCopiesInPlaceAndFetchesNothingMore) {
    ServeAll();
    const Gate gate;
    Route held{200, resources};
    held.holdAt = resources.size() - 512 * 1024; // past the 16 MiB transfer buffer
    held.hold = gate.Hold();
    server.Set(std::string(kFolder) + "Resources.YV5", held);
    card.Write("security.yv5", "old s");
    card.Write("Resources.YV5", "old r");
    card.Write("update.YV5", "old u");
    bool temporary = false;
    host.keepAlive = [&] {
        if (gate.TimesReached() == 0) {
            return true;
        }
        temporary = rq7::testing::TemporariesAppear(card.Root(), 2);
        return false;
    };
    settings.connections = 1; // one file after the other: the third is not asked yet
    EXPECT_EQ(Run(), CommandResult::Stopped);
    EXPECT_TRUE(temporary) << "security.yv5 and the first part of Resources.YV5 did not both "
                              "wait on the card as temporaries";
    const rq7::testing::Files expected{{"serial.yv5", card.Read("serial.yv5")},
                                       {"security.yv5", security},
                                       {"Resources.YV5", "old r"},
                                       {"update.YV5", "old u"}};
    EXPECT_EQ(rq7::testing::Differences(expected, card.Snapshot()), "") << "no temporary either";
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.stopped, (Events{"Stopped: 1 file was updated, 2 were not:\n"
                                    "Resources.YV5: the update was stopped\n"
                                    "update.YV5: the update was stopped"}));
    EXPECT_EQ(server.Requests().size(), 2u) << "update.yv5 is never asked for";
}

} // namespace
