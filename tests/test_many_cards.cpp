// Many cards through the console driver, against the in-process server with a few hundred
// files: the open descriptors a run keeps stay within a desktop's usual limit of open files
// whatever the number of cards, and a limit that is really reached is named as the computer's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card_fixture.h"
#include "cli_process.h"
#include "test_http_server.h"

namespace {

namespace fs = std::filesystem;
using rq7::testing::Bytes;
using rq7::testing::Ended;
using rq7::testing::Files;
using rq7::testing::Route;
using rq7::testing::TempCard;

// A serial file of its own for each card: the device folder is the same, the records are not.
std::string SerialOf(std::size_t card) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016zx", card + 1);
    return std::string("111111112222222244444444888888880000000000000000") + digits;
}

class ManyCards : public ::testing::Test {
protected:
    // Many small manuals keep the most copies waiting at once; the database is larger than
    // the bytes of one group.
    static constexpr std::size_t kManuals = 300;

    void SetUp() override {
        if (const char* state = std::getenv("XDG_STATE_HOME")) {
            previousState_ = state;
        }
        ::setenv("XDG_STATE_HOME", (state_.Root() / "state").c_str(), 1);
        std::string list;
        for (std::size_t i = 0; i < kManuals; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Instructions/m%03zu.pdf", i);
            Serve(name, 2000 + (i * 7919) % 18000, static_cast<unsigned>(i + 1));
            list += std::string(name) + "\r\n";
        }
        Serve("DB/rq7.db", 3u << 20, 7777);
        list += "DB/rq7.db\r\n";
        server_.Serve("DATA/FILELIST.TXT", list);
    }

    void TearDown() override {
        if (previousState_) {
            ::setenv("XDG_STATE_HOME", previousState_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }

    // ETags, so that a second run can find a card current without a byte of the file.
    void Serve(const std::string& entry, std::size_t size, unsigned seed) {
        Route route{200, Bytes(size, seed)};
        route.etag = "\"" + std::to_string(seed) + "\"";
        expected_[entry] = route.body;
        server_.Set("DATA/" + entry, route);
    }

    void AddCards(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string serial = SerialOf(cards_.size());
            cards_.push_back(std::make_unique<TempCard>(serial.c_str()));
            cards_.back()->Write("DB/rq7.db", "old database");
        }
    }

    std::vector<fs::path> Roots() const {
        std::vector<fs::path> roots;
        for (const auto& card : cards_) {
            roots.push_back(card->Root());
        }
        return roots;
    }

    Ended Manuals(const std::vector<fs::path>& roots, std::uint64_t openFiles = 0) const {
        std::vector<std::string> args = {"manuals"};
        for (const fs::path& root : roots) {
            args.push_back(root.string());
        }
        args.push_back("--server=" + server_.BaseUrl());
        return rq7::testing::Reap(rq7::testing::Spawn(RQ7_CLI, args, openFiles));
    }

    // What the card should hold after a complete run: every listed file and the serial.
    Files Expected(const fs::path& root) const {
        Files files = expected_;
        files["serial.yv5"] = rq7::testing::ReadFile(root / "serial.yv5");
        return files;
    }

    rq7::testing::TestHttpServer server_;
    std::vector<std::unique_ptr<TempCard>> cards_;
    std::map<std::string, std::string> expected_;

private:
    TempCard state_{nullptr};
    std::optional<std::string> previousState_;
};

// 1024 is a desktop's usual limit; the console driver runs here with it as its hard limit too,
// so it cannot lift itself above it.
class UnderTheUsualLimit : public ManyCards, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UnderTheUsualLimit, EveryCardIsDone) {
    AddCards(GetParam());
    const Ended ended = Manuals(Roots(), 1024);
    EXPECT_EQ(ended.exitCode, 0) << ended.out << ended.err;
    for (const fs::path& root : Roots()) {
        EXPECT_NE(ended.out.find(root.string() + ": Done !\n"), std::string::npos)
            << root << "\n"
            << ended.out.substr(0, 2000);
        EXPECT_EQ(rq7::testing::Differences(Expected(root), rq7::testing::SnapshotOf(root)), "")
            << root;
    }
    EXPECT_EQ(ended.out.find("removed"), std::string::npos) << ended.out.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Cards, UnderTheUsualLimit, ::testing::Values(4, 16),
                         [](const auto& info) { return std::to_string(info.param) + "Cards"; });

// A limit below what even one file per card needs: the files fail, each card says why in
// the computer's words, no card is said to be removed, and no temporary stays behind.
TEST_F(ManyCards, ALimitReachedIsNamedAsTheComputersAndNeverAsARemovedCard) {
    AddCards(4);
    const Ended ended = Manuals(Roots(), 16);
    EXPECT_EQ(ended.exitCode, 1) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("The computer's limit of 16 open files was reached; raise it with "
                             "ulimit -n, and run again."),
              std::string::npos)
        << ended.out.substr(0, 2000) << ended.err;
    EXPECT_EQ(ended.out.find("removed"), std::string::npos) << ended.out.substr(0, 2000);
    for (const fs::path& root : Roots()) {
        EXPECT_NE(ended.out.find(root.string() + ": "), std::string::npos) << root;
        EXPECT_EQ(rq7::testing::TemporariesBelow(root), std::vector<std::string>{}) << root;
        // What was not updated keeps its old copy.
        const Files now = rq7::testing::SnapshotOf(root);
        if (now.at("DB/rq7.db") != expected_.at("DB/rq7.db")) {
            EXPECT_EQ(now.at("DB/rq7.db"), "old database") << root;
        }
    }
}

} // namespace
