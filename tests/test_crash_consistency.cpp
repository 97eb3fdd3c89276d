// The console driver killed with SIGKILL at many moments of an update: every card file must
// then be its complete old or its complete new copy (or absent where that is one of the two),
// nothing but temporaries may have appeared, and the next run must finish the card. Every
// case runs on one card and on two cards set up alike, and each of the two must hold as one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/card_file_writer.h"
#include "card_fixture.h"
#include "cli_process.h"
#include "test_http_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using rq7::testing::Bytes;
using rq7::testing::Child;
using rq7::testing::Ended;
using rq7::testing::Files;
using rq7::testing::kSerial;
using rq7::testing::Reap;
using rq7::testing::Route;
using rq7::testing::SnapshotOf;
using rq7::testing::TempCard;
using rq7::testing::TestHttpServer;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr int kTimedKills = 25;
// Each card of a run has its own serial file; the groups are permuted, so that every one has
// the first card's folder on the server.
constexpr const char* kCardSerials[] = {
    kSerial,
    "1111111144444444222222228888888800000000000000000000000000000001",
};

// ---- what the update does to the card ----

struct CardFile {
    std::string card;                  // path on the card
    std::string server;                // path on the server; empty when it is not served
    std::optional<std::string> before; // nullopt: not on the card before the update
    std::optional<std::string> after;  // nullopt: the update removes it
    std::size_t chunk = 64 * kKiB;     // how slowly the slow server sends it
    std::chrono::milliseconds delay{0};
    int status = 200; // another status serves no copy: the card keeps its old file
};

struct Plan {
    const char* command;
    std::vector<CardFile> files;      // served ones in the order the update asks for them
    std::string list;                 // the manuals update's DATA/FILELIST.TXT; empty for software
    std::string message = "Done !\n"; // what a whole run says
    std::size_t listChunk = 16;
    std::size_t killEveryNthRequest = 1; // the kills right when a request arrives
    // Groups go in place while later files still arrive: some kill must find some files new,
    // others old and a copy on its way.
    bool inPlaceWhileItRuns = false;
    int ExitCode() const { return message == "Done !\n" ? 0 : 1; }
};

Plan SoftwarePlan() {
    const std::string folder = "UUU/FFFFFFFF00000001/";
    // Resources.YV5 is larger than the transfer buffer, so that a part of it lies in a
    // temporary on the card while the rest still arrives.
    return {
        "software",
        {{"security.yv5", folder + "security.yv5", "old security", Bytes(192 * kKiB, 1), 32 * kKiB,
          30ms},
         {"Resources.YV5", folder + "Resources.YV5", "old resources", Bytes(20 * kMiB, 2),
          512 * kKiB, 18ms},
         {"update.YV5", folder + "update.yv5", "old update", Bytes(96 * kKiB, 3), 16 * kKiB, 30ms}},
        ""};
}

Plan ManualsPlan() {
    return {"manuals",
            {{"Instructions/manual.pdf", "DATA/Instructions/manual.pdf", "old manual",
              Bytes(192 * kKiB, 4), 32 * kKiB, 30ms},
             {"DB/rq7.db", "DATA/DB/rq7.db", "old database", Bytes(20 * kMiB, 5), 512 * kKiB, 18ms},
             {"readme.txt", "DATA/readme.txt", "old readme", Bytes(64 * kKiB, 6), 16 * kKiB, 30ms},
             {"DB/extra.db", "DATA/DB/extra.db", std::nullopt, Bytes(32 * kKiB, 7), 8 * kKiB, 30ms},
             {"Instructions/retired.pdf", "", "retired manual", std::nullopt}},
            "Instructions/manual.pdf\r\nDB/rq7.db\r\nreadme.txt\r\nDB/extra.db\r\n"};
}

// The pipeline: small manuals and a large database that fills a group, so that the worker
// flushes, reads back and renames that group while the next requests go on; the database is
// read back in parts while it arrives; a file the server does not have is in the middle, and
// its failure must come in the list's place.
Plan ManyFilesPlan() {
    Plan plan{"manuals", {}, "", {}, 256, 10, true};
    const auto manual = [&](std::size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "Instructions/m%03zu.pdf", i);
        const std::string card = name;
        plan.files.push_back({card, "DATA/" + card, "old " + card,
                              Bytes(4 * kKiB + i * 64, static_cast<unsigned>(10 + i)), 8 * kKiB,
                              3ms});
    };
    for (std::size_t i = 0; i < 33; ++i) {
        manual(i);
    }
    // More bytes than a group holds: its group goes to the card right after it.
    plan.files.push_back(
        {"DB/rq7.db", "DATA/DB/rq7.db", "old database", Bytes(34 * kMiB, 8), 1 * kMiB, 20ms});
    plan.files.push_back({"Instructions/missing.pdf", "DATA/Instructions/missing.pdf",
                          "old missing", "old missing", 8 * kKiB, 3ms, 404});
    for (std::size_t i = 33; i < 66; ++i) {
        manual(i);
    }
    plan.files.push_back({"Instructions/new.pdf", "DATA/Instructions/new.pdf", std::nullopt,
                          Bytes(6 * kKiB, 9), 8 * kKiB, 3ms});
    for (const CardFile& file : plan.files) {
        plan.list += file.card + "\r\n";
    }
    // SERVER stands for the address the command is given.
    plan.message = "Not everything was updated !\nInstructions/missing.pdf: not found on the "
                   "server SERVER (HTTP 404)\n";
    return plan;
}

constexpr const char* kListPath = "DATA/FILELIST.TXT";

bool IsTemporary(const std::string& relative) {
    return rq7::IsTemporaryName(fs::path(relative).filename().string());
}

// The card before or after the update: state is &CardFile::before or &CardFile::after.
Files CardState(const Plan& plan, std::optional<std::string> CardFile::*state, const char* serial) {
    Files files = {{"serial.yv5", serial}};
    for (const CardFile& file : plan.files) {
        if (const std::optional<std::string>& content = file.*state) {
            files[file.card] = *content;
        }
    }
    return files;
}

Files BeforeState(const Plan& plan, const char* serial) {
    return CardState(plan, &CardFile::before, serial);
}

Files AfterState(const Plan& plan, const char* serial) {
    return CardState(plan, &CardFile::after, serial);
}

std::string Describe(const std::optional<std::string>& content) {
    return content ? std::to_string(content->size()) + " bytes" : std::string("absent");
}

// How far an update had come when it was killed.
struct Phase {
    std::string name; // e.g. "1/3 new + temporary"
    bool midway;      // some changed files new, others old, and a temporary there
};

// Checks the card after a kill; returns how far the update had come.
Phase CheckEveryFileIsOldOrNew(const fs::path& root, const char* serial, const Plan& plan,
                               const std::string& moment) {
    Files card = SnapshotOf(root);
    bool temporary = false;
    for (auto it = card.begin(); it != card.end();) {
        if (IsTemporary(it->first)) {
            temporary = true;
            it = card.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(card.count("serial.yv5") ? card["serial.yv5"] : "", serial) << moment;
    card.erase("serial.yv5");
    int fresh = 0;
    int served = 0;
    int changing = 0; // served files whose new copy differs from the old
    int changed = 0;
    std::map<std::string, std::optional<std::string>> now; // each plan file as it was found
    for (const CardFile& file : plan.files) {
        const auto found = card.find(file.card);
        std::optional<std::string>& content = now[file.card];
        if (found != card.end()) {
            content = found->second;
            card.erase(found);
        }
        // Compared without printing megabytes of content on failure.
        EXPECT_TRUE(content == file.before || content == file.after)
            << moment << ": " << file.card << " is neither its old nor its new copy ("
            << Describe(content) << "; old " << Describe(file.before) << ", new "
            << Describe(file.after) << ")";
        if (!file.server.empty()) {
            ++served;
            fresh += content == file.after ? 1 : 0;
            if (file.before != file.after) {
                ++changing;
                changed += content == file.after ? 1 : 0;
            }
        }
    }
    for (const auto& [name, content] : card) {
        ADD_FAILURE() << moment << ": " << name << " appeared (" << content.size() << " bytes)";
    }
    // The files are not judged alone: a file the list no longer names may be gone only once
    // every listed file is new.
    for (const CardFile& unlisted : plan.files) {
        if (!unlisted.server.empty() || unlisted.after || now.at(unlisted.card)) {
            continue;
        }
        for (const CardFile& listed : plan.files) {
            if (!listed.server.empty()) {
                EXPECT_TRUE(now.at(listed.card) == listed.after)
                    << moment << ": " << unlisted.card << " is gone while " << listed.card << " is "
                    << Describe(now.at(listed.card)) << ", not its new copy";
            }
        }
    }
    return {std::to_string(fresh) + "/" + std::to_string(served) + " new" +
                (temporary ? " + temporary" : ""),
            temporary && changed > 0 && changed < changing};
}

// The cards of one run, each with its serial file and the plan's old files.
struct Cards {
    Cards(std::size_t count, const Plan& plan) {
        for (std::size_t i = 0; i < count; ++i) {
            serials.push_back(kCardSerials[i]);
            cards.push_back(std::make_unique<TempCard>(kCardSerials[i]));
            for (const CardFile& file : plan.files) {
                if (file.before) {
                    cards.back()->Write(file.card, *file.before);
                }
            }
        }
    }
    std::vector<std::unique_ptr<TempCard>> cards;
    std::vector<const char*> serials;
};

// The card count of a run: one, or two set up alike.
class CrashConsistency : public ::testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        // A killed client leaves the server writing into a closed connection.
        ::signal(SIGPIPE, SIG_IGN);
    }

    // The slow server sends in small delayed chunks so that a run lasts about 1.5 s;
    // killOn names the path whose arrival kills the driver.
    void ServeSlowly(const Plan& plan, const std::string& killOn = {}) {
        auto arm = [&](Route& route, const std::string& path) {
            if (path == killOn) {
                route.onRequest = [this] {
                    // The driver cannot ask before it runs, but its pid may not be stored yet.
                    const auto giveUp = Clock::now() + 10s;
                    while (victim_.load() <= 0 && Clock::now() < giveUp) {
                        std::this_thread::sleep_for(1ms);
                    }
                    if (const pid_t pid = victim_.load(); pid > 0) {
                        ::kill(pid, SIGKILL); // not reaped before it died: still that child
                    }
                };
            }
        };
        if (!plan.list.empty()) {
            Route route{200, plan.list};
            route.chunk = plan.listChunk;
            route.delayPerChunk = 20ms;
            arm(route, kListPath);
            slow_.Set(kListPath, route);
        }
        for (const CardFile& file : plan.files) {
            if (!file.server.empty()) {
                Route route{file.status, *file.after};
                route.chunk = file.chunk;
                route.delayPerChunk = file.delay;
                arm(route, file.server);
                slow_.Set(file.server, route);
            }
        }
    }

    void ServeFast(const Plan& plan) {
        if (!plan.list.empty()) {
            fast_.Serve(kListPath, plan.list);
        }
        for (const CardFile& file : plan.files) {
            if (!file.server.empty()) {
                fast_.Set(file.server, Route{file.status, *file.after});
            }
        }
    }

    // The plan's message as the command given server says it: bare for one card, under each
    // card's root for several.
    static std::string MessageFrom(const Plan& plan, const TestHttpServer& server,
                                   const Cards& cards) {
        std::string message = plan.message;
        if (const auto at = message.find("SERVER"); at != std::string::npos) {
            message.replace(at, 6, server.BaseUrl());
        }
        if (cards.cards.size() == 1) {
            return message;
        }
        std::string each;
        for (const auto& card : cards.cards) {
            each += card->Root().string() + ": " + message;
        }
        return each;
    }

    Child Start(const Plan& plan, const Cards& cards, const TestHttpServer& server) {
        std::vector<std::string> args = {plan.command};
        for (const auto& card : cards.cards) {
            args.push_back(card->Root().string());
        }
        args.insert(args.end(), {"--server", server.BaseUrl(), "--stall-timeout", "10",
                                 "--retry-pause", "0.05"});
        if (plan.inPlaceWhileItRuns) {
            // One file after the other: with files asked for ahead the slow first one holds
            // the rest back, and the kills would not find the card midway.
            args.push_back("--connections=1");
        }
        Child child = rq7::testing::Spawn(RQ7_CLI, args);
        EXPECT_GT(child.pid, 0) << "cannot start " << RQ7_CLI;
        return child;
    }

    // The run after a kill, against a fast server: it must finish the card.
    void Recover(const Plan& plan, const Cards& cards, const std::string& moment) {
        const Ended ended = Reap(Start(plan, cards, fast_));
        EXPECT_EQ(ended.exitCode, plan.ExitCode())
            << moment << ": the next run failed: " << ended.out;
        EXPECT_EQ(ended.out, MessageFrom(plan, fast_, cards)) << moment;
        for (std::size_t c = 0; c < cards.cards.size(); ++c) {
            const Files now = SnapshotOf(cards.cards[c]->Root());
            EXPECT_TRUE(now == AfterState(plan, cards.serials[c]))
                << moment << ": the next run did not leave exactly the new files on card " << c;
            for (const auto& [name, content] : now) {
                EXPECT_FALSE(IsTemporary(name))
                    << moment << ": " << name << " left by the next run on card " << c;
            }
        }
    }
    // Every card after a kill.
    template <typename Count>
    static void CheckEveryCard(const Cards& cards, const Plan& plan, const std::string& moment,
                               const Count& count) {
        for (std::size_t c = 0; c < cards.cards.size(); ++c) {
            count(CheckEveryFileIsOldOrNew(cards.cards[c]->Root(), cards.serials[c], plan,
                                           moment + " (card " + std::to_string(c) + ")"));
        }
    }

    void KillAtManyMoments(const Plan& plan) {
        ServeFast(plan);
        std::map<std::string, int> phases;
        int landed = 0;
        int midway = 0;
        const auto count = [&](const Phase& phase) {
            ++phases[phase.name];
            midway += phase.midway ? 1 : 0;
        };

        // A whole slow run first: it must succeed, and its length spreads the kills.
        Clock::duration whole{};
        {
            const Cards cards(GetParam(), plan);
            ServeSlowly(plan);
            const auto start = Clock::now();
            const Ended ended = Reap(Start(plan, cards, slow_));
            whole = Clock::now() - start;
            ASSERT_EQ(ended.exitCode, plan.ExitCode()) << ended.out << ended.err;
            ASSERT_EQ(ended.out, MessageFrom(plan, slow_, cards));
            for (std::size_t c = 0; c < cards.cards.size(); ++c) {
                ASSERT_TRUE(SnapshotOf(cards.cards[c]->Root()) ==
                            AfterState(plan, cards.serials[c]));
            }
        }

        for (int i = 0; i < kTimedKills; ++i) {
            const Cards cards(GetParam(), plan);
            ServeSlowly(plan);
            const auto after = whole * (2 * i + 1) / (2 * kTimedKills);
            const std::string moment =
                "kill " + std::to_string(i) + " after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) +
                " ms";
            const Child child = Start(plan, cards, slow_);
            std::this_thread::sleep_until(Clock::now() + after);
            ::kill(child.pid, SIGKILL); // not yet reaped: the pid is still this child's
            const Ended ended = Reap(child);
            if (ended.killed) {
                ++landed;
                CheckEveryCard(cards, plan, moment, count);
            } else {
                // It had finished: then it must have finished well.
                EXPECT_EQ(ended.exitCode, plan.ExitCode()) << moment << ": " << ended.out;
                ++phases["finished before the kill"];
                for (std::size_t c = 0; c < cards.cards.size(); ++c) {
                    EXPECT_TRUE(SnapshotOf(cards.cards[c]->Root()) ==
                                AfterState(plan, cards.serials[c]))
                        << moment << " (card " << c << ")";
                }
            }
            Recover(plan, cards, moment);
        }

        // Right when each request arrives. A file whose request had not been sent cannot
        // have changed; before the list has arrived nothing on the card may have.
        std::vector<std::string> order;
        if (!plan.list.empty()) {
            order.push_back(kListPath);
        }
        for (const CardFile& file : plan.files) {
            if (!file.server.empty()) {
                order.push_back(file.server);
            }
        }
        std::size_t requestKills = 0;
        for (std::size_t k = 0; k < order.size(); k += plan.killEveryNthRequest) {
            ++requestKills;
            const Cards cards(GetParam(), plan);
            ServeSlowly(plan, order[k]);
            const std::string moment = "kill when " + order[k] + " was asked for";
            const Child child = Start(plan, cards, slow_);
            victim_ = child.pid;
            const Ended ended = Reap(child);
            victim_ = 0;
            EXPECT_TRUE(ended.killed) << moment << ": the request never came: " << ended.out;
            ++landed;
            CheckEveryCard(cards, plan, moment, count);
            for (std::size_t c = 0; c < cards.cards.size(); ++c) {
                const Files now = SnapshotOf(cards.cards[c]->Root());
                if (order[k] == kListPath) {
                    EXPECT_TRUE(now == BeforeState(plan, cards.serials[c]))
                        << moment << ": card " << c << " was touched before the list had arrived";
                }
                for (std::size_t later = k; later < order.size(); ++later) {
                    const auto file =
                        std::find_if(plan.files.begin(), plan.files.end(),
                                     [&](const CardFile& f) { return f.server == order[later]; });
                    if (file == plan.files.end()) {
                        continue; // the list
                    }
                    const auto found = now.find(file->card);
                    const std::optional<std::string> content =
                        found == now.end() ? std::nullopt
                                           : std::optional<std::string>(found->second);
                    EXPECT_TRUE(content == file->before)
                        << moment << ": " << file->card << " changed on card " << c
                        << " before it was asked for (" << Describe(content) << ")";
                }
            }
            Recover(plan, cards, moment);
        }

        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(whole).count();
        std::printf("[  kills   ] %s: a whole slow run took %lld ms; %d of %zu kills landed; the "
                    "card after them:\n",
                    plan.command, static_cast<long long>(ms), landed, kTimedKills + requestKills);
        for (const auto& [phase, kills] : phases) {
            std::printf("[  kills   ]   %-26s %d\n", phase.c_str(), kills);
        }
        if (plan.inPlaceWhileItRuns) {
            EXPECT_GT(midway, 0) << "no kill landed while some files were in place, others "
                                    "old and a copy on its way";
        }
    }

    TestHttpServer slow_;
    TestHttpServer fast_;
    std::atomic<pid_t> victim_{0};
};

TEST_P(CrashConsistency, SoftwareUpdateKilledAnywhere) {
    KillAtManyMoments(SoftwarePlan());
}

TEST_P(CrashConsistency, ManualsUpdateKilledAnywhere) {
    KillAtManyMoments(ManualsPlan());
}

// Kills while the worker flushes, reads back and renames groups behind the requests.
TEST_P(CrashConsistency, ManyFilesKilledWhileTheCardCatchesUp) {
    KillAtManyMoments(ManyFilesPlan());
}

INSTANTIATE_TEST_SUITE_P(Cards, CrashConsistency, ::testing::Values(std::size_t{1}, std::size_t{2}),
                         [](const auto& info) {
                             return info.param == 1 ? std::string("OneCard")
                                                    : std::string("TwoCards");
                         });

} // namespace
