// Connection failure reasons on Windows: Windows Sockets and FormatMessage.
#include "net_reason.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace brivet::net {

namespace {

// Strips the line end and full stop that system messages carry, so the text fits into a longer
// message: "Access is denied.\r\n" becomes "Access is denied". A code without text leaves n at 0
// and gives "system error " with the number.
std::string SystemText(DWORD code) {
    char text[512] = {};
    // System messages may contain inserts such as %1. No arguments are passed, so they must be
    // left unexpanded.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "system error " + std::to_string(code) : s;
}

}  // namespace

namespace {

// A connected socket (blocking again) or INVALID_SOCKET with *error the
// Windows Sockets error. The caller has started Windows Sockets.
SOCKET ConnectWithin(const std::string& host, unsigned port, unsigned timeoutMs, int* error) {
    // As the library connects: an IPv6 address over IPv6, anything else over IPv4.
    in6_addr v6{};
    addrinfo hints{};
    // Only a literal such as "::1" selects IPv6; a host name is looked up as IPv4.
    hints.ai_family = inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    *error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // On Windows getaddrinfo returns Windows Sockets error codes, so one number serves for lookup
    // and connection failures alike.
    if (*error != 0) return INVALID_SOCKET;
    SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
    } else {
        u_long nonBlocking = 1;
        // Non-blocking during the connect, so that select can limit the wait.
        ioctlsocket(s, FIONBIO, &nonBlocking);
        if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == SOCKET_ERROR) {
            *error = WSAGetLastError();
            // Windows reports a connect under way as WSAEWOULDBLOCK, where POSIX has EINPROGRESS.
            if (*error == WSAEWOULDBLOCK) {
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                // Windows signals a failed connect in the except set, not in the writable one.
                // Without this set a refusal would look like a timeout.
                FD_SET(s, &failed);
                // Whole seconds and the rest in microseconds: 2500 ms gives 2 and 500000.
                timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
                const int ready = select(0, nullptr, &writable, &failed, &tv);
                if (ready == 0) {
                    *error = WSAETIMEDOUT;
                } else if (ready == SOCKET_ERROR) {
                    *error = WSAGetLastError();
                } else {
                    int length = sizeof *error;
                    // Replaces WSAEWOULDBLOCK with the outcome: 0 when connected, else the reason
                    // for the failure.
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(error), &length) != 0)
                        *error = WSAGetLastError();
                }
            }
        }
        if (*error != 0) {
            closesocket(s);
            s = INVALID_SOCKET;
        } else {
            nonBlocking = 0;
            // The caller gets a blocking socket, as the comment above promises.
            ioctlsocket(s, FIONBIO, &nonBlocking);
        }
    }
    freeaddrinfo(found);
    return s;
}

}  // namespace

// The error is held in a local variable, so closing the socket and WSACleanup cannot disturb it
// before its text is looked up.
std::string ConnectFailureReason(const std::string& host, unsigned port, unsigned timeoutMs) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
    int error = 0;
    const SOCKET s = ConnectWithin(host, port, timeoutMs, &error);
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return error == 0 ? std::string() : SystemText(static_cast<DWORD>(error));
}

// Each call starts and ends Windows Sockets for itself; the socket is closed before WSACleanup.
std::string FirstBytes(const std::string& host, unsigned port, unsigned timeoutMs, size_t max) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
    int error = 0;
    std::string got;
    const SOCKET s = ConnectWithin(host, port, timeoutMs, &error);
    if (s != INVALID_SOCKET) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
        // An orderly close by the server also makes the socket readable; recv then returns 0 and
        // the result is empty.
        if (select(0, &readable, nullptr, nullptr, &tv) > 0) {
            // Room for recv to write into, cut afterwards to the bytes received.
            got.resize(max);
            const int n = recv(s, got.data(), static_cast<int>(max), 0);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        closesocket(s);
    }
    WSACleanup();
    return got;
}

}  // namespace brivet::net
