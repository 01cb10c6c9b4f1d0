#pragma once
// A session against the in-process simulator, with the commands it sent read
// back from the simulator's record.
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/builder_access.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/eventually.h"
#include "support/simulator_session.h"
#include "support/status.h"

namespace servicestest {

using zrbrivet::detail::BuilderAccess;
using zrtest::Bytes;
using zrtest::CaseName;
using zrtest::Concat;
using zrtest::Eventually;
using zrtest::Hex;
using zrtest::Status;
using zrtest::StatusOf;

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

class ServicesTest : public zrtest::SimulatorSession {
protected:
    using SimulatorSession::SimulatorSession;

    void SetUp() override {
        SimulatorSession::SetUp();
        if (HasFatalFailure()) return;
        // Every answer is expected: a busy machine or a sanitizer must not time
        // it out. Tests of time-outs set their own.
        session.SetTimeout(zrtest::kEventWaitMs);
        BeginOk();
        sim.ClearRecord();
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
};

}  // namespace servicestest
