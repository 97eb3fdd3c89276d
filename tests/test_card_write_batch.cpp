// The write batch on real files: groups flushed, read back and put in place by its worker as
// the command goes on, a card that cannot be flushed whole, a card that goes away, a stop, and
// what the report says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/card_file_writer.h"
#include "card/card_guard.h"
#include "card/card_write_batch.h"
#include "card_fixture.h"
#include "fat_card.h"
#include "update_report.h"

namespace {

namespace fs = std::filesystem;
using rq7::CardWriteBatch;
using rq7::testing::Bytes;
using rq7::testing::DataOf;
using rq7::testing::FatCard;
using rq7::testing::Files;
using rq7::testing::FlipByte;
using rq7::testing::TempCard;
using rq7::testing::TemporariesBelow;

const std::string kReadBackDiffers = "the card did not keep the data (read-back differs)";

// The temporaries directly in folder.
std::set<fs::path> TemporariesIn(const fs::path& folder) {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (rq7::IsTemporaryName(entry.path().filename().string())) {
            found.insert(entry.path());
        }
    }
    return found;
}

// A complete new copy of a card file, as a download leaves it, and the temporary it is in.
struct Copy {
    std::unique_ptr<rq7::CardFileWriter> writer;
    fs::path temporary;
};

Copy CopyOf(const fs::path& file, const std::string& content, dev_t device) {
    const std::set<fs::path> before = TemporariesIn(file.parent_path());
    Copy copy{std::make_unique<rq7::CardFileWriter>(file, device), {}};
    const rq7::CardStatus opened = copy.writer->Open();
    EXPECT_TRUE(opened.ok) << file << ": " << opened.reason;
    EXPECT_TRUE(copy.writer->Append(DataOf(content), content.size()).ok) << file;
    for (const fs::path& temporary : TemporariesIn(file.parent_path())) {
        if (before.count(temporary) == 0) {
            copy.temporary = temporary;
        }
    }
    EXPECT_FALSE(copy.temporary.empty()) << file << ": no temporary";
    return copy;
}

// A card in a temporary folder, held as a command holds it, with old files "f0", "f1", ...
class CardWriteBatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(guard.Take(card.Root()), rq7::CardGuard::Outcome::Held); }

    static std::string Name(std::size_t i) { return "f" + std::to_string(i); }
    static std::string Fresh(std::size_t i) { return Bytes(1000, static_cast<unsigned>(i + 1)); }
    static std::string Old(std::size_t i) { return "old " + Name(i); }
    void PutOldFiles(std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            card.Write(Name(i), Old(i));
        }
    }
    Copy CopyFor(std::size_t i) const {
        return CopyOf(card.Root() / Name(i), Fresh(i), guard.Device());
    }
    // How many of f0, f1, ... are their new copies; any other content than old or new fails.
    std::size_t InPlace(std::size_t count) const {
        std::size_t fresh = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string now = card.Read(Name(i));
            EXPECT_TRUE(now == Old(i) || now == Fresh(i)) << Name(i) << " is neither old nor new";
            fresh += now == Fresh(i) ? 1 : 0;
        }
        return fresh;
    }

    TempCard card;
    rq7::CardGuard guard;
    rq7::UpdateReport report;
};

// A group goes to the card once it is complete, while the next one is filled; a group is what
// the limits say.
TEST_F(CardWriteBatchTest, SeveralGroupsInOneCommand) {
    struct Case {
        const char* name;
        std::size_t maxFiles;
        std::uint64_t maxBytes;
        std::vector<std::size_t> inPlaceAfterEachAdd; // the copies are 1000 bytes each
    };
    const Case cases[] = {
        {"two files a group", 2, 1 << 20, {0, 2, 2, 4, 4, 6, 6}},
        {"2500 bytes a group", 100, 2500, {0, 0, 3, 3, 3, 6, 6}},
        {"one file a group", 1, 1 << 20, {1, 2, 3, 4, 5, 6, 7}},
        {"the defaults",
         CardWriteBatch::kGroupFiles,
         CardWriteBatch::kGroupBytes,
         {0, 0, 0, 0, 0, 0, 0}},
    };
    constexpr std::size_t kFiles = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutOldFiles(kFiles);
        {
            CardWriteBatch batch(report, guard, c.maxFiles, c.maxBytes);
            for (std::size_t i = 0; i < kFiles; ++i) {
                batch.Add(CopyFor(i).writer, Name(i), i);
                batch.WaitForCard();
                EXPECT_EQ(InPlace(kFiles), c.inPlaceAfterEachAdd[i]) << "after adding " << Name(i);
            }
            EXPECT_EQ(batch.Empty(), c.inPlaceAfterEachAdd.back() == kFiles);
            batch.Commit();
            EXPECT_TRUE(batch.Empty());
        }
        EXPECT_EQ(InPlace(kFiles), kFiles);
        EXPECT_EQ(TemporariesBelow(card.Root()), std::vector<std::string>{});
        EXPECT_TRUE(report.Complete()) << report.Message();
    }
}

// The command goes on while the card holds the worker up: here the card is a FUSE file system
// whose daemon is stopped, so the worker's card check waits for it and nothing reaches the
// card, and the next group is still taken. A batch that did the card's work in Add would wait
// there for ever.
TEST(CardWriteBatchOnAHeldCard, TheCommandDoesNotWaitForTheCard) {
    SKIP_WITHOUT_FAT_CARD(card)
    const auto name = [](std::size_t i) { return "f" + std::to_string(i); };
    const auto fresh = [](std::size_t i) { return Bytes(1000, static_cast<unsigned>(i + 1)); };
    rq7::testing::WriteFile(card.Point() / "serial.yv5", rq7::testing::kSerial);
    rq7::CardGuard guard;
    ASSERT_EQ(guard.Take(card.Point()), rq7::CardGuard::Outcome::Held);
    std::vector<Copy> copies;
    for (std::size_t i = 0; i < 4; ++i) {
        rq7::testing::WriteFile(card.Point() / name(i), "old");
        copies.push_back(CopyOf(card.Point() / name(i), fresh(i), guard.Device()));
    }
    rq7::UpdateReport report;
    {
        CardWriteBatch batch(report, guard, 2);
        ASSERT_TRUE(card.Pause());
        for (std::size_t i = 0; i < 4; ++i) {
            batch.Add(std::move(copies[i].writer), name(i), i);
        }
        // Both groups were taken while the card answered nothing.
        ASSERT_TRUE(card.Resume());
        batch.Commit();
    }
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rq7::testing::ReadFile(card.Point() / name(i)), fresh(i)) << name(i);
    }
    EXPECT_TRUE(report.Complete()) << report.Message();
    EXPECT_EQ(TemporariesBelow(card.Point()), std::vector<std::string>{});
}

// The batch finds its failures when a group goes in place, after the command has reported
// later files; the message still lists every file in the command's order. The read-back checks
// what the card holds, not what was handed to it.
TEST_F(CardWriteBatchTest, FailuresAreListedInTheCommandsOrder) {
    PutOldFiles(4);
    CardWriteBatch batch(report, guard);
    batch.Add(CopyFor(0).writer, Name(0), 0);
    Copy second = CopyFor(1);
    FlipByte(second.temporary, 10);
    batch.Add(std::move(second.writer), Name(1), 1);
    report.Fail(2, Name(2), "not found on the server (HTTP 404)");
    batch.Add(CopyFor(3).writer, Name(3), 3);
    report.Fail(4, "f4", "the download broke off");
    batch.Commit();
    EXPECT_EQ(report.Message(), "Not everything was updated !\nf1: " + kReadBackDiffers +
                                    "\nf2: not found on the server (HTTP 404)"
                                    "\nf4: the download broke off");
}

// A card that goes away fails every copy not yet in place, flushed or not. Copies already in
// place stay, but their renames could not be made durable, so they are reported too. The
// card's folder is moved away, as a pulled card's path goes; another card may take its place.
// Either the worker has finished what it was handed, or it may be anywhere in it.
TEST_F(CardWriteBatchTest, ACardThatGoesAwayFailsEveryCopyNotYetInPlace) {
    struct Case {
        const char* name;
        std::size_t added; // copies added before the card goes, two a group
        bool waited;       // the worker was done with the full groups by then
        bool replaced = false;
    };
    const Case cases[] = {
        {"before the first group is full", 1, true},
        {"while the first group goes to the card", 2, false},
        {"after the first group went in place", 3, true},
        {"while the second group goes to the card", 4, false},
        {"before the last group is full", 5, true},
        {"another card in its place, after two groups", 4, true, true},
        {"another card in its place, while a group goes to it", 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempCard holder(nullptr);
        const fs::path root = holder.Root() / "card";
        rq7::testing::WriteFile(root / "serial.yv5", rq7::testing::kSerial);
        for (std::size_t i = 0; i < c.added; ++i) {
            rq7::testing::WriteFile(root / Name(i), Old(i));
        }
        rq7::CardGuard held;
        ASSERT_EQ(held.Take(root), rq7::CardGuard::Outcome::Held);
        rq7::UpdateReport failures;
        const fs::path gone = holder.Root() / "gone";
        {
            CardWriteBatch batch(failures, held, 2);
            for (std::size_t i = 0; i < c.added; ++i) {
                batch.Add(CopyOf(root / Name(i), Fresh(i), held.Device()).writer, Name(i), i);
            }
            if (c.waited) {
                batch.WaitForCard();
            }
            fs::rename(root, gone);
            if (c.replaced) {
                rq7::testing::WriteFile(root / "serial.yv5", std::string(64, '2'));
            }
            batch.Commit();
        }
        if (c.replaced) {
            EXPECT_EQ(rq7::testing::Differences({{"serial.yv5", std::string(64, '2')}},
                                                rq7::testing::SnapshotOf(root)),
                      "")
                << "the other card was written";
        }
        std::string expected =
            "Not everything was updated !\nThe card was removed; put it back and run again.";
        for (std::size_t i = 0; i < c.added; ++i) {
            const std::string now = rq7::testing::ReadFile(gone / Name(i));
            if (c.waited) {
                EXPECT_EQ(now, i < c.added / 2 * 2 ? Fresh(i) : Old(i)) << Name(i);
            } else {
                EXPECT_TRUE(now == Fresh(i) || now == Old(i)) << Name(i) << " is neither";
            }
            expected += "\n" + Name(i);
        }
        EXPECT_EQ(failures.Message(), expected);
        EXPECT_EQ(TemporariesBelow(gone), std::vector<std::string>{});
    }
}

// A stop drops the batch: the copies not yet handed to the worker stay out; those it holds
// may be in place already or not, each whole, and no temporary is left.
TEST_F(CardWriteBatchTest, ADroppedBatchLeavesOldOrNewFilesAndNoTemporary) {
    struct Case {
        const char* name;
        std::size_t groupFiles;
        bool anyInPlace;
    };
    const Case cases[] = {{"nothing handed to the worker", 4, false},
                          {"a group handed to the worker", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutOldFiles(3);
        const Files before = card.Snapshot();
        Files stopped;
        {
            CardWriteBatch batch(report, guard, c.groupFiles);
            for (std::size_t i = 0; i < 3; ++i) {
                batch.Add(CopyFor(i).writer, Name(i), i);
            }
            batch.Abandon();
            stopped = card.Snapshot();
        }
        // Nothing is renamed once the stop returned, not even by the batch's end.
        EXPECT_EQ(rq7::testing::Differences(stopped, card.Snapshot()), "");
        if (c.anyInPlace) {
            EXPECT_EQ(card.Read(Name(2)), Old(2)) << "a copy never handed over went in place";
            InPlace(3); // each whole
        } else {
            EXPECT_EQ(rq7::testing::Differences(before, card.Snapshot()), "");
        }
        EXPECT_EQ(TemporariesBelow(card.Root()), std::vector<std::string>{});
        EXPECT_TRUE(report.Complete());
    }
}

// On FUSE a flush of the whole file system reaches no daemon, so the batch flushes each file.
// The daemon's log shows, for each file, its temporary flushed, opened afresh and read, and
// only then renamed over the file; a folder flushed after the renames.
TEST(CardWriteBatchOnFuse, EachFileIsFlushedWhenTheCardCannotBeFlushedWhole) {
    SKIP_WITHOUT_FAT_CARD(card)
    fs::create_directory(card.Point() / "DATA");
    rq7::testing::WriteFile(card.Point() / "serial.yv5", rq7::testing::kSerial);
    rq7::testing::WriteFile(card.Point() / "update.YV5", "old");
    // In the order they are added, two a group.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"update.YV5", Bytes(70000, 1)},
        {"DATA/Resources.YV5", Bytes(5000, 2)},
        {"DATA/F0.com", Bytes(1, 3)},
        {"security.yv5", Bytes(3000, 4)}};
    {
        rq7::CardGuard guard;
        ASSERT_EQ(guard.Take(card.Point()), rq7::CardGuard::Outcome::Held);
        rq7::UpdateReport report;
        CardWriteBatch batch(report, guard, 2);
        std::size_t order = 0;
        for (const auto& [name, content] : files) {
            batch.Add(CopyOf(card.Point() / name, content, guard.Device()).writer, name, order++);
        }
        batch.Commit();
        EXPECT_TRUE(report.Complete()) << report.Message();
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
    // Per file: where its temporary was made, opened to be read back, and renamed.
    struct Seen {
        std::size_t made = 0;
        std::size_t readOpen = 0;
        std::size_t rename = 0;
    };
    std::vector<Seen> seen;
    for (const auto& [name, content] : files) {
        Seen file;
        // "rename /DATA/.rq7-XXXXXX.tmp /DATA/F0.com"
        file.rename = requests.size();
        std::string temporary;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            std::istringstream text(requests[i].text);
            std::string word, from, to;
            if (requests[i].opcode == "RENAME" && text >> word >> from >> to && to == "/" + name) {
                file.rename = i;
                temporary = from;
            }
        }
        ASSERT_LT(file.rename, requests.size()) << name << " was not renamed into place";
        file.made = file.rename;
        for (std::size_t i = 0; i < file.rename && file.made == file.rename; ++i) {
            if (requests[i].opcode == "MKNOD" &&
                requests[i].text.rfind("mknod " + temporary + " ", 0) == 0) {
                file.made = i;
            }
        }
        ASSERT_LT(file.made, file.rename) << name << ": its temporary was not made";
        unsigned long node = 0;
        for (std::size_t i = 0; i < file.rename; ++i) {
            std::string path;
            if (requests[i].opcode == "OPEN" && !opened(i, &path) && path == temporary) {
                node = requests[i].node;
            }
        }
        ASSERT_NE(node, 0u) << name;
        const std::size_t fsync = find(0, file.rename, "FSYNC", node);
        ASSERT_LT(fsync, file.rename) << name << " was not flushed before its rename";
        file.readOpen = file.rename;
        for (std::size_t i = fsync; i < file.rename; ++i) {
            std::string path;
            if (requests[i].opcode == "OPEN" && opened(i, &path) && path == temporary) {
                file.readOpen = i;
            }
        }
        ASSERT_LT(file.readOpen, file.rename) << name << " was not opened afresh to be read back";
        EXPECT_LT(find(file.readOpen, file.rename, "READ", node), file.rename)
            << name << " was not read back from the daemon";
        seen.push_back(file);
    }
    std::size_t lastRename = 0;
    for (const Seen& file : seen) {
        lastRename = std::max(lastRename, file.rename);
    }
    // fusefat answers the first folder flush with ENOSYS, and the kernel sends no more.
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

// One copy put in place at once: the old file is replaced only then, and a link in its place
// is replaced rather than written through.
TEST_F(CardWriteBatchTest, ASingleCopyPutInPlaceAtOnce) {
    card.Write("update.YV5", "old");
    TempCard outside(nullptr);
    outside.Write("victim", "outside the card");
    fs::create_symlink(outside.Root() / "victim", card.Root() / "F0.com");
    {
        Copy copy = CopyOf(card.Root() / "update.YV5", Fresh(0), guard.Device());
        EXPECT_EQ(card.Read("update.YV5"), "old");
        const rq7::CardStatus status = CardWriteBatch::PutInPlace(*copy.writer);
        ASSERT_TRUE(status.ok) << status.reason;
    }
    EXPECT_EQ(card.Read("update.YV5"), Fresh(0));
    {
        Copy copy = CopyOf(card.Root() / "F0.com", "", guard.Device());
        ASSERT_TRUE(CardWriteBatch::PutInPlace(*copy.writer).ok);
    }
    EXPECT_EQ(outside.Read("victim"), "outside the card");
    EXPECT_FALSE(fs::is_symlink(card.Root() / "F0.com"));
    EXPECT_EQ(card.Read("F0.com"), "");
    EXPECT_EQ(TemporariesBelow(card.Root()), std::vector<std::string>{});
}

} // namespace
