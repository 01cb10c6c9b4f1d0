#include "sim_net.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

namespace brivetsim::net {

bool Startup() {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}
void Cleanup() { WSACleanup(); }

static bool MakeAddress(const std::string& host, uint16_t port, sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

static SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

Handle Listen(const std::string& host, uint16_t port, uint16_t* bound) {
    sockaddr_in a;
    if (!MakeAddress(host, port, &a)) return kInvalid;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
        closesocket(s);
        return kInvalid;
    }
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound) *bound = ntohs(a.sin_port);
    return static_cast<Handle>(s);
}

int WaitReadable(Handle h, int ms) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(S(h), &r);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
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
