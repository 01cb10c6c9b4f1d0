#pragma once
// Why a connection fails, in the system's own words: the library's status
// says that connecting failed, this says why ("Connection refused"). One
// implementation per platform (platform/posix, platform/win32).
#include <cstddef>
#include <string>

namespace brivet::net {

// Tries one TCP connection to host:port over IPv4, waiting at most timeoutMs,
// and closes it again. The system's text for the failure; empty when the
// connection could be made.
std::string ConnectFailureReason(const std::string& host, unsigned port, unsigned timeoutMs);

// Connects to host:port over IPv4, sends nothing and returns the first bytes
// (at most max) that the server sends by itself within timeoutMs; empty when
// it sends none (a Brivet server waits for the client's registration).
std::string FirstBytes(const std::string& host, unsigned port, unsigned timeoutMs, size_t max);

}  // namespace brivet::net
