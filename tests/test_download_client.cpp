/*
 * Runs the download client against servers on the loopback address and checks what its caller gets
 * when responses are whole, broken off, stalled, redirected, encoded, damaged or sent over TLS. A
 * typical test scripts a route on a server, opens a client from short-timed settings, and drains
 * one request through ReadWhole or TakeFile, which loop over ReadOnce until it fails or returns
 * zero bytes. Failure, status and headers are asked of the request while it is still alive; the
 * client outlives it and may carry further requests. Besides the result, many tests count the
 * requests the server saw, because that count shows whether the client tried again. Compressed
 * bodies come mostly from small encoders written here, and the https tests start an openssl
 * process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "card_fixture.h"
#include "cli_process.h"
#include "download_client.h"
#include "test_http_server.h"
#include "transfer_buffers.h"

namespace {

using namespace std::chrono_literals;
using rq7::DownloadFailure;
using rq7::testing::Bytes;
using rq7::testing::Route;
using rq7::testing::TestHttpServer;

// The number of retries is left at its default, which RetriesAreBoundedAndErrorsAreNotRetried pins
// to two after the first try. Tests that need another number set it on the result.
rq7::TransferSettings Quick(const TestHttpServer&) {
    rq7::TransferSettings settings;
    settings.connectTimeout = 2000ms;
    // Seconds: a loaded machine's pause between two parts is no stall.
    settings.stallTimeout = 5000ms;
    // Kept tiny because tests with retries sit through this pause before another try.
    settings.retryPause = 10ms;
    return settings;
}

// For a route that stalls: the client's stall timer acts well before the server goes on.
rq7::TransferSettings QuickFor(const TestHttpServer& server, const Route& route) {
    // With Stalling's 3000 ms pause, a 500 ms timer fires about six times sooner than the server
    // resumes, so the outcome does not depend on a close race. Routes without a stall keep the 5
    // seconds.
    rq7::TransferSettings settings = Quick(server);
    if (route.stallAfterBytes.count() > 0) {
        settings.stallTimeout = 500ms;
    }
    return settings;
}

// Reads a whole body in parts of `part` bytes, as the card writes do.
struct Whole {
    // Starts true and is cleared by a failed read, while body keeps whatever arrived before that
    // failure. A test about a failed transfer can therefore still look at the bytes handed out.
    bool ok = true;
    std::string body;
    DownloadFailure failure = DownloadFailure::None;
    long status = 0;
    std::string contentType;
    std::string detail;
};

// A read has three outcomes: failed, zero bytes for a clean end, or a count to append. With parts
// of 1000 bytes, a body of 2500 comes as 1000, 1000, 500 and then 0. A StartOver failure ends the
// loop like any other here; TakeFile is the reader that acts on it.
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
    // Asked after the loop, when the outcome is settled, and before the return destroys the
    // request that holds the answers.
    whole.failure = rq7::FailureOf(*request);
    whole.status = rq7::HttpStatusOf(*request);
    whole.contentType = rq7::ContentTypeOf(*request);
    whole.detail = rq7::DetailOf(*request);
    return whole;
}

// The buffer is twice the body's size, so getting all 5000 bytes at once means that ReadOnce
// gathers network pieces until the buffer is full or the body ends. The second read checks that
// the end is a success with no bytes, not a failure.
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
    // The body exceeds one buffer by 1048699 bytes. The expected counts are therefore a full
    // buffer, 1048699 and 0, which holds as long as the buffer is larger than that remainder.
    const std::string body = Bytes(rq7::kTransferBufferSize + 1024 * 1024 + 123, 3);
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
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(received == body);
}

// A status of 0 means that the test does not check the status, as in the redirect cases, which are
// judged by their failure alone.
struct FaultCase {
    const char* name;
    Route route;
    DownloadFailure failure;
    long status;
};

// gtest finds this overload through the argument's namespace, so it has to stand beside the type.
// Without it, a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

// Runs each fault once with retries off, so the failure reported is the one from the first
// response and not from a later try. Both redirect routes are set up in every run, although just
// the cases built by Via request them.
TEST_P(Faults, DoNotCountAsTheFile) {
    TestHttpServer server;
    server.Set("f", GetParam().route);
    // Points at itself, so the chain ends only when the client gives up following it.
    server.Redirect("loop", "/loop");
    server.Redirect("ftp", "ftp://127.0.0.1/f");
    auto settings = QuickFor(server, GetParam().route);
    settings.retries = 0;
    auto client = rq7::OpenClient(settings);
    // A filled location replaces the path to request. The route stored under "f" is then not asked
    // for.
    const std::string path = GetParam().route.location.empty() ? "f" : GetParam().route.location;
    const Whole whole = ReadWhole(*client, server.BaseUrl() + path, 1 << 20);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, GetParam().failure);
    if (GetParam().status != 0) {
        EXPECT_EQ(whole.status, GetParam().status);
    }
}

// A 200 response of `size` bytes that stops after `after` of them. With no failFirstN set, later
// requests meet the same break.
Route Broken(std::size_t size, std::size_t after) {
    Route route{200, Bytes(size)};
    route.breakAfter = after;
    return route;
}

// The announced length is set apart from the real one. Announcing(5000, 9000) leaves the client
// 4000 bytes short, which it must report as a break and not take for a short file.
Route Announcing(std::size_t size, std::int64_t announced) {
    Route route{200, Bytes(size)};
    route.announcedLength = announced;
    return route;
}

// Built on Broken, so the pause falls at the break point. Its length must stay well above the 500
// ms that QuickFor gives the client, or the case would turn into an ordinary break.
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

// Changes the label alone and leaves the bytes as they are. For the 404 case that is enough to
// check that the error status is reported ahead of the encoding the client cannot read.
Route Encoded(Route route, const char* coding) {
    route.contentEncoding = coding;
    return route;
}

Route Via(const char* path) {
    Route route;
    route.location = path; // read by the test: request this path instead
    return route;
}

// The breaks and the stall expect status 200 next to their failure: the headers had arrived before
// the body went wrong, so a good status alone does not prove that the file came. The lambda turns
// the name field into the test's name, so names must be unique within the suite and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Responses, Faults,
    ::testing::Values(
        FaultCase{"NotFoundWithLargePage", Error(404, 50000), DownloadFailure::HttpStatus, 404},
        FaultCase{"ServerErrorWithLargeBody", Error(500, 3 << 20), DownloadFailure::HttpStatus,
                  500},
        FaultCase{"EmptyError", Error(503, 0), DownloadFailure::HttpStatus, 503},
        FaultCase{"NotFoundPageInAnUnreadableEncoding", Encoded(Error(404, 5000), "br"),
                  DownloadFailure::HttpStatus, 404},
        FaultCase{"NotModifiedIsNotAFile", Error(304, 0), DownloadFailure::HttpStatus, 304},
        FaultCase{"ResetMidBody", Broken(200000, 70000), DownloadFailure::BrokeOff, 200},
        FaultCase{"LengthLargerThanBody", Announcing(5000, 9000), DownloadFailure::BrokeOff, 200},
        FaultCase{"Stall", Stalling(200000, 70000), DownloadFailure::Stalled, 200},
        FaultCase{"RedirectLoop", Via("loop"), DownloadFailure::TooManyRedirects, 0},
        FaultCase{"RedirectToFtp", Via("ftp"), DownloadFailure::BadRedirect, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the port, so the connection is refused and there is no response to judge.
// Retries are off because another try would meet the same refusal.
TEST(DownloadClient, ServerDownIsUnreachable) {
    rq7::TransferSettings settings;
    settings.retries = 0;
    auto client = rq7::OpenClient(settings);
    const std::string url = "http://127.0.0.1:" + std::to_string(rq7::testing::UnusedPort()) + "/f";
    const Whole whole = ReadWhole(*client, url, 4096);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Unreachable);
    // curl's own words stay with the request, for the console driver's details.
    EXPECT_NE(whole.detail.find("127.0.0.1"), std::string::npos) << whole.detail;
}

// The chain is a, then b, then real, with a host-relative Location first and an absolute one
// second. The content type must be that of the last answer, not the text/html of the redirects
// passed on the way.
TEST(DownloadClient, FollowsRedirectsToTheFileAndReportsItsContentType) {
    TestHttpServer server;
    Route real{200, Bytes(4000)};
    real.contentType = "application/x-rq7; version=2"; // kept as sent, parameters and all
    server.Set("real", real);
    server.Redirect("a", "/b", 301); // the redirects themselves come as text/html pages
    server.Redirect("b", server.BaseUrl() + "real", 307);
    auto client = rq7::OpenClient(Quick(server));
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "a", 1 << 20);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.body, real.body);
    EXPECT_EQ(whole.contentType, real.contentType);

    // The same chain goes through FetchToBuffer, which reports the type in its result instead of
    // through a request.
    std::vector<std::uint8_t> buffer(8000);
    const rq7::FetchResult fetched =
        rq7::FetchToBuffer(*client, server.BaseUrl() + "a", buffer.data(), buffer.size());
    EXPECT_EQ(fetched.contentType, real.contentType);
    // A further request on the same client must report its own type and not the one remembered
    // from the chain.
    server.Status("page", 200, std::string(3000, 'p'));
    EXPECT_EQ(ReadWhole(*client, server.BaseUrl() + "page", 1 << 20).contentType, "text/html");
}

// The variables are set before the client is opened and stay set while it transfers, so a proxy
// picked up at either moment would be noticed: nothing useful answers at port 1, and the reads
// would fail.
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
    // The environment belongs to the whole process, so the variables must go before other tests
    // open clients.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("ALL_PROXY");
    const auto requests = server.Requests();
    // An ASSERT, because the code below indexes requests[0] and requests[1].
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.at("user-agent"), "Rovquill");
        EXPECT_EQ(request.headers.at("pragma"), "no-cache");
        EXPECT_EQ(request.headers.at("cache-control"), "no-cache");
        EXPECT_EQ(request.headers.count("range"), 0u);
        // Asking for no encoding keeps servers from compressing what they store plain.
        EXPECT_EQ(request.headers.count("accept-encoding"), 0u);
        EXPECT_EQ(request.remotePort, requests[0].remotePort) << "a new connection";
    }
    EXPECT_EQ(requests[1].path, "/two");
    EXPECT_EQ(rq7::ConnectionsOpened(*client), 1);
}

// One client meets three kinds of failure: a refused redirect, an error page and a connection
// broken in mid body. After each, a good file must arrive complete, so no failure state or
// leftover bytes may carry over into the next request.
TEST(DownloadClient, StaysUsableAfterAFailedRequest) {
    TestHttpServer server;
    server.Redirect("ftp", "ftp://127.0.0.1/f");
    server.Status("missing", 404, std::string(3000, 'x'));
    server.Set("broken", Broken(200000, 70000));
    const std::string file = Bytes(5000);
    server.Serve("f", file);
    auto settings = Quick(server);
    settings.retries = 0;
    auto client = rq7::OpenClient(settings);
    for (const char* path : {"ftp", "missing", "broken"}) {
        EXPECT_FALSE(ReadWhole(*client, server.BaseUrl() + path, 1 << 20).ok) << path;
        const Whole next = ReadWhole(*client, server.BaseUrl() + "f", 1 << 20);
        EXPECT_TRUE(next.ok) << "after " << path << ": " << static_cast<int>(next.failure);
        EXPECT_TRUE(next.body == file) << "after " << path;
    }
}

// The reads use a part far larger than the 1000 bytes that arrive before the break. The caller has
// then been given nothing, so the client may begin again by itself. With a small part it would
// answer StartOver instead, and the count of requests would no longer measure the retries.
TEST(DownloadClient, RetriesAreBoundedAndErrorsAreNotRetried) {
    TestHttpServer server;
    Route broken{200, Bytes(100000)};
    broken.breakAfter = 1000;
    server.Set("broken", broken);
    server.Status("missing", 404, std::string(3000, 'x'));
    auto client = rq7::OpenClient(Quick(server));
    EXPECT_FALSE(ReadWhole(*client, server.BaseUrl() + "broken", 1 << 20).ok);
    EXPECT_EQ(server.Requests().size(), 3u); // the first try and two more
    // Empties the log so that the second count covers the 404 alone.
    server.ClearRequests();
    EXPECT_FALSE(ReadWhole(*client, server.BaseUrl() + "missing", 1 << 20).ok);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(DownloadClient, WaitHookCanStopATransfer) {
    TestHttpServer server;
    // 200 chunks 20 ms apart take about four seconds, which leaves the client waiting often enough
    // for the hook to be called five times.
    Route slow{200, Bytes(200000)};
    slow.chunk = 1000;
    slow.delayPerChunk = 20ms;
    server.Set("slow", slow);
    auto client = rq7::OpenClient(Quick(server));
    int calls = 0;
    // Returns true on calls one to four and false on the fifth. A final count of exactly 5 shows
    // that the hook was not called again after it said stop, and that no retry followed.
    rq7::SetWaitHook(*client, [&calls](const rq7::TransferStatus&) { return ++calls < 5; });
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "slow", 1 << 20);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Stopped);
    EXPECT_EQ(calls, 5);
}

// Covers both sides of the limit with a 256-byte buffer: a body of 256 fits exactly and is not
// marked, while one of 257 is. Truncation is still a success, so a caller has to look at truncated
// as well as ok.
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

// Encoded forms built here, so that the test does not trust the decoder it checks. Stored
// deflate blocks compress nothing, but their framing and checksums must be decoded like any
// other deflate stream, and the encoded form is longer than the file.
std::string StoredDeflate(const std::string& data) {
    std::string out;
    std::size_t at = 0;
    // The test comes after the body so that empty data still yields one block, the final one. A
    // deflate stream without a final block would have no end.
    do {
        // A stored block's length field has 16 bits, hence the 65535 limit. 200000 bytes become
        // three full blocks and one of 3395, and with 5 bytes of framing each the result is 200020
        // bytes long.
        const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        out += static_cast<char>(at + n == data.size() ? 1 : 0); // last block, not compressed
        // The length goes out low byte first, followed by its complement, which a decoder compares
        // with it. For n = 3395, or 0x0D43, the four bytes are 43 0D BC F2. The masks matter
        // because ~n sets all the high bits of a size_t.
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    return out;
}

// Highest byte first, as the zlib checksum requires: 0x01020304 is written as 01 02 03 04.
void AppendBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// Lowest byte first, as the gzip trailer requires: 0x01020304 is written as 04 03 02 01.
void AppendLittleEndian(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift <= 24; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// "deflate" as HTTP means the zlib format.
std::string Zlib(const std::string& data) {
    // Adler-32, computed by hand. For the single byte 'a' (97), a becomes 98 and b becomes 98,
    // giving 0x00620062. Reducing after every byte keeps both sums far from overflow.
    std::uint32_t a = 1, b = 0;
    for (const char c : data) {
        // The cast keeps bytes above 127 positive where char is signed; a negative value would
        // wrap and spoil the sum.
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    // The two header bytes read as one big-endian number, 30721, must be a multiple of 31 (here 31
    // times 991), or a decoder rejects the stream.
    std::string out = "\x78\x01";
    out += StoredDeflate(data);
    // The checksum covers the plain data, not the encoded bytes, and makes up the last 4 bytes.
    // The ZlibWithoutChecksum and ZlibWrongChecksum cases rely on that position.
    AppendBigEndian(out, (b << 16) | a);
    return out;
}

std::string Gzip(const std::string& data) {
    // CRC-32 worked bit by bit: it starts with all bits set and is inverted when written out
    // below. Leaving out either step gives a checksum that decoders refuse.
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied exactly when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    // The length of 10 is passed explicitly because the header contains zero bytes, at which a
    // plain C string would end.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += StoredDeflate(data);
    AppendLittleEndian(out, ~crc);
    // Completes the 8-byte trailer: checksum first, then the plain length modulo 2^32. The damage
    // cases address these fields by their distance from the end.
    AppendLittleEndian(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

// coding is the label sent in the header and encode makes the body to go with it. They are
// separate because one label can stand for different bodies, as "deflate" does below.
struct EncodingCase {
    const char* name;
    const char* coding;
    std::string (*encode)(const std::string&);
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class Encodings : public ::testing::TestWithParam<EncodingCase> {};

// Serves two purposes: it is the encoder of the identity case, and its address tells the test that
// a case is not really encoded.
std::string AsIs(const std::string& data) {
    return data;
}

// The file arrives decoded over several reads, and the progress shows no total for an
// encoded body: its announced length counts encoded bytes.
TEST_P(Encodings, AreDecodedForTheCaller) {
    TestHttpServer server;
    const std::string file = Bytes(300000, 4);
    Route route{200, GetParam().encode(file)};
    route.contentEncoding = GetParam().coding;
    // 300000 plain bytes make 19 chunks of 16 KiB, and the 64 KiB parts used below need five
    // reads, so decoding has to carry its state from one read to the next.
    route.chunk = 16 * 1024;
    route.delayPerChunk = 5ms; // the client waits, so progress is reported
    server.Set("f", route);
    auto client = rq7::OpenClient(Quick(server));
    std::vector<std::int64_t> totals;
    rq7::SetWaitHook(*client, [&totals](const rq7::TransferStatus& status) {
        // Reports before the first body byte are left out, as no length need be known by then.
        if (status.bytes > 0) {
            totals.push_back(status.total);
        }
        return true;
    });
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 64 * 1024);
    ASSERT_TRUE(whole.ok) << static_cast<int>(whole.failure);
    EXPECT_TRUE(whole.body == file);
    ASSERT_FALSE(totals.empty());
    // Identity is a coding label too, but its announced length is the file's own size, so there
    // the total is expected as usual.
    const bool encoded = GetParam().encode != &AsIs;
    for (const std::int64_t total : totals) {
        EXPECT_EQ(total, encoded ? -1 : static_cast<std::int64_t>(file.size()));
    }
    // Shows that the body decoded at the first try and that no retry hid a failure.
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The label "deflate" appears twice, once with a zlib wrapper and once with a bare deflate stream,
// and the client must decode both.
INSTANTIATE_TEST_SUITE_P(Bodies, Encodings,
                         ::testing::Values(EncodingCase{"Gzip", "gzip", &Gzip},
                                           EncodingCase{"XGzip", "x-gzip", &Gzip},
                                           EncodingCase{"Deflate", "deflate", &Zlib},
                                           EncodingCase{"RawDeflate", "deflate", &StoredDeflate},
                                           EncodingCase{"Identity", "identity", &AsIs}),
                         [](const auto& info) { return std::string(info.param.name); });

// drop must not exceed the data's size, since the unsigned subtraction would wrap to a huge
// length.
std::string Cut(std::string data, std::size_t drop) {
    data.resize(data.size() - drop);
    return data;
}

// fromEnd counts from 1 for the last byte; 0 would index one past the data. XOR with 1 changes the
// byte whatever its value is.
std::string Flipped(std::string data, std::size_t fromEnd) {
    data[data.size() - fromEnd] = static_cast<char>(data[data.size() - fromEnd] ^ 1);
    return data;
}

// failure also decides how many requests the test expects, so a new case needs no count of its
// own.
struct DamageCase {
    const char* name;
    const char* coding;
    std::string body; // sent with a Content-Length that matches it: the framing ends cleanly
    DownloadFailure failure;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class CompressedBodies : public ::testing::TestWithParam<DamageCase> {};

// A compressed body counts only when its stream reached its end, checksums and all, with
// nothing after it; a stream cut short is a break, whatever its framing said.
TEST_P(CompressedBodies, CountOnlyWhenTheirStreamEnds) {
    TestHttpServer server;
    Route route{200, GetParam().body};
    route.contentEncoding = GetParam().coding;
    server.Set("f", route);
    auto settings = Quick(server);
    // One retry is enough to tell the two outcomes apart: two requests after a break, one after
    // damage.
    settings.retries = 1;
    auto client = rq7::OpenClient(settings);
    // The part is larger than the whole plain file, so the caller holds nothing at the break and
    // the client can try again without reporting StartOver.
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 1 << 20);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, GetParam().failure);
    // A break is tried again; damaged data would only come again the same.
    EXPECT_EQ(server.Requests().size(), GetParam().failure == DownloadFailure::BrokeOff ? 2u : 1u);
}

// 200000 bytes fill three stored blocks and part of a fourth, so the encoded forms can be cut or
// damaged beyond the first block.
const std::string kPlain = Bytes(200000, 9);

// The offsets follow the layout of the encoders. Gzip(kPlain) is 10 + 200020 + 8 = 200038 bytes
// long; dropping 8 removes just the trailer, and dropping 100000 leaves 100038, which ends inside
// the second block. Flipping the byte 8 from the end hits the checksum, 4 from the end the length.
// Missing bytes count as BrokeOff, since a new transfer may bring them, while wrong or surplus
// bytes count as Damaged.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CompressedBodies,
    ::testing::Values(
        DamageCase{"GzipWithoutTrailer", "gzip", Cut(Gzip(kPlain), 8), DownloadFailure::BrokeOff},
        DamageCase{"GzipCutInABlock", "gzip", Cut(Gzip(kPlain), 100000), DownloadFailure::BrokeOff},
        DamageCase{"GzipHeaderOnly", "x-gzip", Gzip(kPlain).substr(0, 10),
                   DownloadFailure::BrokeOff},
        DamageCase{"ZlibWithoutChecksum", "deflate", Cut(Zlib(kPlain), 4),
                   DownloadFailure::BrokeOff},
        DamageCase{"RawDeflateCut", "deflate", Cut(StoredDeflate(kPlain), 70000),
                   DownloadFailure::BrokeOff},
        DamageCase{"GzipWrongCrc", "gzip", Flipped(Gzip(kPlain), 8), DownloadFailure::Damaged},
        DamageCase{"GzipWrongLength", "gzip", Flipped(Gzip(kPlain), 4), DownloadFailure::Damaged},
        DamageCase{"ZlibWrongChecksum", "deflate", Flipped(Zlib(kPlain), 1),
                   DownloadFailure::Damaged},
        DamageCase{"GzipWithBytesAfterItsEnd", "gzip", Gzip(kPlain) + "tail",
                   DownloadFailure::Damaged},
        DamageCase{"NotGzipAtAll", "gzip", kPlain, DownloadFailure::Damaged}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage found in what waited while curl was paused ends that request; the client's next
// request must not inherit the pause.
TEST(CompressedBodies, DamageFoundWhileWaitingLeavesTheClientUsable) {
    std::string damaged = Gzip(kPlain);
    // The index is 131093: the 10-byte header, two blocks of 65540, then the low byte of the
    // complement. The first 131070 plain bytes decode well, so reads of 1000 have long been
    // succeeding when the damage is met.
    damaged[10 + 2 * (65535 + 5) + 3] ^= 0x40; // the third stored block's length check
    TestHttpServer server;
    Route route{200, damaged};
    route.contentEncoding = "gzip";
    server.Set("damaged", route);
    server.Serve("next", kPlain);
    auto client = rq7::OpenClient(Quick(server));
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "damaged", 1000);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Damaged);
    // Same client, again with small parts, so this transfer also has to pause and resume. Had the
    // earlier pause stayed in force, it would not get through.
    const Whole next = ReadWhole(*client, server.BaseUrl() + "next", 1000);
    ASSERT_TRUE(next.ok) << static_cast<int>(next.failure);
    EXPECT_TRUE(next.body == kPlain);
}

// A file far larger than the buffers that compresses a thousandfold: decoding goes only as
// fast as the reads take it (curl used to keep what one push decoded to, and ran out).
TEST(CompressedBodies, AFileThatCompressesWellArrivesWholeInBufferSizedReads) {
    constexpr std::size_t kSize = 200u << 20;
    const std::string line = "RQ7 database record, the same 64 bytes over and over again.....\n";
    std::string block;
    // Ends at exactly 1 MiB, or 16384 lines, so that kSize is a whole number of blocks and packing
    // the same block 200 times gives the intended size.
    while (block.size() < (1u << 20)) {
        block += line; // 64 bytes: the buffers' sizes are whole numbers of lines
    }
    std::string packed;
    {
        z_stream z{};
        // Adding 16 to the window bits makes zlib write a gzip wrapper, matching the gzip label on
        // the route.
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
        std::vector<unsigned char> out(1 << 20);
        for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
            z.next_in = reinterpret_cast<Bytef*>(block.data());
            z.avail_in = static_cast<uInt>(block.size());
            // Z_FINISH goes with the last block, at 199 MiB sent. Without it the stream would lack
            // its end and trailer, and the client would report a break.
            const int flush = sent + block.size() >= kSize ? Z_FINISH : Z_NO_FLUSH;
            // A full output buffer means that zlib may hold more output, so the call is repeated
            // until some room is left over. Stopping sooner would lose compressed bytes.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    // The limit is 1 MiB for 200 MiB of data. It guards the premise of the test: a body that
    // packed poorly would not strain the decoder.
    ASSERT_LT(packed.size(), kSize / 200);
    TestHttpServer server;
    Route route{200, packed};
    route.contentEncoding = "gzip";
    server.Set("big", route);
    auto client = rq7::OpenClient(Quick(server));
    auto request = rq7::OpenRequest(*client, server.BaseUrl() + "big");
    std::uint64_t total = 0;
    std::size_t reads = 0;
    bool same = true;
    for (;;) {
        const rq7::ReadResult read =
            rq7::ReadOnce(*request, rq7::TransferBuffer.data(), rq7::TransferBuffer.size());
        ASSERT_TRUE(read.ok) << static_cast<int>(rq7::FailureOf(*request));
        if (read.count == 0) {
            break;
        }
        ++reads;
        // Every read but the last fills the buffer, and the bytes are the file's.
        same = same && (read.count == rq7::kTransferBufferSize || total + read.count == kSize);
        // Each read is compared from the start of block, wherever it lies in the file. That is
        // right because reads begin at a multiple of 64 bytes and every line is the same. min()
        // keeps the last piece within the bytes received.
        for (std::size_t at = 0; same && at < read.count; at += block.size()) {
            same = std::memcmp(rq7::TransferBuffer.data() + at, block.data(),
                               std::min(block.size(), read.count - at)) == 0;
        }
        total += read.count;
    }
    EXPECT_EQ(total, kSize);
    // Division rounded up: a buffer of 64 MiB, for example, would give 3 full reads and 1 for the
    // remaining 8 MiB. More reads than that would mean that some came back partly filled.
    EXPECT_EQ(reads, kSize / rq7::kTransferBufferSize + (kSize % rq7::kTransferBufferSize ? 1 : 0));
    EXPECT_TRUE(same);
}

class UnreadableEncodings : public ::testing::TestWithParam<const char*> {};

// The body is plain bytes under a foreign label, so the refusal has to come from the header. With
// parts of 1000 bytes, a client that checked late would already have handed some out, and the body
// would not be empty.
TEST_P(UnreadableEncodings, AreRefusedBeforeAByteReachesTheCaller) {
    TestHttpServer server;
    Route route{200, Bytes(200000, 8)};
    route.contentEncoding = GetParam();
    server.Set("f", route);
    auto client = rq7::OpenClient(Quick(server));
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 1000);
    EXPECT_FALSE(whole.ok);
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(whole.failure, DownloadFailure::UnsupportedEncoding);
    EXPECT_EQ(server.Requests().size(), 1u) << "another try gets the same encoding";

    // Whole does not keep the encoding's name, so a request is opened here and asked directly. The
    // name must come back as sent, a list such as "gzip, br" included.
    auto request = rq7::OpenRequest(*client, server.BaseUrl() + "f");
    std::uint8_t buffer[1000];
    EXPECT_FALSE(rq7::ReadOnce(*request, buffer, sizeof buffer).ok);
    EXPECT_EQ(rq7::ContentEncodingOf(*request), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Names, UnreadableEncodings,
                         ::testing::Values("br", "zstd", "compress", "x-unknown", "gzip, br"),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores, so "x-unknown"
                             // becomes x_unknown and "gzip, br" becomes gzip__br. Two labels that
                             // differ in punctuation alone would clash.
                             std::string name;
                             for (const char c : std::string(info.param)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Reads a file as the card download does: every part into a fresh copy, and on StartOver
// the copy is dropped and the request opened again.
struct Taken {
    bool ok = false;
    std::string file;
    int startOvers = 0;
    DownloadFailure failure = DownloadFailure::None;
};

// Makes at most three attempts, so a client that kept asking for a new start would end the test
// with ok false instead of looping for ever. Success and failures other than StartOver end it at
// once.
Taken TakeFile(rq7::DownloadClient& client, const std::string& url, std::size_t part) {
    Taken taken;
    std::vector<std::uint8_t> buffer(part);
    for (int start = 0; start < 3; ++start) {
        // The bytes of the former attempt must go before the new request delivers any; otherwise
        // the result would be the splice these tests rule out.
        taken.file.clear();
        auto request = rq7::OpenRequest(client, url);
        for (;;) {
            const rq7::ReadResult read = rq7::ReadOnce(*request, buffer.data(), buffer.size());
            if (!read.ok || read.count == 0) {
                // A count of zero with ok true is the clean end; with ok false, the failure read
                // below tells whether to begin again.
                taken.ok = read.ok;
                break;
            }
            taken.file.append(reinterpret_cast<const char*>(buffer.data()), read.count);
        }
        taken.failure = rq7::FailureOf(*request);
        if (taken.failure != DownloadFailure::StartOver) {
            break;
        }
        ++taken.startOvers;
    }
    return taken;
}

struct BreakCase {
    const char* name;
    Route route; // breaks off at the first request; `then` answers the later ones
    std::size_t part;
    std::string file;  // what the caller must end up with
    int startOvers;    // how often it is told to begin anew
    std::string range; // Range of the second request, empty: the whole file was asked for
};

void PrintTo(const BreakCase& c, std::ostream* os) {
    *os << c.name;
}

class AfterABreak : public ::testing::TestWithParam<BreakCase> {};

// Checks two sides of a resume: the bytes the caller ends up with, and the headers of the second
// request, which show whether the client chose to continue or to take the file anew.
TEST_P(AfterABreak, TheFileIsOneVersionNeverASplice) {
    const BreakCase& c = GetParam();
    TestHttpServer server;
    server.Set("f", c.route);
    auto client = rq7::OpenClient(QuickFor(server, c.route));
    const Taken taken = TakeFile(*client, server.BaseUrl() + "f", c.part);
    ASSERT_TRUE(taken.ok) << static_cast<int>(taken.failure);
    EXPECT_EQ(taken.file.size(), c.file.size());
    EXPECT_TRUE(taken.file == c.file);
    EXPECT_EQ(taken.startOvers, c.startOvers);
    const auto requests = server.Requests();
    // At least two, not exactly two: when a partial answer proves useless, the client may ask once
    // more for the whole file.
    ASSERT_GE(requests.size(), 2u);
    const auto& second = requests[1].headers;
    // An absent header is read as an empty string, which is how a case says that no Range was to
    // be sent. When one was, If-Range must carry the tag of the first answer, so that a changed
    // file is not continued.
    EXPECT_EQ(second.count("range") ? second.at("range") : "", c.range);
    EXPECT_EQ(second.count("if-range") ? second.at("if-range") : "",
              c.range.empty() ? "" : c.route.etag);
}

const std::string kFirst = Bytes(300000, 1);
const std::string kSecond = Bytes(250000, 2); // another length: the old size must not hold

// Only the first request breaks off; later ones get the full route or the one in `then`. The
// quotes are part of a tag's value, and a W/ before them marks it as weak.
Route BreaksAt100k(std::string etag = {}) {
    Route route{200, kFirst};
    route.breakAfter = 100000;
    route.failFirstN = 1;
    route.etag = std::move(etag);
    return route;
}

// Breaks off, then the server has another file, sent with the validator given.
Route ThenChanged(std::string etag, bool honourRange) {
    // An empty tag for the later file leaves the first answer untagged too, so the client has no
    // validator at all. Any other tag is paired with "v1" on the first answer.
    Route route = BreaksAt100k(etag.empty() ? std::string() : "\"v1\"");
    auto later = std::make_shared<Route>(200, kSecond);
    later->etag = std::move(etag);
    later->honourRange = honourRange;
    route.then = later;
    return route;
}

// The same length and tag, but bytes changed inside the overlap a retry asks for again (from
// 64 KiB before the break): a server that kept its tag over changed bytes.
const std::string kFirstChanged = [] {
    std::string changed = kFirst;
    // The retry asks from byte 34464 on and the break is at 100000, so 90000 lies among the bytes
    // held twice. A change before 34464 would not be seen by that comparison. XOR with a non-zero
    // value makes sure that the byte differs.
    changed[90000] = static_cast<char>(changed[90000] ^ 0x5A);
    return changed;
}();

Route ThenChangedUnderTheSameTag() {
    Route route = BreaksAt100k("\"v1\"");
    auto later = std::make_shared<Route>(200, kFirstChanged);
    later->etag = "\"v1\"";
    route.then = later;
    return route;
}

// Takes and returns a copy, as WithLastModified does, so these wrappers can be put round any route
// without altering it.
Route NotHonouringRange(Route route) {
    route.honourRange = false;
    return route;
}

// Gives the client a date but no tag. The case built on it expects no Range, so a date alone is
// not taken as proof that the file is unchanged.
Route WithLastModified(Route route) {
    route.lastModified = "Tue, 01 Oct 2024 10:00:00 GMT";
    return route;
}

// The stall set here also makes QuickFor choose the 500 ms timer, without which the test would
// wait the full 5 seconds.
Route StallingOnce() {
    Route route = BreaksAt100k("\"v1\"");
    // Never ends by itself (only with the server): the client's own stall timer must act.
    route.stallAfterBytes = 1h;
    return route;
}

Route GzipBreaking() {
    // The break at 100000 counts encoded bytes, not bytes of the file. Even with a strong tag the
    // case expects no Range: the body is fetched whole again and the part already delivered is
    // skipped.
    Route route{200, Gzip(kFirst)};
    route.contentEncoding = "gzip";
    route.etag = "\"v1\"";
    route.breakAfter = 100000;
    route.failFirstN = 1;
    return route;
}

// A retry asks again for the 64 KiB before the break at 100000, to compare them.
const std::string kRangeAsked = "bytes=" + std::to_string(100000 - 65536) + "-";
// Two reads of 40000 are complete by the break at 100000, so the caller holds 80000 bytes and the
// client cannot take them back.
constexpr std::size_t kSmall = 40000;   // the caller holds bytes when the transfer breaks
// Larger than either file, so the first read is still being filled when the break comes and the
// client may discard what it has.
constexpr std::size_t kLarge = 1 << 20; // the caller has been given nothing yet

// The cases pair a server's behaviour with a part size. If the new answer cannot be joined to the
// old bytes, a caller that holds some is told to start over once, while with kLarge the client
// begins again unseen and startOvers stays 0. A strong tag is what allows the Range request; it
// starts at 100000 - 65536 = 34464. The encoded case starts nobody over, because the client skips
// what the caller already has.
INSTANTIATE_TEST_SUITE_P(
    Resumes, AfterABreak,
    ::testing::Values(
        BreakCase{"StrongEtagContinuesWithRange", BreaksAt100k("\"v1\""), 64 * 1024, kFirst, 0,
                  kRangeAsked},
        BreakCase{"WholeAnswerToARangeStartsOverWithTheCaller",
                  NotHonouringRange(BreaksAt100k("\"v1\"")), kSmall, kFirst, 1, kRangeAsked},
        BreakCase{"WholeAnswerToARangeIsTakenAloneWhileTheCallerHasNothing",
                  NotHonouringRange(BreaksAt100k("\"v1\"")), kLarge, kFirst, 0, kRangeAsked},
        BreakCase{"StallIsRetriedLikeABreak", StallingOnce(), 64 * 1024, kFirst, 0, kRangeAsked},
        BreakCase{"EncodedBodyIsTakenWholeAgainAndSkipped", GzipBreaking(), kSmall, kFirst, 0, ""},
        BreakCase{"NoValidatorStartsOverWithTheCaller", ThenChanged("", false), kSmall, kSecond, 1,
                  ""},
        BreakCase{"NoValidatorIsNotAskedForARange", ThenChanged("", true), kSmall, kSecond, 1, ""},
        BreakCase{"NoValidatorStartsOverAloneWhileTheCallerHasNothing", ThenChanged("", false),
                  kLarge, kSecond, 0, ""},
        BreakCase{"WeakEtagIsNotEnough", BreaksAt100k("W/\"v1\""), kSmall, kFirst, 1, ""},
        BreakCase{"LastModifiedIsNotEnough", WithLastModified(BreaksAt100k()), kSmall, kFirst, 1,
                  ""},
        BreakCase{"ChangedEtagWholeFileStartsOver", ThenChanged("\"v2\"", false), kSmall, kSecond,
                  1, kRangeAsked},
        // The server ignores If-Range and sends a part of the new version.
        BreakCase{"ChangedEtagPartStartsOver", ThenChanged("\"v2\"", true), kSmall, kSecond, 1,
                  kRangeAsked},
        BreakCase{"ChangedEtagPartIsAskedAgainWholeWhileTheCallerHasNothing",
                  ThenChanged("\"v2\"", true), kLarge, kSecond, 0, kRangeAsked},
        // The part's overlap differs from the bytes held: never spliced, taken anew.
        BreakCase{"ChangedOverlapUnderTheSameTagStartsOverWithTheCaller",
                  ThenChangedUnderTheSameTag(), kSmall, kFirstChanged, 1, kRangeAsked},
        BreakCase{"ChangedOverlapUnderTheSameTagIsAskedAgainWhole", ThenChangedUnderTheSameTag(),
                  kLarge, kFirstChanged, 0, kRangeAsked}),
    [](const auto& info) { return std::string(info.param.name); });

// An https server for the certificate and redirect rules: openssl s_server answering each
// path with the complete response stored in the file of that name, under a certificate of
// its own that no system trusts.
class TlsServer {
public:
    static constexpr const char* kOpenssl = "/usr/bin/openssl";

    TlsServer() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/rq7-tls-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // s_server looks up its files in the current folder, hence the cd. exec replaces the shell
        // by openssl, so the process id held in child_ is the server's own and the signal in the
        // destructor reaches it.
        const std::string in = "cd '" + dir_.string() + "' && exec ";
        const auto made = rq7::testing::Reap(rq7::testing::Spawn(
            "/bin/sh", {"-c", in + kOpenssl +
                                  " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                                  " -nodes -keyout key.pem -out cert.pem -days 2"
                                  " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"}));
        if (made.exitCode != 0) {
            // ASSERT macros return from the function and cannot be used in a constructor, so the
            // failure is recorded and set-up stops by hand.
            ADD_FAILURE() << "no certificate: " << made.err;
            return;
        }
        port_ = rq7::testing::UnusedPort();
        child_ = rq7::testing::Spawn(
            "/bin/sh", {"-c", in + kOpenssl + " s_server -quiet -HTTP -cert cert.pem -key key.pem" +
                                  " -accept 127.0.0.1:" + std::to_string(port_)});
        // Ready once it accepts; the guard only keeps a broken set-up from hanging the test.
        for (int tries = 0; tries < 1000 && !Accepts(); ++tries) {
            // Up to 1000 tries 10 ms apart, so the wait ends after about ten seconds at the
            // latest.
            std::this_thread::sleep_for(10ms);
        }
    }
    // The process is ended and reaped first, so the folder it serves from is removed when nothing
    // reads it any more.
    ~TlsServer() {
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGTERM);
            rq7::testing::Reap(child_);
        }
        std::filesystem::remove_all(dir_);
    }
    // A copy would stop the same process and delete the same folder a second time.
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The certificate is self-signed, so it is its own authority: naming it as the CA file is what
    // makes this server verifiable.
    std::string CaFile() const { return (dir_ / "cert.pem").string(); }

    // Can be called after the server has started, since a response is just a file in its folder.
    // The path must be a plain name, because missing folders are not created.
    void Serve(const std::string& path, const std::string& body) const {
        Answer(path, "200 OK", "Content-Type: application/octet-stream\r\n", body);
    }
    void Redirect(const std::string& path, const std::string& location) const {
        Answer(path, "302 Found", "Location: " + location + "\r\n", {});
    }

private:
    void Answer(const std::string& path, const std::string& status, const std::string& fields,
                const std::string& body) const {
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before any request can ask for it. Binary mode keeps the bytes as given, to
        // match the Content-Length.
        std::ofstream(dir_ / path, std::ios::binary)
            << "HTTP/1.0 " << status << "\r\n"
            << fields << "Content-Length: " << body.size() << "\r\n\r\n"
            << body;
    }

    // Tries a bare TCP connection and closes it without a TLS handshake. Each try uses a new
    // socket, as one whose connect has failed should not be used again.
    bool Accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool connected =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    std::filesystem::path dir_;
    int port_ = 0;
    rq7::testing::Child child_;
};

// The https tests skip themselves when this is false, so a machine without the tool does not
// report failures.
bool HaveOpenssl() {
    return ::access(TlsServer::kOpenssl, X_OK) == 0;
}

TEST(Https, UnverifiableCertificateFailsAtOnce) {
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "needs the openssl command (Debian package openssl)";
    }
    TlsServer server;
    server.Serve("f", Bytes(5000));
    // No CA file is named, so the server's self-signed certificate has nothing to vouch for it.
    // Retries keep their default, which gives the single connection counted below its meaning.
    rq7::TransferSettings settings;
    settings.retryPause = 10ms;
    auto client = rq7::OpenClient(settings);
    const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 1 << 20);
    EXPECT_FALSE(whole.ok);
    EXPECT_EQ(whole.failure, DownloadFailure::Certificate);
    EXPECT_EQ(rq7::ConnectionsOpened(*client), 1) << "a certificate does not change on retry";
}

// A file of certificates that cannot be used is the tool's own problem, not the server's:
// missing, a folder, or a file without a certificate in it.
TEST(Https, AnUnusableCaFileIsReportedAsSuch) {
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "needs the openssl command (Debian package openssl)";
    }
    TlsServer server;
    server.Serve("f", Bytes(5000));
    char pattern[] = "/tmp/rq7-ca-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    std::ofstream(dir / "empty.pem") << "not a certificate\n";
    // The server itself is in order each time, so the failure must be put down to the setting and
    // not reported as Certificate.
    for (const std::filesystem::path& caFile : {dir / "missing.pem", dir, dir / "empty.pem"}) {
        rq7::TransferSettings settings;
        settings.caFile = caFile.string();
        settings.retryPause = 10ms;
        auto client = rq7::OpenClient(settings);
        const Whole whole = ReadWhole(*client, server.BaseUrl() + "f", 1 << 20);
        EXPECT_FALSE(whole.ok) << caFile;
        EXPECT_EQ(whole.failure, DownloadFailure::CaFile) << caFile;
        // At most one, not exactly one, because the bad file may be noticed before or after the
        // connection is made.
        EXPECT_LE(rq7::ConnectionsOpened(*client), 1) << "not tried again: " << caFile;
    }
    std::filesystem::remove_all(dir);
}

struct HttpsCase {
    const char* name;
    const char* path;
    DownloadFailure failure; // None: the file arrives
};

void PrintTo(const HttpsCase& c, std::ostream* os) {
    *os << c.name;
}

// Unlike the tests above, these trust the server's own certificate, so whatever fails is due to
// the redirect and not to TLS.
class HttpsWithOwnAuthority : public ::testing::TestWithParam<HttpsCase> {};

TEST_P(HttpsWithOwnAuthority, KeepsTheTransferEncrypted) {
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "needs the openssl command (Debian package openssl)";
    }
    TlsServer server;
    TestHttpServer plain; // where a downgrade would lead
    const std::string file = Bytes(5000, 3);
    server.Serve("f", file);
    // The plain server holds the same file, so a client that followed the downgrade would succeed
    // with the right bytes. The failure value and the empty request log are what expose it.
    plain.Serve("f", file);
    server.Redirect("moved", server.BaseUrl() + "f");
    server.Redirect("down", plain.BaseUrl() + "f");
    server.Redirect("ftp", "ftp://127.0.0.1/f");
    rq7::TransferSettings settings;
    settings.caFile = server.CaFile();
    settings.retryPause = 10ms;
    auto client = rq7::OpenClient(settings);
    const Whole whole = ReadWhole(*client, server.BaseUrl() + GetParam().path, 1 << 20);
    EXPECT_EQ(whole.failure, GetParam().failure);
    if (GetParam().failure == DownloadFailure::None) {
        EXPECT_TRUE(whole.ok);
        EXPECT_TRUE(whole.body == file);
    } else {
        EXPECT_FALSE(whole.ok);
    }
    // Checked in every case: the refusal must come before any request is sent unencrypted, not
    // after.
    EXPECT_TRUE(plain.Requests().empty()) << "the file went over plain http";
}

// A redirect to plain http and one to ftp are told apart: the first loses the encryption, the
// second leaves the protocols the client follows.
INSTANTIATE_TEST_SUITE_P(
    Redirects, HttpsWithOwnAuthority,
    ::testing::Values(HttpsCase{"File", "f", DownloadFailure::None},
                      HttpsCase{"RedirectWithinHttps", "moved", DownloadFailure::None},
                      HttpsCase{"RedirectToPlainHttp", "down", DownloadFailure::Unencrypted},
                      HttpsCase{"RedirectToFtp", "ftp", DownloadFailure::BadRedirect}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
