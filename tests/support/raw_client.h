#pragma once
// A blocking client of the simulator that writes and reads whole frames on a
// plain loopback socket, for tests of the device side without the library.
#include <brivetsim/simulator.h>
#include <sim_net.h>

#include <gtest/gtest.h>

#include "wait.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zrtest {

class RawClient {
public:
    RawClient() = default;
    explicit RawClient(uint16_t port) { Connect(port); }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connect(uint16_t port) {
        Close();
        m_sock = brivetsim::net::Connect("127.0.0.1", port);
        return Ok();
    }
    bool Ok() const { return m_sock != brivetsim::net::kInvalid; }
    // Makes the socket's buffers small, so that a client that stops reading fills them soon.
    void SmallBuffers() { brivetsim::net::SetBuffers(m_sock, 4096); }
    void Close() {
        if (m_sock != brivetsim::net::kInvalid) brivetsim::net::Close(m_sock);
        m_sock = brivetsim::net::kInvalid;
    }
    // Sends a frame; false when the connection is gone (no test failure of its own).
    bool TrySend(const brivetsim::Frame& f) {
        const auto b = f.Encode();
        return brivetsim::net::SendAll(m_sock, b.data(), b.size());
    }
    // Ends both directions, also for a send blocked in another thread.
    void Shutdown() { brivetsim::net::ShutdownBoth(m_sock); }
    void Send(const brivetsim::Frame& f) {
        const auto b = f.Encode();
        ASSERT_TRUE(brivetsim::net::SendAll(m_sock, b.data(), b.size()));
    }
    // The next frame's wire bytes; empty when nothing arrives within ms or the peer closed.
    std::vector<uint8_t> NextWire(int ms = kEventWaitMs) {
        std::vector<uint8_t> out(8);
        if (!ReadExactly(out.data(), 8, ms)) return {};
        const size_t len = (size_t{out[4]} << 8) | out[5];
        out.resize(8 + ((len + 3) & ~size_t{3}));
        if (!ReadExactly(out.data() + 8, out.size() - 8, ms)) return {};
        return out;
    }
    // The next frame; a frame of type 0 when nothing arrives within ms or the peer closed.
    brivetsim::Frame Next(int ms = kEventWaitMs) {
        brivetsim::Frame f;
        const std::vector<uint8_t> w = NextWire(ms);
        if (w.empty()) return f;
        f.src = w[0];
        f.srcChannel = w[1];
        f.dest = w[2];
        f.destChannel = w[3];
        f.type = w[6];
        f.body.assign(w.begin() + 8, w.begin() + 8 + ((long{w[4]} << 8) | w[5]));
        return f;
    }

protected:
    // Reads exactly n bytes, waiting at most ms for each piece; false when the
    // time runs out or the connection ends first.
    bool ReadExactly(uint8_t* p, size_t n, int ms) {
        while (n > 0) {
            if (brivetsim::net::WaitReadable(m_sock, ms) != 1) return false;
            const long r = brivetsim::net::Recv(m_sock, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    brivetsim::net::Handle m_sock = brivetsim::net::kInvalid;
};

}  // namespace zrtest
