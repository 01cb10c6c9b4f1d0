/*
 * Implements the platform socket calls with POSIX sockets, poll() and a pipe, giving callers
 * Windows Sockets error numbers. Socket calls that hand back an error number pass errno through
 * Wsa, and each wait goes through PollFor. A connection runs from OpenTcp and SetNonBlocking
 * through StartConnect to WaitConnect, after which PendingError tells how it ended. A receiving
 * thread sits in WaitReadable on both the socket and the Waker's pipe, so that another thread can
 * end its wait with Wake.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zrbrivet::platform {

namespace {

// Windows Sockets numbers for the errno values a socket call can give.
int Wsa(int e) {
    switch (e) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
#if EAGAIN != EWOULDBLOCK
        // Compiled only where the two values differ: with equal values this would be a duplicate
        // case label, which is an error.
        case EAGAIN:
#endif
        case EWOULDBLOCK:
        // A non-blocking connect under way gives EINPROGRESS here but the would-block error on
        // Windows. Both become 10035, so callers of StartConnect test for one number.
        case EINPROGRESS: return 10035;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case EOPNOTSUPP: return 10045;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case EPIPE: return 10054;  // the peer has gone: Windows reports a reset
        case ENOBUFS: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        // An errno without a row still gives a distinct non-zero number: ENOENT, which is 2,
        // becomes 10002.
        default: return 10000 + e;
    }
}

// poll() for at most ms (without limit when ms < 0). A signal that interrupts
// the wait does not end it: the wait goes on for the rest of its time.
int PollFor(pollfd* fds, nfds_t n, int ms) {
    if (ms < 0) {
        int r;
        do {
            r = poll(fds, n, -1);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    // Fixed before the first poll, so that repeated signals cannot stretch the wait. The steady
    // clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int r = poll(fds, n, ms);
        if (r >= 0 || errno != EINTR) return r;
        // With 100 ms asked and a signal after 30.4 ms, 69.6 ms are left and the next poll gets
        // 70. Past the deadline it gets 0, a last look without waiting.
        const auto rest = deadline - std::chrono::steady_clock::now();
        // Rounded up, so that the wait never ends before its deadline.
        ms = rest <= rest.zero() ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(rest).count());
    }
}

}  // namespace

// POSIX sockets need no process-wide start, so this pair has nothing to count or release.
bool NetStartup() { return true; }
void NetCleanup() {}

// inet_pton takes only the full four-part form, so "10.1" is refused, and *addr is left as it was.
// On success the reset also clears the twelve bytes that IPv4 does not use.
bool ParseDotted(const std::string& host, Address* addr) {
    in_addr a{};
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
    // Both hints narrow the list: IPv4 only, and one socket type, so that an address is not
    // repeated for each type. Only the first entry is looked at.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return Resolve::NoResult;
    Resolve r = Resolve::Ok;
    if (res->ai_family != AF_INET) r = Resolve::NotInet;
    else if (res->ai_addrlen != sizeof(sockaddr_in)) r = Resolve::BadLength;
    else {
        *addr = Address{};
        std::memcpy(addr->bytes, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, 4);
    }
    // The address has been copied out by now, and each path that obtained a list comes through
    // here, including the two refusals.
    freeaddrinfo(res);
    return r;
}

Socket OpenTcp(Address::Family family) {
    const int af = family == Address::Family::V6 ? AF_INET6 : AF_INET;
    // Close-on-exec is set as the socket is created, leaving no moment in which a program started
    // by another thread could inherit it.
    int s = socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kInvalidSocket : s;
}

bool SetNonBlocking(Socket s) {
    const int fd = static_cast<int>(s);
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetNoDelay(Socket s, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

int StartConnect(Socket s, const Address& addr, uint16_t port) {
    // Large and aligned enough for either address type. The zero fill matters for IPv6, whose flow
    // information and scope id are not set below.
    sockaddr_storage st{};
    socklen_t length = 0;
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
    if (connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&st), length) == 0) return 0;
    return Wsa(errno);
}

// POLLOUT is tested first, and a refused connection can raise it together with POLLERR. Writable
// therefore says only that the attempt has ended; PendingError tells whether it succeeded.
ConnectWait WaitConnect(Socket s, int ms) {
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    const int r = PollFor(&p, 1, ms);
    if (r < 0) return ConnectWait::Error;
    if (r == 0) return ConnectWait::Timeout;
    if (p.revents & POLLOUT) return ConnectWait::Writable;
    if (p.revents & (POLLERR | POLLHUP)) return ConnectWait::Failed;
    return ConnectWait::NotSet;
}

bool PendingError(Socket s, int* error) {
    int e = 0;
    socklen_t len = sizeof e;
    // Reading SO_ERROR also clears it, so a second call no longer sees the same error. Zero
    // bypasses Wsa, which would turn it into 10000.
    if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return false;
    *error = e == 0 ? 0 : Wsa(e);
    return true;
}

int WaitWritable(Socket s, int ms) {
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    const int r = PollFor(&p, 1, ms);
    if (r < 0) return -1;
    return r == 0 ? 0 : 1;  // an error condition is reported by the next send
}

long Send(Socket s, const void* buf, size_t n, int* error) {
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
        // default ends the process. The result may be less than n; sending the rest is up to the
        // caller.
        const ssize_t r = send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<long>(r);
        // EINTR means that nothing was transferred, so the retry sends no byte twice.
        if (errno == EINTR) continue;
        *error = Wsa(errno);
        return -1;
    }
}

long Recv(Socket s, void* buf, size_t n, int* error) {
    for (;;) {
        const ssize_t r = recv(static_cast<int>(s), buf, n, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        *error = Wsa(errno);
        return -1;
    }
}

// The descriptor stays open, so its number cannot be reused while a blocked thread is still
// returning from it. Close belongs after those threads are done.
void Shutdown(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void Close(Socket s) { close(static_cast<int>(s)); }

Waker::Waker() {
    if (TakeInjectedWakerFailure(&m_error)) return;
    int fds[2];
    // Both ends must be non-blocking: Drain reads until the pipe is empty, and Wake must not hang
    // on a full one.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_error = Wsa(errno);
        return;
    }
    m_a = fds[0];
    m_b = fds[1];
}

Waker::~Waker() {
    if (m_a >= 0) close(static_cast<int>(m_a));
    if (m_b >= 0) close(static_cast<int>(m_b));
}

void Waker::Wake() {
    const char c = 1;
    // The result can be ignored when the pipe is full: the unread bytes already keep the read end
    // readable, so the wake-up is not lost.
    [[maybe_unused]] ssize_t r = write(static_cast<int>(m_b), &c, 1);
}

void Waker::Drain() {
    char buf[64];
    // Takes all pending bytes, so several wake-ups count as one. Until this is done, each
    // WaitReadable returns kWoken at once.
    while (read(static_cast<int>(m_a), buf, sizeof buf) > 0) {
    }
}

int WaitReadable(Socket s, Waker& waker, int ms) {
    pollfd p[2] = {{static_cast<int>(s), POLLIN, 0}, {static_cast<int>(waker.m_a), POLLIN, 0}};
    const int r = PollFor(p, 2, ms);
    if (r < 0) return kWaitError;
    if (r == 0) return kTimedOut;
    // The waker goes first: when both are ready the caller gets kWoken, and the socket's data
    // waits for the next call. kReadable also covers a hang-up or an error, which the next Recv
    // reports.
    if (p[1].revents) return kWoken;
    return kReadable;
}

// On Linux the nice value belongs to a thread, so passing the thread id raises the caller alone.
void RaiseCurrentThreadPriority() {
    // The highest time-sharing priority (no real-time class, which could starve
    // the process's other threads). Without the privilege the thread keeps its own.
    [[maybe_unused]] int r = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
}

}  // namespace zrbrivet::platform
