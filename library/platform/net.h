#pragma once
// The library's narrow view of the platform: TCP sockets over IPv4 and IPv6, a wake-up
// for a thread that waits on a socket, and thread priority. Error numbers are
// Windows Sockets numbers on every platform. A signal that interrupts a wait,
// a send or a receive ends none of them: waits go on for the rest of their time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zrbrivet::platform {

using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;

// Windows Sockets error numbers the library looks at.
constexpr int kWsaEINTR = 10004;
constexpr int kWsaEWOULDBLOCK = 10035;
constexpr int kWsaENOBUFS = 10055;

// Starts and releases the socket services; the calls are counted.
bool NetStartup();
void NetCleanup();

// An address to connect to: four bytes (IPv4) or sixteen (IPv6), in network order.
struct Address {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    unsigned char bytes[16] = {};
};

// Parses a dotted IPv4 address.
bool ParseDotted(const std::string& host, Address* addr);
// Parses an IPv6 address in its text form ("::1", "2001:db8::7"; no brackets, no zone).
bool ParseIpv6(const std::string& host, Address* addr);

enum class Resolve { Ok, NoResult, NotInet, BadLength };
// Resolves a host name; *addr gets the first IPv4 address.
Resolve ResolveName(const std::string& host, Address* addr);

// A TCP socket of the address's family.
Socket OpenTcp(Address::Family family);
bool SetNonBlocking(Socket s);
// Turns the TCP no-delay option on or off; false when it cannot be set.
bool SetNoDelay(Socket s, bool on);
// Starts a connection: 0 when it completed at once, otherwise the error number
// (kWsaEWOULDBLOCK while it is in progress).
int StartConnect(Socket s, const Address& addr, uint16_t port);

enum class ConnectWait { Writable, Failed, NotSet, Timeout, Error };
// Waits for a connection in progress to complete; ms < 0 waits without limit.
ConnectWait WaitConnect(Socket s, int ms);
// The socket's pending error: false when it cannot be read.
bool PendingError(Socket s, int* error);

// Waits until the socket is writable: 1 writable, 0 time-out, -1 error.
int WaitWritable(Socket s, int ms);

// >= 0: bytes written; -1: *error holds the error number.
long Send(Socket s, const void* buf, size_t n, int* error);
// > 0: bytes read; 0: closed by the peer; -1: *error holds the error number.
long Recv(Socket s, void* buf, size_t n, int* error);

// Ends both directions so that every thread blocked on the socket returns.
void Shutdown(Socket s);
void Close(Socket s);

// Wakes a thread that waits in WaitReadable. Its creation can fail (no socket
// or descriptor to be had): then Error() says why.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    // The error number of a failed creation; 0 once created.
    int Error() const { return m_error; }
    void Wake();
    void Drain();

private:
    friend int WaitReadable(Socket s, Waker& waker, int ms);
    std::intptr_t m_a = -1, m_b = -1;
    int m_error = 0;
};

// Test hook: the next n wake-ups fail to be created, with the given error number.
inline std::atomic<unsigned int> g_wakerFailures{0};
inline std::atomic<int> g_wakerFailureError{0};
inline void InjectWakerFailures(unsigned int n, int error) {
    g_wakerFailureError = error;
    g_wakerFailures = n;
}
// For the Waker constructors: true (with *error set) when this creation is to fail.
inline bool TakeInjectedWakerFailure(int* error) {
    unsigned int n = g_wakerFailures.load();
    while (n != 0 && !g_wakerFailures.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 0) return false;
    *error = g_wakerFailureError.load();
    return true;
}

enum : int { kReadable = 1, kTimedOut = 0, kWoken = 2, kWaitError = -1 };
// Waits until the socket is readable or the waker is woken, at most ms.
int WaitReadable(Socket s, Waker& waker, int ms);

// Gives the calling thread the highest priority the process may set.
void RaiseCurrentThreadPriority();

}  // namespace zrbrivet::platform
