// The listening side of TCP on Windows (Windows Sockets 2).
#include "tcp_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>

namespace brivet::net {

namespace {

// The system's text without its line end and closing full stop, or "system error " and the number
// when the system has no text for the code.
std::string SystemText(int code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                   sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "system error " + std::to_string(code) : s;
}

// Turns the interface's socket type back into the one Windows Sockets takes.
SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

// Must succeed before the socket functions below are used. WSAStartup returns its error code
// directly; WSAGetLastError cannot be relied on before it has succeeded.
bool Startup(std::string* error) {
    WSADATA data;
    const int r = WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) {
        *error = SystemText(r);
        return false;
    }
    return true;
}

// Balances one successful Startup: Windows counts the starts and releases the library at the last
// cleanup.
void Cleanup() { WSACleanup(); }

namespace {

// The IPv4 or IPv6 address with the port; false when the text is neither.
bool MakeAddress(const std::string& address, unsigned port, sockaddr_storage* a, int* length) {
    *a = sockaddr_storage{};
    // Both pointers view the same storage; the parse that succeeds decides which layout holds and
    // sets the family.
    auto* v4 = reinterpret_cast<sockaddr_in*>(a);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(port));
        *length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(a);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<u_short>(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

// Only literal addresses pass, since nothing is looked up; port 0 merely fills the parameter.
bool IsAddress(const std::string& address) {
    sockaddr_storage a;
    int length = 0;
    return MakeAddress(address, 0, &a, &length);
}

// Port 0 asks the system for a free port, reported through *bound, which stays unwritten on
// failure.
Socket Listen(const std::string& address, unsigned port, unsigned* bound, std::string* error) {
    sockaddr_storage a;
    int length = 0;
    // Checked before the port is cut to 16 bits, where 65537 would turn into port 1.
    if (port > 65535 || !MakeAddress(address, port, &a, &length)) {
        *error = "not an IPv4 or IPv6 address and port";
        return kNoSocket;
    }
    const SOCKET s = socket(a.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = SystemText(WSAGetLastError());
        return kNoSocket;
    }
    // Another program may not take the port while the bridge holds it.
    BOOL exclusive = TRUE;
    // The option has to be set before bind to take effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // WSAGetLastError is read before closesocket, which can replace the last error.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(s, 16) != 0) {
        *error = SystemText(WSAGetLastError());
        closesocket(s);
        return kNoSocket;
    }
    // Reads back the address in use, so that a port chosen by the system is known.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return static_cast<Socket>(s);
}

// Returns 1 when ready, 0 on timeout and -1 on failure. The cap keeps a large ms from turning into
// a negative timeout, which would wait without end. A closed or failed connection also counts as
// ready.
int WaitReadable(Socket socket, unsigned ms) {
    WSAPOLLFD p{};
    p.fd = Native(socket);
    p.events = POLLRDNORM;
    const int r = WSAPoll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<INT>(ms));
    return r == SOCKET_ERROR ? -1 : (r == 0 ? 0 : 1);
}

Socket Accept(Socket listener) {
    const SOCKET s = accept(Native(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

// recv takes an int length, so a larger buffer is filled at most up to INT_MAX. 0 means that the
// peer closed its side, -1 an error.
long Receive(Socket socket, char* buffer, size_t size) {
    const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return recv(Native(socket), buffer, n, 0);
}

// The socket blocks (the writer thread writes to it): nothing is written here.
long TrySend(Socket, const char*, size_t) { return 0; }

// Sends in pieces that fit an int and goes on after partial sends: of 3000000000 bytes the first
// call offers 2147483647, and if all are taken 852516353 remain. False may come after part of the
// data has gone out.
bool SendAll(Socket socket, const char* data, size_t size) {
    while (size > 0) {
        const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        const int r = send(Native(socket), data, n, 0);
        if (r <= 0) return false;
        data += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

// Turns off Nagle's algorithm, so small writes are not held back for an acknowledgement.
void SetNoDelay(Socket socket) {
    BOOL one = TRUE;
    setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void SetSendBuffer(Socket socket, int bytes) {
    setsockopt(Native(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// Ends both directions and leaves the handle open; Close must still follow.
void Shutdown(Socket socket) { shutdown(Native(socket), SD_BOTH); }

// Shutting a listening socket down wakes no WSAPoll here: a connection to it does.
void WakeListener(Socket listener) {
    sockaddr_storage address{};
    int length = sizeof address;
    // The listener's own address and port are the target of the waking connection.
    if (getsockname(Native(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
    }
    const SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    // The result does not matter to the caller. The connection enters the listener's queue without
    // an Accept, which makes WaitReadable return 1; the waiting thread may then accept a client
    // that is already gone.
    connect(s, reinterpret_cast<const sockaddr*>(&address), length);
    closesocket(s);
}

// Frees the handle, whose value Windows may reuse, so other threads must be done with it.
void Close(Socket socket) { closesocket(Native(socket)); }

}  // namespace brivet::net
