#pragma once
// Channels of a session against an in-process simulator on an ephemeral
// loopback port, with the wire images the simulator recorded.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/case_name.h"
#include "support/simulator_session.h"
#include "support/status.h"

namespace channeltest {

using zrtest::Bytes;
using zrtest::Concat;
using zrtest::Hex;
using zrtest::StatusOf;

// A channel block of the simulated device.
inline brivetsim::ChannelConfig ChannelBlock(uint8_t number, const std::string& name, uint32_t mask = 0x14) {
    brivetsim::ChannelConfig c;
    c.name = name;
    c.version = "1.0";
    c.security = "none";
    c.serial = "SER-" + name;
    c.headerMask = mask;
    c.dataMax = 8;
    c.number = number;
    c.type = 1;
    c.slot = 1;
    return c;
}

class ChannelTest : public zrtest::SimulatorSession {
protected:
    // Four CAN channels unless the case's fixture names its own device.
    explicit ChannelTest(brivetsim::DeviceConfig device = brivetsim::DeviceConfig::Default())
        : SimulatorSession(std::move(device)) {}

    void SetUp() override {
        SimulatorSession::SetUp();
        if (HasFatalFailure()) return;
        // Generous for slow runs (sanitizers, Wine); tests of time-outs set their own.
        session.SetTimeout(zrtest::kEventWaitMs);
        BeginOk();
    }

    // Loads the channel with the given number by enumerating the session's records.
    void Load(zrChannel* channel, unsigned char number) {
        ASSERT_TRUE(session.GetFirstChannel(channel)) << StatusOf(session).text;
        for (;;) {
            unsigned char id = 0;
            channel->GetNodeId(&id);
            if (id == number) return;
            ASSERT_TRUE(session.GetNextChannel(channel)) << "no channel " << int{number};
        }
    }

    // The last frame a client sent.
    Bytes LastWire() const {
        auto all = sim.Record();
        return all.empty() ? Bytes{} : Bytes(all.back().wire.begin(), all.back().wire.end());
    }
    // After a refused operation: one command through another channel proves
    // that the simulator has everything sent before it, and nothing was.
    void ExpectNothingSentSince(size_t mark) {
        zrChannel probe;
        Load(&probe, sim.Config().channels.back().number);
        ASSERT_TRUE(probe.Init(0x7E)) << StatusOf(probe).text;
        const auto frames = Since(mark);
        ASSERT_EQ(frames.size(), 1u) << "something was sent";
        EXPECT_EQ(frames[0].frame.body.size(), 5u);
        EXPECT_EQ(frames[0].frame.body[4], 0x7E);
    }

    // The wire image of a command frame the session sends: header with the
    // session's source and client id, then the body padded with zeros.
    Bytes CommandWire(uint8_t dest, uint8_t destChannel, const Bytes& body) const {
        Bytes out(8 + ((body.size() + 3) & ~size_t{3}), 0);
        const unsigned char header[8] = {kSource, client, dest, destChannel, static_cast<unsigned char>(body.size() >> 8),
                                         static_cast<unsigned char>(body.size()), 1, 0};
        for (size_t i = 0; i < 8; ++i) out[i] = header[i];
        for (size_t i = 0; i < body.size(); ++i) out[8 + i] = body[i];
        return out;
    }

    // Replaces the simulator's answer to one command.
    void Answer(uint8_t dest, uint8_t cmd, uint32_t code, const Bytes& data) {
        sim.SetHandler(dest, cmd, [code, data](brivetsim::Simulator&, const brivetsim::Request&) {
            brivetsim::Reply r;
            r.code = code;
            r.data.assign(data.begin(), data.end());
            return r;
        });
    }
    size_t CountCommands(uint8_t dest, uint8_t cmd, size_t mark = 0) const {
        size_t n = 0;
        for (auto& r : Since(mark))
            if (r.frame.type == brivetsim::kCommand && r.frame.dest == dest && !r.frame.body.empty() &&
                r.frame.body[0] == cmd)
                ++n;
        return n;
    }
};

}  // namespace channeltest
