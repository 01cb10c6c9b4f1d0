#pragma once
// A library session against an in-process simulator on an ephemeral loopback
// port. The simulator starts in SetUp; fixtures that want the session begun
// before every case call BeginOk() there too.
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "status.h"
#include "wait.h"

namespace zrtest {

class SimulatorSession : public ::testing::Test {
protected:
    static constexpr unsigned char kSource = 3;

    explicit SimulatorSession(brivetsim::DeviceConfig device = brivetsim::DeviceConfig::Default())
        : sim(std::move(device)) {}

    void SetUp() override { ASSERT_TRUE(sim.Start()); }
    void TearDown() override {
        session.EndSession(true);
        sim.Stop();
    }

    bool Begin(const std::string& user = "brivet", const std::string& password = "brivet") {
        return session.BeginSession("127.0.0.1", user, password, kSource, sim.Port());
    }
    // Begins the session and waits until the simulator holds its register and
    // configuration commands; client is then the session's client id.
    void BeginOk() {
        ASSERT_TRUE(Begin()) << StatusOf(session);
        ASSERT_TRUE(sim.WaitForRecord(2, kEventWaitMs));
        client = static_cast<unsigned char>(sim.LastClient());
    }

    // The frames the simulator received since mark (an index into its record).
    std::vector<brivetsim::Received> Since(size_t mark) const {
        auto all = sim.Record();
        if (mark >= all.size()) return {};
        return std::vector<brivetsim::Received>(all.begin() + static_cast<long>(mark), all.end());
    }
    size_t Mark() const { return sim.Record().size(); }

    brivetsim::Simulator sim;
    zrBrivet session;
    unsigned char client = 0;
};

}  // namespace zrtest
