// A second run on a card that is up to date: only what changed crosses the network, and
// nothing unchanged is written again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "command_test.h"

namespace {

using rq7::CommandResult;
using rq7::testing::Bytes;
using rq7::testing::RecordingHost;
using rq7::testing::Route;
using rq7::testing::TempCard;

constexpr const char* kFolder = "UUU/FFFFFFFF00000001/";
const char* const kNames[] = {"security.yv5", "Resources.YV5", "update.yv5"};

struct Written {
    ino_t inode;
    long long modifiedNs;
    bool operator==(const Written&) const = default;
};

class IncrementalUpdate : public rq7::testing::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ::setenv("XDG_STATE_HOME", state.Root().c_str(), 1);
        for (int i = 0; i < 3; ++i) {
            Serve(i, "\"v1-" + std::to_string(i) + "\"", Bytes(2000 + 1000 * i, i));
        }
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    void Serve(int i, const std::string& etag, const std::string& body) {
        Route route{200, body};
        route.etag = etag;
        route.lastModified = "Tue, 22 Dec 2026 06:00:0" + std::to_string(i) + " GMT";
        server.Set(std::string(kFolder) + kNames[i], route);
    }
    // A run as the window makes it, shown on a fresh host.
    CommandResult Run() {
        host = RecordingHost{};
        return rq7::UpdateSoftware(host, settings);
    }
    Written WrittenOf(const char* name) const {
        struct stat info {};
        ::stat((card.Root() / name).c_str(), &info);
        return {info.st_ino,
                static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    std::vector<Written> AllWritten() const {
        return {WrittenOf("security.yv5"), WrittenOf("Resources.YV5"), WrittenOf("update.YV5")};
    }
    // The If-None-Match each file's request carried, in the files' order (the requests go
    // out together and may arrive in any order).
    std::vector<std::string> Asked() const {
        std::vector<std::string> asked;
        for (const char* name : kNames) {
            for (const auto& request : server.Requests()) {
                if (request.path == "/" + std::string(kFolder) + name) {
                    const auto found = request.headers.find("if-none-match");
                    asked.push_back(found == request.headers.end() ? "" : found->second);
                }
            }
        }
        return asked;
    }

    TempCard state{nullptr};
};

TEST_F(IncrementalUpdate, ASecondRunOnAnUpToDateCardWritesNothing) {
    ASSERT_EQ(Run(), CommandResult::Done);
    const std::vector<Written> first = AllWritten();
    server.ClearRequests();

    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"});
    EXPECT_EQ(host.positions, (std::vector<std::int32_t>{1, 3, 5, 10, 0}))
        << "progress as for a write";
    EXPECT_EQ(Asked(), (std::vector<std::string>{"\"v1-0\"", "\"v1-1\"", "\"v1-2\""}));
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.headers.at("if-modified-since").substr(0, 4), "Tue,");
        EXPECT_EQ(request.headers.at("cache-control"), "no-cache") << "the no-cache headers stay";
    }
    EXPECT_TRUE(AllWritten() == first) << "no card file was written again";
}

TEST_F(IncrementalUpdate, WhatChangedOnTheServerOrOnTheCardIsDownloaded) {
    ASSERT_EQ(Run(), CommandResult::Done);
    const std::string fresh = Bytes(2500, 9);
    Serve(1, "\"v2-1\"", fresh);                      // changed on the server
    card.Write("update.YV5", std::string(3000, 'x')); // changed on the card
    const Written security = WrittenOf("security.yv5");
    server.ClearRequests();

    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"\"v1-0\"", "\"v1-1\"", ""}))
        << "a card file that is not as recorded is asked for whole";
    EXPECT_TRUE(card.Read("Resources.YV5") == fresh);
    EXPECT_TRUE(card.Read("update.YV5") == Bytes(4000, 2));
    EXPECT_TRUE(WrittenOf("security.yv5") == security);
}

// A card file damaged in place, its size and modification time kept (a card that flips bits,
// a program that writes into it): the server would answer 304, so only reading the card file
// finds it.
TEST_F(IncrementalUpdate, ACardFileDamagedInPlaceIsDownloadedAgain) {
    ASSERT_EQ(Run(), CommandResult::Done);
    const std::filesystem::path damaged = card.Root() / "Resources.YV5";
    struct stat before {};
    ASSERT_EQ(::stat(damaged.c_str(), &before), 0);
    rq7::testing::FlipByte(damaged, 1500);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);
    server.ClearRequests();

    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"\"v1-0\"", "", "\"v1-2\""}))
        << "the damaged file is asked for whole, the others conditionally";
    EXPECT_TRUE(card.Read("Resources.YV5") == Bytes(3000, 1)) << "repaired";
    server.ClearRequests();
    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"\"v1-0\"", "\"v1-1\"", "\"v1-2\""}))
        << "the repaired copy is recorded";
}

TEST_F(IncrementalUpdate, AFullRunIgnoresTheRecords) {
    ASSERT_EQ(Run(), CommandResult::Done);
    const std::vector<Written> first = AllWritten();
    server.ClearRequests();
    settings.full = true;
    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"", "", ""}));
    const std::vector<Written> again = AllWritten();
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_FALSE(again[i] == first[i]) << kNames[i] << " was written anew";
    }
}

// A server with only dates: a date names no version (a file rolled back to an older one has
// an older date, and answers If-Modified-Since with 304), so a second run asks with HEAD and
// downloads a file whose date or length is not exactly as recorded.
TEST_F(IncrementalUpdate, WithoutAnETagTheExactDateAndLengthAreAskedWithHead) {
    const auto serveDated = [&](int i, const std::string& date, const std::string& body) {
        Route route{200, body};
        route.lastModified = date;
        server.Set(std::string(kFolder) + kNames[i], route);
    };
    const std::string date = "Tue, 22 Dec 2026 06:00:00 GMT";
    for (int i = 0; i < 3; ++i) {
        serveDated(i, date, Bytes(2000 + 1000 * i, i));
    }
    ASSERT_EQ(Run(), CommandResult::Done);
    const std::vector<Written> first = AllWritten();
    server.ClearRequests();

    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Done !"});
    ASSERT_EQ(server.Requests().size(), 3u);
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.method, "HEAD") << request.path;
        EXPECT_EQ(request.headers.count("if-modified-since"), 0u) << request.path;
    }
    EXPECT_TRUE(AllWritten() == first) << "no card file was written again";

    // Rolled back to an older file of the same length; another file of the same date; one
    // left as it was.
    const std::string older = Bytes(2000, 7);
    const std::string longer = Bytes(3100, 8);
    serveDated(0, "Mon, 21 Dec 2026 06:00:00 GMT", older);
    serveDated(1, date, longer);
    server.ClearRequests();

    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_TRUE(card.Read("security.yv5") == older) << "the rolled-back file is on the card";
    EXPECT_TRUE(card.Read("Resources.YV5") == longer);
    EXPECT_TRUE(WrittenOf("update.YV5") == first[2]) << "the unchanged file stays";
    std::vector<std::string> asked;
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.headers.count("if-modified-since"), 0u) << request.path;
        asked.push_back(request.method + " " + request.path.substr(request.path.rfind('/') + 1));
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"GET Resources.YV5", "GET security.yv5",
                                               "HEAD Resources.YV5", "HEAD security.yv5",
                                               "HEAD update.yv5"}));
}

TEST_F(IncrementalUpdate, AServerWithoutValidatorsIsAskedForEverythingEachTime) {
    for (int i = 0; i < 3; ++i) {
        server.Serve(std::string(kFolder) + kNames[i], Bytes(2000 + 1000 * i, i));
    }
    ASSERT_EQ(Run(), CommandResult::Done);
    server.ClearRequests();
    ASSERT_EQ(Run(), CommandResult::Done);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"", "", ""}));
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.headers.count("if-modified-since"), 0u);
    }
}

} // namespace
