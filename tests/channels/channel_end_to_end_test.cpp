// One channel through the shared library, the way an application uses it.
#include "channel_fixture.h"

using namespace channeltest;

namespace {

class EndToEnd : public ChannelTest {};

// Reads up to 16 bytes and cuts the result to the count reported, so longer speed data would come
// back shortened.
Bytes SpeedData(zrChannelSpeed& s) {
    Bytes out(16);
    size_t n = 0;
    EXPECT_TRUE(s.GetIOCtlData(out.data(), out.size(), &n));
    out.resize(n);
    return out;
}

// All steps share one session and one channel, so their order matters: the channel picked first is
// the one used throughout, and the statistics at the end count the frames sent in the middle.
TEST_F(EndToEnd, EnumerateConfigureExchangeAndMeasure) {
    // Enumerate: the simulator's four channels, in order.
    zrChannel channel;
    std::vector<std::string> names;
    // The loop ends when a call fails, so the status checked after it must say that the list ran
    // out and not that something else went wrong.
    for (bool ok = session.GetFirstChannel(&channel); ok; ok = session.GetNextChannel(&channel)) {
        // One byte more than the length passed, and zeroed, so a name filling all 20 bytes still
        // ends in a terminator.
        char name[21] = {};
        ASSERT_TRUE(channel.GetName(name, 20));
        names.push_back(name);
    }
    EXPECT_STATUS(session, 14u, "unavailable");
    EXPECT_EQ(names, (std::vector<std::string>{"CAN1", "CAN2", "CAN3", "CAN4"}));
    // The enumeration has run off its end; asking for the first channel starts it again at CAN1,
    // and one step on gives CAN2.
    ASSERT_TRUE(session.GetFirstChannel(&channel));
    ASSERT_TRUE(session.GetNextChannel(&channel));  // CAN2
    size_t headerLength = 0;
    ASSERT_TRUE(channel.GetFirstValidHeaderLength(&headerLength));
    EXPECT_EQ(headerLength, 2u);

    ASSERT_TRUE(channel.Init(1)) << StatusOf(channel).text;

    // Presets: four, the first is 125 kbit/s.
    zrChannelSpeed preset, slowest;
    std::vector<Bytes> presets;
    for (bool ok = channel.GetFirstPresetSpeed(&preset); ok; ok = channel.GetNextPresetSpeed(&preset)) {
        // The first preset has to be copied now, because the next call overwrites the same object.
        if (presets.empty()) slowest = preset;
        presets.push_back(SpeedData(preset));
    }
    ASSERT_EQ(presets.size(), 4u);
    // 0x0001e848 is 125000, the rate in bit/s as a big-endian number.
    EXPECT_EQ(presets[0], Hex("00 01 e8 48"));
    EXPECT_EQ(channel.GetSpeedDataSize(), 4u);

    // Set the speed and read it back, also through the get-speed IOCtl.
    ASSERT_TRUE(channel.SetSpeed(slowest)) << StatusOf(channel).text;
    zrChannelSpeed inForce;
    ASSERT_TRUE(channel.GetSpeed(&inForce));
    EXPECT_TRUE(inForce == slowest);
    // Speeds compare equal by id alone, so the data bytes are checked separately.
    EXPECT_EQ(SpeedData(inForce), Hex("00 01 e8 48"));
    uint32_t getSpeed = 0;
    ASSERT_TRUE(channel.GetGetSpeedIOCtl(&getSpeed));
    unsigned char rate[4] = {};
    ASSERT_TRUE(channel.IOCtl(getSpeed, rate, sizeof rate));
    EXPECT_EQ(Bytes(rate, rate + 4), Hex("00 01 e8 48"));

    // A filter that passes identifier 07 e8 only, the rest blocked by default.
    zrFilterblock id;
    ASSERT_TRUE(id.SetByteOffset(0));
    ASSERT_TRUE(id.SetDataType(1));
    ASSERT_TRUE(id.SetOperator(0));
    const Bytes pattern = Hex("07 e8"), mask = Hex("ff ff");
    // Two bytes are compared from offset 0, and the ff ff mask makes every bit of 07 e8 count.
    ASSERT_TRUE(id.SetValues(2, pattern.data(), mask.data()));
    zrFilter filter;
    ASSERT_TRUE(filter.AddFilterblock(id));
    ASSERT_TRUE(channel.AddFilter(&filter)) << StatusOf(channel).text;
    ASSERT_TRUE(channel.SetDefaultFilterAction(0));
    ASSERT_TRUE(channel.SetFilterMode(1));

    // Loopback: of the frames sent, only the one the filter passes comes back.
    ASSERT_TRUE(channel.EnableLoopback(true));
    for (const Bytes& msg : {Hex("07 df 02 01 00"), Hex("07 e8 03 41 00 00"), Hex("07 e0 01 3e")}) {
        zrDataFrame out;
        ASSERT_TRUE(out.SetHeaderLength(2));
        // The first two bytes of each message are its identifier and the rest is data: the second
        // message has 6 bytes, so its data length is 4.
        ASSERT_TRUE(out.SetDataLength(static_cast<unsigned short>(msg.size() - 2)));
        out.SetPayload(msg.data());
        ASSERT_TRUE(session.SendFrame(&out, channel)) << StatusOf(session).text;
    }
    zrDataFrame back;
    ASSERT_TRUE(session.RecvFrame(&back, channel, 0, false)) << StatusOf(session).text;
    unsigned char header = 0;
    unsigned short length = 0;
    back.GetHeaderLength(&header);
    back.GetDataLength(&length);
    ASSERT_EQ(header, 2);
    ASSERT_EQ(length, 4);
    // GetPayload is given no length, so the buffer must fit header plus data, 2 + 4. The two
    // ASSERTs above make sure of that before the copy.
    Bytes payload(6);
    back.GetPayload(payload.data());
    EXPECT_EQ(payload, Hex("07 e8 03 41 00 00"));
    EXPECT_FALSE(session.RecvFrame(&back, channel, 0, true));  // nothing else passed
    ASSERT_TRUE(channel.EnableLoopback(false));

    // ISO 15765: register 0x7E0 and exchange one transport message.
    zrUSDT usdt;
    ASSERT_TRUE(usdt.SetDataLink(channel));
    ASSERT_TRUE(usdt.SetIdBlock(0, 0x7E0, 0x7E8, 0));
    ASSERT_TRUE(usdt.SetActive(true)) << StatusOf(usdt).text;
    // The reply is set up before the request goes out, so the simulator has it ready when the
    // request arrives.
    sim.Channels().SetUsdtReply(2, 0x7E0, 0x7E8, Hex("50 03 00 32 01 f4"));
    zrUSDTFrame request;
    ASSERT_TRUE(request.SetHeaderLength(4));
    ASSERT_TRUE(request.SetDataLength(2));
    // Transport frames have a four-byte header here, the identifier 0x7E0 in full width, followed
    // by two data bytes.
    const Bytes session3 = Hex("00 00 07 e0 10 03");
    request.SetPayload(session3.data());
    ASSERT_TRUE(session.SendFrame(&request, channel));
    zrUSDTFrame reply;
    ASSERT_TRUE(session.RecvFrame(&reply, channel)) << StatusOf(session).text;
    reply.GetDataLength(&length);
    ASSERT_EQ(length, 6);
    // Four header bytes and the six data bytes just checked.
    Bytes answer(10);
    reply.GetPayload(answer.data());
    EXPECT_EQ(answer, Hex("00 00 07 e8 50 03 00 32 01 f4"));
    ASSERT_TRUE(usdt.SetActive(false));

    // Bus load: three frames sent, one transport message and its reply carried.
    ASSERT_TRUE(channel.SetBLMParams(1, 1000));
    uint32_t frames = 0, bytes = 0, first = 0, second = 0, s9 = 0, s10 = 0, number = 0;
    uint16_t sent = 0, received = 0, looped = 0, transport = 0;
    ASSERT_TRUE(channel.GetBLMStats(&frames, &sent, &received, &looped, &transport, &bytes, &first, &second, &s9,
                                    &s10, &number))
        << StatusOf(channel).text;
    // Three data frames, the transport request and its reply. The frame looped back has its own
    // count and is not added here.
    EXPECT_EQ(frames, 5u);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(looped, 1u);
    EXPECT_EQ(transport, 1u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 1000u);
    EXPECT_EQ(number, 2u);
}

}  // namespace
