// Linux and other POSIX systems: the settings file and the environment.
//
//   J2534D_CONFIG      the settings file (default $XDG_CONFIG_HOME/dravik/j2534d.conf,
//                      else ~/.config/dravik/j2534d.conf); "Name = value" lines with
//                      the device entry's value names. A regular file of at most
//                      64 KiB; a missing file is no file, anything else an error
//   J2534D_IPADDRESS   overrides IPAddress;  J2534D_PORTNUM overrides PortNum
//   BRIVET_USER        the server's user (default "brivet")
//   BRIVET_PASSWORD    the server's password (needed unless the device is on loopback)
//
// Also the POSIX connection probe of net_reason.h (strerror and gai_strerror).
#include "../../net_reason.h"
#include "../../settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace j2534d {

namespace {

// A settings file is a few lines; anything larger is not one.
constexpr off_t kMaxSettingsFile = 64 * 1024;

enum class Read { Text, Missing, Refused };

// The reason comes first: PassThruGetLastError keeps 79 characters.
std::string TooLarge(const std::string& path) {
    return "the settings file is larger than " + std::to_string(kMaxSettingsFile / 1024) + " KiB: " + path;
}

// Reads a regular file of at most kMaxSettingsFile bytes. Anything else (a FIFO,
// a device, a directory) is refused at once, without waiting on it.
Read ReadSettingsFile(const std::string& path, std::string* text, std::string* error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Read::Missing;
        *error = std::string("cannot open the settings file (") + std::strerror(errno) + "): " + path;
        return Read::Refused;
    }
    struct stat st {};
    Read result = Read::Refused;
    if (::fstat(fd, &st) != 0) {
        *error = std::string("cannot read the settings file (") + std::strerror(errno) + "): " + path;
    } else if (!S_ISREG(st.st_mode)) {
        *error = "the settings file is not a regular file: " + path;
    } else if (st.st_size > kMaxSettingsFile) {
        *error = TooLarge(path);
    } else {
        // Read one byte past the bound, so that a file growing meanwhile is refused too.
        text->clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = std::string("cannot read the settings file (") + std::strerror(errno) + "): " + path;
                break;
            }
            if (n == 0) {
                result = Read::Text;
                break;
            }
            text->append(buffer, static_cast<size_t>(n));
            if (text->size() > static_cast<size_t>(kMaxSettingsFile)) {
                *error = TooLarge(path);
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

class FileSettings : public SettingsSource {
public:
    bool Load(DeviceSettings* settings, std::string* error) override {
        std::string path;
        if (const char* p = std::getenv("J2534D_CONFIG"); p && *p) {
            path = p;
        } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
            path = std::string(x) + "/dravik/j2534d.conf";
        } else if (const char* h = std::getenv("HOME"); h && *h) {
            path = std::string(h) + "/.config/dravik/j2534d.conf";
        }
        std::string text;
        const Read read = path.empty() ? Read::Missing : ReadSettingsFile(path, &text, error);
        if (read == Read::Refused) return false;
        if (read == Read::Text && !ParseSettingsText(text, settings, error)) {
            *error = *error + " in " + path;
            return false;
        }
        if (const char* ip = std::getenv("J2534D_IPADDRESS"); ip && *ip) settings->host = ip;
        if (const char* port = std::getenv("J2534D_PORTNUM"); port && *port) {
            if (!ParseSettingsText(std::string("PortNum = ") + port, settings, error)) {
                *error = "J2534D_PORTNUM=" + std::string(port) + " is not a port (1 to 65535)";
                return false;
            }
        }
        // The reason first and the file last: PassThruGetLastError keeps 79
        // characters, and a long path is shortened from its start.
        if (settings->host.empty()) {
            *error = "no device address: set J2534D_IPADDRESS or IPAddress in " +
                     (path.empty() ? std::string("a settings file (J2534D_CONFIG)") : path);
            return false;
        }
        return ResolveCredentials(std::getenv("BRIVET_USER"), std::getenv("BRIVET_PASSWORD"), settings, error);
    }
};

}  // namespace

std::unique_ptr<SettingsSource> MakePlatformSettings() { return std::make_unique<FileSettings>(); }

namespace {

std::string Lowered(std::string text) {
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::string ConnectFailureReason(const std::string& host, uint16_t port, unsigned timeoutMs) {
    // As the session connects: an IPv6 address over IPv6, anything else over IPv4.
    in6_addr v6{};
    addrinfo hints{};
    hints.ai_family = inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) return Lowered(resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved));
    int error = 0;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                const int ms = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
                int ready = 0;
                do {
                    ready = ::poll(&p, 1, ms);
                } while (ready < 0 && errno == EINTR);
                socklen_t length = sizeof error;
                if (ready == 0) error = ETIMEDOUT;
                else if (ready < 0) error = errno;
                else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return error == 0 ? std::string() : Lowered(std::strerror(error));
}

}  // namespace j2534d
