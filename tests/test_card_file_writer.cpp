#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card_file_writer.h"
#include "card_fixture.h"
#include "card_mount.h"
#include "content_hash.h"
#include "fat_card.h"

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

namespace {

using rq7::testing::CardMount;
using rq7::testing::FatCard;

const std::uint8_t* Data(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

dev_t DeviceOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

bool HasTemporaryIn(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (rq7::IsTemporaryName(entry.path().filename().string())) {
            return true;
        }
    }
    return false;
}

#define SKIP_WITHOUT_FAT_CARD(card)                                                                \
    if (const std::string why = FatCard::Unavailable(); !why.empty()) {                            \
        GTEST_SKIP() << why;                                                                       \
    }                                                                                              \
    FatCard card(1024);                                                                            \
    if (!card.Mounted()) {                                                                         \
        GTEST_SKIP() << card.Problem();                                                            \
    }

// On FUSE only an fsync per file and per folder reaches the daemon, and the read-back must come
// from the daemon too: the log of a real one shows, for each file, its temporary flushed, then
// opened afresh and read, and only then renamed over the file.
TEST(CardFileWriter, OnAFuseCardEachFileIsFlushedAndReadBackFromTheDaemon) {
    SKIP_WITHOUT_FAT_CARD(card)
    std::filesystem::create_directory(card.Point() / "DATA");
    {
        std::FILE* old = std::fopen((card.Point() / "update.YV5").c_str(), "wb");
        ASSERT_NE(old, nullptr);
        std::fputs("old", old);
        std::fclose(old);
    }
    const std::map<std::string, std::string> files = {{"update.YV5", Bytes(70000, 1)},
                                                      {"DATA/Resources.YV5", Bytes(5000, 2)},
                                                      {"DATA/F0.com", Bytes(1, 3)}};
    const dev_t device = DeviceOf(card.Point());
    std::vector<std::unique_ptr<rq7::CardFileWriter>> writers;
    for (const auto& [name, content] : files) {
        writers.push_back(std::make_unique<rq7::CardFileWriter>(card.Point() / name, device));
        ASSERT_TRUE(writers.back()->Open().ok) << name;
        ASSERT_TRUE(writers.back()->Append(Data(content), content.size()).ok) << name;
    }
    // As a batch does it: the one flush for the whole card is no use here.
    EXPECT_FALSE(writers.front()->FlushFileSystem());
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->Flush().ok);
        writer->StartReadBack();
    }
    for (auto& writer : writers) {
        const rq7::CardStatus finished = writer->Finish();
        ASSERT_TRUE(finished.ok) << finished.reason;
    }
    for (const auto& folder : {card.Point(), card.Point() / "DATA"}) {
        const rq7::CardStatus synced = rq7::SyncFolder(folder);
        EXPECT_TRUE(synced.ok) << synced.reason;
    }
    ASSERT_TRUE(card.Unmount());

    const std::vector<FatCard::Request> requests = card.Requests();
    // The path each OPEN named, and whether it was for reading only.
    const auto opened = [&](std::size_t i, std::string* path) {
        std::istringstream text(requests[i].text);
        std::string open, flags, hex;
        text >> open >> flags >> hex >> *path;
        return (std::stoul(hex, nullptr, 16) & O_ACCMODE) == O_RDONLY;
    };
    const auto find = [&](std::size_t from, std::size_t to, const std::string& opcode,
                          unsigned long node) {
        for (std::size_t i = from; i < to; ++i) {
            if (requests[i].opcode == opcode && requests[i].node == node) {
                return i;
            }
        }
        return to;
    };
    std::size_t lastRename = 0;
    for (const auto& [name, content] : files) {
        // "rename /DATA/.rq7-XXXXXX.tmp /DATA/F0.com"
        std::size_t rename = requests.size();
        std::string temporary;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            std::istringstream text(requests[i].text);
            std::string word, from, to;
            if (requests[i].opcode == "RENAME" && text >> word >> from >> to && to == "/" + name) {
                rename = i;
                temporary = from;
            }
        }
        ASSERT_LT(rename, requests.size()) << name << " was not renamed into place";
        lastRename = std::max(lastRename, rename);
        unsigned long node = 0;
        std::size_t readOpen = rename;
        for (std::size_t i = 0; i < rename; ++i) {
            std::string path;
            if (requests[i].opcode == "OPEN" && !opened(i, &path) && path == temporary) {
                node = requests[i].node;
            }
        }
        ASSERT_NE(node, 0u) << name;
        const std::size_t fsync = find(0, rename, "FSYNC", node);
        ASSERT_LT(fsync, rename) << name << " was not flushed before its rename";
        for (std::size_t i = fsync; i < rename; ++i) {
            std::string path;
            if (requests[i].opcode == "OPEN" && opened(i, &path) && path == temporary) {
                readOpen = i;
            }
        }
        ASSERT_LT(readOpen, rename) << name << " was not opened afresh for the read-back";
        EXPECT_LT(find(readOpen, rename, "READ", node), rename)
            << name << " was not read back from the daemon";
    }
    bool folderFlushed = false;
    for (std::size_t i = lastRename; i < requests.size(); ++i) {
        folderFlushed = folderFlushed || requests[i].opcode == "FSYNCDIR";
    }
    EXPECT_TRUE(folderFlushed) << "no folder was flushed after the renames";

    for (const auto& [name, content] : files) {
        EXPECT_EQ(card.ImageFile("/" + name), content) << name;
    }
    const FatCard::ToolRun check = card.Check();
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

// fusefat answers a write to a full card with EPERM; that is the card being full (the caller
// retries once space is freed), not a refusal.
TEST(CardFileWriter, AFuseCardThatSaysNotPermittedWhenFullIsFull) {
    SKIP_WITHOUT_FAT_CARD(card)
    const std::string big = Bytes(2 << 20);
    {
        rq7::CardFileWriter writer(card.Point() / "Resources.YV5", DeviceOf(card.Point()));
        ASSERT_TRUE(writer.Open().ok);
        const rq7::CardStatus status = writer.Append(Data(big), big.size());
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.error, ENOSPC);
        EXPECT_EQ(status.reason, "the card is full");
    }
    EXPECT_FALSE(HasTemporaryIn(card.Point()));
    ASSERT_TRUE(card.Unmount());
    const FatCard::ToolRun check = card.Check();
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

// fusefat stores ASCII names only and answers EPERM for the rest: the copy is made (under an
// ASCII temporary name) but cannot take its own name. That is the name's fault, not a
// missing permission.
TEST(CardFileWriter, ANameTheCardCannotStoreIsSaidSo) {
    SKIP_WITHOUT_FAT_CARD(card)
    const std::string content = Bytes(3000);
    {
        rq7::CardFileWriter writer(card.Point() / "Ger\xC3\xA4t.pdf", DeviceOf(card.Point()));
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(writer.Append(Data(content), content.size()).ok);
        ASSERT_TRUE(writer.Flush().ok);
        const rq7::CardStatus status = writer.Finish();
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, "the card does not accept this file name");
    }
    EXPECT_FALSE(HasTemporaryIn(card.Point()));
    // fusefat's own failed rename drops the temporary's entry but not its clusters, which
    // fsck.vfat then reclaims; that is the driver's, so the image is not checked here.
}

// With room left, EPERM is what it says: here a folder made immutable.
TEST(CardFileWriter, NotPermittedWithRoomLeftIsARefusal) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "mounting a tmpfs card needs root";
    }
    TempCard holder(nullptr);
    CardMount mount(holder.Root() / "card", 1024);
    ASSERT_TRUE(mount.Mounted());
    const std::filesystem::path folder = mount.Point() / "DATA";
    std::filesystem::create_directory(folder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = FS_IMMUTABLE_FL;
    if (fd < 0 || ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        GTEST_SKIP() << "this tmpfs cannot make a folder immutable";
    }
    rq7::CardFileWriter writer(folder / "Resources.YV5", DeviceOf(mount.Point()));
    const rq7::CardStatus status = writer.Open();
    flags = 0;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, EPERM);
    EXPECT_EQ(status.reason, "the card does not allow writing there (permission denied)");
}

// A card unmounted under the command can leave its mount folder; paths through it lead onto
// the computer's disk, and nothing of the update may land there.
TEST(CardFileWriter, NothingIsWrittenOnceTheCardIsGone) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "mounting a tmpfs card needs root";
    }
    enum class Gone { BeforeTheCopy, BeforeTheRename };
    for (const Gone gone : {Gone::BeforeTheCopy, Gone::BeforeTheRename}) {
        SCOPED_TRACE(gone == Gone::BeforeTheCopy ? "before the copy" : "before the rename");
        TempCard holder(nullptr);
        CardMount mount(holder.Root() / "card", 1024);
        ASSERT_TRUE(mount.Mounted());
        const dev_t device = DeviceOf(mount.Point());
        const std::string fresh = Bytes(10000);
        rq7::CardFileWriter writer(mount.Point() / "update.YV5", device);
        rq7::CardStatus status;
        if (gone == Gone::BeforeTheCopy) {
            ASSERT_EQ(::umount2(mount.Point().c_str(), MNT_DETACH), 0);
            status = writer.Open();
        } else {
            ASSERT_TRUE(writer.Open().ok);
            ASSERT_TRUE(writer.Append(Data(fresh), fresh.size()).ok);
            ASSERT_TRUE(writer.Flush().ok);
            writer.StartReadBack();
            ASSERT_EQ(::umount2(mount.Point().c_str(), MNT_DETACH), 0);
            status = writer.Finish();
        }
        writer.Abandon();
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.error, ENODEV);
        EXPECT_EQ(status.reason, "the card was removed");
        EXPECT_TRUE(std::filesystem::is_empty(mount.Point())) << "written onto the bare folder";
    }
}

TEST(CardFileWriter, AFolderThatCannotBeFlushedIsReported) {
    TempCard card;
    const rq7::CardStatus status = rq7::SyncFolder(card.Root() / "gone");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, ENOENT);
    EXPECT_EQ(status.reason, "the card was removed");
}

} // namespace
