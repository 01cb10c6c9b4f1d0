#pragma once
// A session against an in-process simulator on an ephemeral loopback port.
// Included by suites outside this folder too, hence the relative path.
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../support/eventually.h"
#include "../support/node.h"
#include "../support/simulator_session.h"
#include "../support/status.h"

namespace sessiontest {

using zrtest::Eventually;
using zrtest::Node;
using zrtest::StatusText;

// The simulator runs; each case begins the session itself (BeginOk).
class SessionTest : public zrtest::SimulatorSession {
protected:
    std::vector<brivetsim::Received> RecordOf(uint8_t type) const {
        std::vector<brivetsim::Received> out;
        for (auto& r : sim.Record())
            if (r.frame.type == type) out.push_back(r);
        return out;
    }
};

}  // namespace sessiontest
