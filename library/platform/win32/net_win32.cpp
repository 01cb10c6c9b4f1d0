/*
 * Implements the platform socket calls with Winsock and select(), whose error numbers pass through
 * untranslated. NetStartup has to succeed before the socket and name calls, and each success needs
 * its own NetCleanup; a Waker holds a start of its own. A connection runs from OpenTcp and
 * SetNonBlocking through StartConnect to WaitConnect, with PendingError for the outcome.
 * WaitReadable watches the connection and the Waker's socket together, so that Wake can end a
 * receiving thread's wait.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

namespace zrbrivet::platform {

namespace {
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }
// A null result makes select() wait without limit. Otherwise it points to the caller's own tv,
// filled in: 1500 ms becomes 1 s and 500000 microseconds.
timeval* Tv(int ms, timeval* tv) {
    if (ms < 0) return nullptr;
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
    return tv;
}
}  // namespace

bool NetStartup() {
    WSADATA d;
    // Winsock counts successful starts per process and shuts down only when as many cleanups have
    // come. A failed start must not be matched by a cleanup.
    return WSAStartup(MAKEWORD(2, 0), &d) == 0;
}
void NetCleanup() { WSACleanup(); }

bool ParseDotted(const std::string& host, Address* addr) {
    in_addr a{};
    // Only the full four-part form passes; on failure *addr keeps its old value.
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    *addr = Address{};
    std::memcpy(addr->bytes, &a.s_addr, 4);
    return true;
}

bool ParseIpv6(const std::string& host, Address* addr) {
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
    *addr = Address{};
    addr->family = Address::Family::V6;
    std::memcpy(addr->bytes, &a, 16);
    return true;
}

Resolve ResolveName(const std::string& host, Address* addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // This needs a started Winsock: without one the lookup fails and comes back as NoResult. No
    // list exists on this path, so there is nothing to free.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return Resolve::NoResult;
    Resolve r = Resolve::Ok;
    if (res->ai_family != AF_INET) r = Resolve::NotInet;
    else if (res->ai_addrlen != sizeof(sockaddr_in)) r = Resolve::BadLength;
    else {
        *addr = Address{};
        std::memcpy(addr->bytes, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, 4);
    }
    freeaddrinfo(res);
    return r;
}

Socket OpenTcp(Address::Family family) {
    const int af = family == Address::Family::V6 ? AF_INET6 : AF_INET;
    SOCKET s = socket(af, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

bool SetNonBlocking(Socket s) {
    u_long one = 1;
    return ioctlsocket(S(s), FIONBIO, &one) == 0;
}

bool SetNoDelay(Socket s, bool on) {
    BOOL v = on ? TRUE : FALSE;
    return setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

int StartConnect(Socket s, const Address& addr, uint16_t port) {
    sockaddr_storage st{};
    int length = 0;
    if (addr.family == Address::Family::V6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&st);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        std::memcpy(&a->sin6_addr, addr.bytes, 16);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&st);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr.s_addr, addr.bytes, 4);
        length = sizeof *a;
    }
    if (connect(S(s), reinterpret_cast<sockaddr*>(&st), length) == 0) return 0;
    // For a non-blocking socket the usual answer is WSAEWOULDBLOCK, 10035, which is already the
    // number that stands for a connection in progress.
    return WSAGetLastError();
}

ConnectWait WaitConnect(Socket s, int ms) {
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(S(s), &w);
    // Winsock reports a completed connection in the write set but a failed one in the exception
    // set. With the write set alone, a refusal would last the whole time-out and look like
    // Timeout.
    FD_SET(S(s), &e);
    timeval tv;
    // Winsock ignores the first argument, so no highest descriptor is worked out. On return the
    // sets hold only the sockets that are ready, which the tests below rely on.
    const int r = select(0, nullptr, &w, &e, Tv(ms, &tv));
    if (r == SOCKET_ERROR) return ConnectWait::Error;
    if (r == 0) return ConnectWait::Timeout;
    if (FD_ISSET(S(s), &w)) return ConnectWait::Writable;
    // A refused or failed connection is reported in the exception set.
    if (FD_ISSET(S(s), &e)) return ConnectWait::Failed;
    return ConnectWait::NotSet;
}

bool PendingError(Socket s, int* error) {
    int e = 0;
    int len = sizeof e;
    if (getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) return false;
    *error = e;
    return true;
}

int WaitWritable(Socket s, int ms) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(S(s), &w);
    timeval tv;
    const int r = select(0, nullptr, &w, nullptr, Tv(ms, &tv));
    if (r == SOCKET_ERROR) return -1;
    return r == 0 ? 0 : 1;
}

long Send(Socket s, const void* buf, size_t n, int* error) {
    // A non-blocking socket may take fewer than n bytes, and the count returned tells the caller
    // where to go on.
    const int r = send(S(s), static_cast<const char*>(buf), static_cast<int>(n), 0);
    if (r == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return -1;
    }
    return r;
}

long Recv(Socket s, void* buf, size_t n, int* error) {
    const int r = recv(S(s), static_cast<char*>(buf), static_cast<int>(n), 0);
    if (r == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return -1;
    }
    return r;
}

// Blocked calls return while the handle stays valid; closing it first could let the system give
// the same handle to a new socket.
void Shutdown(Socket s) { shutdown(S(s), SD_BOTH); }
void Close(Socket s) { closesocket(S(s)); }

// The wake-up is a UDP socket bound to loopback that sends to itself, so that
// one select() covers both the connection and the wake-up. Every step of its
// creation is checked: a receive thread given no wake-up would find select()
// failing at once, every time.
Waker::Waker() {
    // Comes before WSAStartup, so an injected failure leaves no start to release, and m_a stays -1
    // for the destructor.
    if (TakeInjectedWakerFailure(&m_error)) return;
    WSADATA d;
    // WSAStartup returns its error directly, since WSAGetLastError cannot be used before a
    // successful start. This start keeps Winsock up for the waker's lifetime, whatever the session
    // releases.
    if (const int started = WSAStartup(MAKEWORD(2, 0), &d); started != 0) {
        m_error = started;
        return;
    }
    SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (u == INVALID_SOCKET) {
        m_error = WSAGetLastError();
        NetCleanup();
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long one = 1;
    if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ioctlsocket(u, FIONBIO, &one) != 0) {
        // Saved first, because the two cleanup calls may replace the last error.
        m_error = WSAGetLastError();
        closesocket(u);
        NetCleanup();
        return;
    }
    // Set only once each step has succeeded, so in the destructor a value other than -1 stands for
    // both an open socket and a start to release.
    m_a = static_cast<std::intptr_t>(u);
}

Waker::~Waker() {
    if (m_a != -1) {
        closesocket(static_cast<SOCKET>(m_a));
        NetCleanup();
    }
}


void Waker::Wake() {
    const char c = 1;
    // Repeated calls may queue several datagrams, but one unread datagram is enough to keep the
    // socket readable.
    send(static_cast<SOCKET>(m_a), &c, 1, 0);
}

void Waker::Drain() {
    char buf[64];
    // Each recv takes one datagram, here a single byte, whatever the buffer's size. The loop ends
    // when the non-blocking socket has none left.
    while (recv(static_cast<SOCKET>(m_a), buf, sizeof buf, 0) > 0) {
    }
}

int WaitReadable(Socket s, Waker& waker, int ms) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(S(s), &r);
    FD_SET(static_cast<SOCKET>(waker.m_a), &r);
    timeval tv;
    const int n = select(0, &r, nullptr, nullptr, Tv(ms, &tv));
    if (n == SOCKET_ERROR) return kWaitError;
    if (n == 0) return kTimedOut;
    // A wake-up wins over data that arrived at the same time; the data stays in the socket for the
    // next call.
    if (FD_ISSET(static_cast<SOCKET>(waker.m_a), &r)) return kWoken;
    return kReadable;
}

// The level is relative to the process's priority class, which stays as it is.
void RaiseCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

}  // namespace zrbrivet::platform
