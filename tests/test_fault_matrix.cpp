// The console driver end to end against network and card faults: each row runs rq7-update as
// a child process against the in-process server and real card folders, then compares each
// card file by file, the exact message lines and the exit status. Every row runs for one card
// and for two cards set up alike, and each of the two must end as the one card does, its
// message under its root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "card_fixture.h"
#include "card_mount.h"
#include "cli_process.h"
#include "records/update_records.h"
#include "test_http_server.h"
#include "transfer_buffers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rq7::testing::BigList;
using rq7::testing::Bytes;
using rq7::testing::CardMount;
using rq7::testing::Differences;
using rq7::testing::Files;
using rq7::testing::kSerial;
using rq7::testing::Route;
using rq7::testing::TempCard;
using rq7::testing::TemporariesBelow;
using rq7::testing::TestHttpServer;
using Lines = std::vector<std::string>;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTransferBuffer = rq7::kTransferBufferSize;

// ---- the console driver as a child process ----

struct CliRun {
    int exitCode = -1; // -1: it did not exit by itself
    Lines out;
    std::string err;
};

Lines SplitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

CliRun RunCli(const std::vector<std::string>& args) {
    const rq7::testing::Child child = rq7::testing::Spawn(RQ7_CLI, args);
    if (child.pid <= 0) {
        ADD_FAILURE() << "cannot start " << RQ7_CLI;
        return {};
    }
    const rq7::testing::Ended ended = rq7::testing::Reap(child);
    return CliRun{ended.exitCode, SplitLines(ended.out), ended.err};
}

// ---- the card ----

Files SnapshotOf(const fs::path& root) {
    return rq7::testing::SnapshotOf(root, rq7::testing::Temporaries::LeftOut);
}

// ---- rows ----

enum class Command { Software, Manuals };
enum class CardKind { Folder, FullMount, ReadOnlyMount, Mount, NearlyFullMount };

constexpr unsigned kFullMountKiB = 2048; // the 3 MiB file does not fit, the small ones do
// The 3 MiB new file fits in place of a 3 MiB old one, not beside it.
constexpr unsigned kNearlyFullMountKiB = 4608;
constexpr unsigned kRoomyMountKiB = 65536;
constexpr const char* kOtherSerial =
    "2222222211111111444444448888888800000000000000000000000000000001";
// The cards of a row, each with its own serial file; the groups are permuted, so that every
// one has the first card's folder on the server.
constexpr const char* kCardSerials[] = {
    kSerial,
    "1111111144444444222222228888888800000000000000000000000000000001",
};

unsigned MountKiB(CardKind kind) {
    switch (kind) {
    case CardKind::FullMount:
        return kFullMountKiB;
    case CardKind::NearlyFullMount:
        return kNearlyFullMountKiB;
    case CardKind::Mount:
        return kRoomyMountKiB;
    default:
        return 1024;
    }
}

// One card of a row: its folder (a plain one, or a tmpfs mounted in it) and what the row's
// hooks did to it.
struct Card {
    explicit Card(const char* cardSerial) : serial(cardSerial), holder(cardSerial) {}

    const char* serial;
    fs::path root;
    fs::path removedTo;
    Files replacement;           // what stood at the card's place when the hook ran
    CliRun second;               // the second command's run on this card
    std::vector<fs::path> bound; // bind mounts on card folders, undone first
    TempCard holder;
    std::unique_ptr<CardMount> mount; // after holder: unmounted before the folder goes
    std::vector<std::unique_ptr<CardMount>> otherDrives; // on card folders: unmounted first

    // Where the card's files are after the run.
    fs::path Inspected() const { return removedTo.empty() ? root : removedTo; }
    // The file in which the runs keep what they recorded of this card.
    fs::path RecordsFile() const { return rq7::UpdateRecords(serial, root).File(); }
};

// One row's world: the server, the cards (one, or several set up alike) with their old files,
// the new files the server holds and the driver's options. Rows change what they need before
// the run; whatever they do to "the card" they do to every card.
struct Scene {
    Scene(Command which, CardKind kind, std::size_t cardCount) : command(which) {
        ::setenv("XDG_CACHE_HOME", cache.Root().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state.Root().c_str(), 1);
        for (std::size_t i = 0; i < cardCount; ++i) {
            auto card = std::make_unique<Card>(kCardSerials[i]);
            card->root = card->holder.Root();
            if (kind != CardKind::Folder) {
                card->mount = std::make_unique<CardMount>(card->holder.Root() / "card",
                                                          MountKiB(kind), card->serial);
                card->root = card->mount->Point();
            }
            cards.push_back(std::move(card));
        }
        serverUrl = server.BaseUrl();
        if (command == Command::Software) {
            const std::string folder = "UUU/FFFFFFFF00000001/";
            serverPathOf = {{"security.yv5", folder + "security.yv5"},
                            {"Resources.YV5", folder + "Resources.YV5"},
                            {"update.YV5", folder + "update.yv5"}};
            fresh = {{"security.yv5", Bytes(5000, 11)},
                     {"Resources.YV5", Bytes(3 * kMiB, 12)},
                     {"update.YV5", Bytes(1001, 13)}};
            Write("security.yv5", "old security");
            Write("Resources.YV5", "old resources");
            Write("update.YV5", "old update");
        } else {
            for (const char* name : {"Instructions/manual.pdf", "DB/rq7.db", "readme.txt"}) {
                serverPathOf[name] = std::string("DATA/") + name;
            }
            fresh = {{"Instructions/manual.pdf", Bytes(40000, 21)},
                     {"DB/rq7.db", Bytes(3 * kMiB, 22)},
                     {"readme.txt", Bytes(1500, 23)}};
            Write("Instructions/manual.pdf", "old manual");
            Write("Instructions/retired.pdf", "retired manual"); // not listed: the update drops it
            Write("DB/rq7.db", "old database");
            Write("readme.txt", "old readme");
            dropped = {"Instructions/retired.pdf"};
            List("Instructions/manual.pdf\r\nDB/rq7.db\r\nreadme.txt\r\n");
        }
        for (const auto& [card, content] : fresh) {
            Set(card, Route{200, content});
        }
    }
    ~Scene() {
        for (const auto& card : cards) {
            for (const fs::path& point : card->bound) {
                ::umount2(point.c_str(), MNT_DETACH);
            }
            std::error_code error;
            if (!card->removedTo.empty() && fs::exists(card->removedTo, error)) {
                if (!fs::exists(card->root, error)) {
                    fs::rename(card->removedTo, card->root, error); // back, for the fixture
                } else {
                    fs::remove_all(card->removedTo, error);
                }
            }
        }
    }

    void Write(const std::string& relative, const std::string& content) const {
        for (const auto& card : cards) {
            rq7::testing::WriteFile(card->root / relative, content);
        }
    }
    Route Fresh(const std::string& card) const { return Route{200, fresh.at(card)}; }
    void Set(const std::string& card, Route route) {
        server.Set(serverPathOf.at(card), std::move(route));
    }
    void List(const std::string& body) { server.Serve("DATA/FILELIST.TXT", body); }
    void ListRoute(Route route) { server.Set("DATA/FILELIST.TXT", std::move(route)); }
    void Options(std::initializer_list<const char*> more) {
        options.insert(options.end(), more.begin(), more.end());
    }
    void ServerDown() {
        serverUrl = "http://127.0.0.1:" + std::to_string(rq7::testing::UnusedPort()) + "/";
    }
    // The command line for every card.
    std::vector<std::string> Args() const {
        std::vector<std::string> args = {command == Command::Software ? "software" : "manuals"};
        for (const auto& card : cards) {
            args.push_back(card->root.string());
        }
        args.insert(args.end(), {"--server", serverUrl});
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    // What every card says: bare for one card, under each card's root for several.
    Lines Each(const Lines& part) const {
        if (cards.size() == 1) {
            return part;
        }
        Lines out;
        for (const auto& card : cards) {
            for (std::size_t i = 0; i < part.size(); ++i) {
                out.push_back(i == 0 ? card->root.string() + ": " + part[i] : part[i]);
            }
        }
        return out;
    }
    // The cards' folders go away (as when the cards are pulled) the moment the server is
    // asked for this file: after the files before it were written, before this one is.
    void RemoveCardWhenRequested(const std::string& name) {
        for (const auto& card : cards) {
            card->removedTo = card->root.string() + ".removed";
        }
        Route route = Fresh(name);
        route.onRequest = [this] {
            for (const auto& card : cards) {
                std::error_code error;
                fs::rename(card->root, card->removedTo, error);
            }
        };
        Set(name, std::move(route));
    }
    // The cards are unmounted the moment the server is asked for this file; their mount
    // folders stay, bare, on the computer's own disk. With another serial file, another card
    // is then mounted in each place.
    void UnmountCardWhenRequested(const std::string& name, const char* otherSerial = nullptr) {
        // One file after the other, so that "asked after the card went" is a clear point.
        options.insert(options.end(), {"--connections", "1"});
        Route route = Fresh(name);
        route.onRequest = [this, otherSerial] {
            for (const auto& card : cards) {
                ::umount2(card->root.c_str(), MNT_DETACH);
                if (otherSerial != nullptr) {
                    ::mount("tmpfs", card->root.c_str(), "tmpfs", 0, "size=1024k");
                    rq7::testing::WriteFile(card->root / "serial.yv5", otherSerial);
                    rq7::testing::WriteFile(card->root / "security.yv5",
                                            "the other card's own file");
                }
                card->replacement = SnapshotOf(card->root);
            }
        };
        Set(name, std::move(route));
    }
    // A second command on each card, started while the first waits for this file.
    void SecondCommandWhenRequested(const std::string& name) {
        Route route = Fresh(name);
        route.onRequest = [this] {
            for (const auto& card : cards) {
                card->second =
                    RunCli({"manuals", card->root.string(), "--server", server.BaseUrl()});
            }
        };
        Set(name, std::move(route));
    }
    // Another file system (a tmpfs) mounted on a folder of each card, holding files.
    void MountOtherDrive(const std::string& folder, const Files& files) {
        for (const auto& card : cards) {
            auto other = std::make_unique<CardMount>(card->root / folder, 1024);
            ASSERT_TRUE(other->Mounted()) << "tmpfs mount failed";
            for (const auto& [name, content] : files) {
                other->Write(name, content);
            }
            card->otherDrives.push_back(std::move(other));
        }
    }
    // A complete run before the row's own, so that the cards and the records are as a first
    // update leaves them; the server then holds new versions (another ETag, other bytes).
    void RunFirstUpdate() {
        for (auto& [card, content] : fresh) {
            Route route = Fresh(card);
            route.etag = "\"first\"";
            Set(card, route);
        }
        const CliRun first = RunCli(Args());
        ASSERT_EQ(first.out, Each(Lines{"Done !"}));
        server.ClearRequests();
        unsigned seed = 200;
        for (auto& [card, content] : fresh) {
            content = Bytes(content.size(), ++seed);
            Route route = Fresh(card);
            route.etag = "\"second\"";
            Set(card, route);
        }
    }

    Command command;
    TestHttpServer server;
    TempCard cache{nullptr}; // the computer's cache folder, for copies kept off the card
    TempCard state{nullptr}; // the computer's state folder, for the records
    std::vector<std::unique_ptr<Card>> cards;
    std::string serverUrl;
    // Short pauses so that retries cost no time; rows lengthen or shorten as they need.
    std::vector<std::string> options = {"--stall-timeout", "5", "--retry-pause", "0.05"};
    std::map<std::string, std::string> serverPathOf; // card file -> server path
    Files fresh;                                     // card file -> the server's new copy
    std::vector<std::string> dropped;                // card files a successful update removes
};

constexpr const char* kWholeCard = "*";

struct Row {
    const char* name;
    Command command;
    void (*arrange)(Scene&);
    // Card files that must keep their old copy; kWholeCard: the card stays exactly as it was.
    std::vector<std::string> keepOld;
    Lines out; // the exact lines on stdout
    int exitCode;
    CardKind card = CardKind::Folder;
    void (*verify)(const Scene&) = nullptr; // what a row checks beyond the common checks
    // The card was unmounted (and maybe another one mounted): what stands at its place
    // afterwards must be exactly what stood there when it went.
    bool cardReplaced = false;
    // The files the list no longer names went although the run was not complete: to make room
    // for a listed file.
    bool unlistedGone = false;
};

// Apart from the rows that make room or meet another drive, a file the list no longer names
// may be gone only when every listed file is new: judged over the card as a whole, not file
// by file.
void UnlistedFilesGoOnlyOnceEveryListedFileIsNew(const Row& row, const Scene& scene,
                                                 const Files& after) {
    if (row.unlistedGone || row.cardReplaced) {
        return;
    }
    for (const std::string& unlisted : scene.dropped) {
        if (after.count(unlisted) != 0) {
            continue;
        }
        for (const auto& [name, content] : scene.fresh) {
            const auto found = after.find(name);
            EXPECT_TRUE(found != after.end() && found->second == content)
                << unlisted << " is gone while " << name << " is not new";
        }
    }
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name << " (" << (row.command == Command::Software ? "software" : "manuals") << ")";
}

Lines Incomplete(std::initializer_list<const char*> lines) {
    Lines out = {"Not everything was updated !"};
    out.insert(out.end(), lines.begin(), lines.end());
    return out;
}
const Lines kDone = {"Done !"};

Files ExpectedAfter(const Row& row, const Scene& scene, const Files& before) {
    if (row.keepOld == std::vector<std::string>{kWholeCard}) {
        return before;
    }
    Files expected = before;
    // Files the list no longer names go only when everything listed arrived.
    for (const std::string& name :
         row.exitCode == 0 || row.unlistedGone ? scene.dropped : Lines{}) {
        expected.erase(name);
    }
    for (const auto& [name, content] : scene.fresh) {
        expected[name] = content;
    }
    for (const std::string& name : row.keepOld) {
        expected[name] = before.at(name);
    }
    return expected;
}

void OnlyTheListWasAsked(const Scene& scene) {
    for (const std::string& path : scene.server.Paths()) {
        EXPECT_EQ(path, "/DATA/FILELIST.TXT") << "no entry is fetched from a bad list";
    }
}

void NothingWasAsked(const Scene& scene) {
    EXPECT_TRUE(scene.server.Paths().empty());
}

void NothingOfTheFirstCommandWasAsked(const Scene& scene) {
    for (const auto& card : scene.cards) {
        EXPECT_EQ(card->second.out, Lines{"The card is being updated by another program !"})
            << card->root;
        EXPECT_EQ(card->second.exitCode, 1);
        EXPECT_EQ(card->second.err, "");
    }
}

void TheUpdateFileWasNotAsked(const Scene& scene) {
    for (const std::string& path : scene.server.Paths()) {
        EXPECT_NE(path, "/UUU/FFFFFFFF00000001/update.yv5")
            << "nothing more is fetched once the card is gone";
    }
}

// The row's copy was kept on the computer, so its folder there must exist, and be empty.
void NoHeldCopyIsLeft(const Scene& scene) {
    const fs::path held = scene.cache.Root() / "rq7-update";
    std::error_code error;
    const bool empty = fs::is_empty(held, error);
    ASSERT_FALSE(error) << held << " cannot be read: " << error.message()
                        << "; no copy was kept on the computer";
    EXPECT_TRUE(empty) << "the copy kept on the computer is removed";
}

// A file no card can take is refused before anything of it is kept on the computer.
void NothingIsKeptOnTheComputer(const Scene& scene) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(scene.cache.Root(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        EXPECT_FALSE(it->is_regular_file()) << it->path() << " kept on the computer";
    }
    EXPECT_FALSE(error) << scene.cache.Root() << ": " << error.message();
}

// The last group's copies wait on the card until the list's last file has arrived; as that
// one is asked for, the card spoils the arrived copy of DB/rq7.db, so that its read-back
// differs as the last group goes in place, while the unlisted file is still there.
void SpoilTheWaitingDatabaseWhenTheLastFileIsAsked(Scene& s) {
    s.Options({"--connections", "1"}); // the last file is asked only after the others came
    Route route = s.Fresh("readme.txt");
    route.onRequest = [&s] {
        const std::uintmax_t size = s.fresh.at("DB/rq7.db").size();
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < giveUp) {
            std::size_t spoiled = 0;
            for (const auto& card : s.cards) {
                for (const std::string& name : TemporariesBelow(card->root)) {
                    std::error_code error;
                    if (name.rfind("DB/", 0) == 0 &&
                        fs::file_size(card->root / name, error) == size) {
                        ++spoiled;
                    }
                }
            }
            if (spoiled == s.cards.size()) {
                for (const auto& card : s.cards) {
                    for (const std::string& name : TemporariesBelow(card->root)) {
                        if (name.rfind("DB/", 0) == 0) {
                            rq7::testing::FlipByte(card->root / name, size / 2);
                        }
                    }
                }
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no complete copy of DB/rq7.db waited on every card";
    };
    s.Set("readme.txt", std::move(route));
}

void OnlyTheListAndTheValidEntriesWereAsked(const Scene& scene) {
    // The list first; the entries are asked for together, in whatever order they arrive.
    std::vector<std::string> asked = scene.server.Paths();
    std::sort(asked.begin() + std::min<std::ptrdiff_t>(1, std::ssize(asked)), asked.end());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"/DATA/FILELIST.TXT", "/DATA/DB/rq7.db",
                                        "/DATA/Instructions/manual.pdf", "/DATA/readme.txt"}));
}

void TheCardStaysGone(const Scene& scene) {
    for (const auto& card : scene.cards) {
        EXPECT_FALSE(fs::exists(card->root)) << card->root << ": the driver recreated the folder";
    }
}

// ---- the rows ----

const Row kRows[] = {
    // The network, for the three device files.
    {.name = "ConnectionRefused",
     .command = Command::Software,
     .arrange = [](Scene& s) { s.ServerDown(); },
     .keepOld = {kWholeCard},
     .out = Incomplete({"The server SERVER could not be reached.", "security.yv5", "Resources.YV5",
                        "update.YV5"}),
     .exitCode = 1,
     .verify = NothingWasAsked},
    {.name = "ResetInMidBody",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             // Past the transfer buffer, so that a temporary holds the first part when the
             // connection breaks. Every try breaks at the same place: the server starts
             // over instead of resuming, so the retries cannot piece the file together.
             s.fresh["Resources.YV5"] = Bytes(20 * kMiB, 15);
             Route route = s.Fresh("Resources.YV5");
             route.breakAfter = 18 * kMiB;
             route.honourRange = false;
             s.Set("Resources.YV5", route);
         },
     .keepOld = {"Resources.YV5"},
     .out = Incomplete({"Resources.YV5: the download from the server SERVER broke off"}),
     .exitCode = 1},
    {.name = "StallLongerThanTheTimeOut",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             Route route = s.Fresh("Resources.YV5");
             route.breakAfter = kMiB;
             route.stallAfterBytes = 4000ms;
             s.Set("Resources.YV5", route);
             s.Options({"--stall-timeout", "0.5", "--retries", "0"});
         },
     .keepOld = {"Resources.YV5"},
     .out = Incomplete({"Resources.YV5: the server SERVER stopped sending (timed out)"}),
     .exitCode = 1},
    {.name = "ServerErrorWithALargeBody",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             s.server.Status(s.serverPathOf.at("security.yv5"), 500, std::string(4 * kMiB, 'e'));
         },
     .keepOld = {"security.yv5"},
     .out = Incomplete({"security.yv5: the server SERVER answered with an error (HTTP 500)"}),
     .exitCode = 1},
    {.name = "RedirectLoop",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             const std::string a = s.serverPathOf.at("update.YV5");
             s.server.Redirect(a, s.server.BaseUrl() + "elsewhere/update.yv5");
             s.server.Redirect("elsewhere/update.yv5", s.server.BaseUrl() + a);
         },
     .keepOld = {"update.YV5"},
     .out = Incomplete({"update.YV5: the server SERVER redirected too many times"}),
     .exitCode = 1},
    {.name = "RedirectToFtp",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             s.server.Redirect(s.serverPathOf.at("Resources.YV5"), "ftp://127.0.0.1/Resources.YV5");
         },
     .keepOld = {"Resources.YV5"},
     .out = Incomplete(
         {"Resources.YV5: the server SERVER redirected to an address that is not http or https"}),
     .exitCode = 1},
    {.name = "ContentLengthLargerThanTheBody",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             s.fresh["Resources.YV5"] = Bytes(kTransferBuffer + kMiB, 16); // ends in a 2nd read
             Route route = s.Fresh("Resources.YV5");
             route.announcedLength = static_cast<std::int64_t>(route.body.size() + 4096);
             s.Set("Resources.YV5", route);
         },
     .keepOld = {"Resources.YV5"},
     .out = Incomplete({"Resources.YV5: the download from the server SERVER broke off"}),
     .exitCode = 1},
    {.name = "BodyLargerThanTheTransferBuffer",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             s.fresh["Resources.YV5"] = Bytes(20 * kMiB, 14);
             s.Set("Resources.YV5", s.Fresh("Resources.YV5"));
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0},
    {.name = "TransientResetRecovered",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             Route route = s.Fresh("Resources.YV5");
             route.etag = "\"r1\""; // a strong validator: the retry may continue the file
             route.breakAfter = 2 * kMiB;
             route.failFirstN = 1;
             s.Set("Resources.YV5", route);
             s.Options({"--retries", "1"});
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0,
     .verify =
         [](const Scene& s) {
             std::vector<std::string> ranges;
             for (const auto& request : s.server.Requests()) {
                 if (request.path == "/UUU/FFFFFFFF00000001/Resources.YV5") {
                     const auto found = request.headers.find("range");
                     ranges.push_back(found == request.headers.end() ? "" : found->second);
                 }
             }
             // The 64 KiB before the break are asked for again, to be compared.
             EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=2031616-"}))
                 << "the second try resumes where the first broke off";
         }},
    // The card, for the three device files.
    {.name = "FullCard",
     .command = Command::Software,
     .arrange = [](Scene&) {},
     .keepOld = {"Resources.YV5"},
     .out = Incomplete({"Resources.YV5: the file is larger than the card can hold"}),
     .exitCode = 1,
     .card = CardKind::FullMount,
     .verify = NothingIsKeptOnTheComputer},
    {.name = "ReadOnlyCard",
     .command = Command::Software,
     .arrange = [](Scene&) {},
     .keepOld = {kWholeCard},
     .out = Incomplete(
         {"the card is write-protected:", "security.yv5", "Resources.YV5", "update.YV5"}),
     .exitCode = 1,
     .card = CardKind::ReadOnlyMount},
    {.name = "CardRemovedBetweenTwoFiles",
     .command = Command::Software,
     .arrange = [](Scene& s) { s.RemoveCardWhenRequested("Resources.YV5"); },
     // security.yv5 had arrived but waited to be put in place with the others: its old copy
     // stays, and its complete new copy is removed from the card wherever it went.
     .keepOld = {"security.yv5", "Resources.YV5", "update.YV5"},
     .out = Incomplete({"The card was removed; put it back and run again.", "security.yv5",
                        "Resources.YV5", "update.YV5"}),
     .exitCode = 1,
     .verify = TheCardStaysGone},

    // Servers as people configure them, and cards as they really behave.
    {.name = "FriendlyNotFoundPages",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             for (const char* card : {"security.yv5", "Resources.YV5", "update.YV5"}) {
                 Route page{200, "<!DOCTYPE html><html><body>" + std::string(3000, ' ') +
                                     "Sorry, not found</body></html>"};
                 page.contentType = "text/html; charset=utf-8";
                 s.Set(card, page);
             }
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"the server SERVER sent a web page instead of the file:", "security.yv5",
                        "Resources.YV5", "update.YV5"}),
     .exitCode = 1},
    {.name = "CardLazilyUnmountedBetweenTwoFiles",
     .command = Command::Software,
     .arrange = [](Scene& s) { s.UnmountCardWhenRequested("Resources.YV5"); },
     .keepOld = {},
     .out = Incomplete({"The card was removed; put it back and run again.", "security.yv5",
                        "Resources.YV5", "update.YV5"}),
     .exitCode = 1,
     .card = CardKind::Mount,
     .verify = TheUpdateFileWasNotAsked,
     .cardReplaced = true},
    {.name = "AnotherCardMountedInItsPlace",
     .command = Command::Software,
     .arrange = [](Scene& s) { s.UnmountCardWhenRequested("Resources.YV5", kOtherSerial); },
     .keepOld = {},
     .out = Incomplete({"The card was removed; put it back and run again.", "security.yv5",
                        "Resources.YV5", "update.YV5"}),
     .exitCode = 1,
     .card = CardKind::Mount,
     .verify = TheUpdateFileWasNotAsked,
     .cardReplaced = true},
    {.name = "ASecondCommandOnTheSameCard",
     .command = Command::Software,
     .arrange = [](Scene& s) { s.SecondCommandWhenRequested("Resources.YV5"); },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0,
     .verify = NothingOfTheFirstCommandWasAsked},
    {.name = "SerialFileIsAFifo",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             for (const auto& card : s.cards) {
                 fs::remove(card->root / "serial.yv5");
                 ASSERT_EQ(::mkfifo((card->root / "serial.yv5").c_str(), 0600), 0);
             }
         },
     .keepOld = {kWholeCard},
     .out = {"Wrong Drive selected !", "no serial.yv5 at its root"},
     .exitCode = 2,
     .verify = NothingWasAsked},
    {.name = "RecordsFileIsAFifo",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             for (const auto& card : s.cards) {
                 fs::create_directories(card->RecordsFile().parent_path());
                 ASSERT_EQ(::mkfifo(card->RecordsFile().c_str(), 0600), 0);
             }
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0},
    {.name = "RecordsFileIsAFolder",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             for (const auto& card : s.cards) {
                 fs::create_directories(card->RecordsFile() / "inside");
             }
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0},
    {.name = "CardGoesReadOnlyUnderTheCommand",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             s.RunFirstUpdate();
             for (const auto& card : s.cards) {
                 ASSERT_TRUE(rq7::UpdateRecords(card->serial, card->root).Find("security.yv5"));
             }
             // One file after the other, so that "asked after the card failed" is clear.
             s.options.insert(s.options.end(), {"--connections", "1"});
             // As a card's file system does after an error: read-only from then on.
             Route route = s.Fresh("security.yv5");
             route.etag = "\"second\"";
             route.onRequest = [&s] {
                 for (const auto& card : s.cards) {
                     ::mount(nullptr, card->root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
                 }
             };
             s.Set("security.yv5", route);
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"the card reported a write error (it may be failing):", "security.yv5",
                        "Resources.YV5", "update.YV5"}),
     .exitCode = 1,
     .card = CardKind::Mount,
     .verify =
         [](const Scene& s) {
             for (const std::string& path : s.server.Paths()) {
                 EXPECT_NE(path, "/UUU/FFFFFFFF00000001/Resources.YV5")
                     << "nothing more is fetched for a failing card";
             }
             for (const auto& card : s.cards) {
                 const rq7::UpdateRecords records(card->serial, card->root);
                 for (const char* name : {"security.yv5", "Resources.YV5", "update.YV5"}) {
                     EXPECT_FALSE(records.Find(name))
                         << card->root << " " << name << ": the next run checks every file";
                 }
             }
         }},
    {.name = "RoomForOneCopyOnly",
     .command = Command::Software,
     .arrange = [](Scene& s) { s.Write("Resources.YV5", Bytes(3 * kMiB, 99)); },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0,
     .card = CardKind::NearlyFullMount,
     .verify = NoHeldCopyIsLeft},
    {.name = "RoomForOneCopyOnlyAndTheFileChangesDuringItsSecondTry",
     .command = Command::Software,
     .arrange =
         [](Scene& s) {
             // The second try breaks off, and by the time it would go on the server holds
             // another version: the file begins anew, and that version goes in place.
             s.Write("Resources.YV5", Bytes(3 * kMiB, 99));
             const std::string before = s.fresh.at("Resources.YV5");
             s.fresh["Resources.YV5"] = Bytes(3 * kMiB, 98);
             Route changed{200, s.fresh.at("Resources.YV5")};
             changed.etag = "\"v2\"";
             Route broken{200, before};
             broken.etag = "\"v1\"";
             broken.breakAfter = kMiB;
             broken.then = std::make_shared<const Route>(changed);
             Route whole{200, before};
             whole.etag = "\"v1\"";
             whole.then = std::make_shared<const Route>(broken);
             s.Set("Resources.YV5", whole);
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0,
     .card = CardKind::NearlyFullMount,
     .verify =
         [](const Scene& s) {
             NoHeldCopyIsLeft(s);
             const Lines paths = s.server.Paths();
             // For every card at once: the first try, the second that broke off, its resume
             // that found the new version, and that version whole.
             EXPECT_EQ(
                 std::count(paths.begin(), paths.end(), "/UUU/FFFFFFFF00000001/Resources.YV5"), 4);
         }},

    // The list of the manuals update.
    {.name = "ListNotFound",
     .command = Command::Manuals,
     .arrange = [](Scene& s) { s.server.Status("DATA/FILELIST.TXT", 404, std::string(3000, 'e')); },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: not found on the server SERVER (HTTP 404)"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},
    {.name = "ListServerDown",
     .command = Command::Manuals,
     .arrange = [](Scene& s) { s.ServerDown(); },
     .keepOld = {kWholeCard},
     .out = Incomplete({"The server SERVER could not be reached.", "FILELIST.TXT"}),
     .exitCode = 1,
     .verify = NothingWasAsked},
    {.name = "ListEmpty",
     .command = Command::Manuals,
     .arrange = [](Scene& s) { s.List(""); },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: the list names no files"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},
    {.name = "ListLargerThanOneMiB",
     .command = Command::Manuals,
     .arrange = [](Scene& s) { s.List(BigList("Instructions/manual.pdf")); },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: the list is larger than 1 MiB and would be cut"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},
    {.name = "ListOfOnlyTooLongLines",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             const std::string line = "Instructions/" + std::string(140, 'x') + ".pdf\r\n";
             s.List(line + line);
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: the list names no files"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},
    {.name = "ListResetInMidBody",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route route{200, "Instructions/manual.pdf\r\nDB/rq7.db\r\nreadme.txt\r\n"};
             route.breakAfter = 30; // in the second line, on every try
             route.honourRange = false;
             s.ListRoute(route);
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: the download from the server SERVER broke off"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},

    // Lists and entries as real servers and real lists have them.
    {.name = "ListIsAFriendlyNotFoundPage",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route page{200, "<html>\n<body>\n" + std::string(3000, ' ') + "</body>\n</html>\n"};
             page.contentType = "text/html";
             s.ListRoute(page);
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: the server SERVER sent a web page instead of the file"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},
    {.name = "ListIsAPageSentAsPlainText",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route page{200, "\xEF\xBB\xBF\r\n  <html>\n<body>\nlog in first\n</body>\n</html>\n"};
             page.contentType = "text/plain";
             s.ListRoute(page);
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"FILELIST.TXT: the server SERVER sent a web page instead of the file"}),
     .exitCode = 1,
     .verify = OnlyTheListWasAsked},
    {.name = "EntryIsAFriendlyNotFoundPage",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route page{200, "<html><body>" + std::string(3000, ' ') + "</body></html>"};
             page.contentType = "text/html";
             s.Set("DB/rq7.db", page);
         },
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the server SERVER sent a web page instead of the file"}),
     .exitCode = 1},
    {.name = "EveryEntryFails",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             for (const char* card : {"Instructions/manual.pdf", "DB/rq7.db", "readme.txt"}) {
                 s.server.Status(s.serverPathOf.at(card), 404, std::string(2000, 'e'));
             }
         },
     .keepOld = {kWholeCard},
     .out = Incomplete({"not found on the server SERVER (HTTP 404):", "Instructions/manual.pdf",
                        "DB/rq7.db", "readme.txt"}),
     .exitCode = 1},
    {.name = "EntriesThatNameOneCardFileTwiceOrNoValidName",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.List("Instructions/manual.pdf\r\nINSTRUCTIONS/Manual.PDF\r\nDB/rq7.db\r\n"
                    "Instructions/a:b.pdf\r\n<body>\r\nreadme.txt\r\n");
         },
     .keepOld = {},
     .out = Incomplete({"INSTRUCTIONS/Manual.PDF: the list names this card file twice",
                        "not a valid file name:", "Instructions/a:b.pdf", "<body>"}),
     .exitCode = 1,
     .verify = OnlyTheListAndTheValidEntriesWereAsked},
    {.name = "AFileThatFitsOnlyOnceUnlistedFilesAreGone",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             // The card is then all but full: the new 3 MiB database fits only once the
             // unlisted manual is gone, and then only in place of the old database.
             s.Write("Instructions/retired.pdf", Bytes(2 * kMiB + kMiB / 2, 98));
             s.Write("DB/rq7.db", Bytes(2 * kMiB - 64 * 1024, 97));
         },
     .keepOld = {},
     .out = {"Done !", "Instructions/retired.pdf: removed to make room for DB/rq7.db"},
     .exitCode = 0,
     .card = CardKind::NearlyFullMount},

    {.name = "EveryOneOfManyFailuresIsListed",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             // More than a window's box lists: the console names every one.
             std::string list = "Instructions/manual.pdf\r\nDB/rq7.db\r\nreadme.txt\r\n";
             for (int i = 1; i <= 12; ++i) {
                 list += "DB/gone" + std::to_string(i) + ".db\r\n";
             }
             s.List(list);
         },
     .keepOld = {},
     // The reason they share is said once, with every one of them under it.
     .out =
         Incomplete({"not found on the server SERVER (HTTP 404):", "DB/gone1.db", "DB/gone2.db",
                     "DB/gone3.db", "DB/gone4.db", "DB/gone5.db", "DB/gone6.db", "DB/gone7.db",
                     "DB/gone8.db", "DB/gone9.db", "DB/gone10.db", "DB/gone11.db", "DB/gone12.db"}),
     .exitCode = 1},
    {.name = "EntriesThatNameTheCardsSerialFile",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.List("Instructions/manual.pdf\r\nSERIAL.YV5\r\nDB/rq7.db\r\n"
                    "Instructions/../serial.yv5\r\n/./serial.yv5\r\nreadme.txt\r\n");
         },
     .keepOld = {},
     .out = Incomplete({"the list may not replace the card's serial file:", "SERIAL.YV5",
                        "Instructions/../serial.yv5", "/./serial.yv5"}),
     .exitCode = 1,
     .verify = OnlyTheListAndTheValidEntriesWereAsked},
    {.name = "AListedFolderOnAnotherDrive",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.MountOtherDrive("DB", {{"rq7.db", "old database"}, {"other.db", "not listed"}});
         },
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the folder is on another drive"}),
     .exitCode = 1,
     .card = CardKind::Mount},
    {.name = "AnUnlistedFolderOnAnotherDrive",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             // Nothing listed lies in DB, so only the removal of unlisted files reaches it.
             s.List("Instructions/manual.pdf\r\nreadme.txt\r\n");
             s.fresh.erase("DB/rq7.db");
             s.MountOtherDrive("DB", {{"rq7.db", "old database"}, {"other.db", "not listed"}});
         },
     .keepOld = {},
     .out = Incomplete({"DB: the folder is on another drive"}),
     .exitCode = 1,
     .card = CardKind::Mount},
    {.name = "AFolderBindMountedFromTheComputer",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             // The computer's own folder, seen through the card's Instructions folder.
             for (const auto& card : s.cards) {
                 const fs::path outside = card->holder.Root() / "outside";
                 rq7::testing::WriteFile(outside / "manual.pdf", "old manual");
                 rq7::testing::WriteFile(outside / "retired.pdf", "retired manual");
                 ASSERT_EQ(::mount(outside.c_str(), (card->root / "Instructions").c_str(), nullptr,
                                   MS_BIND, nullptr),
                           0);
                 card->bound.push_back(card->root / "Instructions");
             }
         },
     .keepOld = {"Instructions/manual.pdf"},
     .out = Incomplete({"Instructions/manual.pdf: the folder is on another drive"}),
     .exitCode = 1,
     .card = CardKind::Mount},

    // The network, for the listed files.
    {.name = "EntryConnectionResetInMidBody",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route route = s.Fresh("DB/rq7.db");
             route.breakAfter = kMiB;
             route.honourRange = false;
             s.Set("DB/rq7.db", route);
         },
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the download from the server SERVER broke off"}),
     .exitCode = 1},
    {.name = "EntryStallLongerThanTheTimeOut",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             // The stall comes after a first part went into a temporary.
             s.fresh["DB/rq7.db"] = Bytes(18 * kMiB, 26);
             Route route = s.Fresh("DB/rq7.db");
             route.breakAfter = 17 * kMiB;
             route.stallAfterBytes = 4000ms;
             s.Set("DB/rq7.db", route);
             s.Options({"--stall-timeout", "0.5", "--retries", "0"});
         },
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the server SERVER stopped sending (timed out)"}),
     .exitCode = 1},
    {.name = "EntryServerErrorWithALargeBody",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) { s.server.Status("DATA/readme.txt", 500, std::string(4 * kMiB, 'e')); },
     .keepOld = {"readme.txt"},
     .out = Incomplete({"readme.txt: the server SERVER answered with an error (HTTP 500)"}),
     .exitCode = 1},
    {.name = "EntryRedirectLoop",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.server.Redirect("DATA/Instructions/manual.pdf",
                               s.server.BaseUrl() + "DATA/Instructions/manual.pdf");
         },
     .keepOld = {"Instructions/manual.pdf"},
     .out = Incomplete({"Instructions/manual.pdf: the server SERVER redirected too many times"}),
     .exitCode = 1},
    {.name = "EntryRedirectToFtp",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) { s.server.Redirect("DATA/readme.txt", "ftp://127.0.0.1/readme.txt"); },
     .keepOld = {"readme.txt"},
     .out = Incomplete(
         {"readme.txt: the server SERVER redirected to an address that is not http or https"}),
     .exitCode = 1},
    {.name = "EntryContentLengthLargerThanTheBody",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route route = s.Fresh("DB/rq7.db");
             route.announcedLength = static_cast<std::int64_t>(route.body.size() + 1);
             s.Set("DB/rq7.db", route);
         },
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the download from the server SERVER broke off"}),
     .exitCode = 1},
    {.name = "EntryOfExactlyTheTransferBuffer",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.fresh["DB/rq7.db"] = Bytes(kTransferBuffer, 24);
             s.Set("DB/rq7.db", s.Fresh("DB/rq7.db"));
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0},
    {.name = "EntryOneByteOverTheTransferBuffer",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.fresh["DB/rq7.db"] = Bytes(kTransferBuffer + 1, 25);
             s.Set("DB/rq7.db", s.Fresh("DB/rq7.db"));
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0},
    {.name = "EntryTransientResetRecovered",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             Route route = s.Fresh("DB/rq7.db");
             route.breakAfter = kMiB;
             route.failFirstN = 1;
             s.Set("DB/rq7.db", route);
             s.Options({"--retries", "1"});
         },
     .keepOld = {},
     .out = kDone,
     .exitCode = 0},

    // The card, for the listed files.
    {.name = "EntryOnAFullCard",
     .command = Command::Manuals,
     .arrange = [](Scene&) {},
     // It would not fit even without the unlisted file, so that one stays.
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the file is larger than the card can hold"}),
     .exitCode = 1,
     .card = CardKind::FullMount,
     .verify = NothingIsKeptOnTheComputer},
    {.name = "ReadBackOfTheLastGroupDiffersWhileAnUnlistedFileIsThere",
     .command = Command::Manuals,
     .arrange = SpoilTheWaitingDatabaseWhenTheLastFileIsAsked,
     .keepOld = {"DB/rq7.db"},
     .out = Incomplete({"DB/rq7.db: the card did not keep the data (read-back differs)"}),
     .exitCode = 1},
    {.name = "AFileThatFitsInPlaceOfItsOldCopyLeavesTheUnlistedFiles",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             s.Write("Instructions/retired.pdf", Bytes(100 * 1024, 98));
             s.Write("DB/rq7.db", Bytes(3 * kMiB, 97));
             s.server.Status("DATA/readme.txt", 404, std::string(2000, 'e'));
         },
     .keepOld = {"readme.txt"},
     .out = Incomplete({"readme.txt: not found on the server SERVER (HTTP 404)"}),
     .exitCode = 1,
     .card = CardKind::NearlyFullMount},
    {.name = "OnlyAsManyUnlistedFilesAsNeededLargestFirst",
     .command = Command::Manuals,
     .arrange =
         [](Scene& s) {
             // In place of the old database the new one is some 300 KiB short: the larger
             // unlisted file gives that alone, the smaller one would not.
             s.Write("Instructions/retired.pdf", Bytes(1600 * 1024, 98));
             s.Write("Instructions/small.pdf", Bytes(200 * 1024, 96));
             s.Write("DB/rq7.db", Bytes(2000 * 1024, 97));
             s.server.Status("DATA/readme.txt", 404, std::string(2000, 'e'));
         },
     .keepOld = {"readme.txt"},
     .out = Incomplete({"readme.txt: not found on the server SERVER (HTTP 404)",
                        "Instructions/retired.pdf: removed to make room for DB/rq7.db"}),
     .exitCode = 1,
     .card = CardKind::NearlyFullMount,
     .unlistedGone = true},
    {.name = "EntriesOnAReadOnlyCard",
     .command = Command::Manuals,
     .arrange = [](Scene&) {},
     .keepOld = {kWholeCard},
     .out = Incomplete(
         {"the card is write-protected:", "Instructions/manual.pdf", "DB/rq7.db", "readme.txt"}),
     .exitCode = 1,
     .card = CardKind::ReadOnlyMount},
    {.name = "CardRemovedBetweenTwoEntries",
     .command = Command::Manuals,
     .arrange = [](Scene& s) { s.RemoveCardWhenRequested("DB/rq7.db"); },
     .keepOld = {"Instructions/manual.pdf", "DB/rq7.db", "readme.txt"},
     .out = Incomplete({"The card was removed; put it back and run again.",
                        "Instructions/manual.pdf", "DB/rq7.db", "readme.txt"}),
     .exitCode = 1,
     .verify = TheCardStaysGone},
};

// A row and the number of cards it runs on at once.
using Case = std::tuple<Row, std::size_t>;

class FaultMatrix : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // A client that hangs up mid-body must not take the test process (and its server)
        // with it.
        ::signal(SIGPIPE, SIG_IGN);
    }
};

// Every card of a run ends as the one card of the same row does.
TEST_P(FaultMatrix, CardAndMessagesAreExactlyAsExpected) {
    const auto& [row, cardCount] = GetParam();
    if (row.card != CardKind::Folder && !CardMount::Possible()) {
        GTEST_SKIP() << "needs root to mount a tmpfs card";
    }
    Scene scene(row.command, row.card, cardCount);
    for (const auto& card : scene.cards) {
        if (card->mount) {
            ASSERT_TRUE(card->mount->Mounted()) << "tmpfs mount failed";
        }
    }
    row.arrange(scene);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    std::vector<Files> expected;
    for (const auto& card : scene.cards) {
        if (row.card == CardKind::ReadOnlyMount) {
            ASSERT_TRUE(card->mount->MakeReadOnly());
        }
        expected.push_back(ExpectedAfter(row, scene, SnapshotOf(card->root)));
    }

    const CliRun run = RunCli(scene.Args());

    // SERVER in a row's lines stands for the address the command was given.
    Lines out = row.out;
    for (std::string& line : out) {
        if (const auto at = line.find("SERVER"); at != std::string::npos) {
            line.replace(at, 6, scene.serverUrl);
        }
    }
    EXPECT_EQ(run.out, scene.Each(out));
    EXPECT_EQ(run.exitCode, row.exitCode);
    EXPECT_EQ(run.err, "") << "nothing on stderr when it is not a terminal";
    for (std::size_t c = 0; c < scene.cards.size(); ++c) {
        const Card& card = *scene.cards[c];
        const Files after = SnapshotOf(card.Inspected());
        const Files& wanted = row.cardReplaced ? card.replacement : expected[c];
        EXPECT_TRUE(after == wanted) << card.root << " files:" << Differences(wanted, after);
        EXPECT_EQ(TemporariesBelow(card.Inspected()), Lines{})
            << card.root << ": temporary files left";
        UnlistedFilesGoOnlyOnceEveryListedFileIsNew(row, scene, after);
    }
    if (row.verify != nullptr) {
        row.verify(scene);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(std::size_t{1}, std::size_t{2})),
                         [](const auto& info) {
                             const Row& row = std::get<0>(info.param);
                             const std::size_t cardCount = std::get<1>(info.param);
                             // One card keeps the row's own name.
                             return std::string(row.command == Command::Software ? "Software_"
                                                                                 : "Manuals_") +
                                    row.name + (cardCount == 1 ? "" : "_TwoCards");
                         });

} // namespace
