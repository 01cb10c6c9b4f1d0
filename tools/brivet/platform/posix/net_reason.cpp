// Connection failure reasons on POSIX systems: strerror and gai_strerror.
#include "net_reason.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace brivet::net {

std::string ConnectFailureReason(const std::string& host, unsigned port, unsigned timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) return resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved);
    int error = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                const int ms = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
                int ready = 0;
                do {
                    ready = poll(&p, 1, ms);
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    error = ETIMEDOUT;
                } else if (ready < 0) {
                    error = errno;
                } else {
                    socklen_t length = sizeof error;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                }
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return error == 0 ? std::string() : std::strerror(error);
}

}  // namespace brivet::net
