// The console driver's contract, run as a child process: the forms of a right call (options
// before or after CARD_ROOT, "--name=value" or "--name value"), what every wrong call gets
// (exit status 2, the fault and the usage on stderr, nothing on stdout, nothing touched),
// --help, --version, and how SIGINT and SIGTERM end a running command, in a pipe and in a
// terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "cli_process.h"
#include "run_log.h"
#include "settings_file_rows.h"
#include "test_http_server.h"

namespace {

using namespace std::chrono_literals;
using rq7::testing::Bytes;
using rq7::testing::Ended;
using rq7::testing::Gate;
using rq7::testing::Route;
using rq7::testing::TempCard;
using rq7::testing::TestHttpServer;

constexpr const char* kFolder = "UUU/FFFFFFFF00000001/";
constexpr const char* kUsage = "usage: rq7-update {software|manuals} CARD_ROOT... [--server=URL] "
                               "[options]\n"
                               "       rq7-update status CARD_ROOT... [--software|--manuals] "
                               "[--server=URL] [options]\n"
                               "       rq7-update {markers|eject} CARD_ROOT...\n"
                               "       rq7-update --help | --version\n";
constexpr const char* kStopped = "rq7-update: Stopped: 1 file was updated, 2 were not:\n"
                                 "Resources.YV5: the update was stopped\n"
                                 "update.YV5: the update was stopped\n";

class CliContract : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Serve(std::string(kFolder) + "security.yv5", Bytes(5000, 1));
        server_.Serve(std::string(kFolder) + "Resources.YV5", Bytes(70000, 2));
        server_.Serve(std::string(kFolder) + "update.yv5", Bytes(1001, 3));
        card_.Write("security.yv5", "old security");
    }

    // CARD and URL in args stand for the card root and the server.
    std::vector<std::string> Expand(std::vector<std::string> args) const {
        for (std::string& arg : args) {
            for (const auto& [name, value] :
                 {std::pair<std::string, std::string>{"CARD", card_.Root().string()},
                  {"URL", server_.BaseUrl()}}) {
                for (auto at = arg.find(name); at != std::string::npos;
                     at = arg.find(name, at + value.size())) {
                    arg.replace(at, name.size(), value);
                }
            }
        }
        return args;
    }

    Ended Run(const std::vector<std::string>& args) const {
        return rq7::testing::Reap(rq7::testing::Spawn(RQ7_CLI, Expand(args)));
    }

    std::size_t RequestCount() const { return server_.Requests().size(); }

    TestHttpServer server_;
    TempCard card_;
};

struct WrongCall {
    const char* what;
    std::vector<std::string> args;
    const char* fault; // the line before the usage
};

const WrongCall kWrongCalls[] = {
    {"nothing", {}, "no command given"},
    {"an unknown command", {"update", "CARD"}, "unknown command 'update'"},
    {"no card root", {"software"}, "CARD_ROOT is missing"},
    {"no card root, only an option", {"software", "--server=URL"}, "CARD_ROOT is missing"},
    {"an empty card root", {"manuals", ""}, "CARD_ROOT is empty"},
    {"an empty second card root", {"software", "CARD", ""}, "CARD_ROOT is empty"},
    {"an unknown long option", {"software", "CARD", "--bogus"}, "unknown option '--bogus'"},
    {"an unknown short option", {"software", "-x", "CARD"}, "unknown option '-x'"},
    {"a value for a flag",
     {"software", "CARD", "--verbose=yes"},
     "option '--verbose' takes no value"},
    {"an option without its value",
     {"software", "CARD", "--server"},
     "option '--server' needs a value"},
    {"a server that is not http",
     {"software", "CARD", "--server=ftp://127.0.0.1/"},
     "the server URL must start with http:// or https://"},
    {"an option that ate the command",
     {"--server", "software", "CARD"},
     "the server URL must start with http:// or https://"},
    {"retries that are no number",
     {"software", "CARD", "--retries", "many"},
     "bad --retries 'many'"},
    {"too many retries", {"software", "CARD", "--retries=11"}, "bad --retries '11'"},
    {"a negative time-out",
     {"manuals", "CARD", "--connect-timeout=-1"},
     "bad --connect-timeout '-1'"},
    {"a time-out with a unit",
     {"manuals", "--stall-timeout=5s", "CARD"},
     "bad --stall-timeout '5s'"},
    {"a pause that is no number",
     {"manuals", "CARD", "--retry-pause", "soon"},
     "bad --retry-pause 'soon'"},
    {"a server for the markers",
     {"markers", "CARD", "--server=URL"},
     "'--server' is not an option of markers"},
    {"retries for eject",
     {"eject", "--retries=1", "CARD"},
     "'--retries' is not an option of eject"},
};

// Shown by gtest in place of the bytes of a row.
void PrintTo(const WrongCall& call, std::ostream* out) {
    *out << call.what;
}

class WrongCalls : public CliContract, public ::testing::WithParamInterface<WrongCall> {};

TEST_P(WrongCalls, ExitWith2AndSayWhatIsWrongBeforeTheUsage) {
    const WrongCall& call = GetParam();
    const auto before = card_.Snapshot();
    const Ended ended = Run(call.args);
    EXPECT_EQ(ended.exitCode, 2);
    EXPECT_EQ(ended.err, std::string("rq7-update: ") + call.fault + "\n" + kUsage);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(card_.Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Cli, WrongCalls, ::testing::ValuesIn(kWrongCalls),
                         [](const ::testing::TestParamInfo<WrongCall>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.what)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

struct RightCall {
    const char* what;
    std::vector<std::string> args;
};

const RightCall kRightCalls[] = {
    {"options after the card root", {"software", "CARD", "--server", "URL", "--retries=0"}},
    {"options before the card root", {"software", "--server=URL", "--stall-timeout", "20", "CARD"}},
    {"options before the command", {"--connect-timeout=5", "--server=URL", "software", "CARD"}},
    {"a card root with a trailing slash", {"software", "CARD/", "--server=URL", "--verbose"}},
    {"the card root after --", {"software", "--server=URL", "--", "CARD"}},
};

void PrintTo(const RightCall& call, std::ostream* out) {
    *out << call.what;
}

class RightCalls : public CliContract, public ::testing::WithParamInterface<RightCall> {};

TEST_P(RightCalls, UpdateTheCardFromTheNamedServer) {
    const Ended ended = Run(GetParam().args);
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.out, "Done !\n");
    EXPECT_EQ(ended.err, "");
    // The server named on the command line is the one that was asked.
    EXPECT_EQ(RequestCount(), 3u);
    EXPECT_EQ(card_.Read("update.YV5"), Bytes(1001, 3));
    EXPECT_EQ(card_.Read("security.yv5"), Bytes(5000, 1));
}

INSTANTIATE_TEST_SUITE_P(Cli, RightCalls, ::testing::ValuesIn(kRightCalls),
                         [](const ::testing::TestParamInfo<RightCall>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.what)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST_F(CliContract, VersionPrintsTheVersionAndTouchesNothing) {
    const auto before = card_.Snapshot();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"software", "CARD", "--version"}}) {
        const Ended ended = Run(args);
        EXPECT_EQ(ended.exitCode, 0);
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(ended.out, "rq7-update " RQ7_VERSION "\n");
    }
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(card_.Snapshot(), before);
}

TEST_F(CliContract, HelpNamesEveryCommandAndOptionAndTouchesNothing) {
    const auto before = card_.Snapshot();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"software", "CARD", "--help"}}) {
        const Ended ended = Run(args);
        EXPECT_EQ(ended.exitCode, 0);
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(ended.out.rfind(kUsage, 0), 0u) << ended.out;
        for (const char* named :
             {"software", "manuals", "status", "markers", "eject", "--server=URL",
              "--connect-timeout=SEC", "--stall-timeout=SEC", "--retries=N", "--retry-pause=SEC",
              "--ca-file=FILE", "--verbose", "--full", "--version", "Exit status: 0",
              "SIGINT and SIGTERM", "--connections=N", "rq7-update/log"}) {
            EXPECT_NE(ended.out.find(named), std::string::npos) << named;
        }
    }
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(card_.Snapshot(), before);
}

// A stop puts the copy that arrived whole in place, leaves the others as they were and says
// so on stderr; stdout, where the messages go, stays empty since no message was shown. The
// signal comes while security.yv5, which arrived whole, waits on the card as a temporary and
// Resources.YV5 is held past the transfer buffer, its first part in a temporary of its own.
class Signals : public CliContract, public ::testing::WithParamInterface<int> {};

TEST_P(Signals, StopTheCommandAndKeepTheCompleteCopies) {
    const Gate gate;
    Route held{200, Bytes(17 * 1024 * 1024, 2)};
    held.holdAt = held.body.size() - 512 * 1024; // past the 16 MiB transfer buffer
    held.hold = gate.Hold();
    server_.Set(std::string(kFolder) + "Resources.YV5", held);
    auto expected = card_.Snapshot();
    expected["security.yv5"] = Bytes(5000, 1);
    // One file after the other, so that update.yv5 is not yet asked for at the stop.
    const rq7::testing::Child child = rq7::testing::Spawn(
        RQ7_CLI, Expand({"software", "CARD", "--server=URL", "--connections=1"}));
    ASSERT_GT(child.pid, 0);
    const bool reached = gate.WaitUntilReached();
    const bool temporary = rq7::testing::TemporariesAppear(card_.Root(), 2);
    ::kill(child.pid, GetParam());
    const Ended ended = rq7::testing::Reap(child);
    ASSERT_TRUE(reached) << "Resources.YV5 never got to its held point";
    EXPECT_TRUE(temporary) << "security.yv5 and the first part of Resources.YV5 did not both "
                              "wait on the card as temporaries";
    EXPECT_FALSE(ended.killed);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_EQ(ended.err, kStopped);
    EXPECT_EQ(ended.out, "");
    EXPECT_TRUE(card_.Snapshot() == expected) << "a partial copy or a temporary is left";
    EXPECT_EQ(RequestCount(), 2u); // nothing after the stop
    // The stop's account is in the log too, under this run's server.
    const std::string log = rq7::testing::ReadFile(rq7::RunLogPath());
    const std::string entry = "server: " + server_.BaseUrl() + "\n";
    ASSERT_NE(log.rfind(entry), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.rfind(entry) + entry.size(), 59),
              "  Stopped: 1 file was updated, 2 were not:\n  Resources.YV5:");
}

// Every run appends its account to the log: its cards, its server without the user name and
// password the address carried, and each file that was not updated with its reason.
TEST_F(CliContract, ARunIsLoggedWithoutTheServersCredentials) {
    server_.Set(std::string(kFolder) + "update.yv5", Route{404, "gone"});
    std::string url = server_.BaseUrl();
    url.insert(url.find("://") + 3, "anna:s3cret@");
    const Ended ended = Run({"software", "CARD", "--server=" + url});
    EXPECT_EQ(ended.exitCode, 1) << ended.out;
    const std::string log = rq7::testing::ReadFile(rq7::RunLogPath());
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    const std::string entry = "cards: " + card_.Root().string() + "\nserver: " + server_.BaseUrl() +
                              "\n  Not everything was updated !\n" +
                              "  update.YV5: not found on the server " + server_.BaseUrl() +
                              " (HTTP 404)\n\n";
    EXPECT_NE(log.find(entry), std::string::npos) << log.substr(log.size() - 400);
}

// Several card roots on plain folders, so that this holds without root: each card's result
// under its own root, once, in the order given; exit status 0 only when every card is done,
// 1 when one is not; a card whose file could not be written is never reported done.
TEST_F(CliContract, SeveralCardsEachGetTheirOwnResultAndTheExitStatusSaysIfAllAreDone) {
    for (const bool oneFails : {false, true}) {
        SCOPED_TRACE(oneFails ? "the second card cannot take update.YV5" : "every card done");
        std::vector<std::unique_ptr<TempCard>> cards;
        std::vector<std::string> args = {"software"};
        for (int k = 0; k < 3; ++k) {
            cards.push_back(std::make_unique<TempCard>());
            cards.back()->Write("update.YV5", "old update");
            args.push_back(cards.back()->Root().string());
        }
        if (oneFails) {
            // As root too a folder in the file's place stops its write.
            std::filesystem::remove(cards[1]->Root() / "update.YV5");
            cards[1]->Write("update.YV5/inside.txt", "a folder where the file goes");
        }
        args.insert(args.end(), {"--server=URL", "--full"});
        const Ended ended = Run(args);
        std::string expected;
        for (int k = 0; k < 3; ++k) {
            const bool failed = oneFails && k == 1;
            expected += cards[k]->Root().string() +
                        (failed ? ": Not everything was updated !\nupdate.YV5: the card could "
                                  "not be written (Is a directory)\n"
                                : ": Done !\n");
            EXPECT_EQ(cards[k]->Read("security.yv5"), Bytes(5000, 1)) << k;
            if (!failed) {
                EXPECT_EQ(cards[k]->Read("update.YV5"), Bytes(1001, 3)) << k;
            }
            EXPECT_TRUE(rq7::testing::TemporariesBelow(cards[k]->Root()).empty()) << k;
        }
        EXPECT_EQ(ended.out, expected);
        EXPECT_EQ(ended.exitCode, oneFails ? 1 : 0) << ended.err;
        EXPECT_EQ(ended.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, Signals, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// The settings file in XDG_CONFIG_HOME for one case: the driver reads it at its start.
class WithSettingsFile : public CliContract {
protected:
    void SetUp() override {
        CliContract::SetUp();
        ::setenv("XDG_CONFIG_HOME", config_.Root().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    std::string Settings(const std::string& content) const {
        const std::string path = config_.Root().string() + "/rq7-update/rq7-update.conf";
        rq7::testing::WriteFile(path, content);
        return path;
    }
    TempCard config_{nullptr};
};

TEST_F(WithSettingsFile, NamesTheServer) {
    Settings("# our server\nserver=" + server_.BaseUrl() + "\n");
    const Ended ended = Run({"software", "CARD"});
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.out, "Done !\n");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(RequestCount(), 3u);
}

TEST_F(WithSettingsFile, TheOptionsWinOverIt) {
    Settings("server=http://127.0.0.1:" + std::to_string(rq7::testing::UnusedPort()) + "/\n");
    const Ended ended = Run({"software", "CARD", "--server=URL"});
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.out, "Done !\n");
    EXPECT_EQ(RequestCount(), 3u);
}

// Without --server, so that the file's own server= would be used if the file counted: the
// built-in server (one that no test serves) is asked instead, and this server sees nothing.
TEST_F(WithSettingsFile, ABadLineIsNamedAndTheFileIgnored) {
    const std::string path = Settings("server=" + server_.BaseUrl() + "\nconnection=4\n");
    const Ended ended = Run({"software", "CARD", "--retries=0"});
    EXPECT_EQ(ended.exitCode, 1) << ended.out;
    EXPECT_EQ(ended.err,
              "rq7-update: " + path + ":2: unknown setting \"connection\"; the file is ignored\n");
    EXPECT_EQ(ended.out.rfind("Not everything was updated !\n", 0), 0u) << ended.out;
    EXPECT_EQ(RequestCount(), 0u) << "the file's server was used";
}

// A file that is no few lines of text is refused with the reason before the command starts,
// without holding the driver, and its server= is not used; the others are read.
class OddSettingsFile : public WithSettingsFile,
                        public ::testing::WithParamInterface<rq7::testing::SettingsFileRow> {};

TEST_P(OddSettingsFile, IsReadOnlyWhenAFewLinesOfText) {
    const std::string path = config_.Root().string() + "/rq7-update/rq7-update.conf";
    GetParam().make(path, server_.BaseUrl());
    const Ended ended = Run({"software", "CARD", "--retries=0"});
    if (GetParam().used) {
        EXPECT_EQ(ended.exitCode, 0) << ended.err;
        EXPECT_EQ(ended.out, "Done !\n");
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(RequestCount(), 3u);
    } else {
        EXPECT_EQ(ended.exitCode, 1) << ended.out;
        EXPECT_EQ(ended.err,
                  "rq7-update: " +
                      rq7::testing::SettingsProblem(GetParam(), path, server_.BaseUrl()) + "\n");
        EXPECT_EQ(RequestCount(), 0u) << "the refused file's server was used";
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, OddSettingsFile,
                         ::testing::ValuesIn(rq7::testing::SettingsFileRows()),
                         [](const ::testing::TestParamInfo<rq7::testing::SettingsFileRow>& info) {
                             return std::string(info.param.what);
                         });

// What a terminal of the given width shows after text: carriage return, line feed, erase to
// the end of the line, and a wrap at the last column, which is all the driver writes.
std::vector<std::string> Screen(const std::string& text, std::size_t columns) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (text.compare(i, 3, "\033[K") == 0) {
            lines.back().resize(std::min(lines.back().size(), column));
            i += 2;
        } else {
            if (column == columns) {
                lines.emplace_back();
                column = 0;
            }
            std::string& line = lines.back();
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
    }
    if (lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// In a terminal, the stop while Resources.YV5 arrives: the progress line is cleared, the stop
// line and each file not updated stand on lines of their own, and security.yv5, complete by
// then, is on the card.
TEST_F(CliContract, StopInATerminalSaysWhatWasUpdatedOnLinesOfTheirOwn) {
    const std::string security = Bytes(5000, 1);
    std::atomic<pid_t> driver{-1};
    Route stalled{200, Bytes(200000, 2)};
    stalled.breakAfter = 2000;
    stalled.stallAfterBytes = 120s;
    stalled.onRequest = [&driver] { ::kill(driver.load(), SIGINT); };
    server_.Set(std::string(kFolder) + "Resources.YV5", stalled);
    constexpr unsigned short kColumns = 30; // narrower than the progress bar alone
    // One file after the other, so that update.yv5 is not under way beside Resources.YV5.
    const rq7::testing::Child child = rq7::testing::SpawnInTerminal(
        RQ7_CLI, Expand({"software", "CARD", "--server=URL", "--connections=1"}), kColumns);
    ASSERT_GT(child.pid, 0);
    driver = child.pid;
    const Ended ended = rq7::testing::Reap(child);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_NE(ended.out.find("\r\033[K["), std::string::npos) << "a progress line was drawn";
    std::vector<std::string> expected;
    for (const std::string line :
         {"rq7-update: Stopped: 1 file was updated, 2 were not:",
          "Resources.YV5: the update was stopped", "update.YV5: the update was stopped"}) {
        for (std::size_t at = 0; at < line.size(); at += kColumns) {
            expected.push_back(line.substr(at, kColumns)); // as the terminal wraps it
        }
    }
    EXPECT_EQ(Screen(ended.out, kColumns), expected) << ended.out;
    EXPECT_TRUE(card_.Read("security.yv5") == security);
    EXPECT_EQ(RequestCount(), 2u);
}

// In a terminal, a whole run: the counter names each file as "file i of n", and the closing
// message stands alone once the progress line is cleared.
TEST_F(CliContract, ProgressInATerminalCountsTheFilesAndTheMessageStandsAlone) {
    constexpr unsigned short kColumns = 80;
    const rq7::testing::Child child = rq7::testing::SpawnInTerminal(
        RQ7_CLI, Expand({"software", "CARD", "--server=URL"}), kColumns);
    ASSERT_GT(child.pid, 0);
    const Ended ended = rq7::testing::Reap(child);
    EXPECT_EQ(ended.exitCode, 0);
    for (const char* counter : {"] file 1 of 3", "] file 2 of 3", "] file 3 of 3"}) {
        EXPECT_NE(ended.out.find(counter), std::string::npos) << counter << "\n" << ended.out;
    }
    EXPECT_EQ(Screen(ended.out, kColumns), std::vector<std::string>{"Done !"}) << ended.out;
}

} // namespace
