/*
 * Implements the simulator's socket calls on Berkeley sockets, carrying the file descriptor itself
 * as the Handle. Listen resolves its host through getaddrinfo and can end up on IPv4 or IPv6,
 * while Connect takes a numeric IPv4 address alone. WaitReadable, Recv and SendAll start again
 * when a signal interrupts them and report other failures through their return value. Listen also
 * leaves a text, kept per thread, which ListenError hands out.
 */
#include "sim_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brivetsim::net {

bool Startup() {
    // A peer that closes while we write must not kill the process.
    signal(SIGPIPE, SIG_IGN);
    return true;
}
void Cleanup() {}

static bool MakeAddress(const std::string& host, uint16_t port, sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

namespace {
thread_local std::string t_listenError;
}  // namespace

std::string ListenError() { return t_listenError; }

Handle Listen(const std::string& host, uint16_t port, uint16_t* bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        // EAI_SYSTEM means the real reason is in errno; gai_strerror would give just a general
        // phrase for it.
        t_listenError = resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved);
        return kInvalid;
    }
    int s = -1;
    // Stops at the first address that both binds and listens. Each failure overwrites the text, so
    // when none works it tells of the last address tried.
    for (addrinfo* a = found; a && s < 0; a = a->ai_next) {
        s = socket(a->ai_family, SOCK_STREAM, 0);
        if (s < 0) {
            t_listenError = std::strerror(errno);
            continue;
        }
        int one = 1;
        // Without this, a restart could fail to bind while old connections on the port are still
        // in TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) != 0 || listen(s, 64) != 0) {
            t_listenError = std::strerror(errno);
            close(s);
            s = -1;
        }
    }
    freeaddrinfo(found);
    if (s < 0) return kInvalid;
    // Large enough for either family. Reading the address back gives the real port when port 0 was
    // asked for.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound)
        *bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return s;
}

int WaitReadable(Handle h, int ms) {
    pollfd p{static_cast<int>(h), POLLIN, 0};
    int r;
    do {
        // A hang-up or socket error also counts as ready, so the next receive reports it. After a
        // signal the wait begins again with the full ms.
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

Handle Accept(Handle listener) {
    int s = accept(static_cast<int>(listener), nullptr, nullptr);
    return s < 0 ? kInvalid : s;
}

Handle Connect(const std::string& host, uint16_t port) {
    sockaddr_in a;
    if (!MakeAddress(host, port, &a)) return kInvalid;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return kInvalid;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return kInvalid;
    }
    return s;
}

long Recv(Handle h, void* buf, size_t n) {
    ssize_t r;
    do {
        r = recv(static_cast<int>(h), buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

bool SendAll(Handle h, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = send(static_cast<int>(h), p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // send may take just part of the data, so the rest goes in the next round.
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void SetNoDelay(Handle h) {
    int one = 1;
    setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetBuffers(Handle h, int bytes) {
    setsockopt(static_cast<int>(h), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(static_cast<int>(h), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void ShutdownBoth(Handle h) { shutdown(static_cast<int>(h), SHUT_RDWR); }
void Close(Handle h) { close(static_cast<int>(h)); }

}  // namespace brivetsim::net
