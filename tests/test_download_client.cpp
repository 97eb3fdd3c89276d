#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "download_client.h"
#include "test_http_server.h"
#include "transfer_buffers.h"

namespace {

using namespace std::chrono_literals;
using rq7::DownloadFailure;
using rq7::testing::Bytes;
using rq7::testing::Route;
using rq7::testing::TestHttpServer;

rq7::ClientSettings Quick(const TestHttpServer& server) {
    rq7::ClientSettings settings;
    settings.baseUrl = server.BaseUrl();
    settings.connectTimeout = 2000ms;
    settings.stallTimeout = 500ms;
    settings.retryPause = 10ms;
    return settings;
}

// Reads a whole body in parts of `part` bytes, as the card writes do.
struct Whole {
    bool ok = true;
    std::string body;
    DownloadFailure failure = DownloadFailure::None;
    long status = 0;
};

Whole ReadWhole(rq7::DownloadClient& client, const std::string& url, std::size_t part) {
    Whole whole;
    auto request = rq7::OpenRequest(client, url);
    std::vector<std::uint8_t> buffer(part);
    for (;;) {
        const rq7::ReadResult read = rq7::ReadOnce(*request, buffer.data(), buffer.size());
        if (!read.ok) {
            whole.ok = false;
            break;
        }
        if (read.count == 0) {
            break;
        }
        whole.body.append(reinterpret_cast<const char*>(buffer.data()), read.count);
    }
    whole.failure = rq7::FailureOf(*request);
    whole.status = rq7::HttpStatusOf(*request);
    return whole;
}

TEST(IsUsableDownload, NeedsMoreThan1000BytesFromAGoodRead) {
    EXPECT_FALSE(rq7::IsUsableDownload(true, 0));
    EXPECT_FALSE(rq7::IsUsableDownload(true, 1000));
    EXPECT_TRUE(rq7::IsUsableDownload(true, 1001));
    EXPECT_FALSE(rq7::IsUsableDownload(false, 5000));
}

TEST(DownloadClient, BodyThatFitsArrivesInOneReadThenZero) {
    TestHttpServer server;
    const std::string body = Bytes(5000);
    server.Serve("f", body);
    auto client = rq7::OpenClient(Quick(server));
    auto request = rq7::OpenRequest(*client, server.BaseUrl() + "f");
    std::vector<std::uint8_t> buffer(10000);
    const rq7::ReadResult first = rq7::ReadOnce(*request, buffer.data(), buffer.size());
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.count, body.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5000), body);
    const rq7::ReadResult second = rq7::ReadOnce(*request, buffer.data(), buffer.size());
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.count, 0u);
}

TEST(DownloadClient, BodyLargerThanTheBufferComesWholeInParts) {
    TestHttpServer server;
    const std::string body = Bytes(17 * 1024 * 1024 + 123, 3);
    server.Serve("big", body);
    auto client = rq7::OpenClient(Quick(server));
    auto request = rq7::OpenRequest(*client, server.BaseUrl() + "big");
    std::string received;
    std::vector<std::size_t> counts;
    for (;;) {
        const rq7::ReadResult read =
            rq7::ReadOnce(*request, rq7::TransferBuffer.data(), rq7::TransferBuffer.size());
        ASSERT_TRUE(read.ok);
        counts.push_back(read.count);
        if (read.count == 0) {
            break;
        }
        received.append(reinterpret_cast<const char*>(rq7::TransferBuffer.data()), read.count);
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{rq7::kTransferBufferSize,
                                                body.size() - rq7::kTransferBufferSize, 0}));
    EXPECT_TRUE(received == body);
}

struct FaultCase {
    const char* name;
    Route route;
    DownloadFailure failure;
    long status;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, DoNotCountAsTheFile) {
    TestHttpServer server;
    server.Set("f", GetParam().route);
    server.Redirect("loop", "/loop");
    server.Redirect("ftp", "ftp://127.0.0.1/f");
    auto settings = Quick(server);
    settings.retries = 0;
    auto client = rq7::OpenClient(settings);
    const std::string path = GetParam().route.location.empty() ? "f" : GetParam().route.location;
    const Whole whole = ReadWhole(*client, server.BaseUrl() + path, 1 << 20);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, GetParam().failure);
    if (GetParam().status != 0) {
        EXPECT_EQ(whole.status, GetParam().status);
    }
}

Route Broken(std::size_t size, std::size_t after) {
    Route route{200, Bytes(size)};
    route.breakAfter = after;
    return route;
}

Route Announcing(std::size_t size, std::int64_t announced) {
    Route route{200, Bytes(size)};
    route.announcedLength = announced;
    return route;
}

Route Stalling(std::size_t size, std::size_t after) {
    Route route = Broken(size, after);
    route.stallAfterBytes = 3000ms;
    return route;
}

Route Error(int status, std::size_t size) {
    Route route{status, std::string(size, 'e')};
    route.contentType = "text/html";
    return route;
}

Route Via(const char* path) {
    Route route;
    route.location = path; // read by the test: request this path instead
    return route;
}

INSTANTIATE_TEST_SUITE_P(
    Responses, Faults,
    ::testing::Values(
        FaultCase{"NotFoundWithLargePage", Error(404, 50000), DownloadFailure::HttpStatus, 404},
        FaultCase{"ServerErrorWithLargeBody", Error(500, 3 << 20), DownloadFailure::HttpStatus,
                  500},
        FaultCase{"EmptyError", Error(503, 0), DownloadFailure::HttpStatus, 503},
        FaultCase{"NotModifiedIsNotAFile", Error(304, 0), DownloadFailure::HttpStatus, 304},
        FaultCase{"ResetMidBody", Broken(200000, 70000), DownloadFailure::BrokeOff, 200},
        FaultCase{"LengthLargerThanBody", Announcing(5000, 9000), DownloadFailure::BrokeOff, 200},
        FaultCase{"Stall", Stalling(200000, 70000), DownloadFailure::Stalled, 200},
        FaultCase{"RedirectLoop", Via("loop"), DownloadFailure::TooManyRedirects, 0},
        FaultCase{"RedirectToFtp", Via("ftp"), DownloadFailure::BadRedirect, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadClient, ServerDownIsUnreachable) {
    rq7::ClientSettings settings;
    settings.retries = 0;
    auto client = rq7::OpenClient(settings);
    const std::string url = "http://127.0.0.1:" + std::to_string(rq7::testing::UnusedPort()) + "/f";
    const Whole whole = ReadWhole(*client, url, 4096);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Unreachable);
    EXPECT_EQ(rq7::DescribeFailure(whole.failure, whole.status), "the server could not be reached");
}

TEST(DownloadClient, FollowsRedirectsToTheFile) {
    TestHttpServer server;
    const std::string body = Bytes(4000);
    server.Serve("real", body);
    server.Redirect("a", "/b", 301);
    server.Redirect("b", server.BaseUrl() + "real", 307);
    auto client = rq7::OpenClient(Quick(server));
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "a", 1 << 20);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.body, body);
}

TEST(DownloadClient, RequestsOnTheWireAndOneConnection) {
    TestHttpServer server;
    for (const char* path : {"one", "two", "three"}) {
        server.Serve(path, Bytes(2000));
    }
    // A proxy in the environment must not be used: the server would never see the requests.
    setenv("http_proxy", "http://127.0.0.1:1/", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1/", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:1/", 1);
    auto client = rq7::OpenClient(Quick(server));
    for (const char* path : {"one", "two", "three"}) {
        EXPECT_TRUE(ReadWhole(*client, server.BaseUrl() + path, 1 << 20).ok) << path;
    }
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("ALL_PROXY");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.at("user-agent"), "Rovquill");
        EXPECT_EQ(request.headers.at("pragma"), "no-cache");
        EXPECT_EQ(request.headers.at("cache-control"), "no-cache");
        EXPECT_EQ(request.headers.count("range"), 0u);
        EXPECT_EQ(request.remotePort, requests[0].remotePort) << "a new connection";
    }
    EXPECT_EQ(requests[1].path, "/two");
    EXPECT_EQ(rq7::ConnectionsOpened(*client), 1);
}

TEST(DownloadClient, BrokenTransferResumesWithRange) {
    TestHttpServer server;
    Route route{200, Bytes(300000, 5)};
    route.breakAfter = 100000;
    route.failFirstN = 1;
    route.etag = "\"v1\"";
    server.Set("f", route);
    auto client = rq7::OpenClient(Quick(server));
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 64 * 1024);
    ASSERT_TRUE(whole.ok) << static_cast<int>(whole.failure);
    EXPECT_TRUE(whole.body == route.body);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=100000-");
    EXPECT_EQ(requests[1].headers.at("if-range"), "\"v1\"");
}

TEST(DownloadClient, BrokenTransferStartsOverWhereRangeIsNotHonoured) {
    TestHttpServer server;
    Route route{200, Bytes(300000, 6)};
    route.breakAfter = 150000;
    route.failFirstN = 2;
    route.honourRange = false;
    server.Set("f", route);
    auto client = rq7::OpenClient(Quick(server));
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 40000);
    ASSERT_TRUE(whole.ok);
    EXPECT_TRUE(whole.body == route.body);
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(DownloadClient, RetriesAreBoundedAndErrorsAreNotRetried) {
    TestHttpServer server;
    Route broken{200, Bytes(100000)};
    broken.breakAfter = 1000;
    server.Set("broken", broken);
    server.Status("missing", 404, std::string(3000, 'x'));
    auto client = rq7::OpenClient(Quick(server));
    EXPECT_FALSE(ReadWhole(*client, server.BaseUrl() + "broken", 1 << 20).ok);
    EXPECT_EQ(server.Requests().size(), 3u); // the first try and two more
    server.ClearRequests();
    EXPECT_FALSE(ReadWhole(*client, server.BaseUrl() + "missing", 1 << 20).ok);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(DownloadClient, ChangedFileIsNotSplicedOnResume) {
    TestHttpServer server;
    Route first{200, Bytes(300000, 1)};
    first.breakAfter = 100000;
    first.etag = "\"v1\"";
    server.Set("f", first);
    auto settings = Quick(server);
    settings.retryPause = 300ms;
    auto client = rq7::OpenClient(settings);
    // Change the file while the client pauses before its retry.
    std::thread change([&server] {
        std::this_thread::sleep_for(150ms);
        Route second{200, Bytes(300000, 2)};
        second.etag = "\"v2\"";
        second.honourRange = false;
        server.Set("f", second);
    });
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 1 << 20);
    change.join();
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Changed);
}

TEST(DownloadClient, WaitHookCanStopATransfer) {
    TestHttpServer server;
    Route slow{200, Bytes(200000)};
    slow.chunk = 1000;
    slow.delayPerChunk = 20ms;
    server.Set("slow", slow);
    auto client = rq7::OpenClient(Quick(server));
    int calls = 0;
    rq7::SetWaitHook(*client, [&calls](const rq7::TransferStatus&) { return ++calls < 5; });
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "slow", 1 << 20);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Stopped);
    EXPECT_EQ(calls, 5);
}

TEST(FetchToBuffer, MarksABodyThatDoesNotFit) {
    TestHttpServer server;
    server.Serve("fits", Bytes(100));
    server.Serve("exact", Bytes(256));
    server.Serve("over", Bytes(257));
    auto client = rq7::OpenClient(Quick(server));
    std::uint8_t buffer[256];
    for (const auto& [path, truncated] : std::vector<std::pair<std::string, bool>>{
             {"fits", false}, {"exact", false}, {"over", true}}) {
        const rq7::FetchResult result =
            rq7::FetchToBuffer(*client, server.BaseUrl() + path, buffer, sizeof buffer);
        EXPECT_TRUE(result.ok) << path;
        EXPECT_EQ(result.truncated, truncated) << path;
    }
}

} // namespace
