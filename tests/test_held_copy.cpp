#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "card/card_file_writer.h"
#include "card/held_copy.h"
#include "card_fixture.h"
#include "card_mount.h"
#include "fat_card.h"

namespace {

namespace fs = std::filesystem;
using rq7::testing::Bytes;
using rq7::testing::CardMount;
using rq7::testing::DataOf;
using rq7::testing::DeviceOf;
using rq7::testing::FatCard;
using rq7::testing::ReadFile;
using rq7::testing::TempCard;

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The variables that choose where a held copy goes, set per test and restored after it.
class HeldCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_[Index(name)] =
                value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }
        Set("XDG_CACHE_HOME", (computer_.Root() / "cache").c_str());
    }
    void TearDown() override {
        for (const char* name : kNames) {
            Set(name, saved_[Index(name)] ? saved_[Index(name)]->c_str() : nullptr);
        }
    }
    static void Set(const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    fs::path Cache() const { return computer_.Root() / "cache" / "rq7-update"; }
    std::size_t FilesInCache() const {
        std::size_t files = 0;
        if (fs::exists(Cache())) {
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Cache())) {
                ++files;
            }
        }
        return files;
    }
    bool CacheEmpty() const { return FilesInCache() == 0; }

    std::unique_ptr<rq7::HeldCopy> Held(const std::string& content) {
        auto held = std::make_unique<rq7::HeldCopy>();
        EXPECT_TRUE(held->Open().ok);
        EXPECT_TRUE(held->Append(DataOf(content), content.size()).ok);
        return held;
    }

    TempCard computer_{nullptr}; // stands in for the user's home

private:
    static constexpr const char* kNames[] = {"XDG_CACHE_HOME", "HOME", "TMPDIR"};
    static std::size_t Index(const char* name) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::string(kNames[i]) == name) {
                return i;
            }
        }
        return 0;
    }
    std::optional<std::string> saved_[3];
};

TEST_F(HeldCopyTest, GoesToTheUsersCacheElseToTheTemporaryFolder) {
    const fs::path home = computer_.Root() / "home";
    const fs::path temporary = computer_.Root() / "tmp";
    fs::create_directories(temporary);
    computer_.Write("not-a-folder", "a file where the cache would be");
    const fs::path blocked = computer_.Root() / "not-a-folder";
    struct Case {
        const char* name;
        std::optional<fs::path> cache, home, tmpdir;
        fs::path expected;
    };
    const Case cases[] = {
        {"cache home", computer_.Root() / "xdg", home, temporary,
         computer_.Root() / "xdg/rq7-update"},
        {"no cache home", std::nullopt, home, temporary, home / ".cache/rq7-update"},
        {"relative cache home", fs::path("relative"), home, temporary, home / ".cache/rq7-update"},
        {"cache cannot be made", blocked, std::nullopt, temporary, temporary},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "/tmp"},
    };
    const std::string content = Bytes(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set("XDG_CACHE_HOME", c.cache ? c.cache->c_str() : nullptr);
        Set("HOME", c.home ? c.home->c_str() : nullptr);
        Set("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
        fs::path path;
        {
            rq7::HeldCopy held;
            const rq7::CardStatus opened = held.Open();
            ASSERT_TRUE(opened.ok) << opened.reason;
            ASSERT_TRUE(held.Append(DataOf(content), content.size()).ok);
            path = held.Path();
            EXPECT_EQ(path.parent_path(), c.expected);
            EXPECT_EQ(ReadFile(path), content);
            EXPECT_EQ(held.Size(), content.size());
            EXPECT_EQ(ModeOf(path), 0600u) << "others may not read the download";
        }
        EXPECT_FALSE(fs::exists(path)) << "left on the computer";
    }
}

// The computer's own disk being full must not read as a full card, which the caller would
// answer by trying to make room on the card.
TEST_F(HeldCopyTest, AFullComputerIsNotAFullCard) {
    if (!CardMount::Possible()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    CardMount disk(computer_.Root() / "small", 64);
    ASSERT_TRUE(disk.Mounted());
    Set("XDG_CACHE_HOME", disk.Point().c_str());
    rq7::HeldCopy held;
    ASSERT_TRUE(held.Open().ok);
    const std::string big = Bytes(200 * 1024);
    const rq7::CardStatus status = held.Append(DataOf(big), big.size());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.reason,
              "the folder " + (disk.Point() / "rq7-update").string() + " on this computer is full");
}

// A body that goes on past what the card could ever give the file (an endless one) is stopped
// there; the computer keeps no more of it than that.
TEST_F(HeldCopyTest, NoMoreIsKeptThanTheCardCouldHold) {
    rq7::HeldCopy held;
    held.SetLimit(300 * 1024);
    ASSERT_TRUE(held.Open().ok);
    const std::string part = Bytes(100 * 1024);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held.Append(DataOf(part), part.size()).ok) << "part " << i;
    }
    const rq7::CardStatus status = held.Append(DataOf(part), 1);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, 0) << "no full card: nothing is tried to make room for it";
    EXPECT_EQ(status.reason, "the file is larger than the card can hold");
    EXPECT_EQ(fs::file_size(held.Path()), 300u * 1024);
}

// A run killed while a copy on the computer was about to replace a card file leaves the copy
// and its note; the next run on that card puts the copy in place when the card has lost the
// file and the copy is complete, and removes it otherwise. What belongs to another card, a
// running command or the user stays.
TEST_F(HeldCopyTest, ACopyAKilledRunLeftIsPutInPlaceOrRemoved) {
    enum class Card { LostTheFile, KeptTheFile, Another };
    struct Case {
        const char* name;
        Card card;
        bool damaged; // the copy changed on the computer after the note was written
        bool putInPlace;
        bool copyStays;
    };
    const Case cases[] = {
        {"the old file is gone", Card::LostTheFile, false, true, false},
        {"the old file is still there", Card::KeptTheFile, false, false, false},
        {"the copy is not what was noted", Card::LostTheFile, true, false, false},
        {"another card's copy", Card::Another, false, false, true},
    };
    const std::string serial = rq7::testing::kSerial;
    const std::string fresh = Bytes(5000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempCard card;
        const fs::path file = card.Root() / "Resources.YV5";
        card.Write("Resources.YV5", "old");
        // The killed run, in a child that ends without cleaning up.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto* held = new rq7::HeldCopy;
            const bool made =
                held->Open().ok && held->Append(DataOf(fresh), fresh.size()).ok &&
                held->NoteTarget(c.card == Card::Another ? serial + "x" : serial, file).ok;
            ::_exit(made ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(FilesInCache(), 2u) << "the copy and its note";
        if (c.damaged) {
            for (const auto& entry : fs::directory_iterator(Cache())) {
                if (entry.path().extension() != ".card") {
                    rq7::testing::FlipByte(entry.path(), 100);
                }
            }
        }
        if (c.card != Card::KeptTheFile) {
            fs::remove(file);
        }
        // A copy kept for the user, named in an earlier message, is never taken.
        rq7::testing::WriteFile(Cache() / "rq7-kept-abcdef", "the user's");

        rq7::RecoverHeldCopies(serial, card.Root(), DeviceOf(card.Root()));

        if (c.putInPlace) {
            EXPECT_TRUE(ReadFile(file) == fresh);
        } else if (c.card == Card::KeptTheFile) {
            EXPECT_EQ(ReadFile(file), "old");
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(FilesInCache(), c.copyStays ? 3u : 1u);
        EXPECT_EQ(ReadFile(Cache() / "rq7-kept-abcdef"), "the user's");
        fs::remove_all(Cache());
    }
}

// A copy in use by a running command is locked; a later run leaves it alone.
TEST_F(HeldCopyTest, ACopyInUseIsLeftAlone) {
    TempCard card;
    rq7::HeldCopy held;
    ASSERT_TRUE(held.Open().ok);
    const std::string fresh = Bytes(3000, 8);
    ASSERT_TRUE(held.Append(DataOf(fresh), fresh.size()).ok);
    ASSERT_TRUE(held.NoteTarget(rq7::testing::kSerial, card.Root() / "update.YV5").ok);
    rq7::RecoverHeldCopies(rq7::testing::kSerial, card.Root(), DeviceOf(card.Root()));
    EXPECT_EQ(FilesInCache(), 2u);
    EXPECT_FALSE(fs::exists(card.Root() / "update.YV5"));
}

// A small tmpfs card. Sizes are whole pages, so what the card holds is exact.
class NearlyFullCard : public HeldCopyTest {
protected:
    static constexpr unsigned kCardKiB = 256;

    void SetUp() override {
        HeldCopyTest::SetUp();
        if (!CardMount::Possible()) {
            GTEST_SKIP() << "mounting a small tmpfs card needs root";
        }
        mount_ = std::make_unique<CardMount>(holder_.Root() / "card", kCardKiB);
        ASSERT_TRUE(mount_->Mounted());
    }
    void TearDown() override {
        mount_.reset();
        HeldCopyTest::TearDown();
    }

    fs::path Card() const { return mount_->Point(); }
    dev_t Device() const { return DeviceOf(Card()); }
    void Put(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        rq7::testing::WriteFile(Card() / name, content);
        ::chmod((Card() / name).c_str(), mode);
    }
    bool HasTemporary() const { return !rq7::testing::TemporariesBelow(Card()).empty(); }

    TempCard holder_{nullptr};
    std::unique_ptr<CardMount> mount_;
};

TEST_F(NearlyFullCard, ACardWithRoomForOneCopyIsUpdatedThroughTheHeldCopy) {
    const std::string old = Bytes(120 * 1024, 1);
    const std::string fresh = Bytes(200 * 1024, 2);
    Put("Resources.YV5", old, 0640);
    {
        // Beside the old file there is no room: this is why the copy is held.
        rq7::CardFileWriter writer(Card() / "Resources.YV5", Device());
        ASSERT_TRUE(writer.Open().ok);
        const rq7::CardStatus beside = writer.Append(DataOf(fresh), fresh.size());
        ASSERT_EQ(beside.error, ENOSPC) << beside.reason;
    }
    auto held = Held(fresh);
    const rq7::CardStatus status =
        rq7::PutHeldCopyInPlace(*held, Card() / "Resources.YV5", Device());
    ASSERT_TRUE(status.ok) << status.reason;
    EXPECT_EQ(ReadFile(Card() / "Resources.YV5"), fresh);
    EXPECT_EQ(ModeOf(Card() / "Resources.YV5"), 0640u);
    EXPECT_FALSE(HasTemporary());
    const fs::path heldPath = held->Path();
    held.reset();
    EXPECT_FALSE(fs::exists(heldPath));
    EXPECT_TRUE(CacheEmpty()) << "the old file's copy stayed on the computer";
}

TEST_F(NearlyFullCard, ACopyThatCannotFitTouchesNothing) {
    struct Case {
        const char* name;
        std::size_t oldKiB;  // 0: no old file, another file takes the room
        bool oldLinkedTwice; // removing one name frees nothing
        std::size_t freshKiB;
        bool otherDevice; // the folder is no longer on the card
        const char* reason;
    };
    const Case cases[] = {
        {"larger than the card", 120, false, 300, false, "the card is full"},
        {"old file has a second name", 120, true, 200, false, "the card is full"},
        {"no old file", 0, false, 200, false, "the card is full"},
        {"card gone", 120, false, 200, true, "the card was removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(Card())) {
            fs::remove(entry.path());
        }
        if (c.oldKiB > 0) {
            Put("Resources.YV5", Bytes(c.oldKiB * 1024, 1));
        } else {
            Put("Other.YV5", Bytes(120 * 1024, 1));
        }
        if (c.oldLinkedTwice) {
            fs::create_hard_link(Card() / "Resources.YV5", Card() / "Resources.bak");
        }
        const auto before = rq7::testing::SnapshotOf(Card());
        auto held = Held(Bytes(c.freshKiB * 1024, 2));
        const dev_t device = c.otherDevice ? DeviceOf(holder_.Root()) : Device();
        const rq7::CardStatus status =
            rq7::PutHeldCopyInPlace(*held, Card() / "Resources.YV5", device);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(rq7::testing::SnapshotOf(Card()), before);
        EXPECT_EQ(FilesInCache(), 1u); // only the held download itself
        held.reset();
        EXPECT_TRUE(CacheEmpty());
    }
}

// A reader that keeps the old file open (a file manager, an indexer) keeps its room after it
// is removed, so the new copy does not fit after all. The old file then goes back where it
// still fits; where it does not, the reason says where its copy is.
TEST_F(NearlyFullCard, AFailureAfterTheOldFileWentPutsItBackOrSaysWhereItIs) {
    struct Case {
        const char* name;
        std::size_t oldKiB;
        bool putBack;
    };
    const Case cases[] = {
        {"old file fits in the room left", 100, true},
        {"old file does not fit any more", 148, false},
    };
    const std::string fresh = Bytes(200 * 1024, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(Card())) {
            fs::remove(entry.path());
        }
        const std::string old = Bytes(c.oldKiB * 1024, 1);
        Put("Resources.YV5", old, 0640);
        const int reader = ::open((Card() / "Resources.YV5").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        auto held = Held(fresh);
        const rq7::CardStatus status =
            rq7::PutHeldCopyInPlace(*held, Card() / "Resources.YV5", Device());
        ::close(reader);
        held.reset();
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.error, ENOSPC);
        EXPECT_FALSE(HasTemporary());
        if (c.putBack) {
            EXPECT_EQ(status.reason, "the card is full; the old file was put back");
            EXPECT_EQ(ReadFile(Card() / "Resources.YV5"), old);
            EXPECT_EQ(ModeOf(Card() / "Resources.YV5"), 0640u);
            EXPECT_TRUE(CacheEmpty());
            continue;
        }
        EXPECT_FALSE(fs::exists(Card() / "Resources.YV5"));
        const std::string prefix =
            "the card is full; the old file was removed and could not be put back (a copy is "
            "kept at ";
        ASSERT_EQ(status.reason.rfind(prefix, 0), 0u) << status.reason;
        ASSERT_EQ(status.reason.back(), ')');
        const fs::path kept =
            status.reason.substr(prefix.size(), status.reason.size() - prefix.size() - 1);
        EXPECT_EQ(kept.parent_path(), Cache());
        EXPECT_EQ(ReadFile(kept), old);
        fs::remove(kept);
    }
}

// A FAT card through FUSE counts its room in other units than it allocates, and says EPERM
// when full; the held copy still goes in place of the old file.
TEST_F(HeldCopyTest, AFuseCardWithRoomForOneCopyIsUpdated) {
    SKIP_WITHOUT_FAT_CARD(card)
    const std::string old = Bytes(600 * 1024, 1);
    rq7::testing::WriteFile(card.Point() / "update.YV5", old);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(card.Point().c_str(), &fs), 0);
    const std::size_t free = fs.f_bavail * fs.f_frsize;
    const std::string fresh = Bytes(free + old.size() / 2, 2);
    const dev_t device = DeviceOf(card.Point());
    {
        rq7::CardFileWriter writer(card.Point() / "update.YV5", device);
        ASSERT_TRUE(writer.Open().ok);
        const rq7::CardStatus beside = writer.Append(DataOf(fresh), fresh.size());
        ASSERT_EQ(beside.error, ENOSPC) << beside.reason;
    }
    auto held = Held(fresh);
    const rq7::CardStatus status =
        rq7::PutHeldCopyInPlace(*held, card.Point() / "update.YV5", device);
    ASSERT_TRUE(status.ok) << status.reason;
    ASSERT_TRUE(card.Unmount());
    EXPECT_EQ(card.ImageFile("/update.YV5"), fresh);
    const FatCard::ToolRun check = card.Check();
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

} // namespace
