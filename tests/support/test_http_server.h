// An HTTP server on 127.0.0.1 inside the test process, for faults a stock server cannot
// produce: statuses, redirects, bodies that break off or stall, and a record of what
// arrived on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rq7::testing {

struct RecordedRequest {
    std::string method;
    std::string path;                           // as sent, percent-encoding kept
    std::map<std::string, std::string> headers; // names in lower case
    int remotePort = 0; // the client's port: equal ports mean one connection
};

struct Route {
    Route() = default;
    Route(int statusCode, std::string content) : status(statusCode), body(std::move(content)) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    std::string location; // for redirects
    // Faults
    std::int64_t announcedLength = -1; // Content-Length to announce when it differs from the body
    std::size_t breakAfter = SIZE_MAX; // close the connection after this many body bytes
    std::chrono::milliseconds stallAfterBytes{0}; // pause this long once breakAfter bytes went
    std::size_t chunk = 64 * 1024;
    std::chrono::milliseconds delayPerChunk{0};
    int failFirstN = 0;      // with breakAfter: only the first N requests of this path break off
    bool honourRange = true; // answer a Range request with 206
    bool honourConditions = true; // answer a matching conditional request with 304
    std::string etag;             // sent as ETag when not empty
    std::string lastModified;     // sent as Last-Modified when not empty
    std::string contentEncoding;  // sent as Content-Encoding when not empty; body is sent as is
    // Answers every request of this path after the first (its own faults counted from there):
    // a file that changes between two requests.
    std::shared_ptr<const Route> then;
    // Called on the server's thread when a request for this path arrives, before it is
    // answered: lets a test act at a known point of a client's run.
    std::function<void()> onRequest;
    // Called on the server's thread once holdAt body bytes went out; the body goes on when it
    // returns. It is given the server's stop flag, so that a hold ends when the server goes.
    std::size_t holdAt = SIZE_MAX;
    std::function<void(const std::atomic<bool>& serverStopping)> hold;
};

// A point a body stops at until the test lets it go on: Route::hold = gate.Hold(). The test
// learns that a client got that far (WaitUntilReached) and acts while the client waits.
class Gate {
public:
    Gate();
    // Marks the point reached (once per body that gets there) and waits until Open.
    std::function<void(const std::atomic<bool>&)> Hold() const;
    // Whether a body reached the gate within guard, which only keeps a broken client from
    // hanging a test.
    bool WaitUntilReached(std::chrono::milliseconds guard = std::chrono::seconds(60)) const;
    int TimesReached() const;
    void Open() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::string BaseUrl() const; // "http://127.0.0.1:PORT/"
    int Port() const;

    // path without the leading "/", e.g. "UUU/FFFFFFFF00000001/update.yv5"
    void Set(const std::string& path, Route route);
    void Serve(const std::string& path, std::string body) {
        Set(path, Route{200, std::move(body)});
    }
    void Status(const std::string& path, int status, std::string body = {});
    void Redirect(const std::string& path, const std::string& location, int status = 302);
    // Serves only the first connection a client opens: every request that comes on another
    // one is answered with status (e.g. 503) and that connection is closed, as a server
    // that allows one connection per client does.
    void TurnAwayFurtherConnections(int status);

    std::vector<RecordedRequest> Requests() const;
    // The path of each request, in the order they came.
    std::vector<std::string> Paths() const;
    void ClearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens.
int UnusedPort();

} // namespace rq7::testing
