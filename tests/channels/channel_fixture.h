#pragma once
// Channels of a session against an in-process simulator on an ephemeral
// loopback port, with the wire images the simulator recorded.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace channeltest {

using Bytes = std::vector<unsigned char>;

// "03 01 00 ab" -> {0x03, 0x01, 0x00, 0xab}
inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<unsigned char>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Status {
    unsigned int code;
    std::string text;
};

inline Status StatusOf(const zrBrivetLibObject& o) {
    Status s{};
    char text[127];
    o.GetLastOpStatus(&s.code, text);
    s.text = text;
    return s;
}

#define EXPECT_STATUS(object, wantCode, wantText)        \
    do {                                                 \
        const ::channeltest::Status s_ = ::channeltest::StatusOf(object); \
        EXPECT_EQ(s_.code, (wantCode));                  \
        EXPECT_EQ(s_.text, (wantText));                  \
    } while (0)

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

class ChannelTest : public ::testing::Test {
protected:
    static constexpr unsigned char kSource = 3;

    // The device the test runs against; four CAN channels unless overridden.
    virtual brivetsim::DeviceConfig Device() { return brivetsim::DeviceConfig::Default(); }

    void SetUp() override {
        sim = std::make_unique<brivetsim::Simulator>(Device());
        ASSERT_TRUE(sim->Start());
        ASSERT_TRUE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim->Port()))
            << StatusOf(session).text;
        ASSERT_TRUE(sim->WaitForRecord(2, 2000));
        client = static_cast<unsigned char>(sim->LastClient());
    }
    void TearDown() override {
        session.EndSession(true);
        sim->Stop();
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

    // The frames received since mark (an index into the record).
    std::vector<brivetsim::Received> Since(size_t mark) const {
        auto all = sim->Record();
        if (mark >= all.size()) return {};
        return std::vector<brivetsim::Received>(all.begin() + static_cast<long>(mark), all.end());
    }
    size_t Mark() const { return sim->Record().size(); }
    // The last frame a client sent.
    Bytes LastWire() const {
        auto all = sim->Record();
        return all.empty() ? Bytes{} : Bytes(all.back().wire.begin(), all.back().wire.end());
    }
    // After a refused operation: one command through another channel proves
    // that the simulator has everything sent before it, and nothing was.
    void ExpectNothingSentSince(size_t mark) {
        zrChannel probe;
        Load(&probe, sim->Config().channels.back().number);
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
        sim->SetHandler(dest, cmd, [code, data](brivetsim::Simulator&, const brivetsim::Request&) {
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

    std::unique_ptr<brivetsim::Simulator> sim;
    zrBrivet session;
    unsigned char client = 0;
};

}  // namespace channeltest
