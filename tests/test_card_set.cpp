// Several cards from one download, against the in-process server: what one file's fault or a
// stop does to every card, and how each card's records decide what it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "command_test.h"
#include "rq7_update.h"
#include "test_http_server.h"

namespace {

using namespace std::chrono_literals;
using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::Files;
using rq7::testing::Route;
using rq7::testing::TempCard;
using Paths = std::vector<std::string>;

constexpr const char* kSecondSerial =
    "1111111122222222444444448888888800000000000000000000000000000002";
constexpr const char* kThirdSerial =
    "1111111122222222444444448888888800000000000000000000000000000003";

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
};

TEST_F(CardSet, EveryCardGetsEveryFileFromOneRequest) {
    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(server.Paths(), (Paths{"/DATA/FILELIST.TXT", "/DATA/Instructions/a.pdf",
                                     "/DATA/DB/b.db", "/DATA/c.txt"}));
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
    EXPECT_EQ(server.Paths(), (Paths{"/DATA/FILELIST.TXT", "/DATA/Instructions/a.pdf",
                                     "/DATA/DB/b.db", "/DATA/c.txt"}));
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

// A captive portal's log-in page labelled as a file is known by its first bytes on every card,
// as it is on one.
TEST_F(CardSet, AWebPageWithoutItsLabelReachesNoCard) {
    const std::string page = "\xEF\xBB\xBF\r\n  <!DOCTYPE html><html><body>Log in to the hotel "
                             "network</body></html>" +
                             std::string(2000, ' ');
    server.Set("DATA/DB/b.db", Route{200, page}); // labelled application/octet-stream
    ASSERT_EQ(Run(), CommandResult::Incomplete);
    ASSERT_EQ(host.messages.size(), 1u);
    for (const TempCard* each : Cards()) {
        EXPECT_EQ(each->Read("DB/b.db"), "old database");
        EXPECT_EQ(each->Read("Instructions/a.pdf"), a);
        const std::string part = each->Root().string() +
                                 ": Not everything was updated !\nDB/b.db: the server " +
                                 server.BaseUrl();
        EXPECT_NE(host.messages[0].find(part), std::string::npos) << host.messages[0];
    }
    EXPECT_NE(host.messages[0].find("sent a web page instead of the file"), std::string::npos)
        << host.messages[0];
}

TEST_F(CardSet, AStopPutsTheCompleteCopiesInPlaceOnEveryCardAndKeepsTheRestOld) {
    std::atomic<bool> stop{false};
    Route slow{200, Bytes(8 * 1024 * 1024, 8)};
    slow.delayPerChunk = 5ms;
    slow.onRequest = [&] { stop = true; };
    server.Set("DATA/DB/b.db", slow);
    host.keepAlive = [&] { return !stop; };
    ASSERT_EQ(Run(), CommandResult::Stopped);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(server.Paths(),
              (Paths{"/DATA/FILELIST.TXT", "/DATA/Instructions/a.pdf", "/DATA/DB/b.db"}));
    std::string account;
    for (const TempCard* each : Cards()) {
        // The first file had arrived whole and waited in its batch: it goes in place; the one
        // still arriving and the one never asked for keep their old files, and so does the
        // unlisted file.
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

} // namespace
