#pragma once
// Reads exactly n bytes from a raw test client's socket, waiting at most ms for
// each piece; false when the time runs out or the connection ends first.
#include <sim_net.h>

#include <cstddef>
#include <cstdint>

namespace simtest {

inline bool ReadExactly(brivetsim::net::Handle sock, uint8_t* p, size_t n, int ms) {
    namespace net = brivetsim::net;
    while (n > 0) {
        if (net::WaitReadable(sock, ms) != 1) return false;
        const long r = net::Recv(sock, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace simtest
