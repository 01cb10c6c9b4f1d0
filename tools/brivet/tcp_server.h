#pragma once
// The listening side of TCP (IPv4 and IPv6) for `brivet socketcand`: a listening
// socket, accepted connections, reads with a time limit and whole writes.
// One implementation per platform (platform/posix, platform/win32).
#include <cstddef>
#include <cstdint>
#include <string>

namespace brivet::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Starts the platform's socket services; false with *error when it cannot.
bool Startup(std::string* error);
void Cleanup();

// Whether the text is an IPv4 or IPv6 address ("127.0.0.1", "::1").
bool IsAddress(const std::string& address);
// A socket listening on the IPv4 or IPv6 address and port (port 0: a free
// one); *bound gets the port. kNoSocket with the system's text in *error.
Socket Listen(const std::string& address, unsigned port, unsigned* bound, std::string* error);
// Waits up to ms milliseconds until the socket is readable (a listener: a
// connection is waiting): 1 ready, 0 time-out, -1 error.
int WaitReadable(Socket socket, unsigned ms);
Socket Accept(Socket listener);
// >0 bytes read, 0 the peer closed, <0 error.
long Receive(Socket socket, char* buffer, size_t size);
// Writes all bytes; false on error (a closed peer ends no process).
bool SendAll(Socket socket, const char* data, size_t size);
// Writes what the socket takes without waiting: the bytes written (0: none
// now, or a platform that writes only with SendAll), <0 error.
long TrySend(Socket socket, const char* data, size_t size);
// Each write goes out at once (no Nagle delay).
void SetNoDelay(Socket socket);
// A fixed send buffer of the size (the system does not grow it).
void SetSendBuffer(Socket socket, int bytes);
// Ends both directions: a receive blocked on the socket in another thread returns.
void Shutdown(Socket socket);
// Wakes a WaitReadable on the listening socket in another thread at once (it
// returns 1; an Accept after it may fail). The listener is not to be used
// for new clients afterwards.
void WakeListener(Socket listener);
void Close(Socket socket);

}  // namespace brivet::net
