// Bus load monitoring: parameters and statistics.
#include "channel_fixture.h"

#include "channels/channel_access.h"

using namespace channeltest;
using brivetsim::kDestBusLoad;
using zrbrivet::detail::ChannelAccess;

namespace {

// The outputs start with marker values, so after a failed call Untouched can tell that not one of
// the eleven was written, not even with a zero.
struct Stats {
    uint32_t s1 = 0xAAAAAAAA;
    uint16_t s2 = 0xBBBB, s3 = 0xBBBB, s4 = 0xBBBB, s5 = 0xBBBB;
    uint32_t s6 = 0xAAAAAAAA, s7 = 0xAAAAAAAA, s8 = 0xAAAAAAAA, s9 = 0xAAAAAAAA, s10 = 0xAAAAAAAA,
             s11 = 0xAAAAAAAA;
    bool Get(zrChannel& c) { return c.GetBLMStats(&s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8, &s9, &s10, &s11); }
    bool Untouched() const {
        return s1 == 0xAAAAAAAA && s2 == 0xBBBB && s3 == 0xBBBB && s4 == 0xBBBB && s5 == 0xBBBB &&
               s6 == 0xAAAAAAAA && s7 == 0xAAAAAAAA && s8 == 0xAAAAAAAA && s9 == 0xAAAAAAAA &&
               s10 == 0xAAAAAAAA && s11 == 0xAAAAAAAA;
    }
};

class BusLoad : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        // Every test here works on channel 4, which is why 4 turns up in the expected wire bytes,
        // the snapshot and the last statistic.
        Load(&channel, 4);
    }
    zrChannel channel;
};

TEST_F(BusLoad, ParametersGoToTheServiceOfTheChannelBigEndian) {
    // The next command carries the counter plus one, so 0x0C gives the 0d in the expected bytes.
    // After two zero bytes come both parameters as 32-bit values, 1000 being 00 00 03 e8.
    ChannelAccess::SetContextCounter(0x0C);
    ASSERT_TRUE(channel.SetBLMParams(1, 1000)) << StatusOf(channel).text;
    EXPECT_EQ(LastWire(), CommandWire(kDestBusLoad, 4, Hex("a0 0d 00 00 00 00 00 01 00 00 03 e8")));
    EXPECT_STATUS(channel, 0u, "OK");
    const auto st = sim.Channels().Snapshot(4);
    EXPECT_EQ(st.blmFirst, 1u);
    EXPECT_EQ(st.blmSecond, 1000u);
}

TEST_F(BusLoad, EveryStatisticIsDecodedFromItsOwnBytes) {
    // Every field has different bytes, so swapped outputs or a wrong byte order would show. The
    // widths add up to 4 + 4 * 2 + 6 * 4 = 36 bytes.
    Answer(kDestBusLoad, brivetsim::kCmdBlmGetStats, 0,
           Hex("00 01 00 00  02 01  03 02  04 03  05 04  06 00 00 05  07 00 00 06  08 00 00 07  09 00 00 08"
               "  0a 00 00 09  0b 00 00 0a"));
    ChannelAccess::SetContextCounter(0);
    Stats s;
    ASSERT_TRUE(s.Get(channel)) << StatusOf(channel).text;
    EXPECT_EQ(LastWire(), CommandWire(kDestBusLoad, 4, Hex("a3 01 00 00")));
    EXPECT_EQ(s.s1, 65536u);
    EXPECT_EQ(s.s2, 0x0201);
    EXPECT_EQ(s.s3, 0x0302);
    EXPECT_EQ(s.s4, 0x0403);
    EXPECT_EQ(s.s5, 0x0504);
    EXPECT_EQ(s.s6, 0x06000005u);
    EXPECT_EQ(s.s7, 0x07000006u);
    EXPECT_EQ(s.s8, 0x08000007u);
    EXPECT_EQ(s.s9, 0x09000008u);
    EXPECT_EQ(s.s10, 0x0a000009u);
    EXPECT_EQ(s.s11, 0x0b00000au);
    EXPECT_STATUS(channel, 0u, "OK");
}

TEST_F(BusLoad, AShortAnswerFillsNoOutput) {
    // One byte less than the 36 needed. The length is checked before decoding, so the fields that
    // did arrive are not handed out either.
    Answer(kDestBusLoad, brivetsim::kCmdBlmGetStats, 0, Bytes(35, 0x01));
    Stats s;
    EXPECT_FALSE(s.Get(channel));
    EXPECT_STATUS(channel, 7u, "invalid message: CMD_BLM_GET_STATS answer of 35 bytes, 36 expected");
    EXPECT_TRUE(s.Untouched());
}

TEST_F(BusLoad, ARefusalFillsNoOutput) {
    sim.SetBehaviour(kDestBusLoad, brivetsim::kCmdBlmGetStats, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 14});
    Stats s;
    EXPECT_FALSE(s.Get(channel));
    EXPECT_STATUS(channel, 14u, "unavailable: CMD_BLM_GET_STATS failed: ");
    EXPECT_TRUE(s.Untouched());
}

TEST_F(BusLoad, AMissingOutputIsRefusedBeforeSending) {
    uint32_t a = 0;
    uint16_t b = 0;
    const size_t mark = Mark();
    // The last output alone is null. The others may share two variables because a refused call
    // writes nothing.
    EXPECT_FALSE(channel.GetBLMStats(&a, &b, &b, &b, &b, &a, &a, &a, &a, &a, nullptr));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): Every statistics output is needed: ");
    ExpectNothingSentSince(mark);
}

TEST_F(BusLoad, TheSimulatedDeviceCountsTheFramesTheChannelCarried) {
    ASSERT_TRUE(channel.SetBLMParams(7, 8));
    zrDataFrame f;
    // No data length is set, so each frame carries just the two identifier bytes.
    f.SetHeaderLength(2);  // an identifier without data
    const Bytes two = Hex("07 e0");
    f.SetPayload(two.data());
    ASSERT_TRUE(session.SendFrame(&f, channel));
    ASSERT_TRUE(session.SendFrame(&f, channel));
    // A frame coming in from the bus side makes the sent and received counts differ, 2 against 1.
    sim.Channels().ReceiveFromBus(4, 0, Hex("01 02 03"));
    Stats s;
    ASSERT_TRUE(s.Get(channel));
    EXPECT_EQ(s.s1, 3u);   // frames carried
    EXPECT_EQ(s.s2, 2u);   // sent by clients
    EXPECT_EQ(s.s3, 1u);   // received from the bus
    // Two sent frames of 2 bytes and one received frame of 3 make 7. The next value is 7 for
    // another reason: it is the first parameter set above.
    EXPECT_EQ(s.s6, 7u);   // bytes carried
    EXPECT_EQ(s.s7, 7u);
    EXPECT_EQ(s.s8, 8u);
    EXPECT_EQ(s.s11, 4u);  // the channel
}

}  // namespace
