/*
 * Implements the simulator's socket calls on Winsock, with the SOCKET value cast to and from
 * Handle. Startup has to succeed before the other calls work, and Cleanup balances it. Listen
 * resolves names and accepts IPv4 or IPv6 addresses, while Connect takes a numeric IPv4 address
 * alone. Failures show in the return value; Listen also stores the system's text in a per-thread
 * string for ListenError.
 */
#include "sim_net.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

namespace brivetsim::net {

bool Startup() {
    WSADATA d;
    // Winsock counts successful starts, so each one needs its own WSACleanup.
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}
void Cleanup() { WSACleanup(); }

static bool MakeAddress(const std::string& host, uint16_t port, sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// Both types are pointer-sized, so the cast loses nothing, and INVALID_SOCKET (all bits set)
// corresponds to kInvalid, -1.
static SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

namespace {

thread_local std::string t_listenError;

// Turns a Winsock error code into one line of text. System messages end in a full stop and a line
// break, which are trimmed so the text can stand inside another sentence; a code without a message
// gives its number instead.
std::string SystemText(int code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                   sizeof text, nullptr);
    std::string t(text, n);
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ' || t.back() == '.')) t.pop_back();
    return t.empty() ? "Windows Sockets error " + std::to_string(code) : t;
}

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
        // On Windows getaddrinfo returns Winsock error codes, so the same text lookup serves here.
        t_listenError = SystemText(resolved);
        return kInvalid;
    }
    SOCKET s = INVALID_SOCKET;
    // Ends at the first address that binds and listens; if none does, the text of the last failure
    // remains.
    for (addrinfo* a = found; a && s == INVALID_SOCKET; a = a->ai_next) {
        s = socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            t_listenError = SystemText(WSAGetLastError());
            continue;
        }
        if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || listen(s, 64) != 0) {
            // The code is read before closesocket, which may replace the thread's last error.
            t_listenError = SystemText(WSAGetLastError());
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) return kInvalid;
    // Holds an address of either family; the port read back is the one the system picked when port
    // 0 was asked for.
    sockaddr_storage a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound)
        *bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return static_cast<Handle>(s);
}

int WaitReadable(Handle h, int ms) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(S(h), &r);
    // Splits the milliseconds: 1500 becomes 1 second and 500000 microseconds.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, which on POSIX would be the highest descriptor plus one.
    int n = select(0, &r, nullptr, nullptr, &tv);
    return n == SOCKET_ERROR ? -1 : (n == 0 ? 0 : 1);
}

Handle Accept(Handle listener) {
    SOCKET s = accept(S(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s);
}

Handle Connect(const std::string& host, uint16_t port) {
    sockaddr_in a;
    if (!MakeAddress(host, port, &a)) return kInvalid;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return kInvalid;
    }
    return static_cast<Handle>(s);
}

long Recv(Handle h, void* buf, size_t n) {
    int r = recv(S(h), static_cast<char*>(buf), static_cast<int>(n), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

bool SendAll(Handle h, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        int r = send(S(h), p, static_cast<int>(n), 0);
        if (r == SOCKET_ERROR || r == 0) return false;
        // send may accept fewer bytes than offered; the loop goes on with the remainder.
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void SetNoDelay(Handle h) {
    BOOL one = TRUE;
    setsockopt(S(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void SetBuffers(Handle h, int bytes) {
    setsockopt(S(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    setsockopt(S(h), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void ShutdownBoth(Handle h) {
    shutdown(S(h), SD_BOTH);
    // A send blocked on the socket (a peer that does not read) is not woken by
    // the shutdown: cancel what any thread has pending on it.
    CancelIoEx(reinterpret_cast<HANDLE>(S(h)), nullptr);
}
void Close(Handle h) { closesocket(S(h)); }

}  // namespace brivetsim::net
