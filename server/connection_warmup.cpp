#include "connection_warmup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rq7 {

namespace {

bool SameAddress(const sockaddr_storage& held, socklen_t length, const curl_sockaddr& wanted) {
    return length == wanted.addrlen && std::memcmp(&held, &wanted.addr, length) == 0;
}

enum class Readiness { Connecting, Connected, Gone };

// A connection is handed out only while it is as fresh as curl's own would be: connected,
// nothing sent to it yet and not closed by the server meanwhile.
Readiness ReadinessOf(curl_socket_t fd) {
    pollfd probe{fd, POLLOUT | POLLIN | POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) < 0) {
        return Readiness::Gone;
    }
    if ((probe.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLIN)) != 0) {
        return Readiness::Gone;
    }
    if ((probe.revents & POLLOUT) == 0) {
        return Readiness::Connecting;
    }
    int error = 0;
    socklen_t size = sizeof error;
    const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    return ok ? Readiness::Connected : Readiness::Gone;
}

} // namespace

ConnectionWarmup::~ConnectionWarmup() {
    Close();
}

void ConnectionWarmup::Attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &ConnectionWarmup::OnOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &ConnectionWarmup::OnOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
}

void ConnectionWarmup::Close() {
    for (const Socket& socket : open_) {
        ::close(socket.fd);
    }
    open_.clear();
    further_ = 0;
    askedCount_ = 0;
}

curl_socket_t ConnectionWarmup::OnOpen(void* self, curlsocktype purpose, curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
    return static_cast<ConnectionWarmup*>(self)->Open(*address);
}

int ConnectionWarmup::OnOptions(void* self, curl_socket_t fd, curlsocktype /*purpose*/) {
    auto& warmup = *static_cast<ConnectionWarmup*>(self);
    if (fd == warmup.handed_) {
        warmup.handed_ = -1;
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
    return CURL_SOCKOPT_OK;
}

curl_socket_t ConnectionWarmup::Open(const curl_sockaddr& address) {
    handed_ = -1;
    auto connecting = open_.end();
    for (auto it = open_.begin(); it != open_.end();) {
        if (!SameAddress(it->address, it->length, address)) {
            ++it;
            continue;
        }
        const Readiness readiness = ReadinessOf(it->fd);
        if (readiness == Readiness::Connected) {
            handed_ = it->fd;
            open_.erase(it);
            return handed_;
        }
        if (readiness == Readiness::Gone) {
            ::close(it->fd);
            it = open_.erase(it);
            connecting = open_.end();
            continue;
        }
        if (connecting == open_.end()) {
            connecting = it;
        }
        ++it;
    }
    if (connecting != open_.end()) {
        // Still connecting: it gives its place to the one curl opens now, so that the server
        // never sees more connections than the client may use.
        ::close(connecting->fd);
        open_.erase(connecting);
    }
    const curl_socket_t fd =
        ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd >= 0 && further_ > 0 && address.addrlen <= sizeof asked_) {
        askedFor_ = address;
        std::memcpy(&asked_, &address.addr, address.addrlen);
        askedCount_ = further_;
    }
    further_ = 0;
    return fd;
}

void ConnectionWarmup::StartAsked() {
    if (askedCount_ > 0) {
        Start(askedFor_, reinterpret_cast<const sockaddr*>(&asked_), askedFor_.addrlen,
              askedCount_);
        askedCount_ = 0;
    }
}

void ConnectionWarmup::Start(const curl_sockaddr& kind, const sockaddr* address, socklen_t length,
                             int count) {
    for (int i = 0; i < count; ++i) {
        const curl_socket_t fd =
            ::socket(kind.family, kind.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, kind.protocol);
        if (fd < 0) {
            return;
        }
        const int nodelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        if (::connect(fd, address, length) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return; // the server's answer to this one is its answer to the others
        }
        Socket socket{fd, {}, length};
        std::memcpy(&socket.address, address, length);
        open_.push_back(socket);
    }
}

} // namespace rq7
