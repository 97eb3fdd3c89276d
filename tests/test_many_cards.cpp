// Many cards through the console driver, against the in-process server with a few hundred
// files: the open descriptors a run keeps stay within a desktop's usual limit of open files
// whatever the number of cards, a limit that is really reached is named as the computer's,
// and cards cloned from one another each keep records of their own.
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

// A card file as the file system shows it: a file written again gets another inode or time.
struct Stamp {
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const Stamp&) const = default;
};

using Stamps = std::map<std::string, Stamp>;

Stamps StampsOf(const fs::path& root) {
    Stamps stamps;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (entry.is_regular_file() && ::lstat(entry.path().c_str(), &info) == 0) {
            stamps[entry.path().lexically_relative(root).string()] = {
                info.st_ino,
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
        }
    }
    return stamps;
}

// The card files written since before was taken (or gone, or new), a few named.
std::string Rewritten(const Stamps& before, const Stamps& after) {
    std::vector<std::string> names;
    for (const auto& [name, stamp] : after) {
        const auto was = before.find(name);
        if (was == before.end() || !(was->second == stamp)) {
            names.push_back(name);
        }
    }
    for (const auto& [name, stamp] : before) {
        if (after.count(name) == 0) {
            names.push_back(name);
        }
    }
    std::string text = names.empty() ? "" : std::to_string(names.size()) + " files:";
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
        text += " " + names[i];
    }
    return text;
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

// A limit below the least share eight cards need (a group of one each, a folder and a lock
// each, and curl's connections): files fail, each card says why in the computer's words, no
// card is said to be removed, and no temporary stays behind. Four cards fit 32 descriptors
// when curl happens to need few connections, so eight make the limit certain. (Much lower,
// the sanitizers' own runtime cannot open what it needs.)
TEST_F(ManyCards, ALimitReachedIsNamedAsTheComputersAndNeverAsARemovedCard) {
    AddCards(8);
    const Ended ended = Manuals(Roots(), 32);
    EXPECT_EQ(ended.exitCode, 1) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("The computer's limit of 32 open files was reached; raise it with "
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

// Byte copies of one card (the same serial file, and on one volume the same volume id): after
// one run on both, further runs write nothing on either, together or one at a time.
TEST_F(ManyCards, ClonedCardsEachKeepTheirOwnRecords) {
    AddCards(1);
    cards_.push_back(std::make_unique<TempCard>(nullptr));
    fs::copy(cards_[0]->Root(), cards_[1]->Root(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::vector<fs::path> roots = Roots();
    ASSERT_EQ(rq7::testing::ReadFile(roots[0] / "serial.yv5"),
              rq7::testing::ReadFile(roots[1] / "serial.yv5"));

    const Ended first = Manuals(roots);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto before = std::make_pair(StampsOf(roots[0]), StampsOf(roots[1]));

    const std::vector<std::pair<const char*, std::vector<fs::path>>> runs = {
        {"both again", roots},
        {"the copy alone", {roots[1]}},
        {"the first alone", {roots[0]}},
        {"both, the other way round", {roots[1], roots[0]}},
    };
    for (const auto& [what, cards] : runs) {
        server_.ClearRequests();
        const Ended again = Manuals(cards);
        EXPECT_EQ(again.exitCode, 0) << what << "\n" << again.out << again.err;
        EXPECT_EQ(Rewritten(before.first, StampsOf(roots[0])), "") << what << ": the first card";
        EXPECT_EQ(Rewritten(before.second, StampsOf(roots[1])), "") << what << ": its copy";
        // Nothing crossed the network either: every file was asked for conditionally.
        std::size_t whole = 0;
        for (const rq7::testing::RecordedRequest& request : server_.Requests()) {
            whole +=
                request.path != "/DATA/FILELIST.TXT" && request.headers.count("if-none-match") == 0;
        }
        EXPECT_EQ(whole, 0u) << what << ": files asked for whole";
    }
    for (const fs::path& root : roots) {
        EXPECT_EQ(rq7::testing::Differences(Expected(root), rq7::testing::SnapshotOf(root)), "");
    }
}

} // namespace
