#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "card_fixture.h"
#include "card_mount.h"
#include "recording_host.h"
#include "rq7_update.h"

namespace {

namespace fs = std::filesystem;
using rq7::CommandResult;
using rq7::testing::CardMount;
using rq7::testing::RecordingHost;
using rq7::testing::TempCard;

TEST(MarkerFiles, LeaveBothFilesEmptyAndShowNothing) {
    TempCard card;
    card.Write("F0.com", "earlier content");
    rq7::TargetDrive = card.Root().string();
    RecordingHost host;
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::Done);
    EXPECT_EQ(card.Read("F0.com"), "");
    EXPECT_EQ(card.Read("F1.com"), "");
    EXPECT_TRUE(host.events.empty()) << "no progress and no message on success";
    EXPECT_EQ(card.Snapshot().size(), 3u) << "no temporary left beside them";
}

TEST(MarkerFiles, ALinkNamedLikeAMarkerIsReplacedNotWrittenThrough) {
    TempCard card;
    TempCard elsewhere(nullptr);
    elsewhere.Write("precious", "keep me");
    fs::create_symlink(elsewhere.Root() / "precious", card.Root() / "F1.com");
    rq7::TargetDrive = card.Root().string();
    RecordingHost host;
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::Done);
    EXPECT_EQ(elsewhere.Read("precious"), "keep me");
    EXPECT_FALSE(fs::is_symlink(card.Root() / "F1.com"));
    EXPECT_EQ(card.Read("F1.com"), "");
}

TEST(MarkerFiles, CardCheckFailuresTouchNothing) {
    RecordingHost noDrive;
    rq7::TargetDrive.clear();
    EXPECT_EQ(rq7::WriteMarkerFiles(noDrive), CommandResult::CardCheckFailed);
    EXPECT_EQ(noDrive.events, (std::vector<std::string>{"message Select Drive !"}));

    TempCard notACard(nullptr);
    rq7::TargetDrive = notACard.Root().string();
    RecordingHost wrong;
    EXPECT_EQ(rq7::WriteMarkerFiles(wrong), CommandResult::CardCheckFailed);
    EXPECT_EQ(wrong.events, (std::vector<std::string>{"message Wrong Drive selected !"}));
    EXPECT_TRUE(notACard.Snapshot().empty());
}

TEST(MarkerFiles, AMarkerThatCannotBeCreatedIsReported) {
    TempCard card;
    std::unique_ptr<CardMount> mount;
    std::string reason = "the card does not allow writing there (permission denied)";
    if (CardMount::Possible()) {
        mount = std::make_unique<CardMount>(card.Root() / "mnt", 1024);
        ASSERT_TRUE(mount->Mounted());
        std::ofstream(mount->Point() / "serial.yv5") << "any content";
        std::ofstream(mount->Point() / "F0.com") << "old";
        ASSERT_TRUE(mount->MakeReadOnly());
        rq7::TargetDrive = mount->Point().string();
        reason = "the card is write-protected";
    } else {
        card.Write("F0.com", "old");
        ::chmod(card.Root().c_str(), 0555);
        rq7::TargetDrive = card.Root().string();
    }
    RecordingHost host;
    EXPECT_EQ(rq7::WriteMarkerFiles(host), CommandResult::Incomplete);
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Not everything was updated !\nF0.com: " +
                                                       reason + "\nF1.com: " + reason}));
    std::ifstream in(fs::path(rq7::TargetDrive) / "F0.com");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "old");
    ::chmod(card.Root().c_str(), 0755);
}

} // namespace
