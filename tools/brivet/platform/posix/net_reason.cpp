// Connection failure reasons on POSIX systems: strerror and gai_strerror.
#include "net_reason.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace brivet::net {

namespace {

// A connected socket (blocking again) or -1 with *error the system's error
// number (0 with *gai set when the name does not resolve).
int ConnectWithin(const std::string& host, unsigned port, unsigned timeoutMs, int* error, int* gai) {
    *error = 0;
    *gai = 0;
    // As the library connects: an IPv6 address over IPv6, anything else over IPv4.
    in6_addr v6{};
    addrinfo hints{};
    hints.ai_family = inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        // EAI_SYSTEM means that errno holds the real reason, so it goes out through *error, and
        // *gai stays 0 to keep strerror in use.
        if (resolved == EAI_SYSTEM) *error = errno;
        else *gai = resolved;
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
    } else {
        const int flags = fcntl(fd, F_GETFL);
        // Non-blocking only for the connect, so that poll can bound the wait by timeoutMs.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            *error = errno;
            if (*error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                // poll takes an int, and a negative one would wait without end, so larger values
                // are capped.
                const int ms = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
                int ready = 0;
                do {
                    ready = poll(&p, 1, ms);
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    *error = ETIMEDOUT;
                } else if (ready < 0) {
                    *error = errno;
                } else {
                    socklen_t length = sizeof *error;
                    // A refused connection makes poll ready as well. SO_ERROR tells the two apart:
                    // it writes 0 into *error when the connection stands, else the error number.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &length) != 0) *error = errno;
                }
            }
        }
        if (*error != 0) {
            close(fd);
            fd = -1;
        } else {
            // The saved flags make the socket blocking again for the caller.
            fcntl(fd, F_SETFL, flags);
        }
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

// On failure one of the two numbers is set: gai for a name that does not resolve, error for the
// rest. They come from separate number spaces and need their own text functions.
std::string ConnectFailureReason(const std::string& host, unsigned port, unsigned timeoutMs) {
    int error = 0, gai = 0;
    const int fd = ConnectWithin(host, port, timeoutMs, &error, &gai);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    return gai != 0 ? gai_strerror(gai) : std::strerror(error);
}

std::string FirstBytes(const std::string& host, unsigned port, unsigned timeoutMs, size_t max) {
    int error = 0, gai = 0;
    const int fd = ConnectWithin(host, port, timeoutMs, &error, &gai);
    if (fd < 0) return {};
    std::string got;
    pollfd p{fd, POLLIN, 0};
    const int ms = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    int ready = 0;
    do {
        ready = poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
        // recv writes straight into the string, so it needs its full size first and is then cut to
        // what came: with max 64 and 10 bytes received, 10 remain. A server that closes (0) or an
        // error (-1) leaves it empty.
        got.resize(max);
        const ssize_t n = recv(fd, got.data(), max, 0);
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return got;
}

}  // namespace brivet::net
