#pragma once
// Why the device's server cannot be reached, in the system's words. The
// session says only that connecting failed; this tries one TCP connection to
// the same address and port and names the system's reason ("connection
// refused"). One implementation per platform, beside its settings source.

#include <cstdint>
#include <string>

namespace j2534d {

// Tries one IPv4 TCP connection to host:port, waiting at most timeoutMs, and
// closes it again. The reason in lower case; empty when the connection could
// be made (the server came up meanwhile).
std::string ConnectFailureReason(const std::string& host, uint16_t port, unsigned timeoutMs);

// What PassThru calls to learn the reason: the function above, or a test's own.
using ConnectProbe = std::string (*)(const std::string& host, uint16_t port, unsigned timeoutMs);

}  // namespace j2534d
