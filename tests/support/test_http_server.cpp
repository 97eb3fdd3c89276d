/*
 * Serves HTTP on a loopback port and answers each request from a table of routes that the test
 * fills in. Library threads enter at Impl::Handle, which records the request and picks a route
 * under the mutex, then works on a copy of it without the lock, so a slow or held body does not
 * block the test's own calls. Bodies to be paced, held or cut short go out through a content
 * provider, others in one piece. Gate lets a test learn that a body is being held and then release
 * it. At shutdown the stopping flag has to rise first, since sleeps and holds end by polling it.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Answers go out at once: with Nagle's algorithm on, each small response waits for the
// client's delayed acknowledgement (about 40 ms a request), which real servers do not make.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace rq7::testing {

// The mutex guards routes, hits, requests, turnAwayStatus and firstPort, which the test's thread
// and the request handlers share. stopping is atomic because sleeps, holds and providers read it
// without that lock.
struct TestHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::map<std::string, int> hits;
    std::vector<RecordedRequest> requests;
    int turnAwayStatus = 0; // see TurnAwayFurtherConnections
    int firstPort = 0;

    // Sleeps that end early when the server shuts down.
    void Sleep(std::chrono::milliseconds duration) const {
        // Sleeping in 5 ms steps bounds how long a shutdown waits for this; a duration of 0
        // returns at once.
        const auto until = std::chrono::steady_clock::now() + duration;
        while (!stopping && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        // The target is kept as the client sent it, query included, while the route is looked up
        // by req.path.
        record.path = req.target.empty() ? req.path : req.target;
        record.remotePort = req.remote_port;
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            // Lower-case names let a test look a header up whatever case the client used.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            record.headers[lower] = value;
        }
        Route route;
        int hit = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(record);
            // The client's port identifies a connection: if the first request comes from port
            // 50001, that one is served as usual and a request from 50002 gets the status.
            // Requests turned away are recorded but do not count as hits.
            if (turnAwayStatus != 0) {
                firstPort = firstPort == 0 ? req.remote_port : firstPort;
                if (req.remote_port != firstPort) {
                    res.status = turnAwayStatus;
                    res.set_header("Connection", "close");
                    res.set_content("busy", "text/plain");
                    return;
                }
            }
            // Routes are keyed without the leading slash: "/a/b.bin" finds "a/b.bin".
            const std::string key = req.path.empty() ? std::string() : req.path.substr(1);
            const auto found = routes.find(key);
            if (found == routes.end()) {
                res.status = 404;
                res.set_content(std::string(2000, 'x'), "text/html");
                return;
            }
            // The copy keeps this answer unchanged if the test calls Set meanwhile. The first
            // request sees hit 0.
            route = found->second;
            hit = hits[key]++;
        }
        // Each hit moves one step along the chain, and the last route repeats. With A, then B, hit
        // 0 gets A, hit 1 gets B with hit back at 0, and hit 3 gets B with hit 2, so failFirstN
        // counts from the route's own first use. The copy in next keeps the source alive while
        // route, which holds the pointer to it, is overwritten.
        while (route.then && hit > 0) {
            const Route next = *route.then;
            route = next;
            --hit;
        }
        // Called without the mutex, so the callback may itself call Set or Requests without
        // deadlock.
        if (route.onRequest) {
            route.onRequest();
        }
        if (!route.etag.empty()) {
            res.set_header("ETag", route.etag);
        }
        if (!route.lastModified.empty()) {
            res.set_header("Last-Modified", route.lastModified);
        }
        if (!route.contentEncoding.empty()) {
            res.set_header("Content-Encoding", route.contentEncoding);
        }
        if (!route.location.empty()) {
            res.set_redirect(route.location, route.status);
            res.set_content("<html>moved</html>", route.contentType);
            return;
        }
        // A conditional request for an unchanged file, answered as stock servers do.
        const std::string ifNoneMatch = req.get_header_value("If-None-Match");
        const std::string ifModifiedSince = req.get_header_value("If-Modified-Since");
        // Both validators are compared as exact text, and If-Modified-Since counts only when no
        // If-None-Match was sent.
        if (route.status == 200 && route.honourConditions &&
            ((!route.etag.empty() && ifNoneMatch == route.etag) ||
             (ifNoneMatch.empty() && !route.lastModified.empty() &&
              ifModifiedSince == route.lastModified))) {
            res.status = 304;
            return;
        }
        res.status = route.status;
        // Ranges are answered here, not by the library, so that the status and
        // Content-Range are those a real server sends ("bytes=N-" is all a client resumes with).
        const std::string range = req.get_header_value("Range");
        // Left in place, the parsed ranges would make the library cut the body a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (route.honourRange && route.status == 200 && range.rfind("bytes=", 0) == 0) {
            // Parsing stops at the dash: "bytes=100-" on a body of 250 gives "bytes 100-249/250"
            // and the last 150 bytes. A start at or past the end keeps status 200 and the whole
            // body. From here on, breakAfter and holdAt count from the start of what is left.
            const std::size_t start = std::strtoull(range.c_str() + 6, nullptr, 10);
            if (start < route.body.size()) {
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(route.body.size() - 1) + "/" +
                                                    std::to_string(route.body.size()));
                route.body.erase(0, start);
            }
        }
        // failFirstN 0 breaks every answer; 2 breaks hits 0 and 1 and lets hit 2 through whole.
        const bool breaks =
            route.breakAfter != SIZE_MAX && (route.failFirstN == 0 || hit < route.failFirstN);
        const bool plain = !breaks && route.announcedLength < 0 && !route.hold &&
                           route.delayPerChunk.count() == 0 && route.stallAfterBytes.count() == 0;
        if (plain) {
            res.set_content(route.body, route.contentType);
            return;
        }
        const std::size_t length = route.announcedLength >= 0
                                       ? static_cast<std::size_t>(route.announcedLength)
                                       : route.body.size();
        // The provider runs after Handle has returned and over several calls, so the body and the
        // hold's once-only flag live in shared storage.
        auto body = std::make_shared<std::string>(route.body);
        auto held = std::make_shared<bool>(false);
        res.set_content_provider(
            length, route.contentType,
            [this, body, held, route, breaks](std::size_t offset, std::size_t want,
                                              httplib::DataSink& sink) {
                if (stopping) {
                    return false;
                }
                if (route.hold && offset >= route.holdAt && !*held) {
                    *held = true;
                    route.hold(stopping);
                }
                if (breaks && offset >= route.breakAfter) {
                    if (route.stallAfterBytes.count() > 0) {
                        Sleep(route.stallAfterBytes);
                    }
                    return false; // closes the connection mid-body
                }
                if (offset >= body->size()) {
                    return false; // announced more than there is
                }
                // Chunks stop exactly at the marks: with chunk 1000 and breakAfter 2500 the writes
                // are 1000, 1000 and 500, and the next call breaks off. Neither subtraction can
                // wrap, because the checks above have already dealt with an offset at or past its
                // mark.
                std::size_t n = std::min({want, route.chunk, body->size() - offset});
                if (breaks) {
                    n = std::min(n, route.breakAfter - offset);
                }
                if (route.hold && !*held) {
                    n = std::min(n, route.holdAt - offset);
                }
                if (route.delayPerChunk.count() > 0) {
                    Sleep(route.delayPerChunk);
                }
                return sink.write(body->data() + offset, n);
            });
    }
};

// Binding before the thread starts makes the port known at once. The wait matters for the
// destructor too: a stop that came before the server was running would have nothing to stop, and
// the join would hang.
TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->server.set_keep_alive_max_count(1000);
    impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->Handle(req, res);
    });
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// stopping goes up first so that handlers asleep or held at a gate finish; the join waits for
// them.
TestHttpServer::~TestHttpServer() {
    impl_->stopping = true;
    impl_->server.stop();
    impl_->thread.join();
}

std::string TestHttpServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

int TestHttpServer::Port() const {
    return impl_->port;
}

// Resetting the count starts the route's chain and its failFirstN afresh.
void TestHttpServer::Set(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes[path] = std::move(route);
    impl_->hits[path] = 0;
}

void TestHttpServer::Status(const std::string& path, int status, std::string body) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    route.contentType = "text/html";
    Set(path, std::move(route));
}

void TestHttpServer::Redirect(const std::string& path, const std::string& location, int status) {
    Route route;
    route.status = status;
    route.location = location;
    route.contentType = "text/html"; // the page a server sends along with the redirect
    Set(path, std::move(route));
}

// Forgetting the port makes the next request's connection the one that is served; status 0 ends
// the turning away.
void TestHttpServer::TurnAwayFurtherConnections(int status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->turnAwayStatus = status;
    impl_->firstPort = 0;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

// Takes no lock itself: Requests does, and the mutex is not recursive.
std::vector<std::string> TestHttpServer::Paths() const {
    std::vector<std::string> paths;
    for (const RecordedRequest& request : Requests()) {
        paths.push_back(request.path);
    }
    return paths;
}

// Hit counts stay, so a route's chain goes on where it was.
void TestHttpServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

// Shared with each function Hold returns, so a handler still waiting can outlive the Gate.
struct Gate::State {
    std::mutex mutex;
    std::condition_variable changed;
    int reached = 0;
    bool open = false;
};

Gate::Gate() : state_(std::make_shared<State>()) {}

std::function<void(const std::atomic<bool>&)> Gate::Hold() const {
    return [state = state_](const std::atomic<bool>& stopping) {
        std::unique_lock<std::mutex> lock(state->mutex);
        ++state->reached;
        state->changed.notify_all();
        // The short timed wait is needed because shutdown raises stopping without notifying this
        // condition. Once open, the gate stays open: later arrivals are counted and pass straight
        // through.
        while (!state->open && !stopping) {
            state->changed.wait_for(lock, std::chrono::milliseconds(10));
        }
    };
}

bool Gate::WaitUntilReached(std::chrono::milliseconds guard) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // An arrival before this call counts as well; false means that none came within guard.
    return state_->changed.wait_for(lock, guard, [this] { return state_->reached > 0; });
}

int Gate::TimesReached() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reached;
}

void Gate::Open() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
}

int UnusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    ::close(fd); // nothing listens there now
    return port;
}

} // namespace rq7::testing
