#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "card_file_writer.h"
#include "card_fixture.h"
#include "content_hash.h"

namespace {

using rq7::testing::Bytes;
using rq7::testing::TempCard;

std::uint64_t Hash(const std::string& text, std::size_t split = std::string::npos) {
    rq7::ContentHash hash;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    split = std::min(split, text.size());
    hash.Add(data, split);
    hash.Add(data + split, text.size() - split);
    return hash.Value();
}

TEST(ContentHash, MatchesKnownValuesWhateverTheSplit) {
    EXPECT_EQ(Hash(""), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(Hash("a"), 0xD24EC4F1A98C6E5Bull);
    EXPECT_EQ(Hash("abc"), 0x44BC2CF5AD770999ull);
    const std::string long_text = Bytes(1000, 7);
    for (std::size_t split : {0u, 1u, 31u, 32u, 33u, 500u, 999u}) {
        EXPECT_EQ(Hash(long_text, split), Hash(long_text)) << split;
    }
    EXPECT_NE(Hash(long_text), Hash(Bytes(1000, 8)));
}

bool HasTemporary(const TempCard& card) {
    for (const auto& entry : std::filesystem::directory_iterator(card.Root())) {
        if (rq7::IsTemporaryName(entry.path().filename().string())) {
            return true;
        }
    }
    return false;
}

TEST(CardFileWriter, ReplacesTheOldFileOnlyOnCommit) {
    TempCard card;
    card.Write("update.YV5", "old");
    const std::string fresh = Bytes(3000);
    {
        rq7::CardFileWriter writer(card.Root() / "update.YV5");
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(writer.Append(reinterpret_cast<const std::uint8_t*>(fresh.data()), 1000).ok);
        EXPECT_EQ(card.Read("update.YV5"), "old");
        EXPECT_TRUE(HasTemporary(card));
        ASSERT_TRUE(
            writer.Append(reinterpret_cast<const std::uint8_t*>(fresh.data()) + 1000, 2000).ok);
        const rq7::CardStatus status = writer.Commit();
        ASSERT_TRUE(status.ok) << status.reason;
    }
    EXPECT_EQ(card.Read("update.YV5"), fresh);
    EXPECT_FALSE(HasTemporary(card));
}

TEST(CardFileWriter, AbandonedWriteLeavesOldFileAndNoTemporary) {
    TempCard card;
    card.Write("update.YV5", "old");
    {
        rq7::CardFileWriter writer(card.Root() / "update.YV5");
        ASSERT_TRUE(writer.Open().ok);
        const std::string part = Bytes(5000);
        ASSERT_TRUE(
            writer.Append(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()).ok);
    } // destroyed without Commit, as on any failure
    EXPECT_EQ(card.Read("update.YV5"), "old");
    EXPECT_FALSE(HasTemporary(card));
}

TEST(CardFileWriter, StaleTemporariesGoAndNothingElse) {
    TempCard card;
    card.Write(".rq7-abc123.tmp", "left by a killed run");
    card.Write("keep.tmp", "a user's file");
    card.Write(".rq7-notes.txt", "a user's file");
    std::filesystem::create_directory(card.Root() / ".rq7-dir00.tmp");
    rq7::RemoveStaleTemporaries(card.Root());
    EXPECT_FALSE(card.Exists(".rq7-abc123.tmp"));
    EXPECT_TRUE(card.Exists("keep.tmp"));
    EXPECT_TRUE(card.Exists(".rq7-notes.txt"));
    EXPECT_TRUE(card.Exists(".rq7-dir00.tmp"));
}

TEST(CardFileWriter, ALinkInTheFilesPlaceIsReplacedNotWrittenThrough) {
    TempCard card;
    TempCard outside(nullptr);
    outside.Write("victim", "outside the card");
    std::filesystem::create_symlink(outside.Root() / "victim", card.Root() / "F0.com");
    rq7::CardFileWriter writer(card.Root() / "F0.com");
    ASSERT_TRUE(writer.Open().ok);
    ASSERT_TRUE(writer.Commit().ok);
    EXPECT_EQ(outside.Read("victim"), "outside the card");
    EXPECT_FALSE(std::filesystem::is_symlink(card.Root() / "F0.com"));
    EXPECT_EQ(card.Read("F0.com"), "");
}

TEST(CardFileWriter, FolderThatCannotBeWrittenReportsAndKeepsFile) {
    TempCard card;
    card.Write("security.yv5", "old");
    const bool root = ::geteuid() == 0;
    std::string mountPoint;
    if (root) {
        // A read-only mount is what a write-protected card looks like.
        mountPoint = (card.Root() / "ro").string();
        std::filesystem::create_directory(mountPoint);
        ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m"), 0);
        std::filesystem::path file = std::filesystem::path(mountPoint) / "security.yv5";
        ::close(::creat(file.c_str(), 0644));
        ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                  0);
    } else {
        ::chmod(card.Root().c_str(), 0555);
    }
    const std::filesystem::path target =
        root ? std::filesystem::path(mountPoint) / "security.yv5" : card.Root() / "security.yv5";
    rq7::CardFileWriter writer(target);
    const rq7::CardStatus status = writer.Open();
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, root ? "the card is write-protected"
                                  : "the card does not allow writing there (permission denied)");
    if (root) {
        ::umount(mountPoint.c_str());
    } else {
        ::chmod(card.Root().c_str(), 0755);
    }
    EXPECT_EQ(card.Read("security.yv5"), "old");
}

} // namespace

namespace {

// The card changes what was written before the read-back: a failing or counterfeit card.
TEST(CardFileWriter, ACardThatDoesNotKeepTheDataIsCaught) {
    struct Case {
        const char* name;
        bool shorten; // the card lost the tail instead of flipping a byte
    };
    for (const Case c : {Case{"flipped byte", false}, Case{"lost tail", true}}) {
        TempCard card;
        card.Write("Resources.YV5", "old");
        const std::string fresh = Bytes(200000);
        rq7::CardFileWriter writer(card.Root() / "Resources.YV5");
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(
            writer.Append(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()).ok);
        for (const auto& entry : std::filesystem::directory_iterator(card.Root())) {
            if (rq7::IsTemporaryName(entry.path().filename().string())) {
                if (c.shorten) {
                    std::filesystem::resize_file(entry.path(), fresh.size() - 10);
                } else {
                    std::FILE* file = std::fopen(entry.path().c_str(), "r+b");
                    ASSERT_NE(file, nullptr);
                    std::fseek(file, 123456, SEEK_SET);
                    std::fputc(fresh[123456] ^ 0x01, file);
                    std::fclose(file);
                }
            }
        }
        const rq7::CardStatus status = writer.Commit();
        EXPECT_FALSE(status.ok) << c.name;
        EXPECT_EQ(status.reason, "the card did not keep the data (read-back differs)") << c.name;
        writer.Abandon();
        EXPECT_EQ(card.Read("Resources.YV5"), "old") << c.name;
        EXPECT_FALSE(HasTemporary(card)) << c.name;
    }
}

} // namespace
