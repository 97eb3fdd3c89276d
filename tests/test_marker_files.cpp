/*
 * Checks the command that leaves two empty files, F0.com and F1.com, on the card: the normal case,
 * a link in a marker's place, a failed card check and a card that cannot be written. The command
 * takes only a host and finds the card through the global rq7::TargetDrive, so tests steer it by
 * changing that path or the card's contents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "card_mount.h"
#include "command_test.h"
#include "recording_host.h"
#include "rq7_update.h"

namespace {

namespace fs = std::filesystem;
using rq7::CommandResult;
using rq7::testing::CardMount;
using rq7::testing::RecordingHost;
using rq7::testing::TempCard;

class MarkerFiles : public rq7::testing::CommandTest {};

TEST_F(MarkerFiles, LeaveBothFilesEmptyAndShowNothing) {
    card.Write("F0.com", "earlier content");
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::Done);
    EXPECT_EQ(card.Read("F0.com"), "");
    EXPECT_EQ(card.Read("F1.com"), "");
    EXPECT_TRUE(host.events.empty()) << "no progress and no message on success";
    // The three are serial.yv5 and the two markers, so the count also proves that F1.com, absent
    // before, was created.
    EXPECT_EQ(card.Snapshot().size(), 3u) << "no temporary left beside them";
}

TEST_F(MarkerFiles, ALinkNamedLikeAMarkerIsReplacedNotWrittenThrough) {
    // A folder made with nullptr has no serial.yv5; here it only holds the link's target.
    TempCard elsewhere(nullptr);
    elsewhere.Write("precious", "keep me");
    fs::create_symlink(elsewhere.Root() / "precious", card.Root() / "F1.com");
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::Done);
    EXPECT_EQ(elsewhere.Read("precious"), "keep me");
    EXPECT_FALSE(fs::is_symlink(card.Root() / "F1.com"));
    EXPECT_EQ(card.Read("F1.com"), "");
}

TEST_F(MarkerFiles, CardCheckFailuresTouchNothing) {
    rq7::TargetDrive.clear();
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::CardCheckFailed);
    EXPECT_EQ(host.events, (std::vector<std::string>{"message Select Drive !"}));

    TempCard notACard(nullptr);
    rq7::TargetDrive = notACard.Root().string();
    // A second host keeps the first failure's message out of this comparison.
    RecordingHost wrong;
    EXPECT_EQ(rq7::WriteMarkerFiles(wrong), CommandResult::CardCheckFailed);
    EXPECT_EQ(wrong.events, (std::vector<std::string>{"message Wrong Drive selected !"}));
    EXPECT_TRUE(notACard.Snapshot().empty());
}

TEST_F(MarkerFiles, AMarkerThatCannotBeCreatedIsReported) {
    // Declared outside the branch so that the mount lasts until the final checks.
    std::unique_ptr<CardMount> mount;
    std::string reason = "the card does not allow writing there (permission denied)";
    // Permission bits do not stop root, so where mounting is possible a read-only mount does it,
    // and otherwise mode 0555. The old marker must be written before either takes effect.
    if (CardMount::Possible()) {
        mount = MountCard(1024, "any content");
        ASSERT_TRUE(mount);
        mount->Write("F0.com", "old");
        ASSERT_TRUE(mount->MakeReadOnly());
        reason = "the card is write-protected";
    } else {
        card.Write("F0.com", "old");
        ::chmod(card.Root().c_str(), 0555);
    }
    // The checks from here on are EXPECTs, so the test always reaches the last line, which makes
    // the folder writable again.
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::Incomplete);
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Not everything was updated !\nF0.com: " +
                                                       reason + "\nF1.com: " + reason}));
    // The path goes through TargetDrive because the card may be the mount or the fixture's folder.
    EXPECT_EQ(rq7::testing::ReadFile(fs::path(rq7::TargetDrive) / "F0.com"), "old");
    ::chmod(card.Root().c_str(), 0755);
}

} // namespace
