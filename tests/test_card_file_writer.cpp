#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card/card_file_writer.h"
#include "card/card_write_batch.h"
#include "card/content_hash.h"
#include "card/thread_start.h"
#include "card_fixture.h"
#include "card_mount.h"
#include "fat_card.h"

namespace {

using rq7::testing::Bytes;
using rq7::testing::CardMount;
using rq7::testing::DataOf;
using rq7::testing::DeviceOf;
using rq7::testing::FatCard;
using rq7::testing::TempCard;

std::uint64_t Hash(const std::string& text, std::size_t split = std::string::npos) {
    rq7::ContentHash hash;
    const std::uint8_t* data = DataOf(text);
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

bool HasTemporary(const std::filesystem::path& folder) {
    return !rq7::testing::TemporariesBelow(folder).empty();
}

TEST(CardFileWriter, AbandonedWriteLeavesOldFileAndNoTemporary) {
    TempCard card;
    card.Write("update.YV5", "old");
    {
        rq7::CardFileWriter writer(card.Root() / "update.YV5");
        ASSERT_TRUE(writer.Open().ok);
        const std::string part = Bytes(5000);
        ASSERT_TRUE(writer.Append(DataOf(part), part.size()).ok);
        EXPECT_TRUE(HasTemporary(card.Root()));
    } // destroyed before it was put in place, as on any failure
    EXPECT_EQ(card.Read("update.YV5"), "old");
    EXPECT_FALSE(HasTemporary(card.Root()));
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

TEST(CardFileWriter, FolderThatCannotBeWrittenReportsAndKeepsFile) {
    TempCard card;
    card.Write("security.yv5", "old");
    std::unique_ptr<CardMount> mount;
    std::filesystem::path folder = card.Root();
    if (CardMount::Possible()) {
        // A read-only mount is what a write-protected card looks like.
        mount = std::make_unique<CardMount>(card.Root() / "ro", 1024);
        ASSERT_TRUE(mount->Mounted());
        mount->Write("security.yv5", "old");
        ASSERT_TRUE(mount->MakeReadOnly());
        folder = mount->Point();
    } else {
        ::chmod(card.Root().c_str(), 0555);
    }
    rq7::CardFileWriter writer(folder / "security.yv5");
    const rq7::CardStatus status = writer.Open();
    ::chmod(card.Root().c_str(), 0755);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, mount ? "the card is write-protected"
                                   : "the card does not allow writing there (permission denied)");
    EXPECT_EQ(rq7::testing::ReadFile(folder / "security.yv5"), "old");
}

// The card changes what was written before the read-back: a failing or counterfeit card.
TEST(CardFileWriter, ACardThatDoesNotKeepTheDataIsCaught) {
    struct Case {
        const char* name;
        bool shorten; // the card lost the tail instead of flipping a byte
    };
    for (const Case c : {Case{"flipped byte", false}, Case{"lost tail", true}}) {
        SCOPED_TRACE(c.name);
        TempCard card;
        card.Write("Resources.YV5", "old");
        const std::string fresh = Bytes(200000);
        rq7::CardFileWriter writer(card.Root() / "Resources.YV5");
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(writer.Append(DataOf(fresh), fresh.size()).ok);
        for (const std::string& temporary : rq7::testing::TemporariesBelow(card.Root())) {
            const std::filesystem::path path = card.Root() / temporary;
            if (c.shorten) {
                std::filesystem::resize_file(path, fresh.size() - 10);
            } else {
                rq7::testing::FlipByte(path, 123456);
            }
        }
        const rq7::CardStatus status = rq7::CardWriteBatch::PutInPlace(writer);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, "the card did not keep the data (read-back differs)");
        writer.Abandon();
        EXPECT_EQ(card.Read("Resources.YV5"), "old");
        EXPECT_FALSE(HasTemporary(card.Root()));
    }
}

// A large copy is read back part by part while it arrives, and the rest after its last byte.
// A part spoiled while it was on its way and put right again once it had been read back shows
// that it was read early: a single read-back after the last byte would find it whole. A part
// is read back once the next one is started, and is surely done once a further one is.
TEST(CardFileWriter, ALargeCopyIsReadBackInPartsWhileItArrives) {
    constexpr std::uint64_t kPart = rq7::CardFileWriter::kReadBackPart;
    constexpr std::size_t kChunk = 1 << 20;
    const std::string fresh = Bytes(4 * kPart + 100000, 9);
    struct Spoil {
        std::uint64_t afterBytes; // once this much was appended
        std::uint64_t offset;     // the byte flipped
    };
    struct Case {
        const char* name;
        std::vector<Spoil> spoils;
        bool kept;
    };
    const Case cases[] = {
        {"nothing spoiled", {}, true},
        {"the first part spoiled on its way, put right after its read-back",
         {{kPart + kChunk, 1000}, {3 * kPart + kChunk, 1000}},
         false},
        {"the second part spoiled on its way, put right after its read-back",
         {{2 * kPart, kPart + 5}, {4 * kPart, kPart + 5}},
         false},
        {"the last part spoiled after the last byte", {{fresh.size(), fresh.size() - 5}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempCard card;
        card.Write("rq7.db", "old");
        rq7::CardFileWriter writer(card.Root() / "rq7.db");
        ASSERT_TRUE(writer.Open().ok);
        const std::vector<std::string> temporaries = rq7::testing::TemporariesBelow(card.Root());
        ASSERT_EQ(temporaries.size(), 1u);
        const std::filesystem::path temporary = card.Root() / temporaries.front();
        std::size_t spoiled = 0;
        for (std::size_t done = 0; done < fresh.size();) {
            const std::size_t size = std::min(kChunk, fresh.size() - done);
            ASSERT_TRUE(writer.Append(DataOf(fresh) + done, size).ok);
            done += size;
            for (; spoiled < c.spoils.size() && c.spoils[spoiled].afterBytes <= done; ++spoiled) {
                rq7::testing::FlipByte(temporary, c.spoils[spoiled].offset);
            }
        }
        ASSERT_EQ(spoiled, c.spoils.size());
        const rq7::CardStatus status = rq7::CardWriteBatch::PutInPlace(writer);
        writer.Abandon();
        EXPECT_EQ(status.ok, c.kept) << status.reason;
        if (c.kept) {
            EXPECT_TRUE(card.Read("rq7.db") == fresh) << "the new copy is not in place";
        } else {
            EXPECT_EQ(status.reason, "the card did not keep the data (read-back differs)");
            EXPECT_EQ(card.Read("rq7.db"), "old");
        }
        EXPECT_FALSE(HasTemporary(card.Root()));
    }
}

// A computer that cannot start the parts' reader still gets every byte of a large copy checked:
// it is read back whole after its flush, so a part spoiled on its way is caught there.
TEST(CardFileWriter, ALargeCopyWithoutAPartReaderIsReadBackWhole) {
    constexpr std::uint64_t kPart = rq7::CardFileWriter::kReadBackPart;
    const std::string fresh = Bytes(3 * kPart + 100000, 7);
    rq7::SetThreadStartRefusal([](const char* what) { return std::string(what) == "parts"; });
    for (const bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "the first part spoiled on its way" : "nothing spoiled");
        TempCard card;
        card.Write("rq7.db", "old");
        rq7::CardFileWriter writer(card.Root() / "rq7.db");
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(writer.Append(DataOf(fresh), 2 * kPart).ok);
        if (spoil) {
            rq7::testing::FlipByte(
                card.Root() / rq7::testing::TemporariesBelow(card.Root()).front(), 1000);
        }
        ASSERT_TRUE(writer.Append(DataOf(fresh) + 2 * kPart, fresh.size() - 2 * kPart).ok);
        const rq7::CardStatus status = rq7::CardWriteBatch::PutInPlace(writer);
        writer.Abandon();
        EXPECT_EQ(status.ok, !spoil) << status.reason;
        EXPECT_TRUE(card.Read("rq7.db") == (spoil ? std::string("old") : fresh));
        EXPECT_FALSE(HasTemporary(card.Root()));
    }
    rq7::SetThreadStartRefusal({});
}

// fusefat answers a write to a full card with EPERM; that is the card being full (the caller
// retries once space is freed), not a refusal.
TEST(CardFileWriter, AFuseCardThatSaysNotPermittedWhenFullIsFull) {
    SKIP_WITHOUT_FAT_CARD(card)
    const std::string big = Bytes(2 << 20);
    {
        rq7::CardFileWriter writer(card.Point() / "Resources.YV5", DeviceOf(card.Point()));
        ASSERT_TRUE(writer.Open().ok);
        const rq7::CardStatus status = writer.Append(DataOf(big), big.size());
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.error, ENOSPC);
        EXPECT_EQ(status.reason, "the card is full");
    }
    EXPECT_FALSE(HasTemporary(card.Point()));
    ASSERT_TRUE(card.Unmount());
    const FatCard::ToolRun check = card.Check();
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

// fusefat stores ASCII names only and answers EPERM for the rest: the copy is made (under an
// ASCII temporary name) but cannot take its own name. That is the name's fault, not a
// missing permission.
void ANameTheCardCannotStore(bool full) {
    SKIP_WITHOUT_FAT_CARD(card)
    const std::string content = Bytes(3000);
    if (full) {
        // The copy takes the card's last free clusters: the refused rename then meets a card
        // with no room, and still is no full card, as it writes no data.
        struct statvfs fs {};
        struct stat root {};
        ASSERT_EQ(::statvfs(card.Point().c_str(), &fs), 0);
        ASSERT_EQ(::stat(card.Point().c_str(), &root), 0);
        const std::uint64_t unit = fs.f_frsize;
        const std::uint64_t cluster = std::max<std::uint64_t>(unit, root.st_blksize);
        const std::uint64_t copy = (content.size() + cluster - 1) / cluster * cluster;
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
        ASSERT_GT(free, copy);
        rq7::testing::WriteFile(card.Point() / "filler.bin", std::string(free - copy, 'f'));
        ASSERT_EQ(::statvfs(card.Point().c_str(), &fs), 0);
        ASSERT_EQ(static_cast<std::uint64_t>(fs.f_bavail) * unit, copy);
    }
    {
        rq7::CardFileWriter writer(card.Point() / "Ger\xC3\xA4t.pdf", DeviceOf(card.Point()));
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(writer.Append(DataOf(content), content.size()).ok);
        const rq7::CardStatus status = rq7::CardWriteBatch::PutInPlace(writer);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, "the card does not accept this file name");
    }
    EXPECT_FALSE(HasTemporary(card.Point()));
    // fusefat's own failed rename drops the temporary's entry but not its clusters, which
    // fsck.vfat then reclaims; that is the driver's, so the image is not checked here.
}

TEST(CardFileWriter, ANameTheCardCannotStoreIsSaidSo) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "on a card the copy fills" : "with room left");
        ANameTheCardCannotStore(full);
    }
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
            ASSERT_TRUE(writer.Append(DataOf(fresh), fresh.size()).ok);
            ASSERT_EQ(::umount2(mount.Point().c_str(), MNT_DETACH), 0);
            status = rq7::CardWriteBatch::PutInPlace(writer);
        }
        writer.Abandon();
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, "the card was removed");
        EXPECT_TRUE(std::filesystem::is_empty(mount.Point())) << "written onto the bare folder";
    }
}

TEST(CardFileWriter, AFolderThatIsGoneWhenItIsFlushedMeansTheCardWasRemoved) {
    TempCard card;
    const rq7::CardStatus status = rq7::SyncFolder(card.Root() / "gone");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, ENOENT);
    EXPECT_EQ(status.reason, "the card was removed");
}

// An ext4 card on a loop device whose image lies, sparse, on a small tmpfs: once that tmpfs is
// full, the device cannot store what the card writes, as a worn-out card cannot. The image
// is the medium itself: a byte changed there is what the card holds, whatever the kernel's
// cache of the card's files still shows.
class CardOnALoopDevice {
public:
    explicit CardOnALoopDevice(const char* diskSize = "size=6m") {
        char folder[] = "/tmp/rq7-failing-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            problem_ = "no folder for the image";
            return;
        }
        folder_ = folder;
        std::filesystem::create_directory(folder_ / "disk");
        std::filesystem::create_directory(Point());
        if (::mount("tmpfs", (folder_ / "disk").c_str(), "tmpfs", 0, diskSize) != 0) {
            problem_ = "no tmpfs for the image";
            return;
        }
        diskMounted_ = true;
        const std::filesystem::path image = Image();
        rq7::testing::WriteFile(image, "");
        std::filesystem::resize_file(image, 64 << 20);
        if (!Run("mkfs.ext4 -q -E lazy_itable_init=1,lazy_journal_init=1 " + image.string())) {
            problem_ = "mkfs.ext4 failed (Debian package e2fsprogs)";
            return;
        }
        if (!Run("losetup -f --show " + image.string(), &device_)) {
            device_.clear();
            problem_ = "no loop device (losetup)";
            return;
        }
        if (::mount(device_.c_str(), Point().c_str(), "ext4", 0, nullptr) != 0) {
            problem_ = "the ext4 mount failed";
            return;
        }
        cardMounted_ = true;
    }
    ~CardOnALoopDevice() {
        if (cardMounted_) {
            ::umount2(Point().c_str(), MNT_DETACH);
        }
        if (!device_.empty()) {
            Run("losetup -d " + device_);
        }
        if (diskMounted_) {
            ::umount2((folder_ / "disk").c_str(), MNT_DETACH);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    CardOnALoopDevice(const CardOnALoopDevice&) = delete;
    CardOnALoopDevice& operator=(const CardOnALoopDevice&) = delete;

    const std::string& Problem() const { return problem_; }
    std::filesystem::path Point() const { return folder_ / "card"; }
    // Fills the tmpfs under the image: from now on the card's writes fail.
    void FillTheDevice() const {
        const int fd = ::open((folder_ / "disk" / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(64 * 1024, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    // Flips one byte of a card file on the medium alone: the file's data is flushed first,
    // FIEMAP tells where that byte lies on the device, and the byte is changed there in the
    // image. The pages the kernel keeps of the file still hold the byte it was given. Empty
    // when it was done, else why not.
    std::string FlipOnTheMedium(const std::filesystem::path& file, std::uint64_t offset) const {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return "cannot open " + file.string();
        }
        // One extent after the head, as FS_IOC_FIEMAP fills it.
        alignas(fiemap) std::array<unsigned char, sizeof(fiemap) + sizeof(fiemap_extent)> room{};
        auto* map = reinterpret_cast<fiemap*>(room.data());
        map->fm_start = offset;
        map->fm_length = 1;
        map->fm_flags = FIEMAP_FLAG_SYNC; // the data is written out, its place known
        map->fm_extent_count = 1;
        const bool mapped = ::fdatasync(fd) == 0 && ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
        ::close(fd);
        const fiemap_extent& extent = map->fm_extents[0];
        constexpr std::uint32_t kNotPlain = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                            FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                                            FIEMAP_EXTENT_NOT_ALIGNED;
        if (!mapped || map->fm_mapped_extents != 1 || (extent.fe_flags & kNotPlain) != 0 ||
            offset < extent.fe_logical || offset >= extent.fe_logical + extent.fe_length) {
            return "FIEMAP does not place byte " + std::to_string(offset) + " of " + file.string() +
                   " on the device";
        }
        const off_t at = static_cast<off_t>(extent.fe_physical + (offset - extent.fe_logical));
        const int image = ::open(Image().c_str(), O_RDWR | O_CLOEXEC);
        unsigned char byte = 0;
        bool flipped = image >= 0 && ::pread(image, &byte, 1, at) == 1;
        byte ^= 0x01;
        flipped = flipped && ::pwrite(image, &byte, 1, at) == 1 && ::fdatasync(image) == 0;
        if (image >= 0) {
            ::close(image);
        }
        return flipped ? std::string() : "cannot change the image at " + std::to_string(at);
    }

private:
    std::filesystem::path Image() const { return folder_ / "disk" / "card.img"; }

    // Whether a command succeeded; firstLine gets the first line it printed.
    static bool Run(const std::string& command, std::string* firstLine = nullptr) {
        FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) {
            return false;
        }
        char line[256] = {};
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        while (std::fgetc(pipe) != EOF) {
        }
        const bool ok = ::pclose(pipe) == 0;
        if (firstLine != nullptr) {
            *firstLine = got ? line : "";
            firstLine->erase(firstLine->find_last_not_of('\n') + 1);
        }
        return ok;
    }

    std::filesystem::path folder_;
    std::string device_;
    std::string problem_;
    bool diskMounted_ = false;
    bool cardMounted_ = false;
};

// The rename of a copy is in the folder's entries; when the card cannot store them, the
// folder's flush fails and says so.
TEST(CardFileWriter, AFolderWhoseFlushFailsIsReported) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "a loop-device card needs root";
    }
    const CardOnALoopDevice card;
    if (!card.Problem().empty()) {
        GTEST_SKIP() << "no failing card here: " << card.Problem();
    }
    const std::filesystem::path folder = card.Point() / "DATA";
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(rq7::SyncFolder(folder).ok);
    card.FillTheDevice();
    rq7::testing::WriteFile(folder / "Resources.YV5", "new entry");
    const rq7::CardStatus status = rq7::SyncFolder(folder);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, EIO);
    EXPECT_EQ(status.reason, "the card reported a write error (it may be failing)");
}

// A card that did not keep the data while the kernel's cache of the file still holds it: the
// read-back must come from the card itself. The copy's bytes are changed on the medium
// alone (the image under the loop device) once they were flushed, so a read-back from the
// cache would find the copy whole. A small copy is read back after the flush; a large one
// part by part while it arrives, its first part changed on the medium on its way and put
// right there once it had been read back.
TEST(CardFileWriter, TheReadBackComesFromTheCardNotFromTheCache) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "a loop-device card needs root";
    }
    constexpr std::uint64_t kPart = rq7::CardFileWriter::kReadBackPart;
    constexpr std::size_t kChunk = 1 << 20;
    struct Spoil {
        std::uint64_t afterBytes; // once this much was appended
        std::uint64_t offset;     // the byte flipped on the medium
    };
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<Spoil> spoils;
        bool kept;
    };
    const std::size_t large = 4 * kPart + 100000;
    const Case cases[] = {
        {"a small copy, nothing changed", 200000, {}, true},
        {"a small copy changed on the medium after its flush", 200000, {{200000, 123456}}, false},
        {"a large copy, nothing changed", large, {}, true},
        {"a large copy's first part changed on the medium on its way, put right after its "
         "read-back",
         large,
         {{kPart + kChunk, 1000}, {3 * kPart + kChunk, 1000}},
         false},
        {"a large copy's last part changed on the medium after the last byte",
         large,
         {{large, large - 5}},
         false},
    };
    const CardOnALoopDevice card("size=96m");
    if (!card.Problem().empty()) {
        GTEST_SKIP() << "no loop-device card here: " << card.Problem();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = card.Point() / "rq7.db";
        rq7::testing::WriteFile(path, "old");
        const std::string fresh = Bytes(c.size, 9);
        rq7::CardFileWriter writer(path, DeviceOf(card.Point()));
        ASSERT_TRUE(writer.Open().ok);
        const std::vector<std::string> temporaries = rq7::testing::TemporariesBelow(card.Point());
        ASSERT_EQ(temporaries.size(), 1u);
        const std::filesystem::path temporary = card.Point() / temporaries.front();
        std::size_t spoiled = 0;
        for (std::size_t done = 0; done < fresh.size();) {
            const std::size_t size = std::min(kChunk, fresh.size() - done);
            ASSERT_TRUE(writer.Append(DataOf(fresh) + done, size).ok);
            done += size;
            for (; spoiled < c.spoils.size() && c.spoils[spoiled].afterBytes <= done; ++spoiled) {
                const std::uint64_t offset = c.spoils[spoiled].offset;
                ASSERT_EQ(card.FlipOnTheMedium(temporary, offset), "");
                if (spoiled == 0) {
                    // What makes the case: the cache still shows the byte it was given.
                    EXPECT_EQ(rq7::testing::ReadFile(temporary)[offset], fresh[offset])
                        << "the cache does not hold the good byte";
                }
            }
        }
        ASSERT_EQ(spoiled, c.spoils.size());
        const rq7::CardStatus status = rq7::CardWriteBatch::PutInPlace(writer);
        writer.Abandon();
        EXPECT_EQ(status.ok, c.kept) << status.reason;
        if (c.kept) {
            EXPECT_TRUE(rq7::testing::ReadFile(path) == fresh) << "the new copy is not in place";
        } else {
            EXPECT_EQ(status.reason, "the card did not keep the data (read-back differs)");
            EXPECT_EQ(rq7::testing::ReadFile(path), "old");
        }
        EXPECT_FALSE(HasTemporary(card.Point()));
    }
}

// How many of the file's pages the computer holds in its cache.
std::size_t PagesCached(int fd, std::size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return SIZE_MAX;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    const bool known = ::mincore(map, size, resident.data()) == 0;
    ::munmap(map, size);
    return known ? static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                          [](unsigned char r) { return r & 1; }))
                 : SIZE_MAX;
}

// The old file's pages in the computer's cache go while a large copy arrives, so that the
// rename over it has none left to empty; the old file itself stays on the card as it was
// until the new copy is verified and in place, and a copy that fails leaves it there.
TEST(CardFileWriter, ALargeCopyLetsGoOfTheOldFilesPagesAndKeepsTheOldFile) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "a loop-device card needs root";
    }
    constexpr std::uint64_t kPart = rq7::CardFileWriter::kReadBackPart;
    const CardOnALoopDevice card("size=96m");
    if (!card.Problem().empty()) {
        GTEST_SKIP() << "no loop-device card here: " << card.Problem();
    }
    const std::string old = Bytes(2 * kPart, 3);
    const std::string fresh = Bytes(4 * kPart + 100000, 9);
    for (const bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "the new copy spoiled on the medium" : "the new copy kept");
        const std::filesystem::path path = card.Point() / "rq7.db";
        rq7::testing::WriteFile(path, old);
        const int oldFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(oldFd, 0);
        ASSERT_EQ(::fsync(oldFd), 0);
        ASSERT_TRUE(rq7::testing::ReadFile(path) == old);
        ASSERT_EQ(PagesCached(oldFd, old.size()),
                  old.size() / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
            << "the old file is not cached";
        rq7::CardFileWriter writer(path, DeviceOf(card.Point()));
        ASSERT_TRUE(writer.Open().ok);
        ASSERT_TRUE(writer.Append(DataOf(fresh), fresh.size()).ok);
        // The part reader lets go of them while it has no part to check.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (PagesCached(oldFd, old.size()) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(PagesCached(oldFd, old.size()), 0u) << "the old file's pages are still cached";
        ::close(oldFd);
        EXPECT_TRUE(rq7::testing::ReadFile(path) == old)
            << "the old file changed before the rename";
        if (spoil) {
            const std::string temporary = rq7::testing::TemporariesBelow(card.Point()).front();
            ASSERT_EQ(card.FlipOnTheMedium(card.Point() / temporary, fresh.size() - 5), "");
        }
        const rq7::CardStatus status = rq7::CardWriteBatch::PutInPlace(writer);
        writer.Abandon();
        EXPECT_EQ(status.ok, !spoil) << status.reason;
        EXPECT_TRUE(rq7::testing::ReadFile(path) == (spoil ? old : fresh));
        EXPECT_FALSE(HasTemporary(card.Point()));
    }
}

} // namespace
