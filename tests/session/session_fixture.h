#pragma once
// A session against an in-process simulator on an ephemeral loopback port.
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {

inline std::string StatusText(const zrBrivetLibObject& o, unsigned int* code = nullptr) {
    char text[127];
    unsigned int c = 0;
    o.GetLastOpStatus(&c, text);
    if (code) *code = c;
    return text;
}

// Polls a condition that another thread makes true (the session offers no event for it).
template <typename Pred>
bool Eventually(Pred pred, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline zrBrivetNode Node(unsigned char type, unsigned char id) {
    zrBrivetNode n;
    n.SetNodeType(type);
    n.SetNodeId(id);
    return n;
}

class SessionTest : public ::testing::Test {
protected:
    static constexpr unsigned char kSource = 3;

    void SetUp() override { ASSERT_TRUE(sim.Start()); }
    void TearDown() override {
        session.EndSession(true);
        sim.Stop();
    }

    bool Begin(const std::string& user = "brivet", const std::string& password = "brivet") {
        return session.BeginSession("127.0.0.1", user, password, kSource, sim.Port());
    }
    void BeginOk() {
        ASSERT_TRUE(Begin()) << StatusText(session);
        ASSERT_TRUE(sim.WaitForRecord(2, 2000));
        client = sim.LastClient();
    }
    std::vector<brivetsim::Received> RecordOf(uint8_t type) const {
        std::vector<brivetsim::Received> out;
        for (auto& r : sim.Record())
            if (r.frame.type == type) out.push_back(r);
        return out;
    }

    brivetsim::Simulator sim;
    zrBrivet session;
    int client = 0;
};

}  // namespace sessiontest
