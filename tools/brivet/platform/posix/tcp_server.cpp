// The listening side of TCP on POSIX systems.
#include "tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace brivet::net {

bool Startup(std::string*) {
    // A client that goes away while the server writes to it is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void Cleanup() {}

Socket Listen(const std::string& address, unsigned port, unsigned* bound, std::string* error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (port > 65535 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        *error = "not an IPv4 address and port";
        return kNoSocket;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::strerror(errno);
        return kNoSocket;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        *error = std::strerror(errno);
        close(s);
        return kNoSocket;
    }
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *bound = ntohs(a.sin_port);
    return s;
}

int WaitReadable(Socket socket, unsigned ms) {
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    int r = 0;
    do {
        r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

Socket Accept(Socket listener) {
    int s = -1;
    do {
        s = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    return s < 0 ? kNoSocket : s;
}

long Receive(Socket socket, char* buffer, size_t size) {
    ssize_t r = 0;
    do {
        r = recv(static_cast<int>(socket), buffer, size, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

bool SendAll(Socket socket, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t r = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

void SetNoDelay(Socket socket) {
    int one = 1;
    setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSendBuffer(Socket socket, int bytes) {
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void Shutdown(Socket socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

void Close(Socket socket) { close(static_cast<int>(socket)); }

}  // namespace brivet::net
