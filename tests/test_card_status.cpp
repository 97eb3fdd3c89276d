// `status`: whether a card is current, found as a second run finds it, without a byte or a
// time changed on the card or in the records, and without holding the card's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/card_guard.h"
#include "cli_process.h"
#include "command_test.h"

namespace {

using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::RecordingHost;
using rq7::testing::Route;
using rq7::testing::TempCard;

constexpr const char* kFolder = "UUU/FFFFFFFF00000001/";
const char* const kSoftware[] = {"security.yv5", "Resources.YV5", "update.yv5"};
const char* const kManuals[] = {"Instructions/a.pdf", "Instructions/b.pdf", "DB/x.db"};

// Every file and folder below root with its bytes, size and modification time.
std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string facts = std::to_string(info.st_size) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec);
        if (entry.is_regular_file()) {
            facts += " " + rq7::testing::ReadFile(entry.path());
        }
        tree[entry.path().lexically_relative(root).string()] = facts;
    }
    return tree;
}

class CardStatus : public rq7::testing::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ::setenv("XDG_STATE_HOME", state.Root().c_str(), 1);
        for (int i = 0; i < 3; ++i) {
            ServeSoftware(i, "v1", Bytes(2000 + 1000 * i, i));
            ServeManual(i, "v1", Bytes(3000 + 1000 * i, 10 + i));
        }
        server.Serve("DATA/FILELIST.TXT",
                     "Instructions/a.pdf\r\nInstructions/b.pdf\r\nDB/x.db\r\n");
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

public:
    // For the rows that change the card or the server.
    using CommandTest::card;
    using CommandTest::server;
    void ServeSoftware(int i, const std::string& version, const std::string& body) {
        Route route{200, body};
        route.etag = "\"" + version + "-s" + std::to_string(i) + "\"";
        server.Set(std::string(kFolder) + kSoftware[i], route);
    }
    void ServeManual(int i, const std::string& version, const std::string& body) {
        Route route{200, body};
        route.etag = "\"" + version + "-m" + std::to_string(i) + "\"";
        server.Set(std::string("DATA/") + kManuals[i], route);
    }

protected:
    // Both updates, done: the card is current and its records are kept.
    void UpdateCard(const std::string& root) {
        RecordingHost updating;
        rq7::TargetDrive = root;
        ASSERT_EQ(rq7::UpdateSoftware(updating, settings), CommandResult::Done);
        ASSERT_EQ(rq7::UpdateManualsAndDatabase(updating, settings), CommandResult::Done);
        rq7::TargetDrive = card.Root().string();
    }
    CommandResult Status(const std::vector<std::string>& roots, rq7::StatusChoice choice = {}) {
        host = RecordingHost{};
        server.ClearRequests();
        return rq7::CheckCardsCurrent(host, roots, settings, choice);
    }
    std::string Message() const { return host.messages.empty() ? "" : host.messages.back(); }
    // Requests whose path holds part, or only the conditional ones among them.
    std::size_t RequestsFor(const std::string& part, bool conditionalOnly = false) const {
        std::size_t count = 0;
        for (const auto& request : server.Requests()) {
            if (request.path.find(part) != std::string::npos &&
                (!conditionalOnly || request.headers.count("if-none-match") != 0)) {
                ++count;
            }
        }
        return count;
    }

    TempCard state{nullptr};
};

// Each row: what happened to an updated card before the status, and what it must say.
struct Case {
    const char* what;
    void (*change)(CardStatus&);
    CommandResult result;
    const char* message;
};

void Nothing(CardStatus&) {}

const char* const kCurrent =
    "Current !\nsoftware: 3 files are current\nmanuals: 3 files are current";

class StatusCases : public CardStatus, public ::testing::WithParamInterface<Case> {};

TEST_P(StatusCases, SayWhatAnUpdateWouldDoAndChangeNothing) {
    UpdateCard(card.Root().string());
    GetParam().change(*this);
    const auto cardBefore = Tree(card.Root());
    const auto recordsBefore = Tree(state.Root());

    EXPECT_EQ(Status({card.Root().string()}), GetParam().result);
    EXPECT_EQ(Message(), GetParam().message);
    EXPECT_EQ(Tree(card.Root()), cardBefore);
    EXPECT_EQ(Tree(state.Root()), recordsBefore);
    // What the status said is what the update then does.
    RecordingHost updating;
    rq7::UpdateSoftware(updating, settings);
    rq7::UpdateManualsAndDatabase(updating, settings);
    EXPECT_EQ(Status({card.Root().string()}), CommandResult::Done) << Message();
}

const Case kCases[] = {
    {"a current card", Nothing, CommandResult::Done, kCurrent},
    {"an old card",
     [](CardStatus& test) {
         test.ServeSoftware(2, "v2", Bytes(2500, 7));
         test.ServeManual(2, "v2", Bytes(8 << 20, 8)); // large: only its first bytes are read
     },
     CommandResult::Incomplete,
     "Not current !\nupdate.YV5: would be replaced\nDB/x.db: would be replaced\n"
     "software: 2 files are current\nmanuals: 2 files are current"},
    {"a file damaged in place, its size and time kept",
     [](CardStatus& test) {
         const std::filesystem::path file = test.card.Root() / "Instructions/b.pdf";
         struct stat info {};
         ::stat(file.c_str(), &info);
         std::string bytes = rq7::testing::ReadFile(file);
         bytes[100] = static_cast<char>(bytes[100] ^ 0x5A);
         rq7::testing::WriteFile(file, bytes);
         const timespec times[2] = {info.st_atim, info.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
     },
     CommandResult::Incomplete,
     "Not current !\nInstructions/b.pdf: would be replaced\n"
     "software: 3 files are current\nmanuals: 2 files are current"},
    {"an unlisted file", [](CardStatus& test) { test.card.Write("DB/old.db", "no longer listed"); },
     CommandResult::Incomplete,
     "Not current !\nDB/old.db: would be removed, the list no longer names it\n"
     "software: 3 files are current\nmanuals: 3 files are current"},
    {"a file gone from the card and one the server no longer has",
     [](CardStatus& test) {
         std::filesystem::remove(test.card.Root() / "security.yv5");
         test.server.Status("DATA/Instructions/a.pdf", 404);
     },
     CommandResult::Incomplete, nullptr},
};

void PrintTo(const Case& row, std::ostream* out) {
    *out << row.what;
}

// The last row has its own test: the update cannot make that card current.
INSTANTIATE_TEST_SUITE_P(Status, StatusCases,
                         ::testing::ValuesIn(std::begin(kCases), std::end(kCases) - 1));

TEST_F(CardStatus, AFileThatCannotBeCheckedIsNamedWithItsReason) {
    UpdateCard(card.Root().string());
    kCases[4].change(*this);
    const auto cardBefore = Tree(card.Root());
    EXPECT_EQ(Status({card.Root().string()}), CommandResult::Incomplete);
    EXPECT_EQ(Message(), "Not current !\nsecurity.yv5: would be added\n"
                         "Instructions/a.pdf: could not be checked: not found on the server " +
                             server.BaseUrl() +
                             " (HTTP 404)\nsoftware: 2 files are current\n"
                             "manuals: 2 files are current");
    EXPECT_EQ(Tree(card.Root()), cardBefore);
    // Only the 404 remains: nothing would change, but not everything could be checked.
    RecordingHost updating;
    rq7::UpdateSoftware(updating, settings);
    EXPECT_EQ(Status({card.Root().string()}), CommandResult::Incomplete);
    EXPECT_EQ(Message().substr(0, Message().find('\n')), "Not everything could be checked !");
}

// A full answer to a conditional request is not read on: its body stops at 1 MiB until
// the test lets it go, and the status ends all the same.
TEST_F(CardStatus, AFullAnswerIsNotReadPastItsFirstBytes) {
    UpdateCard(card.Root().string());
    rq7::testing::Gate gate;
    Route changed{200, Bytes(8 << 20, 9)};
    changed.etag = "\"v2-m0\"";
    changed.holdAt = 1 << 20;
    changed.hold = gate.Hold();
    server.Set("DATA/Instructions/a.pdf", changed);
    EXPECT_EQ(Status({card.Root().string()}, {.software = false, .manuals = true}),
              CommandResult::Incomplete);
    EXPECT_EQ(Message(), "Not current !\nInstructions/a.pdf: would be replaced\n"
                         "manuals: 2 files are current");
    gate.Open();
}

TEST_F(CardStatus, AFreshCardAsksNothingOfItsFilesAndWouldAddThemAll) {
    EXPECT_EQ(Status({card.Root().string()}), CommandResult::Incomplete);
    EXPECT_EQ(Message(), "Not current !\nsecurity.yv5: would be added\nResources.YV5: would be "
                         "added\nupdate.YV5: would be added\nInstructions/a.pdf: would be added\n"
                         "Instructions/b.pdf: would be added\nDB/x.db: would be added\n"
                         "software: 0 files are current\nmanuals: 0 files are current");
    EXPECT_EQ(server.Paths(), std::vector<std::string>{"/DATA/FILELIST.TXT"});
    EXPECT_FALSE(card.Exists("DB")); // the folders an update would make are not made
}

TEST_F(CardStatus, OneCommandOnlyAsksOnlyForItsFiles) {
    UpdateCard(card.Root().string());
    EXPECT_EQ(Status({card.Root().string()}, {.software = true, .manuals = false}),
              CommandResult::Done);
    EXPECT_EQ(Message(), "Current !\nsoftware: 3 files are current");
    EXPECT_EQ(RequestsFor("FILELIST.TXT"), 0u);
    EXPECT_EQ(RequestsFor(kFolder, true), 3u);

    EXPECT_EQ(Status({card.Root().string()}, {.software = false, .manuals = true}),
              CommandResult::Done);
    EXPECT_EQ(Message(), "Current !\nmanuals: 3 files are current");
    EXPECT_EQ(RequestsFor(kFolder), 0u);
    EXPECT_EQ(RequestsFor("FILELIST.TXT"), 1u);
}

TEST_F(CardStatus, TwoCardsEachUnderTheirRootTheListAskedOnce) {
    TempCard other;
    UpdateCard(card.Root().string());
    UpdateCard(other.Root().string());
    other.Write("Instructions/new.pdf", "not listed");
    EXPECT_EQ(Status({card.Root().string(), other.Root().string()}), CommandResult::Incomplete);
    EXPECT_EQ(Message(), card.Root().string() + ": " + kCurrent + "\n" + other.Root().string() +
                             ": Not current !\nInstructions/new.pdf: would be removed, the list "
                             "no longer names it\nsoftware: 3 files are current\n"
                             "manuals: 3 files are current");
    EXPECT_EQ(RequestsFor("FILELIST.TXT"), 1u);
}

TEST_F(CardStatus, ACardBeingUpdatedIsRefusedAndNothingIsAsked) {
    UpdateCard(card.Root().string());
    rq7::CardGuard updating;
    ASSERT_EQ(updating.Take(card.Root()), rq7::CardGuard::Outcome::Held);
    EXPECT_EQ(Status({card.Root().string()}), CommandResult::CardBusy);
    EXPECT_EQ(Message(), "The card is being updated by another program !");
    EXPECT_TRUE(server.Requests().empty());
}

// While the status waits for the server, an update can take the card: the status holds no
// lock an update needs.
TEST_F(CardStatus, HoldsNoLockWhileItChecks) {
    UpdateCard(card.Root().string());
    std::atomic<bool> asked{false};
    std::atomic<bool> taken{false};
    Route list{200, "Instructions/a.pdf\r\n"};
    list.onRequest = [&] {
        rq7::CardGuard update;
        taken = update.Take(card.Root()) == rq7::CardGuard::Outcome::Held;
        asked = true;
    };
    server.Set("DATA/FILELIST.TXT", list);
    Status({card.Root().string()}, {.software = false, .manuals = true});
    ASSERT_TRUE(asked);
    EXPECT_TRUE(taken);
}

// Holds each answer at the server until `wanted` requests are open there together, or until
// a few seconds after the first arrived (so that a client that asks one file after the other
// is not held for ever), and keeps the most that were open at once.
class Together {
public:
    explicit Together(int wanted) : state_(std::make_shared<State>()) { state_->wanted = wanted; }
    std::function<void()> Hold() const {
        return [state = state_] {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->deadline == std::chrono::steady_clock::time_point{}) {
                state->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            }
            state->most = std::max(state->most, ++state->open);
            state->released = state->released || state->open >= state->wanted;
            state->changed.notify_all();
            state->changed.wait_until(lock, state->deadline, [&] { return state->released; });
            --state->open;
        };
    }
    void Release() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    int Open() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->open;
    }
    int Most() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->most;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::chrono::steady_clock::time_point deadline{};
        int wanted = 0;
        int open = 0;
        int most = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// A list of many manuals, updated on the card, so that the status has many files to ask.
class StatusInFlight : public CardStatus {
protected:
    static constexpr int kFiles = 16;
    static std::string Entry(int i) {
        return std::string(i % 2 == 0 ? "Instructions/f" : "DB/f") + std::to_string(i) + ".dat";
    }
    // Every third file is known by its date and length alone: its status asks with a HEAD.
    static Route Version(int i, const std::string& version, const std::string& body) {
        Route route{200, body};
        if (i % 3 == 1) {
            route.lastModified =
                version == "v1" ? "Mon, 01 Jan 2024 00:00:00 GMT" : "Tue, 02 Jan 2024 00:00:00 GMT";
        } else {
            route.etag = "\"" + version + "-" + std::to_string(i) + "\"";
        }
        return route;
    }
    void SetUp() override {
        CardStatus::SetUp();
        std::string list;
        for (int i = 0; i < kFiles; ++i) {
            list += Entry(i) + "\r\n";
            server.Set("DATA/" + Entry(i), Version(i, "v1", Bytes(3000 + 37 * i, 20 + i)));
        }
        server.Serve("DATA/FILELIST.TXT", list);
        UpdateCard(card.Root().string());
    }
    // Requests for entry, or only its GETs.
    std::size_t Asked(const std::string& entry, bool getsOnly = false) const {
        std::size_t count = 0;
        for (const auto& request : server.Requests()) {
            if (request.path == "/DATA/" + entry && (!getsOnly || request.method == "GET")) {
                ++count;
            }
        }
        return count;
    }
    const rq7::StatusChoice manualsOnly{.software = false, .manuals = true};
};

// The status asks as many files at once as a second run does, current, changed and missing
// ones alike, and still says what it found in the list's order, whatever order the answers
// come in; a changed file known by its date is not asked for whole.
TEST_F(StatusInFlight, AsksManyFilesAtOnceAndAnswersInTheListsOrder) {
    ASSERT_EQ(settings.connections, 6);
    const Together together(settings.connections);
    std::string expected = "Not current !";
    int current = 0;
    for (int i = 0; i < kFiles; ++i) {
        Route route;
        std::string verdict;
        if (i == 0 || i == 4 || i == 7 || i == 13) { // 4, 7 and 13 by a HEAD or a GET
            route = Version(i, "v2", Bytes(200000, 90 + i));
            verdict = "would be replaced";
            if (i == 0) { // the first answer trickles in: later ones come before it
                route.chunk = 500;
                route.delayPerChunk = std::chrono::milliseconds(20);
            }
        } else if (i == 2 || i == 9 || i == 11) {
            route = Route{404, std::string(3000, 'x')};
            route.contentType = "text/html";
            verdict =
                "could not be checked: not found on the server " + server.BaseUrl() + " (HTTP 404)";
        } else {
            route = Version(i, "v1", Bytes(3000 + 37 * i, 20 + i));
            ++current;
        }
        route.onRequest = together.Hold();
        server.Set("DATA/" + Entry(i), route);
        if (!verdict.empty()) {
            expected += "\n" + Entry(i) + ": " + verdict;
        }
    }
    expected += "\nmanuals: " + std::to_string(current) + " files are current";

    EXPECT_EQ(Status({card.Root().string()}, manualsOnly), CommandResult::Incomplete);
    EXPECT_EQ(Message(), expected);
    EXPECT_EQ(together.Most(), settings.connections) << "requests open at the server together";
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(Asked(Entry(i)), 1u) << Entry(i);
    }
    EXPECT_EQ(Asked(Entry(4), true), 0u) << "its HEAD said enough";
    EXPECT_EQ(Asked(Entry(13), true), 0u) << "its HEAD said enough";
}

// A large changed file answered while an earlier file is still awaited is not downloaded
// ahead of its turn: the server gets no further than what the sockets' buffers take.
TEST_F(StatusInFlight, AChangedLargeFileIsNotDownloadedWhileItWaitsForItsTurn) {
    constexpr std::size_t kLarge = 64u << 20;
    constexpr std::size_t kFarBeyondBuffers = 24u << 20;
    rq7::testing::Gate farIn;
    Route large = Version(3, "v2", Bytes(kLarge, 5));
    large.holdAt = kFarBeyondBuffers;
    large.hold = farIn.Hold();
    server.Set("DATA/" + Entry(3), large);
    // The first file waits until the large body got far, or until one kept ahead would have
    // (less long than a client takes a connection's silence for a server that left it queued).
    Route first = Version(0, "v1", Bytes(3000, 20));
    first.onRequest = [farIn] { farIn.WaitUntilReached(std::chrono::milliseconds(1500)); };
    server.Set("DATA/" + Entry(0), first);

    EXPECT_EQ(Status({card.Root().string()}, manualsOnly), CommandResult::Incomplete);
    EXPECT_EQ(Message(), "Not current !\n" + Entry(3) + ": would be replaced\nmanuals: " +
                             std::to_string(kFiles - 1) + " files are current");
    EXPECT_EQ(farIn.TimesReached(), 0) << "more than 24 MiB of the large file were sent";
    farIn.Open();
}

// A stop while many requests are out ends the status at once, as stopped.
TEST_F(StatusInFlight, AStopWhileManyFilesAreAskedEndsTheStatus) {
    const Together held(kFiles + 1); // never all: every answer waits
    for (int i = 0; i < kFiles; ++i) {
        Route route = Version(i, "v1", Bytes(3000 + 37 * i, 20 + i));
        route.onRequest = held.Hold();
        server.Set("DATA/" + Entry(i), route);
    }
    bool stoppedWithMany = false;
    host.keepAlive = [&] {
        stoppedWithMany = held.Open() >= 3;
        return !stoppedWithMany;
    };
    const CommandResult result =
        rq7::CheckCardsCurrent(host, {card.Root().string()}, settings, manualsOnly);
    held.Release();
    EXPECT_EQ(result, CommandResult::Stopped);
    EXPECT_TRUE(stoppedWithMany);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Stopped: not every card was checked."});
}

// The console driver's exit status: 0 current, 1 something would change, 2 the card check
// failed or the call is wrong.
TEST_F(CardStatus, TheConsoleSaysItAndExitsWithTheVerdict) {
    UpdateCard(card.Root().string());
    TempCard notACard(nullptr);
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "status");
        args.push_back("--server=" + server.BaseUrl());
        return rq7::testing::Reap(rq7::testing::Spawn(RQ7_CLI, args));
    };
    const std::string root = card.Root().string();
    auto ended = run({root});
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_EQ(ended.out, std::string(kCurrent) + "\n");

    ended = run({root, "--software", "--verbose"});
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_EQ(ended.out, "Current !\nsecurity.yv5: current\nResources.YV5: current\n"
                         "update.YV5: current\nsoftware: 3 files are current\n");

    card.Write("DB/old.db", "unlisted");
    ended = run({root, "--manuals"});
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_NE(ended.out.find("DB/old.db: would be removed"), std::string::npos) << ended.out;

    ended = run({notACard.Root().string()});
    EXPECT_EQ(ended.exitCode, 2);
    EXPECT_EQ(ended.out, "Wrong Drive selected !\nno serial.yv5 at its root\n");

    for (const auto& [args, fault] :
         {std::pair<std::vector<std::string>, std::string>{{root, "--full"},
                                                           "'--full' is not an option of status"},
          {{root, "--software", "--manuals"}, "--software and --manuals exclude each other"}}) {
        ended = run(args);
        EXPECT_EQ(ended.exitCode, 2);
        EXPECT_EQ(ended.err.rfind("rq7-update: " + fault + "\n", 0), 0u) << ended.err;
    }
    ended = rq7::testing::Reap(rq7::testing::Spawn(RQ7_CLI, {"software", root, "--manuals"}));
    EXPECT_EQ(ended.exitCode, 2);
    EXPECT_EQ(ended.err.rfind("rq7-update: '--manuals' is not an option of software\n", 0), 0u);
}

} // namespace
