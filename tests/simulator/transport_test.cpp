// ISO 15765-2 on the simulated bus, seen from raw clients: the device's
// transport service segments a client's message into single, first and
// consecutive frames under the receiver's flow control, collects answers by
// sending flow control itself, pads per the registration, and every listener
// of the channel sees each frame. The simulated ECUs are reached over the bus.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>

#include "support/can_cases.h"
#include "support/case_name.h"
#include "support/eventually.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using brivetsim::Frame;
using brivetsim::Simulator;
using simtest::BusMessage;
using simtest::Client;
using simtest::Payload;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kChannel = 1;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Counting(uint8_t first, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}
uint32_t Stamp(const Frame& f) {
    return (uint32_t{f.body[8]} << 24) | (uint32_t{f.body[9]} << 16) | (uint32_t{f.body[10]} << 8) | f.body[11];
}

// The answers of the test device's ECUs.
const Bytes kLongRequest = Concat({{0x2E, 0xF1, 0x90}, Counting(0x41, 17)});  // 20 bytes: three frames
const Bytes kLongAnswer = Concat({{0x62, 0x00, 0x01}, Counting(0x00, 117)});   // 120 bytes: 17 consecutive frames

// The default device plus an ECU at 7E1 (11-bit) with a long answer and one
// that takes a long request, and a 29-bit ECU at 18DA10F1.
brivetsim::DeviceConfig Device() {
    brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
    brivetsim::EcuConfig body;
    body.channel = kChannel;
    body.requestHeader = {0x07, 0xE1};
    body.replyHeader = {0x07, 0xE9};
    body.answers = {{{0x22, 0x00, 0x01}, kLongAnswer}, {kLongRequest, {0x6E, 0xF1, 0x90}}, {{0x3E, 0x00}, {0x7E, 0x00}}};
    d.ecus.push_back(body);
    brivetsim::EcuConfig j1939;
    j1939.channel = kChannel;
    j1939.requestHeader = {0x18, 0xDA, 0x10, 0xF1};
    j1939.replyHeader = {0x18, 0xDA, 0xF1, 0x10};
    j1939.answers = {{{0x3E, 0x00}, {0x7E, 0x00}}, {{0x22, 0x00, 0x01}, kLongAnswer}};
    d.ecus.push_back(j1939);
    return d;
}

struct Block {
    uint32_t send, receive, third;
};

// A registration body: identifier-size and padding codes, no extended-address
// identifiers, then the blocks.
Bytes Registration(uint8_t idSize, uint8_t pad, const std::vector<Block>& blocks) {
    Bytes body = {static_cast<uint8_t>(0x01 | (idSize << 1)), static_cast<uint8_t>(pad << 1), 0, 0};
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
    };
    for (const Block& b : blocks) {
        put(b.send);
        put(b.receive);
        put(b.third);
        put(0);
    }
    return body;
}

// A transport message for the channel's USDT service.
Frame UsdtMessage(const Bytes& header, const Bytes& data) {
    Frame f = BusMessage(kChannel, header, data);
    f.dest = brivetsim::kDestUSDT;
    return f;
}

Bytes Padded(Bytes b, uint8_t fill) {
    b.resize(8, fill);
    return b;
}

class Transport : public ::testing::Test {
protected:
    Transport() : sim(Device()) {}
    void SetUp() override {
        ASSERT_TRUE(sim.Start());
        ASSERT_TRUE(tester.Connect(sim.Port()) && monitor.Connect(sim.Port()));
        // The monitor opens the channel as brivet dump does: it hears the bus.
        ASSERT_TRUE(monitor.Command(kChannel, brivetsim::kCmdInit, {0}));
    }
    bool Register(Client& c, uint8_t idSize, uint8_t pad, const std::vector<Block>& blocks,
                  uint32_t* code = nullptr) {
        const Client::Answer a =
            c.Ask(kChannel, brivetsim::kCmdUsdtRegister, Registration(idSize, pad, blocks), brivetsim::kDestUSDT);
        if (code) *code = a.code;
        return a.answered && a.code == 0;
    }
    // The next n bus frames a listener gets (header and data each), with their frames.
    std::vector<Frame> BusFrames(Client& c, size_t n) {
        std::vector<Frame> out;
        while (out.size() < n) {
            Frame f = c.Next();
            if (f.type == 0) break;
            if (f.type == brivetsim::kData && f.src == brivetsim::kDestChannel) out.push_back(f);
        }
        EXPECT_EQ(out.size(), n) << "bus frames";
        return out;
    }
    static std::vector<Bytes> Payloads(const std::vector<Frame>& frames) {
        std::vector<Bytes> out;
        for (const Frame& f : frames) out.push_back(Payload(f));
        return out;
    }
    // The next transport message the client gets from the service (bus frames it hears are passed over).
    Frame NextUsdt(Client& c) {
        for (;;) {
            Frame f = c.Next();
            if (f.type == 0 || (f.type == brivetsim::kData && f.src == brivetsim::kDestUSDT)) return f;
        }
    }

    Simulator sim;
    Client tester, monitor;
};

// ---- single frames, padding -------------------------------------------------------------

struct PadCase {
    const char* name;
    uint8_t code;
    bool padded;
    uint8_t fill;
};
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class TransportPadding : public Transport, public ::testing::WithParamInterface<PadCase> {
protected:
    // A frame of the transport's: to 8 bytes with the fill, or as it is.
    Bytes Sent(Bytes header, Bytes data) const {
        if (GetParam().padded) data.resize(8, GetParam().fill);
        return Concat({header, data});
    }
};

TEST_P(TransportPadding, SingleFrameRequestGetsTheEcusSingleFrameAnswer) {
    ASSERT_TRUE(Register(tester, 0, GetParam().code, {{0x7E1, 0x7E9, 0}}));
    tester.Send(UsdtMessage({0x07, 0xE1}, {0x3E, 0x00}));
    const Frame answer = NextUsdt(tester);
    ASSERT_EQ(answer.type, brivetsim::kData);
    EXPECT_EQ(answer.src, brivetsim::kDestUSDT);
    EXPECT_EQ(answer.srcChannel, kChannel);
    EXPECT_EQ(answer.body[0], 2);  // an 11-bit identifier
    EXPECT_EQ(Payload(answer), (Bytes{0x07, 0xE9, 0x7E, 0x00}));
    // On the bus: the request as a single frame, the ECU's answer (the ECU pads with AA).
    EXPECT_EQ(Payloads(BusFrames(monitor, 2)),
              (std::vector<Bytes>{Sent({0x07, 0xE1}, {0x02, 0x3E, 0x00}),
                                  Concat({{0x07, 0xE9}, Padded({0x02, 0x7E, 0x00}, 0xAA)})}));
}

// Every frame the transport sends in a long exchange follows the padding code:
// first and last consecutive frame of the request, and its flow control.
TEST_P(TransportPadding, FirstConsecutiveAndFlowControlFramesArePaddedAlike) {
    ASSERT_TRUE(Register(tester, 0, GetParam().code, {{0x7E1, 0x7E9, 0}}));
    const Bytes request = Concat({{0x22, 0x00, 0x01}, Counting(0xC0, 14)});  // 17 bytes: FF 6, CF 7, CF 4
    // The ECU does not know this request: the frames are what counts here.
    tester.Send(UsdtMessage({0x07, 0xE1}, request));
    const auto frames = Payloads(BusFrames(monitor, 4));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], Concat({{0x07, 0xE1, 0x10, 17}, Bytes(request.begin(), request.begin() + 6)}));
    EXPECT_EQ(frames[1], Concat({{0x07, 0xE9}, Padded({0x30, 0x00, 0x00}, 0xAA)}));  // the ECU's flow control
    EXPECT_EQ(frames[2], Concat({{0x07, 0xE1, 0x21}, Bytes(request.begin() + 6, request.begin() + 13)}));
    EXPECT_EQ(frames[3], Sent({0x07, 0xE1}, Concat({{0x22}, Bytes(request.begin() + 13, request.end())})));

    // The transport's own flow control, for the ECU's long answer.
    tester.Send(UsdtMessage({0x07, 0xE1}, {0x22, 0x00, 0x01}));
    const auto answer = Payloads(BusFrames(monitor, 3));
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[1].at(2), 0x10);
    EXPECT_EQ(answer[2], Sent({0x07, 0xE1}, {0x30, 0x00, 0x00}));
    EXPECT_EQ(Payload(NextUsdt(tester)), Concat({{0x07, 0xE9}, kLongAnswer}));
}

INSTANTIATE_TEST_SUITE_P(Codes, TransportPadding,
                         ::testing::Values(PadCase{"None", 0, false, 0}, PadCase{"Zeros", 1, true, 0x00},
                                           PadCase{"AA", 2, true, 0xAA}, PadCase{"Fifty5", 3, true, 0x55}),
                         zrtest::CaseName());

// ---- long messages --------------------------------------------------------------------

TEST_F(Transport, ALongAnswerArrivesWholeAndTheBusShowsEveryFrameInOrder) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E1, 0x7E9, 0}}));
    Client other(sim.Port());
    ASSERT_TRUE(other.Command(kChannel, brivetsim::kCmdInit, {0}));
    tester.Send(UsdtMessage({0x07, 0xE1}, {0x22, 0x00, 0x01}));
    const Frame answer = NextUsdt(tester);
    EXPECT_EQ(Payload(answer), Concat({{0x07, 0xE9}, kLongAnswer}));
    EXPECT_EQ(answer.body[3], kLongAnswer.size());

    // Request, first frame, flow control, then 17 consecutive frames whose
    // sequence number runs 1 to F and wraps to 0: the same for every listener.
    for (Client* c : {&monitor, &other}) {
        const auto frames = BusFrames(*c, 3 + 17);
        ASSERT_EQ(frames.size(), 20u);
        EXPECT_EQ(Payload(frames[0]), (Bytes{0x07, 0xE1, 0x03, 0x22, 0x00, 0x01}));
        EXPECT_EQ(Payload(frames[1]), Concat({{0x07, 0xE9, 0x10, 120}, Bytes(kLongAnswer.begin(), kLongAnswer.begin() + 6)}));
        EXPECT_EQ(Payload(frames[2]), (Bytes{0x07, 0xE1, 0x30, 0x00, 0x00}));
        Bytes collected(kLongAnswer.begin(), kLongAnswer.begin() + 6);
        for (size_t i = 3; i < frames.size(); ++i) {
            const Bytes p = Payload(frames[i]);
            EXPECT_EQ(frames[i].body[12], 0) << "context";
            EXPECT_EQ(p.at(2), 0x20 | ((i - 2) & 0x0F)) << "frame " << i;
            collected.insert(collected.end(), p.begin() + 3, p.end());
        }
        collected.resize(kLongAnswer.size());
        EXPECT_EQ(collected, kLongAnswer);
    }
}

TEST_F(Transport, ALongRequestReachesTheEcuThroughItsFlowControl) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E1, 0x7E9, 0}}));
    tester.Send(UsdtMessage({0x07, 0xE1}, kLongRequest));
    EXPECT_EQ(Payload(NextUsdt(tester)), (Bytes{0x07, 0xE9, 0x6E, 0xF1, 0x90}));
    EXPECT_EQ(Payloads(BusFrames(monitor, 5)),
              (std::vector<Bytes>{
                  Concat({{0x07, 0xE1, 0x10, 20}, Bytes(kLongRequest.begin(), kLongRequest.begin() + 6)}),
                  Concat({{0x07, 0xE9}, Padded({0x30, 0x00, 0x00}, 0xAA)}),
                  Concat({{0x07, 0xE1, 0x21}, Bytes(kLongRequest.begin() + 6, kLongRequest.begin() + 13)}),
                  Concat({{0x07, 0xE1, 0x22}, Bytes(kLongRequest.begin() + 13, kLongRequest.end())}),
                  Concat({{0x07, 0xE9}, Padded({0x03, 0x6E, 0xF1, 0x90}, 0xAA)})}));
}

// A client without the transport reaches the ECU with raw frames just as well.
TEST_F(Transport, TheEcuTakesALongRequestInRawFramesFromAnyClient) {
    tester.Send(BusMessage(kChannel, {0x07, 0xE1}, Concat({{0x10, 20}, Bytes(kLongRequest.begin(), kLongRequest.begin() + 6)})));
    auto frames = Payloads(BusFrames(monitor, 2));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], Concat({{0x07, 0xE9}, Padded({0x30, 0x00, 0x00}, 0xAA)}));
    tester.Send(BusMessage(kChannel, {0x07, 0xE1}, Concat({{0x21}, Bytes(kLongRequest.begin() + 6, kLongRequest.begin() + 13)})));
    tester.Send(BusMessage(kChannel, {0x07, 0xE1}, Concat({{0x22}, Bytes(kLongRequest.begin() + 13, kLongRequest.end())})));
    frames = Payloads(BusFrames(monitor, 3));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], Concat({{0x07, 0xE9}, Padded({0x03, 0x6E, 0xF1, 0x90}, 0xAA)}));
}

// ---- flow control: block size, STmin, wait ----------------------------------------------

// Time stamps are the device's (microseconds); the transport asks the ECU for
// blocks of 2 frames at least 10 ms apart.
TEST_F(Transport, BlockSizeAndStminOfTheTransportPaceTheEcusAnswer) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E1, 0x7E9, 0x0000020A}}));
    tester.Send(UsdtMessage({0x07, 0xE1}, {0x22, 0x00, 0x01}));
    EXPECT_EQ(Payload(NextUsdt(tester)), Concat({{0x07, 0xE9}, kLongAnswer}));
    // Request, first frame, then (FC CF CF) eight times, then FC CF.
    const auto frames = BusFrames(monitor, 2 + 9 + 17);
    ASSERT_EQ(frames.size(), 28u);
    std::string kinds;
    std::vector<uint32_t> stamps;
    for (size_t i = 2; i < frames.size(); ++i) {
        const Bytes p = Payload(frames[i]);
        kinds += static_cast<char>('0' + (p.at(2) >> 4));
        if ((p[2] >> 4) == 3) {
            EXPECT_EQ(Bytes(p.begin() + 2, p.end()), (Bytes{0x30, 0x02, 0x0A})) << "frame " << i;
        } else {
            stamps.push_back(Stamp(frames[i]));
        }
    }
    EXPECT_EQ(kinds, "32232232232232232232232232");
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], 10000u) << "consecutive frame " << i;
}

// A raw client plays the receiving node: it asks for blocks of 2 at 10 ms.
TEST_F(Transport, TheTransportSendsUnderTheReceiversBlockSizeAndStmin) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E2, 0x7EA, 0}}));
    Client peer(sim.Port());
    ASSERT_TRUE(peer.Command(kChannel, brivetsim::kCmdInit, {0}));
    const Bytes message = Counting(0x10, 40);  // FF 6, then 5 consecutive frames
    tester.Send(UsdtMessage({0x07, 0xE2}, message));
    Bytes collected;
    std::vector<uint32_t> stamps;
    auto take = [&](size_t n) {
        for (const Frame& f : BusFrames(peer, n)) {
            const Bytes p = Payload(f);
            if ((p.at(2) >> 4) == 2) stamps.push_back(Stamp(f));
            collected.insert(collected.end(), p.begin() + ((p[2] >> 4) == 1 ? 4 : 3), p.end());
        }
    };
    take(1);
    for (int block = 0; block < 3; ++block) {
        peer.Send(BusMessage(kChannel, {0x07, 0xEA}, {0x30, 0x02, 0x0A}));
        take(block < 2 ? 2 : 1);
    }
    EXPECT_EQ(collected, message);
    ASSERT_EQ(stamps.size(), 5u);
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], 10000u) << i;
    // The monitor saw the same: FF, then FC CF CF, FC CF CF, FC CF.
    std::string kinds;
    for (const Frame& f : BusFrames(monitor, 1 + 3 + 5)) kinds += static_cast<char>('0' + (Payload(f).at(2) >> 4));
    EXPECT_EQ(kinds, "132232232");
}

// STmin as ISO 15765-2 codes it: milliseconds, F1-F9 hundreds of
// microseconds, a reserved value the longest (127 ms).
struct StminCase {
    const char* name;
    uint8_t code;
    uint32_t leastMicros;
};
void PrintTo(const StminCase& c, std::ostream* os) { *os << c.name; }

class TransportStmin : public Transport, public ::testing::WithParamInterface<StminCase> {};

TEST_P(TransportStmin, ConsecutiveFramesAreAtLeastStminApart) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E2, 0x7EA, 0}}));
    tester.Send(UsdtMessage({0x07, 0xE2}, Counting(0, 27)));  // FF 6, then 3 consecutive frames
    ASSERT_EQ(BusFrames(monitor, 1).size(), 1u);
    monitor.Send(BusMessage(kChannel, {0x07, 0xEA}, {0x30, 0x00, GetParam().code}));
    const auto frames = BusFrames(monitor, 3);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(Payload(frames[i]).at(2), 0x21 + i);
        EXPECT_GE(Stamp(frames[i]) - Stamp(frames[i - 1]), GetParam().leastMicros) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, TransportStmin,
                         ::testing::Values(StminCase{"Milliseconds", 0x05, 5000}, StminCase{"Microseconds", 0xF5, 500},
                                           StminCase{"ReservedIsTheLongest", 0x80, 127000}),
                         zrtest::CaseName());

// The ECU accepts any number of FC.WAIT frames from a raw tester and goes on at continue.
TEST_F(Transport, TheEcuWaitsWhileTheTesterSaysWait) {
    tester.Send(BusMessage(kChannel, {0x07, 0xE1}, {0x03, 0x22, 0x00, 0x01}));
    ASSERT_EQ(Payloads(BusFrames(monitor, 2)).at(1).at(2), 0x10);
    for (int i = 0; i < 3; ++i) tester.Send(BusMessage(kChannel, {0x07, 0xE1}, {0x31, 0x00, 0x00}));
    tester.Send(BusMessage(kChannel, {0x07, 0xE1}, {0x30, 0x00, 0x00}));
    const auto frames = Payloads(BusFrames(monitor, 4 + 17));
    ASSERT_EQ(frames.size(), 21u);
    for (size_t i = 4; i < frames.size(); ++i) EXPECT_EQ(frames[i].at(2), 0x20 | ((i - 3) & 0x0F)) << i;
}

struct FlowCase {
    const char* name;
    uint8_t waitLimit;   // WW of the block
    Bytes statuses;      // flow control frames before the final continue
    bool continues;      // the transfer goes on after them
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class TransportFlow : public Transport, public ::testing::WithParamInterface<FlowCase> {
protected:
    // The tester's sender goes on (one frame sent, waiting for the next flow control) or has given up.
    void SimChannelStateOf(bool continues) {
        const auto st = sim.Channels().Snapshot(kChannel);
        ASSERT_EQ(st.usdt.size(), 1u);
        const brivetsim::SimIsoTpSender& s = st.usdt.begin()->second.blocks.at(0).sender;
        EXPECT_EQ(s.active, continues);
        if (continues) {
            EXPECT_EQ(s.sent, 13u);
            EXPECT_TRUE(s.waiting);
        }
    }
};

TEST_P(TransportFlow, WaitFramesUpToTheLimitAndOverflow) {
    const FlowCase& c = GetParam();
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E2, 0x7EA, uint32_t{c.waitLimit} << 16}}));
    Client peer(sim.Port());
    ASSERT_TRUE(peer.Command(kChannel, brivetsim::kCmdInit, {0}));
    tester.Send(UsdtMessage({0x07, 0xE2}, Counting(0, 20)));  // FF 6, CF 7, CF 7
    ASSERT_EQ(Payloads(BusFrames(peer, 1)).at(0).at(2), 0x10);
    for (uint8_t status : c.statuses) peer.Send(BusMessage(kChannel, {0x07, 0xEA}, {status, 0x00, 0x00}));
    // Then continue with blocks of one frame.
    const Bytes last = {0x07, 0xEA, 0x30, 0x01, 0x00};
    peer.Send(BusMessage(kChannel, {0x07, 0xEA}, {0x30, 0x01, 0x00}));
    // Once the monitor has it, the device has handled it.
    for (;;) {
        const auto frames = Payloads(BusFrames(monitor, 1));
        ASSERT_EQ(frames.size(), 1u);
        if (frames[0] == last) break;
    }
    SimChannelStateOf(c.continues);
    if (c.continues) {
        EXPECT_EQ(Payloads(BusFrames(peer, 1)).at(0), (Bytes{0x07, 0xE2, 0x21, 6, 7, 8, 9, 10, 11, 12}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Status, TransportFlow,
    ::testing::Values(FlowCase{"NoWaitAllowed", 0, {0x31}, false}, FlowCase{"OneWaitOfOne", 1, {0x31}, true},
                      FlowCase{"TwoWaitsOfOne", 1, {0x31, 0x31}, false},
                      FlowCase{"TwoWaitsOfTwo", 2, {0x31, 0x31}, true}, FlowCase{"Overflow", 5, {0x32}, false},
                      FlowCase{"ContinueAtOnce", 0, {}, true}),
    zrtest::CaseName());

// ---- identifiers ---------------------------------------------------------------------------

struct IdCase {
    const char* name;
    uint8_t idSize;
    uint32_t send, receive;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class TransportExtended : public Transport, public ::testing::WithParamInterface<IdCase> {};

TEST_P(TransportExtended, TwentyNineBitIdentifiersTravelInFourByteHeaders) {
    const IdCase& c = GetParam();
    ASSERT_TRUE(Register(tester, c.idSize, 0, {{c.send, c.receive, 0}}));
    tester.Send(UsdtMessage({0x18, 0xDA, 0x10, 0xF1}, {0x22, 0x00, 0x01}));
    const Frame answer = NextUsdt(tester);
    EXPECT_EQ(answer.body[0], 4);
    EXPECT_EQ(Payload(answer), Concat({{0x18, 0xDA, 0xF1, 0x10}, kLongAnswer}));
    const auto frames = Payloads(BusFrames(monitor, 3));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (Bytes{0x18, 0xDA, 0x10, 0xF1, 0x03, 0x22, 0x00, 0x01}));
    EXPECT_EQ(Bytes(frames[1].begin(), frames[1].begin() + 6), (Bytes{0x18, 0xDA, 0xF1, 0x10, 0x10, 120}));
    EXPECT_EQ(frames[2], (Bytes{0x18, 0xDA, 0x10, 0xF1, 0x30, 0x00, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TransportExtended,
    ::testing::Values(IdCase{"ByValue", 0, 0x18DA10F1, 0x18DAF110},
                      IdCase{"ByBit31", 0, 0x98DA10F1, 0x98DAF110},
                      IdCase{"TwentyNineBitCode", 2, 0x18DA10F1, 0x18DAF110},
                      IdCase{"CodeThreeByValue", 3, 0x18DA10F1, 0x98DAF110}),
    zrtest::CaseName());

// One registration holds 7E0 (11-bit) and 000007E0 (29-bit) as two identifiers.
TEST_F(Transport, ElevenAndTwentyNineBitIdentifiersOfOneNumberAreDistinct) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E0, 0x7E8, 0}, {0x800007E0, 0x800007E8, 0}}));
    for (const Bytes& header : {Bytes{0x07, 0xE0}, Bytes{0x00, 0x00, 0x07, 0xE0}}) {
        tester.Send(UsdtMessage(header, {0x3E, 0x00}));
        const Frame answer = NextUsdt(tester);
        const Bytes reply = header.size() == 2 ? Bytes{0x07, 0xE8} : Bytes{0x00, 0x00, 0x07, 0xE8};
        EXPECT_EQ(answer.body[0], header.size());
        EXPECT_EQ(Payload(answer), Concat({reply, {0x7E, 0x00}}));
        const auto frames = Payloads(BusFrames(monitor, 2));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], Concat({header, {0x02, 0x3E, 0x00}}));
        EXPECT_EQ(Bytes(frames[1].begin(), frames[1].begin() + static_cast<long>(reply.size())), reply);
    }
}

TEST_F(Transport, AnElevenBitBlockDoesNotTakeTheTwentyNineBitFrameOfItsNumber) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E3, 0x7EB, 0}}));
    sim.Channels().ReceiveFromBus(kChannel, 4, {0x00, 0x00, 0x07, 0xEB, 0x02, 0x11, 0x11});
    sim.Channels().ReceiveFromBus(kChannel, 2, {0x07, 0xEB, 0x02, 0x22, 0x22});
    const Frame answer = NextUsdt(tester);
    EXPECT_EQ(Payload(answer), (Bytes{0x07, 0xEB, 0x22, 0x22}));
}

class TransportRefused : public Transport, public ::testing::WithParamInterface<IdCase> {};

TEST_P(TransportRefused, ARegistrationWithAnIdentifierBeyondItsFormatIsRefused) {
    const IdCase& c = GetParam();
    uint32_t code = 0;
    EXPECT_FALSE(Register(tester, c.idSize, 0, {{0x7E0, 0x7E8, 0}, {c.send, c.receive, 0}}, &code));
    EXPECT_EQ(code, 6u);
    EXPECT_TRUE(sim.Channels().Snapshot(kChannel).usdt.empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, TransportRefused,
                         ::testing::Values(IdCase{"ElevenBitCodeAbove7FF", 1, 0x7E0, 0x800},
                                           IdCase{"ElevenBitCodeWithBit31Above7FF", 1, 0x80000800, 0x7E8},
                                           IdCase{"AboveTwentyNineBits", 0, 0x20000000, 0x7E8},
                                           IdCase{"AboveTwentyNineBitsWithBit31", 2, 0x7E0, 0xA0000000}),
                         zrtest::CaseName());

// A message for an identifier that no block sends on: a single frame when it
// fits (a functional request), refused when it does not.
TEST_F(Transport, AFunctionalRequestGoesOutAsASingleFrameWithoutABlock) {
    ASSERT_TRUE(Register(tester, 0, 2, {{0x7E1, 0x7E9, 0}}));
    tester.Send(UsdtMessage({0x07, 0xDF}, Counting(0, 8)));  // refused: no block, two frames
    tester.Send(UsdtMessage({0x07, 0xDF}, {0x01, 0x00}));
    EXPECT_EQ(Payloads(BusFrames(monitor, 1)).at(0), Concat({{0x07, 0xDF}, Padded({0x02, 0x01, 0x00}, 0xAA)}));
    const auto st = sim.Channels().Snapshot(kChannel);
    EXPECT_EQ(st.refused, 1u);
    ASSERT_EQ(st.usdtBus.size(), 1u);
    EXPECT_EQ(st.usdtBus[0], (Bytes{0x07, 0xDF, 0x01, 0x00}));
}

// A reply set by a test answers at once, without the bus.
TEST_F(Transport, AReplySetByATestStandsForTheBus) {
    ASSERT_TRUE(Register(tester, 0, 0, {{0x7E1, 0x7E9, 0}}));
    sim.Channels().SetUsdtReply(kChannel, 0x7E1, 0x7E9, {0x50, 0x03});
    tester.Send(UsdtMessage({0x00, 0x00, 0x07, 0xE1}, {0x10, 0x03}));
    EXPECT_EQ(Payload(NextUsdt(tester)), (Bytes{0x00, 0x00, 0x07, 0xE9, 0x50, 0x03}));
    EXPECT_TRUE(sim.Channels().Snapshot(kChannel).ecuBus.empty());
}

// ---- ends ------------------------------------------------------------------------------------

// A slow transfer (STmin 127 ms for 585 frames) neither outlives its client nor
// keeps the device from stopping.
TEST_F(Transport, ASlowTransferEndsWithItsClientAndWithTheDevice) {
    Client peer(sim.Port());
    ASSERT_TRUE(peer.Command(kChannel, brivetsim::kCmdInit, {0}));
    for (Client* c : {&tester, &peer}) {
        ASSERT_TRUE(Register(*c, 0, 0, {{0x7E2, 0x7EA, 0}}));
        c->Send(UsdtMessage({0x07, 0xE2}, Counting(0, 4095)));
    }
    // Both first frames are on the bus; flow control asks for 127 ms between frames.
    ASSERT_EQ(BusFrames(monitor, 2).size(), 2u);
    monitor.Send(BusMessage(kChannel, {0x07, 0xEA}, {0x30, 0x00, 0x7F}));
    ASSERT_EQ(BusFrames(monitor, 2).size(), 2u);  // a first consecutive frame each
    tester.Close();
    EXPECT_TRUE(zrtest::Eventually([&] { return sim.Channels().Snapshot(kChannel).usdt.size() == 1; }));
    // The peer's transfer is still on when the device stops: Stop joins the pacer.
    const auto st = sim.Channels().Snapshot(kChannel);
    ASSERT_EQ(st.usdt.size(), 1u);
    EXPECT_TRUE(st.usdt.begin()->second.blocks.at(0).sender.active);
    sim.Stop();
}

// ---- the simulator's identifier codec against the shared table ------------------------------

class CanIds : public ::testing::TestWithParam<zrtest::CanIdCase> {};

TEST_P(CanIds, TheSimulatorsCodecAgreesWithTheTable) {
    const zrtest::CanIdCase& c = GetParam();
    const Bytes header(c.header, c.header + c.headerLength);
    EXPECT_EQ(brivetsim::CanIdentifier(header), c.isCan ? int64_t{c.value} : -1);
    if (!c.isCan) return;
    EXPECT_EQ(c.headerLength == 4, c.extended);
    EXPECT_EQ(brivetsim::CanHeader(c.value, c.extended), header);
    // A registration's block value names the same frame, by bit 31 or by the size code.
    Bytes got;
    ASSERT_TRUE(brivetsim::TransportHeader(c.value | (c.extended ? 0x80000000u : 0), 0, &got));
    EXPECT_EQ(got, header);
    ASSERT_TRUE(brivetsim::TransportHeader(c.value, c.extended ? 2 : 1, &got));
    EXPECT_EQ(got, header);
    // An ecu line's identifier in candump's text is this header.
    const std::string path = ::testing::TempDir() + "can_id_" + c.name + ".conf";
    {
        std::ofstream file(path);
        file << "channel = number=1 mask=0x14 datamax=8\n"
             << "ecu = 1 " << c.text << " 7E8 3E 00 -> 7E 00\n";
    }
    brivetsim::DeviceConfig d;
    std::string error;
    ASSERT_TRUE(d.Load(path, &error)) << error;
    std::remove(path.c_str());
    ASSERT_EQ(d.ecus.size(), 1u);
    EXPECT_EQ(d.ecus[0].requestHeader, header);
}

INSTANTIATE_TEST_SUITE_P(Table, CanIds, ::testing::ValuesIn(zrtest::kCanIdCases), zrtest::CaseName());

}  // namespace
