#include "connection_warmup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rq7 {

namespace {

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

bool ConnectionWarmup::Destination::Is(const curl_sockaddr& other) const {
    return family == other.family && socktype == other.socktype && protocol == other.protocol &&
           length == other.addrlen && std::memcmp(&address, &other.addr, length) == 0;
}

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
    std::size_t connecting = SIZE_MAX;
    for (std::size_t i = 0; i < open_.size();) {
        if (!open_[i].to.Is(address)) {
            ++i;
            continue;
        }
        const Readiness readiness = ReadinessOf(open_[i].fd);
        if (readiness == Readiness::Connected) {
            handed_ = open_[i].fd;
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
            return handed_;
        }
        if (readiness == Readiness::Gone) {
            ::close(open_[i].fd); // refused, or closed by the server meanwhile
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
            continue; // only later ones move: connecting still names its socket
        }
        connecting = std::min(connecting, i);
        ++i;
    }
    if (connecting != SIZE_MAX) {
        // Still connecting: it gives its place to the one curl opens now, so that the server
        // never sees more connections than the client may use.
        ::close(open_[connecting].fd);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(connecting));
    }
    const curl_socket_t fd =
        ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd >= 0 && further_ > 0 && address.addrlen <= sizeof asked_.address) {
        asked_ = {address.family, address.socktype, address.protocol, {}, address.addrlen};
        std::memcpy(&asked_.address, &address.addr, address.addrlen);
        askedCount_ = further_;
    }
    further_ = 0;
    return fd;
}

void ConnectionWarmup::StartAsked() {
    for (; askedCount_ > 0; --askedCount_) {
        const curl_socket_t fd = ::socket(
            asked_.family, asked_.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, asked_.protocol);
        if (fd < 0) {
            break;
        }
        const int nodelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&asked_.address), asked_.length) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            break; // the server's answer to this one is its answer to the others
        }
        open_.push_back({fd, asked_});
    }
    askedCount_ = 0;
}

} // namespace rq7
