// The simulated bus seen from raw socket clients: what one client, its device
// schedule or the channel's ECU puts on a channel reaches the others, loopback
// and filters per client, frames the channel cannot carry, and generated bus load.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>

#include "support/case_name.h"
#include "support/raw_client.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using brivetsim::Frame;
using brivetsim::Simulator;
namespace codes = brivetsim::sim_codes;

using simtest::BusMessage;
using simtest::Client;
using simtest::Payload;
using simtest::StartSchedule;

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start());
        ASSERT_TRUE(sender.Connect(sim.Port()) && listener.Connect(sim.Port()));
        // The listener opens channel 1, as brivet dump does.
        ASSERT_TRUE(listener.Command(1, brivetsim::kCmdInit, {0}));
    }
    Simulator sim;
    Client sender, listener;
};

TEST_F(BusTest, AFrameOneClientSendsReachesTheOtherClientOnTheChannel) {
    const Frame sent = BusMessage(1, {0x01, 0x23}, {0x11, 0x22, 0x33});
    sender.Send(sent);
    const Frame got = listener.Next();
    ASSERT_EQ(got.type, brivetsim::kData);
    EXPECT_EQ(got.src, brivetsim::kDestChannel);
    EXPECT_EQ(got.srcChannel, 1);
    EXPECT_EQ(got.dest, brivetsim::kDestClient);
    ASSERT_EQ(got.body.size(), sent.body.size());
    EXPECT_EQ(got.body[0], 2);  // header length
    EXPECT_EQ(got.body[3], 3);  // data length
    EXPECT_EQ(got.body[12], 0);  // the sender's context stays with the sender
    EXPECT_EQ(Payload(got), (std::vector<uint8_t>{0x01, 0x23, 0x11, 0x22, 0x33}));
    // Without loopback the sender gets nothing back.
    EXPECT_EQ(sender.Next(300).type, 0);
}

TEST_F(BusTest, AClientThatNeverOpenedTheChannelDoesNotGetItsTraffic) {
    Client other(sim.Port());
    ASSERT_TRUE(other.Command(2, brivetsim::kCmdInit, {0}));
    sender.Send(BusMessage(1, {0x01, 0x23}, {0x44}));
    ASSERT_EQ(listener.Next().type, brivetsim::kData);
    EXPECT_EQ(other.Next(300).type, 0);
}

TEST_F(BusTest, AClientThatHasGoneNoLongerListens) {
    const auto listeners = [&] { return sim.Channels().Snapshot(1).listeners.size(); };
    ASSERT_EQ(listeners(), 1u);
    listener.Close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listeners() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(listeners(), 0u);
}

struct LoopbackCase {
    const char* name;
    bool loopback;
};
std::ostream& operator<<(std::ostream& out, const LoopbackCase& c) { return out << c.name; }

class BusLoopback : public BusTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(BusLoopback, TheSendersOwnCopyFollowsItsLoopbackAndTheOthersGetItAlways) {
    ASSERT_TRUE(sender.Command(1, GetParam().loopback ? brivetsim::kCmdTxLoopOn : brivetsim::kCmdTxLoopOff));
    sender.Send(BusMessage(1, {0x00, 0x00, 0x07, 0xDF}, {0x02, 0x01, 0x00}));
    const Frame other = listener.Next();
    ASSERT_EQ(other.type, brivetsim::kData);
    EXPECT_EQ(Payload(other), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00}));
    const Frame own = sender.Next(GetParam().loopback ? zrtest::kEventWaitMs : 300);
    if (GetParam().loopback) {
        ASSERT_EQ(own.type, brivetsim::kData);
        EXPECT_EQ(own.body[12], 0x5A);  // the looped copy keeps the sender's context
        EXPECT_EQ(Payload(own), Payload(other));
    } else {
        EXPECT_EQ(own.type, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, BusLoopback,
                         ::testing::Values(LoopbackCase{"LoopbackOn", true}, LoopbackCase{"LoopbackOff", false}),
                         zrtest::CaseName());

TEST_F(BusTest, EachClientsFiltersDecideWhatReachesIt) {
    // The listener passes identifier 07E8 only: one block, masked equality on the two header bytes.
    const std::vector<uint8_t> filter = {0x03, 1, 0, 0, 0, 0, 0, 0,  // pass, active; one block
                                         0, 0, 0, 2, 0, 0, 0, 0,     // offset 0, length 2, operator 0
                                         0x07, 0xE8, 0xFF, 0xFF};
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdAddFilter, filter));
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdSetDefaultFilter, {codes::kDefaultBlock}));
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdSetFilterMode, {codes::kFilterModeOn}));
    Client third(sim.Port());
    ASSERT_TRUE(third.Command(1, brivetsim::kCmdInit, {0}));

    sender.Send(BusMessage(1, {0x07, 0xDF}, {1}));
    sender.Send(BusMessage(1, {0x07, 0xE8}, {2}));
    const Frame got = listener.Next();
    ASSERT_EQ(got.type, brivetsim::kData);
    EXPECT_EQ(Payload(got), (std::vector<uint8_t>{0x07, 0xE8, 2}));
    EXPECT_EQ(listener.Next(300).type, 0);
    // A client without filters gets both.
    EXPECT_EQ(Payload(third.Next()), (std::vector<uint8_t>{0x07, 0xDF, 1}));
    EXPECT_EQ(Payload(third.Next()), (std::vector<uint8_t>{0x07, 0xE8, 2}));
}

// Who hears a frame a device schedule of the sender puts on a channel.
struct ScheduledCase {
    const char* name;
    uint8_t channel;
    std::vector<uint8_t> header;
    bool listenerFilters;  // the listener passes identifier 07E8 only
    bool loopback;         // the sender turned loopback on for the channel
    bool listenerHears, senderHears;
};
std::ostream& operator<<(std::ostream& out, const ScheduledCase& c) { return out << c.name; }

class BusScheduled : public BusTest, public ::testing::WithParamInterface<ScheduledCase> {};

TEST_P(BusScheduled, AScheduledFrameGoesOnTheBusLikeTheSendersOwn) {
    const ScheduledCase& c = GetParam();
    if (c.listenerFilters) {
        const std::vector<uint8_t> filter = {0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x07, 0xE8, 0xFF, 0xFF};
        ASSERT_TRUE(listener.Command(1, brivetsim::kCmdAddFilter, filter));
        ASSERT_TRUE(listener.Command(1, brivetsim::kCmdSetDefaultFilter, {codes::kDefaultBlock}));
        ASSERT_TRUE(listener.Command(1, brivetsim::kCmdSetFilterMode, {codes::kFilterModeOn}));
    }
    if (c.loopback) {
        ASSERT_TRUE(sender.Command(c.channel, brivetsim::kCmdTxLoopOn));
    }
    const Frame message = BusMessage(c.channel, c.header, {0x44, 0x55});
    ASSERT_TRUE(StartSchedule(sender, message));
    std::vector<uint8_t> expected = c.header;
    expected.insert(expected.end(), {0x44, 0x55});

    const Frame heard = listener.Next(c.listenerHears ? zrtest::kEventWaitMs : 300);
    if (c.listenerHears) {
        ASSERT_EQ(heard.type, brivetsim::kData);
        EXPECT_EQ(heard.src, brivetsim::kDestChannel);
        EXPECT_EQ(heard.srcChannel, c.channel);
        EXPECT_EQ(heard.body[12], 0);  // the sender's context stays with the sender
        EXPECT_EQ(Payload(heard), expected);
    } else {
        EXPECT_EQ(heard.type, 0);
    }
    // The sender's copy, then the end of its schedule.
    Frame own = sender.Next();
    if (c.senderHears) {
        ASSERT_EQ(own.type, brivetsim::kData);
        EXPECT_EQ(own.srcChannel, c.channel);
        EXPECT_EQ(Payload(own), expected);
        own = sender.Next();
    }
    EXPECT_EQ(own.type, brivetsim::kEvent);
    EXPECT_EQ(sender.Next(300).type, 0);
    EXPECT_EQ(listener.Next(300).type, 0);
    EXPECT_EQ(sim.BusRecord().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Schedule, BusScheduled,
    ::testing::Values(ScheduledCase{"ListenerOnTheChannel", 1, {0x01, 0x23}, false, false, true, false},
                      ScheduledCase{"SenderWithLoopback", 1, {0x01, 0x23}, false, true, true, true},
                      ScheduledCase{"ListenerOnAnotherChannel", 2, {0x01, 0x23}, false, true, false, true},
                      ScheduledCase{"FilterPasses", 1, {0x07, 0xE8}, true, false, true, false},
                      ScheduledCase{"FilterBlocks", 1, {0x07, 0xDF}, true, false, false, false}),
    zrtest::CaseName());

// The channel's ECU answers a request wherever it came from: the answer reaches
// the channel's listeners (the sender too, as bus traffic) and no other client.
struct EcuAnswerCase {
    const char* name;
    bool scheduled;  // the request comes from a device schedule of the sender
};
std::ostream& operator<<(std::ostream& out, const EcuAnswerCase& c) { return out << c.name; }

class BusEcuAnswer : public BusTest, public ::testing::WithParamInterface<EcuAnswerCase> {};

TEST_P(BusEcuAnswer, TheAnswerReachesTheChannelsListenersOnly) {
    Client other(sim.Port());
    ASSERT_TRUE(other.Command(2, brivetsim::kCmdInit, {0}));
    ASSERT_TRUE(sender.Command(1, brivetsim::kCmdInit, {0}));
    const Frame request = BusMessage(1, {0x07, 0xE0}, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0});
    if (GetParam().scheduled) {
        ASSERT_TRUE(StartSchedule(sender, request));
    } else {
        sender.Send(request);
    }
    const std::vector<uint8_t> answer = {0x07, 0xE8, 0x02, 0x7E, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

    EXPECT_EQ(Payload(listener.Next()), (std::vector<uint8_t>{0x07, 0xE0, 0x02, 0x3E, 0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Payload(listener.Next()), answer);
    Frame own = sender.Next();
    ASSERT_EQ(own.type, brivetsim::kData);
    EXPECT_EQ(Payload(own), answer);
    EXPECT_EQ(other.Next(300).type, 0);
}

INSTANTIATE_TEST_SUITE_P(Request, BusEcuAnswer,
                         ::testing::Values(EcuAnswerCase{"FromAClient", false}, EcuAnswerCase{"FromASchedule", true}),
                         zrtest::CaseName());

struct RefusedCase {
    const char* name;
    std::vector<uint8_t> header, data, extra;
};
std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }

class BusRefuses : public BusTest, public ::testing::WithParamInterface<RefusedCase> {};

// Channel 1 takes 2- and 4-byte headers, 0 to 8 data bytes and no extra bytes.
TEST_P(BusRefuses, AFrameTheChannelCannotCarryNeverReachesTheBus) {
    ASSERT_TRUE(sender.Command(1, brivetsim::kCmdTxLoopOn));
    sender.Send(BusMessage(1, GetParam().header, GetParam().data, GetParam().extra));
    // A frame that fits, after it: the only one anybody gets (to an identifier
    // no simulated ECU answers).
    sender.Send(BusMessage(1, {0x01, 0x23}, {0x02, 0x3E, 0x00}));
    for (Client* c : {&sender, &listener}) {
        const Frame got = c->Next();
        ASSERT_EQ(got.type, brivetsim::kData);
        EXPECT_EQ(Payload(got), (std::vector<uint8_t>{0x01, 0x23, 0x02, 0x3E, 0x00}));
        EXPECT_EQ(c->Next(200).type, 0);
    }
    const auto state = sim.Channels().Snapshot(1);
    EXPECT_EQ(state.transmitted.size(), 1u);
    EXPECT_EQ(state.framesSent, 1u);
    EXPECT_EQ(state.refused, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BusRefuses,
    ::testing::Values(RefusedCase{"NineDataBytes", {0x07, 0xE0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
                      RefusedCase{"OneByteHeader", {0x7E}, {1}, {}},
                      RefusedCase{"ThreeByteHeader", {0x00, 0x07, 0xE0}, {1}, {}},
                      RefusedCase{"NoHeader", {}, {1}, {}},
                      RefusedCase{"ExtraBytes", {0x07, 0xE0}, {1}, {0xEE}}),
    zrtest::CaseName());

TEST_F(BusTest, AFrameAtTheChannelsLimitsIsCarried) {
    sender.Send(BusMessage(1, {0x18, 0xDA, 0xF1, 0x10}, {1, 2, 3, 4, 5, 6, 7, 8}));
    sender.Send(BusMessage(1, {0x07, 0xE0}, {}));
    EXPECT_EQ(Payload(listener.Next()), (std::vector<uint8_t>{0x18, 0xDA, 0xF1, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Payload(listener.Next()), (std::vector<uint8_t>{0x07, 0xE0}));
    EXPECT_EQ(sim.Channels().Snapshot(1).refused, 0u);
}

TEST(BusLimits, AChannelsMinimumLengthsAreEnforcedToo) {
    brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
    d.channels[0].dataMin = 2;
    d.channels[0].extraMin = 1;
    d.channels[0].extraMax = 2;
    Simulator sim(d);
    ASSERT_TRUE(sim.Start());
    Client sender(sim.Port()), listener(sim.Port());
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdInit, {0}));
    sender.Send(BusMessage(1, {0x07, 0xE0}, {1}, {0xEE}));        // one data byte: too few
    sender.Send(BusMessage(1, {0x07, 0xE0}, {1, 2}, {}));         // no extra byte: too few
    sender.Send(BusMessage(1, {0x07, 0xE0}, {1, 2}, {0xEE, 0xEF, 0xF0}));  // three extra bytes: too many
    sender.Send(BusMessage(1, {0x07, 0xE0}, {1, 2}, {0xEE}));
    const Frame got = listener.Next();
    ASSERT_EQ(got.type, brivetsim::kData);
    EXPECT_EQ(Payload(got), (std::vector<uint8_t>{0x07, 0xE0, 1, 2, 0xEE}));
    EXPECT_EQ(got.body[4], 1);  // extra length
    EXPECT_EQ(listener.Next(200).type, 0);
    EXPECT_EQ(sim.Channels().Snapshot(1).refused, 3u);
}

// ---- generated bus load ------------------------------------------------------

TEST(BusLoad, EveryChannelCarriesTheRateAndEachListenerGetsAllOfItsChannels) {
    constexpr unsigned kRate = 2000;  // frames per second on every channel
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    Client a(sim.Port()), b(sim.Port());
    // a listens on channels 1 and 3, b on 2 only.
    ASSERT_TRUE(a.Command(1, brivetsim::kCmdInit, {0}));
    ASSERT_TRUE(a.Command(3, brivetsim::kCmdInit, {0}));
    ASSERT_TRUE(b.Command(2, brivetsim::kCmdInit, {0}));

    const auto start = std::chrono::steady_clock::now();
    sim.SetBusLoad(kRate);
    std::map<uint8_t, uint64_t> gotA, gotB;
    std::map<uint8_t, std::set<std::vector<uint8_t>>> ids;
    std::set<size_t> lengths, headers;
    auto take = [&](Client& c, std::map<uint8_t, uint64_t>& got, int ms, bool window) {
        for (Frame f = c.Next(ms); f.type != 0; f = c.Next(ms)) {
            ASSERT_EQ(f.type, brivetsim::kData);
            const size_t header = f.body[0], data = (size_t{f.body[2]} << 8) | f.body[3];
            ASSERT_TRUE(header == 2 || header == 4) << header;
            ASSERT_LE(data, 8u);
            ASSERT_EQ(f.body.size(), 16 + header + data);
            ++got[f.srcChannel];
            ids[f.srcChannel].insert({f.body.begin() + 16, f.body.begin() + 16 + static_cast<long>(header)});
            lengths.insert(data);
            headers.insert(header);
            if (window && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(600)) return;
        }
    };
    take(a, gotA, 1000, true);
    sim.SetBusLoad(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Drain what was generated before the load stopped.
    take(a, gotA, 300, false);
    take(b, gotB, 300, false);

    const uint64_t carried1 = sim.Channels().Snapshot(1).framesCarried;
    for (uint8_t ch = 1; ch <= 4; ++ch) {
        const uint64_t carried = sim.Channels().Snapshot(ch).framesCarried;
        // Never more than the rate allows; at least a quarter of it even on a busy machine.
        EXPECT_LE(carried, static_cast<uint64_t>(kRate * (seconds + 0.05))) << "ch" << int(ch);
        EXPECT_GE(carried, static_cast<uint64_t>(kRate * 0.5 * 0.25)) << "ch" << int(ch);
        // Every channel runs at the same rate.
        EXPECT_LE(carried, carried1 + kRate / 5) << "ch" << int(ch);
        EXPECT_GE(carried + kRate / 5, carried1) << "ch" << int(ch);
    }
    // Each listener got every frame of its channels and nothing of the others.
    EXPECT_EQ(gotA[1], sim.Channels().Snapshot(1).framesCarried);
    EXPECT_EQ(gotA[3], sim.Channels().Snapshot(3).framesCarried);
    EXPECT_EQ(gotB[2], sim.Channels().Snapshot(2).framesCarried);
    EXPECT_EQ(gotA.count(2) + gotA.count(4) + gotB.count(1) + gotB.count(3) + gotB.count(4), 0u);
    // Several identifiers per channel, 11-bit and 29-bit, and several lengths.
    for (uint8_t ch : {1, 2, 3}) EXPECT_GE(ids[ch].size(), 5u) << "ch" << int(ch);
    EXPECT_EQ(headers, (std::set<size_t>{2, 4}));
    EXPECT_GE(lengths.size(), 3u);
    EXPECT_TRUE(lengths.count(8));
}

TEST(BusLoad, ZeroStopsTheLoad) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    Client a(sim.Port());
    ASSERT_TRUE(a.Command(1, brivetsim::kCmdInit, {0}));
    sim.SetBusLoad(1000);
    EXPECT_EQ(a.Next().type, brivetsim::kData);
    sim.SetBusLoad(0);
    while (a.Next(300).type != 0) {
    }
    const uint64_t carried = sim.Channels().Snapshot(1).framesCarried;
    EXPECT_EQ(a.Next(300).type, 0);
    EXPECT_EQ(sim.Channels().Snapshot(1).framesCarried, carried);
}

}  // namespace
