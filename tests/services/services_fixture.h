#pragma once
// A session against the in-process simulator, with the commands it sent read
// back from the simulator's record.
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/builder_access.h"

namespace servicestest {

using Bytes = std::vector<uint8_t>;
using zrbrivet::detail::BuilderAccess;

// "03 01 00 ab" -> {0x03, 0x01, 0x00, 0xab}
inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Status {
    unsigned int code = 0;
    std::string text;
};

inline Status StatusOf(const zrBrivetLibObject& o) {
    Status s;
    char text[127];
    o.GetLastOpStatus(&s.code, text);
    s.text = text;
    return s;
}

template <typename Pred>
bool Eventually(Pred pred, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A data frame whose payload is all bus-message data.
inline zrDataFrame DataFrame(const Bytes& payload) {
    zrDataFrame f;
    f.SetDataLength(static_cast<unsigned short>(payload.size()));
    if (!payload.empty()) f.SetPayload(payload.data());
    return f;
}

// One command a client sent: its header bytes and its command data.
struct Sent {
    uint8_t dest, destChannel, id, context;
    Bytes data;
};

struct Case {
    const char* name;
};
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

class ServicesTest : public ::testing::Test {
protected:
    static constexpr unsigned char kSource = 3;

    void SetUp() override {
        ASSERT_TRUE(sim.Start());
        ASSERT_TRUE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port()))
            << StatusOf(session).text;
        client = sim.LastClient();
        sim.ClearRecord();
    }
    void TearDown() override {
        session.EndSession(true);
        sim.Stop();
    }

    // The commands sent so far, optionally only those to dest.
    std::vector<Sent> Commands(int dest = -1) const {
        std::vector<Sent> out;
        for (const auto& r : sim.Record()) {
            if (r.frame.type != brivetsim::kCommand || r.frame.body.size() < 4) continue;
            if (dest >= 0 && r.frame.dest != dest) continue;
            out.push_back(Sent{r.frame.dest, r.frame.destChannel, r.frame.body[0], r.frame.body[1],
                               Bytes(r.frame.body.begin() + 4, r.frame.body.end())});
        }
        return out;
    }
    // The command data of the only command sent; fails the test otherwise.
    Sent Only() const {
        const auto all = Commands();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Sent{} : all.back();
    }
    void ExpectStatus(unsigned int code, const std::string& text) const {
        const Status s = StatusOf(session);
        EXPECT_EQ(s.code, code) << s.text;
        EXPECT_EQ(s.text, text);
    }

    brivetsim::Simulator sim;
    zrBrivet session;
    int client = 0;
};

}  // namespace servicestest
