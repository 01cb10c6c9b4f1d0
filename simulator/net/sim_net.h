#pragma once
// The simulator's own small socket layer: blocking TCP (IPv4; a listener on
// IPv6 as well), with a
// POSIX and a Winsock implementation. Nothing here is shared with the library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace brivetsim::net {

using Handle = std::intptr_t;
constexpr Handle kInvalid = -1;

// Starts and releases the platform's socket services (counted).
bool Startup();
void Cleanup();

// A listening socket on host:port (port 0 picks a free one); *bound gets the port.
// host is an IPv4 or IPv6 address or a host name (its first address that takes
// the socket). On failure ListenError() says why, in the system's words.
Handle Listen(const std::string& host, uint16_t port, uint16_t* bound);
// Why the last Listen of this thread failed ("Address already in use").
std::string ListenError();
// Waits up to ms milliseconds for the socket to become readable: 1 ready, 0 time-out, -1 error.
int WaitReadable(Handle h, int ms);
Handle Accept(Handle listener);
// A blocking connection to host:port, or kInvalid.
Handle Connect(const std::string& host, uint16_t port);

// >0 bytes received, 0 closed by the peer, <0 error.
long Recv(Handle h, void* buf, size_t n);
// Writes everything; false on error.
bool SendAll(Handle h, const void* buf, size_t n);

void SetNoDelay(Handle h);
void SetBuffers(Handle h, int bytes);
// Ends both directions; a receive or send blocked on the socket in another thread fails.
void ShutdownBoth(Handle h);
void Close(Handle h);

}  // namespace brivetsim::net
