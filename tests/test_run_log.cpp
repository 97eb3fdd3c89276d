// The log each run appends its account to, and the numbers a run shows while it downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_settings.h"
#include "run_log.h"
#include "transfer_progress.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunLog : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/rq7-run-log-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ / "state/rq7-update/log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path path_;
};

TEST_F(RunLog, AnEntryHoldsTheTimeTheCardsTheServerWithoutCredentialsAndTheAccount) {
    const rq7::RunLogEntry entry{"rq7-update",
                                 "manuals",
                                 {"/media/anna/CARD1", "/media/anna/CARD\n2"},
                                 "https://anna:s3cret@mirror.example:8443/rq7/",
                                 "Not everything was updated !\nDB/a.db: the card is full"};
    ASSERT_EQ(rq7::AppendRunLog(path_.string(), entry), "");
    ASSERT_EQ(
        rq7::AppendRunLog(
            path_.string(),
            {"RQ7_Update_Tool", "software", {"/m/C"}, "http://h/", "Stopped: 1 file was updated"}),
        "");
    const std::string log = ReadAll(path_);
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("anna:"), std::string::npos) << log;
    // Each entry: its time and program on its first line, then its cards and server, then
    // the account indented, then a blank line.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 11u) << log;
    EXPECT_NE(lines[0].find(" rq7-update manuals"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(0, 2), "20") << "it begins with the year";
    EXPECT_EQ(lines[1], "cards: /media/anna/CARD1 /media/anna/CARD?2");
    EXPECT_EQ(lines[2], "server: https://mirror.example:8443/rq7/");
    EXPECT_EQ(lines[3], "  Not everything was updated !");
    EXPECT_EQ(lines[4], "  DB/a.db: the card is full");
    EXPECT_EQ(lines[5], "");
    EXPECT_NE(lines[6].find(" RQ7_Update_Tool software"), std::string::npos) << lines[6];
    EXPECT_EQ(lines[9], "  Stopped: 1 file was updated");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "only the user reads it";
}

// Past 1 MiB the oldest lines go, whole, and the newest entry is always there.
TEST_F(RunLog, ItKeepsItsLast1MiBFromALineBoundary) {
    const std::string account(999, 'x');
    for (int i = 0; i < 1200; ++i) {
        const rq7::RunLogEntry entry{
            "rq7-update", "software", {"/card" + std::to_string(i)}, "http://h/", account};
        ASSERT_EQ(rq7::AppendRunLog(path_.string(), entry), "");
    }
    const std::string log = ReadAll(path_);
    EXPECT_LE(log.size(), rq7::kRunLogLimit);
    EXPECT_GT(log.size(), rq7::kRunLogLimit - 1100) << "no more than a line short of the bound";
    // It starts where a line starts: the line is one that an entry writes whole.
    const std::string first = log.substr(0, log.find('\n'));
    EXPECT_TRUE(first.empty() || first == "  " + account || first.rfind("cards: /card", 0) == 0 ||
                first.rfind("server: ", 0) == 0 || first.rfind("20", 0) == 0)
        << first.substr(0, 80);
    EXPECT_NE(log.find("cards: /card1199\n"), std::string::npos);
    EXPECT_EQ(log.find("cards: /card0\n"), std::string::npos);
    EXPECT_EQ(log.back(), '\n');
}

// Two programs at once: every entry whole, none lost.
TEST_F(RunLog, EntriesFromTwoWritersAtOnceStayWhole) {
    auto write = [&](const std::string& who) {
        for (int i = 0; i < 200; ++i) {
            rq7::AppendRunLog(path_.string(), {who, "manuals", {"/c"}, "http://h/", "Done !"});
        }
    };
    std::thread a(write, "A-program");
    std::thread b(write, "B-program");
    a.join();
    b.join();
    std::istringstream in(ReadAll(path_));
    int entries = 0;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    for (std::size_t i = 0; i + 4 < lines.size(); i += 5) {
        EXPECT_EQ(lines[i + 1], "cards: /c") << i;
        EXPECT_EQ(lines[i + 3], "  Done !") << i;
        ++entries;
    }
    EXPECT_EQ(entries, 400);
}

TEST_F(RunLog, ItLivesUnderXdgStateHomeOrTheHomeFolder) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string saved = state == nullptr ? std::string() : state;
    ::setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(rq7::RunLogPath(), "/srv/state/rq7-update/log");
    ::setenv("XDG_STATE_HOME", "relative/is/ignored", 1);
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        EXPECT_EQ(rq7::RunLogPath(), std::string(home) + "/.local/state/rq7-update/log");
    }
    if (state == nullptr) {
        ::unsetenv("XDG_STATE_HOME");
    } else {
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    }
}

TEST(RunLogServer, CredentialsAreLeftOut) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:p@h/", "http://h/"},
        {"https://u@h:8443/a/b/", "https://h:8443/a/b/"},
        {"http://h/path@with-at/", "http://h/path@with-at/"},
        {"http://a@b:c@h/", "http://h/"},
        {"no address", "no address"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(rq7::WithoutCredentials(url), shown) << url;
    }
}

using Clock = rq7::TransferMeter::Clock;

// The line a long run shows: the file's bytes of its size, the run's bytes, the speed over
// the last seconds and the time the file still needs.
TEST(TransferMeter, SaysTheFileTheRunTheSpeedAndTheTimeLeft) {
    rq7::TransferMeter meter;
    const Clock::time_point t0{};
    using std::chrono::milliseconds;
    EXPECT_EQ(meter.Text(), "");
    meter.FileStarted(1, 3);
    meter.Progress("security.yv5", 0, 2 << 20, t0);
    EXPECT_EQ(meter.Text(), "security.yv5: 0 B of 2.0 MiB, file 1 of 3") << "no speed yet";
    meter.Progress("security.yv5", 1 << 20, 2 << 20, t0 + milliseconds(1000));
    EXPECT_EQ(meter.Text(), "security.yv5: 1.0 MiB of 2.0 MiB, file 1 of 3, 1.0 MiB/s, 1 s left");
    meter.FileStarted(2, 3);
    meter.Progress("Resources.YV5", 512 << 10, -1, t0 + milliseconds(2000));
    // The run's bytes count the file before; an unknown size leaves the time left out.
    EXPECT_EQ(meter.Text(), "Resources.YV5: 512.0 KiB, file 2 of 3, 1.5 MiB in all, 768.0 KiB/s");
    // A try begun anew: the run keeps what it received.
    meter.Progress("Resources.YV5", 0, 300 << 20, t0 + milliseconds(3000));
    meter.Progress("Resources.YV5", 1 << 20, 300 << 20, t0 + milliseconds(4000));
    EXPECT_EQ(meter.Text(), "Resources.YV5: 1.0 MiB of 300.0 MiB, file 2 of 3, 2.5 MiB in all, "
                            "640.0 KiB/s, 7 min 59 s left");
}

TEST(TransferMeter, SizesAndDurationsInWords) {
    EXPECT_EQ(rq7::SizeText(1023), "1023 B");
    EXPECT_EQ(rq7::SizeText(1536), "1.5 KiB");
    EXPECT_EQ(rq7::SizeText(std::uint64_t{5} << 30), "5.0 GiB");
    EXPECT_EQ(rq7::DurationText(std::chrono::seconds(59)), "59 s");
    EXPECT_EQ(rq7::DurationText(std::chrono::seconds(185)), "3 min 5 s");
    EXPECT_EQ(rq7::DurationText(std::chrono::seconds(3725)), "1 h 2 min");
}

} // namespace
