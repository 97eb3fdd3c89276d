// Connections opened while the list is fetched: a far server costs one round trip for each
// new connection, and the first files of the list would each wait one before their request
// could go out. While the client's first request is its only one, the further connections
// it may use are opened to the same address; curl is handed one of them, already connected,
// when it opens a connection there. Only plain http: over TLS the server likely carries
// every request on one HTTP/2 connection, and the handshake costs more than the connect.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <vector>

namespace rq7 {

class ConnectionWarmup {
public:
    ConnectionWarmup() = default;
    ~ConnectionWarmup();
    ConnectionWarmup(const ConnectionWarmup&) = delete;
    ConnectionWarmup& operator=(const ConnectionWarmup&) = delete;

    // Sets the socket callbacks on a handle of the client.
    void Attach(CURL* easy);
    // Whether a connection curl is about to open may start the others: set by the client.
    void Allow(int further) { further_ = further; }
    // Opens the further connections an open asked for, once curl has begun its own: the
    // server takes the first connection of the client for the one that matters.
    void StartAsked();
    // The connections not handed to curl are closed: fewer are wanted (a server that turns
    // connections away), or the client ends.
    void Close();

private:
    // Where a connection goes, as curl described it.
    struct Destination {
        int family = 0;
        int socktype = 0;
        int protocol = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
        bool Is(const curl_sockaddr& other) const;
    };
    struct Socket {
        curl_socket_t fd;
        Destination to;
    };
    static curl_socket_t OnOpen(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int OnOptions(void* self, curl_socket_t fd, curlsocktype purpose);
    curl_socket_t Open(const curl_sockaddr& address);

    std::vector<Socket> open_;  // connecting or connected, not handed out yet
    curl_socket_t handed_ = -1; // handed to curl as connected, until its options are set
    Destination asked_;         // where StartAsked opens its connections
    int askedCount_ = 0;
    int further_ = 0; // connections the next open may start besides its own
};

} // namespace rq7
