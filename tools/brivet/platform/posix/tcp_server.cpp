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

// Changes the signal's disposition for the whole process. It cannot fail here, so the error text
// is left untouched.
bool Startup(std::string*) {
    // A client that goes away while the server writes to it is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// POSIX sockets need no library teardown; SIGPIPE stays ignored.
void Cleanup() {}

namespace {

// The IPv4 or IPv6 address with the port; false when the text is neither.
bool MakeAddress(const std::string& address, unsigned port, sockaddr_storage* a, socklen_t* length) {
    *a = sockaddr_storage{};
    // v4 and v6 are two views of the same storage, which is large enough for either. The family is
    // set only once the text has parsed.
    auto* v4 = reinterpret_cast<sockaddr_in*>(a);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(a);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

// Port 0 is a filler, as only the parse counts. Names are not resolved, so "localhost" gives
// false.
bool IsAddress(const std::string& address) {
    sockaddr_storage a;
    socklen_t length = 0;
    return MakeAddress(address, 0, &a, &length);
}

// With port 0 the system picks a free port, and *bound tells which. On failure *bound is not
// written.
Socket Listen(const std::string& address, unsigned port, unsigned* bound, std::string* error) {
    sockaddr_storage a;
    socklen_t length = 0;
    // The range is checked first because MakeAddress cuts the port to 16 bits: 65536 would become
    // 0, which means any free port.
    if (port > 65535 || !MakeAddress(address, port, &a, &length)) {
        *error = "not an IPv4 or IPv6 address and port";
        return kNoSocket;
    }
    const int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::strerror(errno);
        return kNoSocket;
    }
    int one = 1;
    // Lets a restarted program bind the port while old connections to it are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The error text is taken before close, which may change errno.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(s, 16) != 0) {
        *error = std::strerror(errno);
        close(s);
        return kNoSocket;
    }
    // Overwrites a with the address really bound, the source of the port for *bound.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return s;
}

// Gives 1 when ready, 0 on timeout, -1 on failure. A hang-up or socket error counts as ready too;
// the next call on the socket reports it.
int WaitReadable(Socket socket, unsigned ms) {
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    int r = 0;
    do {
        r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

// An accepted socket does not inherit close-on-exec from the listener, so accept4 sets it again.
Socket Accept(Socket listener) {
    int s = -1;
    do {
        s = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    return s < 0 ? kNoSocket : s;
}

// Returns what has arrived, possibly less than size; 0 when the peer has closed its side, -1 on an
// error.
long Receive(Socket socket, char* buffer, size_t size) {
    ssize_t r = 0;
    do {
        r = recv(static_cast<int>(socket), buffer, size, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

// send may take only part of the data: if it takes 600 of 1000 bytes, the loop goes on with the
// last 400. After false, some of the data may already be sent.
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

// MSG_DONTWAIT holds for this call alone, so the socket keeps its mode for SendAll. A full send
// buffer gives 0, a failure -1, and a partial send the count taken.
long TrySend(Socket socket, const char* data, size_t size) {
    for (;;) {
        const ssize_t r = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
// acknowledged.
void SetNoDelay(Socket socket) {
    int one = 1;
    setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSendBuffer(Socket socket, int bytes) {
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Wakes a thread blocked in recv on this socket, but keeps the descriptor: Close is still needed.
void Shutdown(Socket socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

// A listening socket that is shut down wakes its poll at once.
void WakeListener(Socket listener) { shutdown(static_cast<int>(listener), SHUT_RDWR); }

// The descriptor number can be given out again at once, so no other thread may still be using it.
void Close(Socket socket) { close(static_cast<int>(socket)); }

}  // namespace brivet::net
