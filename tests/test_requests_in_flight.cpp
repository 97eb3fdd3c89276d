// Many requests in flight at once, the card still written one file after the other in list
// order: answers that come in another order, failures and a stop among them, a server that
// allows one connection, and the memory a run holds while bodies wait for their turn.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "cli_process.h"
#include "command_test.h"
#include "rq7_update.h"
#include "test_http_server.h"
#include "write_order.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::Route;
using rq7::testing::TempCard;

using rq7::testing::WriteOrder;

class InFlight : public rq7::testing::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        for (const char* folder : {"Instructions", "DB"}) {
            fs::create_directories(card.Root() / folder);
        }
    }
    // Serves a list of the entries, and each entry with content of its own.
    void Serve(const std::vector<std::string>& entries, std::size_t size = 3000) {
        std::string list;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            list += entries[i] + "\r\n";
            fresh[entries[i]] = Bytes(size + i * 37, static_cast<unsigned>(i + 1));
            server.Serve("DATA/" + entries[i], fresh[entries[i]]);
        }
        server.Serve("DATA/FILELIST.TXT", list);
    }
    CommandResult Run() { return rq7::UpdateManualsAndDatabase(host, settings); }
    bool Asked(const std::string& entry) const {
        const auto paths = server.Paths();
        return std::find(paths.begin(), paths.end(), "/DATA/" + entry) != paths.end();
    }
    // Lets the answer to entry wait until the server has seen count requests (the list's
    // included), so that later files are known to be asked for while this one is; at most
    // a few seconds, after which together stays false.
    void HoldUntilAsked(const std::string& entry, std::size_t count, Route route) {
        route.onRequest = [this, count] {
            for (int i = 0; i < 500 && server.Requests().size() < count; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            together = server.Requests().size() >= count;
        };
        server.Set("DATA/" + entry, std::move(route));
    }

    std::map<std::string, std::string> fresh;
    std::atomic<bool> together{false};
};

TEST_F(InFlight, TheCardGetsTheFilesInListOrderWhateverOrderTheAnswersComeIn) {
    const std::vector<std::string> entries = {
        "Instructions/m0.pdf", "Instructions/m1.pdf", "DB/big.db",           "Instructions/m2.pdf",
        "Instructions/m3.pdf", "Instructions/m4.pdf", "Instructions/m5.pdf", "DB/last.db"};
    Serve(entries);
    // The first answer comes last and slowly; a large one comes while it trickles in.
    fresh["DB/big.db"] = Bytes(5 * 1024 * 1024, 77);
    server.Serve("DATA/DB/big.db", fresh["DB/big.db"]);
    Route first{200, fresh["Instructions/m0.pdf"]};
    first.chunk = 500;
    first.delayPerChunk = 20ms;
    HoldUntilAsked("Instructions/m0.pdf", 7, first);
    WriteOrder order({card.Root() / "Instructions", card.Root() / "DB"});

    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_TRUE(together) << "the files after the first are asked for while it comes";
    for (const std::string& entry : entries) {
        EXPECT_TRUE(card.Read(entry) == fresh[entry]) << entry;
    }
    EXPECT_EQ(order.Files(), entries) << "one file after the other, in list order";
    EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"});
}

TEST_F(InFlight, FailuresAmongFilesInFlightAreReportedAsOneAtATime) {
    const std::vector<std::string> entries = {"Instructions/a.pdf",    "Instructions/b.pdf",
                                              "Instructions/gone.pdf", "DB/c.db",
                                              "DB/broken.db",          "DB/d.db",
                                              "Instructions/e.pdf"};
    Serve(entries);
    server.Status("DATA/Instructions/gone.pdf", 404, std::string(3000, 'x'));
    Route broken{200, Bytes(200000, 9)};
    broken.breakAfter = 10000;
    broken.honourRange = false;
    server.Set("DATA/DB/broken.db", broken);
    // The same failures, one request at a time and many at once: the same report.
    std::map<int, std::string> messages;
    for (const int connections : {1, 6}) {
        TempCard other;
        rq7::TargetDrive = other.Root().string();
        other.Write("Instructions/gone.pdf", "old gone");
        other.Write("DB/broken.db", "old broken");
        settings.connections = connections;
        host.messages.clear();
        EXPECT_EQ(Run(), CommandResult::Incomplete) << connections;
        ASSERT_EQ(host.messages.size(), 1u) << connections;
        messages[connections] = host.messages[0];
        EXPECT_EQ(other.Read("Instructions/gone.pdf"), "old gone");
        EXPECT_EQ(other.Read("DB/broken.db"), "old broken");
        for (const char* entry : {"Instructions/a.pdf", "Instructions/b.pdf", "DB/c.db", "DB/d.db",
                                  "Instructions/e.pdf"}) {
            EXPECT_TRUE(other.Read(entry) == fresh[entry]) << entry << " " << connections;
        }
    }
    EXPECT_EQ(messages[6], messages[1]);
    const std::string& message = messages[6];
    EXPECT_LT(message.find("Instructions/gone.pdf: "), message.find("DB/broken.db: ")) << message;
}

TEST_F(InFlight, AStopWithRequestsInFlightWritesNothingAfterTheFileUnderWay) {
    const std::vector<std::string> entries = {
        "Instructions/a.pdf", "DB/slow.db", "Instructions/b.pdf",
        "Instructions/c.pdf", "DB/d.db",    "Instructions/e.pdf"};
    Serve(entries);
    Route slow{200, Bytes(400000, 5)};
    slow.chunk = 4096;
    slow.delayPerChunk = 20ms;
    server.Set("DATA/DB/slow.db", slow);
    // Bodies that wait for their turn on the computer go into this folder, if anywhere.
    TempCard computer(nullptr);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string keptTmp = oldTmp != nullptr ? oldTmp : "";
    ::setenv("TMPDIR", computer.Root().c_str(), 1);
    for (const std::string& entry : entries) {
        card.Write(entry, "old " + entry);
    }
    const auto before = card.Snapshot();
    bool stoppedWithMoreAsked = false;
    host.keepAlive = [&] {
        // Stop while the slow file comes and the files after it are already asked for.
        stoppedWithMoreAsked = Asked("Instructions/e.pdf");
        return !stoppedWithMoreAsked;
    };

    EXPECT_EQ(Run(), CommandResult::Stopped);
    if (oldTmp != nullptr) {
        ::setenv("TMPDIR", keptTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(stoppedWithMoreAsked);
    // The file that had arrived whole goes in place; nothing of the files after the one under
    // way is written, though they were asked for and may have arrived.
    auto expected = before;
    expected["Instructions/a.pdf"] = fresh["Instructions/a.pdf"];
    EXPECT_EQ(rq7::testing::Differences(expected, card.Snapshot()), "")
        << "no temporary on the card either";
    EXPECT_TRUE(computer.Snapshot().empty()) << "nothing left on the computer";
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(InFlight, AServerThatAllowsOneConnectionGetsTheFilesOnThatOne) {
    const std::vector<std::string> entries = {"Instructions/a.pdf",
                                              "Instructions/b.pdf",
                                              "Instructions/c.pdf",
                                              "DB/d.db",
                                              "DB/e.db",
                                              "Instructions/f.pdf",
                                              "Instructions/g.pdf",
                                              "DB/h.db"};
    for (const int status : {503, 429}) {
        TempCard other;
        rq7::TargetDrive = other.Root().string();
        Serve(entries);
        server.ClearRequests();
        server.TurnAwayFurtherConnections(status);
        host.messages.clear();
        settings.retries = 0; // a turned-away request is no broken transfer
        EXPECT_EQ(Run(), CommandResult::Done) << status;
        EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"}) << status;
        for (const std::string& entry : entries) {
            EXPECT_TRUE(other.Read(entry) == fresh[entry]) << entry << " " << status;
        }
        std::set<int> ports;
        for (const auto& request : server.Requests()) {
            ports.insert(request.remotePort);
        }
        EXPECT_GT(ports.size(), 1u) << "further connections were tried and turned away";
    }
}

// The client ports of this machine's connections that are established to port, as the
// kernel lists them: those the server has not taken up yet count too.
std::set<int> EstablishedFrom(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::set<int> ports;
    const auto portOf = [](const std::string& address) {
        const std::size_t colon = address.find(':');
        return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && portOf(remote) == port) {
            ports.insert(portOf(local));
        }
    }
    return ports;
}

int EstablishedTo(int port) {
    return static_cast<int>(EstablishedFrom(port).size());
}

// Every connection established to port while it watches, also one that lived only a few
// milliseconds: a connection over the limit is seen whenever it comes, not only in a window.
class ConnectionWatch {
public:
    explicit ConnectionWatch(int port)
        : thread_([this, port] {
              while (!done_) {
                  const std::set<int> now = EstablishedFrom(port);
                  const std::lock_guard<std::mutex> lock(mutex_);
                  seen_.insert(now.begin(), now.end());
              }
          }) {}
    ~ConnectionWatch() { Stop(); }
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // How many connections were seen in all.
    std::size_t Stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::set<int> seen_;
    std::thread thread_;
};

// While the list is on its way the connections its files will use are opened too, so that
// on a far server the first files do not each wait a round trip for a connection; never
// more than the client may use, and none beyond the one with one connection.
TEST_F(InFlight, TheFurtherConnectionsAreOpenedWhileTheListComes) {
    std::vector<std::string> entries;
    for (int i = 0; i < 20; ++i) {
        entries.push_back("Instructions/m" + std::to_string(i) + ".pdf");
    }
    for (const int connections : {6, 1}) {
        TempCard other;
        rq7::TargetDrive = other.Root().string();
        fs::create_directories(other.Root() / "Instructions");
        Serve(entries);
        server.ClearRequests();
        host.messages.clear();
        int openWhileListed = 0;
        Route list{200, {}};
        for (const std::string& entry : entries) {
            list.body += entry + "\r\n";
        }
        list.onRequest = [&, connections] {
            // The connections curl opens for the files must not be counted: none is asked
            // for before the list is in.
            for (int i = 0; i < 300 && EstablishedTo(server.Port()) < connections; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            // The list waits a while longer, so that a connection over the limit, which the
            // watch would see whenever it came, comes while the list is fetched too.
            for (int i = 0; i < 30 && EstablishedTo(server.Port()) <= connections; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            openWhileListed = EstablishedTo(server.Port());
        };
        server.Set("DATA/FILELIST.TXT", list);
        settings.connections = connections;
        settings.stallTimeout = 30s; // the list waits for the count above, which is no stall

        ConnectionWatch watch(server.Port());
        EXPECT_EQ(Run(), CommandResult::Done) << connections;
        EXPECT_EQ(watch.Stop(), static_cast<std::size_t>(connections))
            << "connections opened during the whole run";
        EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"}) << connections;
        EXPECT_EQ(openWhileListed, connections) << "open while the list was fetched";
        std::set<int> ports;
        for (const auto& request : server.Requests()) {
            ports.insert(request.remotePort);
        }
        EXPECT_EQ(ports.size(), static_cast<std::size_t>(connections))
            << "the files came on the connections opened early";
        for (const std::string& entry : entries) {
            EXPECT_TRUE(other.Read(entry) == fresh[entry]) << entry << " " << connections;
        }
    }
}

// A long list read more slowly than the server answers: the files ahead are all answered
// while only one request is under way at a time, and then many are under way together
// again. The same connections carry them; none is closed and replaced on the way.
TEST_F(InFlight, ALongRunKeepsItsConnections) {
    std::vector<std::string> entries;
    for (int i = 0; i < 100; ++i) {
        entries.push_back("Instructions/m" + std::to_string(i) + ".pdf");
    }
    Serve(entries, 2000);
    // Each held file lets the requests after it fill the window of files asked ahead.
    HoldUntilAsked(entries[0], 1 + 65, Route{200, fresh[entries[0]]});
    HoldUntilAsked(entries[70], 1 + 100, Route{200, fresh[entries[70]]});
    settings.connections = 6;

    EXPECT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"});
    std::set<int> ports;
    for (const auto& request : server.Requests()) {
        ports.insert(request.remotePort);
    }
    EXPECT_EQ(ports.size(), 6u) << "one connection for each request in flight, kept";
}

// One large file and many small ones in flight while the first trickles in: the large body
// cannot all wait in memory. The run holds hardly more than the same run one file after the
// other (whose peak is the libraries and the transfer buffer), and stays below its bound.
TEST_F(InFlight, BodiesWaitingForTheirTurnKeepMemoryBounded) {
    std::vector<std::string> entries = {"Instructions/first.pdf", "DB/large.db"};
    for (int i = 0; i < 60; ++i) {
        entries.push_back("Instructions/s" + std::to_string(i) + ".pdf");
    }
    Serve(entries, 20000);
    fresh["DB/large.db"] = Bytes(96 * 1024 * 1024, 42);
    server.Serve("DATA/DB/large.db", fresh["DB/large.db"]);
    Route first{200, fresh["Instructions/first.pdf"]};
    first.chunk = 1000;
    first.delayPerChunk = 25ms;

    std::map<int, long> peakKiB;
    for (const int connections : {1, 6}) {
        TempCard other;
        if (connections > 1) {
            HoldUntilAsked("Instructions/first.pdf", 7, first);
        } else {
            server.Set("DATA/Instructions/first.pdf", first);
        }
        const fs::path report = other.Root() / "rusage";
        const rq7::testing::Ended run = rq7::testing::Reap(rq7::testing::Spawn(
            RQ7_LAUNCH, {report.string(), RQ7_CLI, "manuals", other.Root().string(), "--server",
                         server.BaseUrl(), "--stall-timeout", "10", "--connections",
                         std::to_string(connections)}));
        // "wait-status peak-KiB user system"
        std::istringstream use(rq7::testing::ReadFile(report));
        fs::remove(report);
        int status = -1;
        use >> status >> peakKiB[connections];
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.out << run.err;
        for (const std::string& entry : entries) {
            EXPECT_TRUE(other.Read(entry) == fresh[entry]) << entry << " " << connections;
        }
    }
    EXPECT_TRUE(together);
    EXPECT_GT(peakKiB[1], 0);
#ifdef RQ7_SANITIZE
    GTEST_SKIP() << "the memory bound is not checked under the sanitizers, whose own memory "
                    "hides it (the files were checked; the bound is checked in the default "
                    "build)";
#else
    EXPECT_LT(peakKiB[6], peakKiB[1] + 2 * 1024) << "peak resident memory in KiB, 6 vs 1";
    EXPECT_LT(peakKiB[6], 32 * 1024) << "peak resident memory in KiB";
#endif
}

// A second run against a server that sends no ETag: each recorded file is asked with HEAD,
// and a file whose HEAD shows a change is asked for whole at once, not a round trip after the
// card came to it. The first changed file's body is held until the later changed files have
// been asked for whole; one at a time, each file is asked for when the card comes to it.
TEST_F(InFlight, WithoutAnETagAChangedFileIsAskedForWholeAsSoonAsItsHeadShowsIt) {
    TempCard state(nullptr);
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string keptState = oldState != nullptr ? oldState : "";
    ::setenv("XDG_STATE_HOME", state.Root().c_str(), 1); // records of this test's own
    const std::string date = "Tue, 22 Dec 2026 06:00:00 GMT";
    const std::string later = "Wed, 23 Dec 2026 06:00:00 GMT";
    struct File {
        std::string entry;
        std::string date; // of the second run; the first run's is date
        std::size_t size; // of the second run; the first run's is 3000
    };
    // Changed: a later date, another length, both; m1 and m4 stay as they were.
    const std::vector<File> files = {{"Instructions/m0.pdf", later, 3000},
                                     {"Instructions/m1.pdf", date, 3000},
                                     {"DB/m2.db", date, 3500},
                                     {"Instructions/m3.pdf", later, 4000},
                                     {"DB/m4.db", date, 3000},
                                     {"Instructions/m5.pdf", later, 3000}};
    const auto changed = [&](const File& file) { return file.date != date || file.size != 3000; };
    std::string list;
    for (const File& file : files) {
        list += file.entry + "\r\n";
    }
    const auto askedWhole = [&](const std::string& entry) {
        const auto requests = server.Requests();
        return std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return request.method == "GET" && request.path == "/DATA/" + entry;
        });
    };

    // A held body is no stall: a tool that asks late meets the guard below, not a retry.
    settings.stallTimeout = 60s;
    for (const int connections : {1, 6}) {
        TempCard other;
        rq7::TargetDrive = other.Root().string();
        settings.connections = connections;
        server.Serve("DATA/FILELIST.TXT", list);
        for (std::size_t i = 0; i < files.size(); ++i) {
            Route first{200, Bytes(3000, static_cast<unsigned>(i + 1))};
            first.lastModified = date;
            server.Set("DATA/" + files[i].entry, first);
        }
        ASSERT_EQ(Run(), CommandResult::Done) << connections;

        for (std::size_t i = 0; i < files.size(); ++i) {
            const File& file = files[i];
            fresh[file.entry] = changed(file) ? Bytes(file.size, static_cast<unsigned>(i + 11))
                                              : Bytes(3000, static_cast<unsigned>(i + 1));
            Route route{200, fresh[file.entry]};
            route.lastModified = file.date;
            if (file.entry == "Instructions/m3.pdf") {
                // Asked for whole early, it breaks off once: retried as any other.
                Route breaks = route;
                breaks.breakAfter = 1000;
                breaks.failFirstN = 1;
                route.then = std::make_shared<const Route>(breaks);
            }
            if (file.entry == "Instructions/m0.pdf" && connections > 1) {
                route.holdAt = 1000;
                route.hold = [&](const std::atomic<bool>& stopping) {
                    const auto bothAsked = [&] {
                        return askedWhole("Instructions/m3.pdf") > 0 &&
                               askedWhole("Instructions/m5.pdf") > 0;
                    };
                    // The guard only keeps a tool that asks late from hanging the test.
                    for (int i = 0; i < 1000 && !stopping && !bothAsked(); ++i) {
                        std::this_thread::sleep_for(10ms);
                    }
                    together = bothAsked();
                };
            }
            server.Set("DATA/" + file.entry, route);
        }
        server.ClearRequests();
        together = false;
        host.messages.clear();
        WriteOrder order({other.Root() / "Instructions", other.Root() / "DB"});

        EXPECT_EQ(Run(), CommandResult::Done) << connections;
        EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"}) << connections;
        std::vector<std::string> written;
        std::vector<std::string> oneAtATime = {"GET /DATA/FILELIST.TXT"};
        for (const File& file : files) {
            EXPECT_TRUE(other.Read(file.entry) == fresh[file.entry])
                << file.entry << " " << connections;
            oneAtATime.push_back("HEAD /DATA/" + file.entry);
            if (changed(file)) {
                written.push_back(file.entry);
                oneAtATime.push_back("GET /DATA/" + file.entry);
            }
            if (file.entry == "Instructions/m3.pdf") {
                oneAtATime.push_back("GET /DATA/" + file.entry); // after its break
            }
            EXPECT_EQ(askedWhole(file.entry), !changed(file)                        ? 0
                                              : file.entry == "Instructions/m3.pdf" ? 2
                                                                                    : 1)
                << file.entry << " " << connections << ": no body for an unchanged file";
        }
        EXPECT_EQ(order.Files(), written) << connections << ": one after the other, in list order";
        if (connections == 1) {
            std::vector<std::string> asked;
            for (const auto& request : server.Requests()) {
                asked.push_back(request.method + " " + request.path);
            }
            EXPECT_EQ(asked, oneAtATime) << "each file asked for when the card comes to it";
        } else {
            EXPECT_TRUE(together) << "the later changed files were asked for whole while the "
                                     "first one's body was held";
        }
    }
    if (oldState != nullptr) {
        ::setenv("XDG_STATE_HOME", keptState.c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

} // namespace
