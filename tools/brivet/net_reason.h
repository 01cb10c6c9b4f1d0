#pragma once
// Why a connection fails, in the system's own words: the library's status
// says that connecting failed, this says why ("Connection refused"). One
// implementation per platform (platform/posix, platform/win32).
#include <string>

namespace brivet::net {

// Tries one TCP connection to host:port over IPv4, waiting at most timeoutMs,
// and closes it again. The system's text for the failure; empty when the
// connection could be made.
std::string ConnectFailureReason(const std::string& host, unsigned port, unsigned timeoutMs);

}  // namespace brivet::net
