// Several cards from one download, against the in-process server: what one file's fault or a
// stop does to every card, how each card's records decide what it is sent, and the files in
// flight together while every card is written in list order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/card_guard.h"
#include "card_fixture.h"
#include "command_test.h"
#include "commands/card_set.h"
#include "commands/fan_out.h"
#include "rq7_update.h"
#include "test_http_server.h"
#include "write_order.h"

namespace {

using namespace std::chrono_literals;
using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::Files;
using rq7::testing::Route;
using rq7::testing::TempCard;
using rq7::testing::WriteOrder;
using Paths = std::vector<std::string>;

constexpr const char* kSecondSerial =
    "1111111122222222444444448888888800000000000000000000000000000002";
constexpr const char* kThirdSerial =
    "1111111122222222444444448888888800000000000000000000000000000003";

Paths Sorted(Paths paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The answer to one file waits until the requests for a number of others have come: they can
// only have come while it was open. The wait is guarded, so that a client that asks for one
// file at a time fails the test instead of hanging it.
class AskedTogether {
public:
    explicit AskedTogether(std::size_t others) : state_(std::make_shared<State>()) {
        state_->others = others;
    }
    // For the held file's Route::onRequest.
    std::function<void()> Held() const {
        return [state = state_] {
            std::unique_lock lock(state->mutex);
            state->together = state->changed.wait_for(
                lock, std::chrono::seconds(30), [&] { return state->arrived >= state->others; });
        };
    }
    // For each other file's Route::onRequest.
    std::function<void()> Other() const {
        return [state = state_] {
            const std::lock_guard lock(state->mutex);
            ++state->arrived;
            state->changed.notify_all();
        };
    }
    bool Together() const {
        const std::lock_guard lock(state_->mutex);
        return state_->together;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t others = 0;
        std::size_t arrived = 0;
        bool together = false;
    };
    std::shared_ptr<State> state_;
};

class CardSet : public rq7::testing::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Records of this test's own: other tests' cards with the same serial on the same
        // volume would share them.
        if (const char* state = std::getenv("XDG_STATE_HOME")) {
            previousState_ = state;
        }
        ::setenv("XDG_STATE_HOME", (state_.Root() / "state").c_str(), 1);
        server.Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\n");
        a = Serve("Instructions/a.pdf", 4000, 1);
        b = Serve("DB/b.db", 20 * 1024 * 1024, 2); // more than the whole shared buffer
        c = Serve("c.txt", 1001, 3);
        // Serials of their own: cards that share a volume and a serial share records too.
        second = std::make_unique<TempCard>(kSecondSerial);
        third = std::make_unique<TempCard>(kThirdSerial);
        for (const TempCard* each : Cards()) {
            each->Write("DB/b.db", "old database");
            each->Write("Instructions/old.pdf", "unlisted");
        }
    }

    std::string Serve(const std::string& entry, std::size_t size, unsigned seed,
                      const std::string& etag = {}) {
        Route route{200, Bytes(size, seed)};
        route.etag = etag;
        server.Set("DATA/" + entry, route);
        return route.body;
    }
    void TearDown() override {
        if (previousState_) {
            ::setenv("XDG_STATE_HOME", previousState_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }

    // Serves a list of the entries, and each entry with content and an ETag of its own; the
    // first file's answer waits until the next others have been asked for.
    AskedTogether ServeList(const std::vector<std::string>& entries, std::size_t others) {
        AskedTogether together(others);
        std::string list;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            list += entries[i] + "\r\n";
            if (fresh.count(entries[i]) == 0) {
                fresh[entries[i]] = Bytes(3000 + i * 37, static_cast<unsigned>(i + 11));
            }
            Route route{200, fresh[entries[i]]};
            route.etag = "\"v" + std::to_string(i) + "\"";
            if (i == 0) {
                route.onRequest = together.Held();
            } else if (i <= others) {
                route.onRequest = together.Other();
            }
            server.Set("DATA/" + entries[i], route);
        }
        server.Serve("DATA/FILELIST.TXT", list);
        return together;
    }

    std::vector<const TempCard*> Cards() const { return {&card, second.get(), third.get()}; }
    std::vector<std::string> Roots() const {
        std::vector<std::string> roots;
        for (const TempCard* each : Cards()) {
            roots.push_back(each->Root().string());
        }
        return roots;
    }
    CommandResult Run() { return rq7::UpdateManualsAndDatabase(host, Roots(), settings, &each); }

    TempCard state_{nullptr};
    std::optional<std::string> previousState_;
    std::unique_ptr<TempCard> second;
    std::unique_ptr<TempCard> third;
    std::string a, b, c;
    std::vector<rq7::CardResult> each;
    std::map<std::string, std::string> fresh;
};

TEST_F(CardSet, EveryCardGetsEveryFileFromOneRequest) {
    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(Sorted(server.Paths()), (Paths{"/DATA/DB/b.db", "/DATA/FILELIST.TXT",
                                             "/DATA/Instructions/a.pdf", "/DATA/c.txt"}));
    std::string message;
    for (const TempCard* each : Cards()) {
        const Files expected = {{"serial.yv5", each->Read("serial.yv5")},
                                {"Instructions/a.pdf", a},
                                {"DB/b.db", b},
                                {"c.txt", c}};
        EXPECT_EQ(rq7::testing::Differences(expected, each->Snapshot()), "");
        message += (message.empty() ? "" : "\n") + each->Root().string() + ": Done !";
    }
    EXPECT_EQ(host.messages, (std::vector<std::string>{message}));
    ASSERT_EQ(each.size(), 3u);
    for (const rq7::CardResult& result : each) {
        EXPECT_EQ(result.result, CommandResult::Done) << result.root;
    }
}

TEST_F(CardSet, AFileThatBreaksOffFailsOnEveryCardAndTheRestArrive) {
    Route broken{200, Bytes(3 * 1024 * 1024, 7)};
    broken.breakAfter = 1024 * 1024;
    server.Set("DATA/DB/b.db", broken);
    settings.retries = 0;
    ASSERT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_EQ(Sorted(server.Paths()), (Paths{"/DATA/DB/b.db", "/DATA/FILELIST.TXT",
                                             "/DATA/Instructions/a.pdf", "/DATA/c.txt"}));
    ASSERT_EQ(host.messages.size(), 1u);
    for (const TempCard* each : Cards()) {
        EXPECT_EQ(each->Read("DB/b.db"), "old database");
        EXPECT_EQ(each->Read("Instructions/a.pdf"), a);
        EXPECT_EQ(each->Read("c.txt"), c);
        EXPECT_EQ(each->Read("Instructions/old.pdf"), "unlisted") << "an incomplete run deletes";
        EXPECT_TRUE(rq7::testing::TemporariesBelow(each->Root()).empty());
        const std::string part =
            each->Root().string() + ": Not everything was updated !\nDB/b.db: ";
        EXPECT_NE(host.messages[0].find(part), std::string::npos) << host.messages[0];
    }
}

// A last line without its line end is no entry on any card, and its file stays on each.
TEST_F(CardSet, ALastLineWithoutLineEndIsNotUsedAndItsFileStaysOnEveryCard) {
    server.Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/b.db\r\nc.txt");
    for (const TempCard* each : Cards()) {
        each->Write("c.txt", "old c");
    }
    ASSERT_EQ(Run(), CommandResult::Incomplete);
    EXPECT_EQ(Sorted(server.Paths()),
              (Paths{"/DATA/DB/b.db", "/DATA/FILELIST.TXT", "/DATA/Instructions/a.pdf"}));
    std::string message;
    for (const TempCard* each : Cards()) {
        EXPECT_EQ(each->Read("c.txt"), "old c");
        EXPECT_EQ(each->Read("Instructions/a.pdf"), a);
        EXPECT_EQ(each->Read("DB/b.db"), b);
        message += (message.empty() ? "" : "\n") + each->Root().string() +
                   ": Not everything was updated !\nFILELIST.TXT: its last line has no line end "
                   "and was not used (c.txt)";
    }
    EXPECT_EQ(host.messages, (std::vector<std::string>{message}));
    for (const rq7::CardResult& result : each) {
        EXPECT_EQ(result.result, CommandResult::Incomplete) << result.root;
    }
}

// A captive portal's log-in page labelled as a file is known by its first bytes on every card,
// as it is on one.
TEST_F(CardSet, AWebPageWithoutItsLabelReachesNoCard) {
    const std::string page = "\xEF\xBB\xBF\r\n  <!DOCTYPE html><html><body>Log in to the hotel "
                             "network</body></html>" +
                             std::string(2000, ' ');
    server.Set("DATA/DB/b.db", Route{200, page}); // labelled application/octet-stream
    ASSERT_EQ(Run(), CommandResult::Incomplete);
    std::string message;
    for (const TempCard* card : Cards()) {
        const Files expected = {{"serial.yv5", card->Read("serial.yv5")},
                                {"Instructions/a.pdf", a},
                                {"DB/b.db", "old database"},
                                {"c.txt", c},
                                {"Instructions/old.pdf", "unlisted"}};
        EXPECT_EQ(rq7::testing::Differences(expected, card->Snapshot()), "") << card->Root();
        message += (message.empty() ? "" : "\n") + card->Root().string() +
                   ": Not everything was updated !\nDB/b.db: the server " + server.BaseUrl() +
                   " sent a web page instead of the file";
    }
    EXPECT_EQ(host.messages, std::vector<std::string>{message});
    ASSERT_EQ(each.size(), 3u);
    for (const rq7::CardResult& result : each) {
        EXPECT_EQ(result.result, CommandResult::Incomplete) << result.root;
    }
}

TEST_F(CardSet, AStopPutsTheCompleteCopiesInPlaceOnEveryCardAndKeepsTheRestOld) {
    // The stop comes once the first file is through and the second is on its way: its body
    // waits at a gate and the command has gone on to it.
    rq7::testing::Gate gate;
    Route held{200, Bytes(8 * 1024 * 1024, 8)};
    held.holdAt = 1024 * 1024;
    held.hold = gate.Hold();
    server.Set("DATA/DB/b.db", held);
    host.keepAlive = [&] {
        const bool onSecond =
            std::find(host.positions.begin(), host.positions.end(), 1) != host.positions.end();
        return !(onSecond && gate.TimesReached() > 0);
    };
    ASSERT_EQ(Run(), CommandResult::Stopped);
    gate.Open();
    EXPECT_TRUE(host.messages.empty());
    // The last file may have been asked for as well; it is not written.
    Paths asked = Sorted(server.Paths());
    asked.erase(std::remove(asked.begin(), asked.end(), "/DATA/c.txt"), asked.end());
    EXPECT_EQ(asked, (Paths{"/DATA/DB/b.db", "/DATA/FILELIST.TXT", "/DATA/Instructions/a.pdf"}));
    std::string account;
    for (const TempCard* each : Cards()) {
        // The first file had arrived whole and waited in its batch: it goes in place; the one
        // still arriving and the one after it keep their old files, and so does the unlisted
        // file.
        const Files expected = {{"serial.yv5", each->Read("serial.yv5")},
                                {"Instructions/a.pdf", a},
                                {"DB/b.db", "old database"},
                                {"Instructions/old.pdf", "unlisted"}};
        EXPECT_EQ(rq7::testing::Differences(expected, each->Snapshot()), "");
        account += (account.empty() ? "" : "\n") + each->Root().string() +
                   ": Stopped: 1 file was updated, 2 were not:\nDB/b.db: the update was "
                   "stopped\nc.txt: the update was stopped";
    }
    EXPECT_EQ(host.stopped, std::vector<std::string>{account});
}

TEST_F(CardSet, EachCardsRecordsDecideWhatItIsWritten) {
    a = Serve("Instructions/a.pdf", 4000, 1, "\"a1\"");
    b = Serve("DB/b.db", 300 * 1024, 2, "\"b1\"");
    c = Serve("c.txt", 1001, 3, "\"c1\"");
    // The first card alone, earlier: its records name every file's version.
    ASSERT_EQ(rq7::UpdateManualsAndDatabase(host, {card.Root().string()}, settings),
              CommandResult::Done);
    struct stat first {};
    ASSERT_EQ(::stat((card.Root() / "DB/b.db").c_str(), &first), 0);
    server.ClearRequests();

    ASSERT_EQ(Run(), CommandResult::Done);
    // The others have no records: one request for all, without conditions, and the first card
    // keeps its copies.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.count("if-none-match"), 0u) << request.path;
    }
    struct stat after {};
    ASSERT_EQ(::stat((card.Root() / "DB/b.db").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, first.st_ino) << "a current card is not written again";
    for (const TempCard* each : Cards()) {
        EXPECT_EQ(each->Read("DB/b.db"), b);
    }

    // Now all three are current: one conditional request each, nothing sent.
    server.ClearRequests();
    ASSERT_EQ(Run(), CommandResult::Done);
    for (const auto& request : server.Requests()) {
        if (request.path != "/DATA/FILELIST.TXT") {
            EXPECT_EQ(request.headers.count("if-none-match"), 1u) << request.path;
        }
    }
}

// The files of the list are asked for together, for all cards at once, and again with their
// conditions on the second run; whatever order the answers come in, each card is written one
// file after the other in list order.
TEST_F(CardSet, RequestsGoOutTogetherAndEachCardIsWrittenInListOrder) {
    const std::vector<std::string> entries = {"Instructions/m0.pdf", "Instructions/m1.pdf",
                                              "DB/big.db",           "Instructions/m2.pdf",
                                              "Instructions/m3.pdf", "DB/m4.db",
                                              "Instructions/m5.pdf", "DB/last.db"};
    // Arrives while the first file is held: more than the memory it may wait in, and more than
    // one part of the shared buffer.
    fresh["DB/big.db"] = Bytes(5 * 1024 * 1024, 77);
    // The first answer waits for the next five requests: six in flight at once.
    const AskedTogether first = ServeList(entries, 5);
    std::vector<std::unique_ptr<WriteOrder>> orders;
    for (const TempCard* each : Cards()) {
        orders.push_back(std::make_unique<WriteOrder>(std::vector<std::filesystem::path>{
            each->Root() / "Instructions", each->Root() / "DB"}));
    }
    ASSERT_EQ(Run(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    EXPECT_TRUE(first.Together()) << "the files after the first are asked for while it comes";
    for (std::size_t i = 0; i < Cards().size(); ++i) {
        const TempCard& each = *Cards()[i];
        for (const std::string& entry : entries) {
            EXPECT_TRUE(each.Read(entry) == fresh[entry]) << each.Root() << " " << entry;
        }
        EXPECT_EQ(orders[i]->Files(), entries) << each.Root() << ": one file after the other";
    }
    EXPECT_EQ(Sorted(server.Paths()).size(), entries.size() + 1) << "each file asked for once";

    // Every card now holds every file as recorded: the conditional requests go out together.
    server.ClearRequests();
    host.messages.clear();
    const AskedTogether again = ServeList(entries, 5);
    ASSERT_EQ(Run(), CommandResult::Done) << ::testing::PrintToString(host.messages);
    EXPECT_TRUE(again.Together()) << "the conditional requests are in flight together";
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), entries.size() + 1);
    for (const auto& request : requests) {
        if (request.path != "/DATA/FILELIST.TXT") {
            EXPECT_EQ(request.headers.count("if-none-match"), 1u) << request.path;
        }
    }
    for (std::size_t i = 0; i < Cards().size(); ++i) {
        EXPECT_TRUE(orders[i]->Files().empty()) << Cards()[i]->Root() << ": nothing written";
    }
}

// The software files of two device folders are asked for together, and each card is written
// its own folder's files in their order.
TEST_F(CardSet, SoftwareFilesOfEveryFolderGoOutTogether) {
    const std::vector<std::string> names = {"security.yv5", "Resources.YV5", "update.yv5"};
    const std::vector<std::string> onCard = {"security.yv5", "Resources.YV5", "update.YV5"};
    const std::vector<std::string> folders = {"UUU/FFFFFFFF00000001/", "UUU/FFFFFFFF00000002/"};
    // The first answer waits for the requests of the files after it, the other folder's too.
    const AskedTogether together(5);
    std::map<std::string, std::string> body;
    for (std::size_t f = 0; f < folders.size(); ++f) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string path = folders[f] + names[i];
            body[path] = Bytes(2000 + 300 * i + 50 * f, static_cast<unsigned>(30 + 3 * f + i));
            Route route{200, body[path]};
            route.onRequest = f == 0 && i == 0 ? together.Held() : together.Other();
            server.Set(path, route);
        }
    }
    const std::vector<const TempCard*> cards = {&card, second.get()};
    std::vector<std::string> roots;
    std::vector<std::unique_ptr<WriteOrder>> orders;
    for (const TempCard* each : cards) {
        roots.push_back(each->Root().string());
        orders.push_back(
            std::make_unique<WriteOrder>(std::vector<std::filesystem::path>{each->Root()}));
    }
    ASSERT_EQ(rq7::UpdateSoftware(host, roots, settings, &each), CommandResult::Done)
        << ::testing::PrintToString(host.messages);
    EXPECT_TRUE(together.Together()) << "both folders' files are asked for while the first comes";
    EXPECT_EQ(server.Paths().size(), 6u) << "each file asked for once";
    for (std::size_t f = 0; f < cards.size(); ++f) {
        Paths written;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(cards[f]->Read(onCard[i]) == body[folders[f] + names[i]])
                << roots[f] << " " << onCard[i];
            written.push_back(cards[f]->Root().filename().string() + "/" + onCard[i]);
        }
        EXPECT_EQ(orders[f]->Files(), written) << roots[f];
    }
}

// A file that is not there and one that breaks off, among many in flight: each card reports
// them as it does when the files are asked for one at a time, and holds the rest.
TEST_F(CardSet, FailuresAmongFilesInFlightAreReportedOnEachCardAsOneAtATime) {
    const std::vector<std::string> entries = {"Instructions/a.pdf",    "Instructions/b.pdf",
                                              "Instructions/gone.pdf", "DB/c.db",
                                              "DB/broken.db",          "DB/d.db",
                                              "Instructions/e.pdf"};
    ServeList(entries, 0);
    server.Status("DATA/Instructions/gone.pdf", 404, std::string(3000, 'x'));
    Route broken{200, Bytes(200000, 9)};
    broken.breakAfter = 10000;
    broken.honourRange = false;
    server.Set("DATA/DB/broken.db", broken);
    std::map<int, std::string> messages;
    for (const int connections : {1, 6}) {
        // Cards of their own for each run, with serials of their own so that no records are
        // shared.
        std::vector<std::string> serials;
        std::vector<std::unique_ptr<TempCard>> cards;
        std::vector<std::string> roots;
        for (int k = 0; k < 3; ++k) {
            serials.push_back(std::string(62, '1') + std::to_string(connections) +
                              std::to_string(k));
            cards.push_back(std::make_unique<TempCard>(serials.back().c_str()));
            cards.back()->Write("Instructions/gone.pdf", "old gone");
            cards.back()->Write("DB/broken.db", "old broken");
            roots.push_back(cards.back()->Root().string());
        }
        settings.connections = connections;
        host.messages.clear();
        each.clear();
        EXPECT_EQ(rq7::UpdateManualsAndDatabase(host, roots, settings, &each),
                  CommandResult::Incomplete)
            << connections;
        ASSERT_EQ(host.messages.size(), 1u) << connections;
        std::string message = host.messages[0];
        for (int k = 0; k < 3; ++k) {
            const TempCard& card = *cards[k];
            EXPECT_EQ(card.Read("Instructions/gone.pdf"), "old gone");
            EXPECT_EQ(card.Read("DB/broken.db"), "old broken");
            for (const char* entry : {"Instructions/a.pdf", "Instructions/b.pdf", "DB/c.db",
                                      "DB/d.db", "Instructions/e.pdf"}) {
                EXPECT_TRUE(card.Read(entry) == fresh[entry]) << entry << " " << connections;
            }
            EXPECT_TRUE(rq7::testing::TemporariesBelow(card.Root()).empty());
            EXPECT_EQ(each[k].result, CommandResult::Incomplete) << roots[k];
            // The same report whatever the roots are called.
            const std::string root = roots[k] + ": ";
            const auto at = message.find(root);
            ASSERT_NE(at, std::string::npos) << message;
            message.replace(at, root.size(), "CARD" + std::to_string(k) + ": ");
        }
        messages[connections] = message;
    }
    EXPECT_EQ(messages[6], messages[1]);
    const std::string& message = messages[6];
    for (int k = 0; k < 3; ++k) {
        const auto card = message.find("CARD" + std::to_string(k) + ": ");
        const auto next = message.find("CARD" + std::to_string(k + 1) + ": ");
        const std::string part = message.substr(card, next - card);
        EXPECT_NE(part.find("Not everything was updated !"), std::string::npos) << part;
        EXPECT_LT(part.find("Instructions/gone.pdf: "), part.find("DB/broken.db: ")) << part;
        EXPECT_NE(part.find("DB/broken.db: "), std::string::npos) << part;
    }
}

// One card of three fails, on plain folders, so that this holds without root too: its failure
// is filed under that card alone and never reported done, the other cards are done (their
// unlisted files gone), every card is reported once, in the order given, and the failing
// card keeps its old copy and its unlisted file.
TEST_F(CardSet, AFaultOnOneCardIsFiledUnderThatCardAlone) {
    struct Fault {
        const char* name;
        std::function<void(const TempCard& failing)> arrange;
        const char* line;       // the failing card's line, after its root's
        const char* notUpdated; // the failing card's listed file that is not updated
    };
    const Fault faults[] = {
        {"the place of c.txt is taken by a folder",
         [](const TempCard& failing) {
             failing.Write("c.txt/inside.txt", "a folder where the file goes");
         },
         "c.txt: a folder of that name is on the card", "c.txt"},
        {"the card spoils its copy of DB/b.db before the read-back",
         [this](const TempCard& failing) {
             // One file after the other: c.txt is asked for once DB/b.db has arrived, and
             // its copy waits on the card to be read back with the last group.
             settings.connections = 1;
             Route route{200, c};
             route.onRequest = [size = b.size(), &failing] {
                 const auto giveUp = std::chrono::steady_clock::now() + 20s;
                 while (std::chrono::steady_clock::now() < giveUp) {
                     for (const std::string& name :
                          rq7::testing::TemporariesBelow(failing.Root())) {
                         std::error_code error;
                         if (name.rfind("DB/", 0) == 0 &&
                             std::filesystem::file_size(failing.Root() / name, error) == size) {
                             rq7::testing::FlipByte(failing.Root() / name, size / 2);
                             return;
                         }
                     }
                     std::this_thread::sleep_for(2ms);
                 }
                 ADD_FAILURE() << "no complete copy of DB/b.db waited on the card";
             };
             server.Set("DATA/c.txt", route);
         },
         "DB/b.db: the card did not keep the data (read-back differs)", "DB/b.db"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Cards of their own for each fault, with serials of their own.
        std::vector<std::unique_ptr<TempCard>> cards;
        std::vector<std::string> roots;
        for (int k = 0; k < 3; ++k) {
            const std::string serial =
                std::string(62, '2') + std::to_string(&fault - faults) + std::to_string(k);
            cards.push_back(std::make_unique<TempCard>(serial.c_str()));
            cards.back()->Write("DB/b.db", "old database");
            cards.back()->Write("Instructions/old.pdf", "unlisted");
            roots.push_back(cards.back()->Root().string());
        }
        const TempCard& failing = *cards[1];
        fault.arrange(failing);
        const Files failingBefore = failing.Snapshot();
        host.messages.clear();
        each.clear();

        EXPECT_EQ(rq7::UpdateManualsAndDatabase(host, roots, settings, &each),
                  CommandResult::Incomplete);
        ASSERT_EQ(host.messages.size(), 1u);
        const std::string& message = host.messages[0];
        ASSERT_EQ(each.size(), 3u) << "each card once";
        for (int k = 0; k < 3; ++k) {
            const TempCard& card = *cards[k];
            EXPECT_EQ(each[k].root, roots[k]);
            EXPECT_TRUE(rq7::testing::TemporariesBelow(card.Root()).empty()) << roots[k];
            if (&card != &failing) {
                EXPECT_EQ(each[k].result, CommandResult::Done) << roots[k];
                const Files expected = {{"serial.yv5", card.Read("serial.yv5")},
                                        {"Instructions/a.pdf", a},
                                        {"DB/b.db", b},
                                        {"c.txt", c}};
                EXPECT_EQ(rq7::testing::Differences(expected, card.Snapshot()), "") << roots[k];
                continue;
            }
            EXPECT_EQ(each[k].result, CommandResult::Incomplete) << roots[k];
            Files expected = failingBefore;
            expected["Instructions/a.pdf"] = a;
            expected["DB/b.db"] = b;
            expected["c.txt"] = c;
            expected.erase(fault.notUpdated);
            if (const auto old = failingBefore.find(fault.notUpdated); old != failingBefore.end()) {
                expected.insert(*old);
            }
            EXPECT_EQ(rq7::testing::Differences(expected, card.Snapshot()), "")
                << "the failing card keeps its old copy and its unlisted file";
        }
        // Each card's result under its own root, once, in the order given.
        EXPECT_EQ(message, roots[0] + ": Done !\n" + roots[1] + ": Not everything was updated !\n" +
                               fault.line + "\n" + roots[2] + ": Done !");
    }
}

// A lane whose last step fails where no file of the command is named (the marker files, the
// records) must not leave its card "Done !"; the card beside it is not touched by it.
TEST(CardLanes, ACardWhoseLastStepFailsIsNotDone) {
    TempCard failing(kSecondSerial);
    TempCard good(kThirdSerial);
    const std::vector<std::string> roots = {failing.Root().string(), good.Root().string()};
    rq7::Cards set;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        auto guard = std::make_unique<rq7::CardGuard>();
        ASSERT_EQ(guard->Take(roots[i]), rq7::CardGuard::Outcome::Held);
        set.Add(roots[i], std::move(guard), i, roots.size(), false);
    }
    rq7::FanOut::Start(set.All(), [&](rq7::SetCard& card) {
        if (card.root == roots[0]) {
            throw std::runtime_error("the last step failed");
        }
    })->End();
    const std::vector<rq7::Todo> todo = {{0, "F0.com", {}}, {1, "F1.com", {}}};
    rq7::SetOutcome outcome(roots);
    set.Report(outcome, todo, true);
    std::vector<rq7::CardResult> each;
    EXPECT_EQ(outcome.Result(&each), CommandResult::Incomplete);
    ASSERT_EQ(each.size(), 2u);
    EXPECT_EQ(each[0].result, CommandResult::Incomplete);
    EXPECT_EQ(each[1].result, CommandResult::Done);
    const std::string message = outcome.Message();
    EXPECT_NE(message.find("the last step failed"), std::string::npos) << message;
    EXPECT_NE(message.find("F0.com"), std::string::npos) << message;
    EXPECT_NE(message.find(roots[1] + ": Done !"), std::string::npos) << message;
}

} // namespace
