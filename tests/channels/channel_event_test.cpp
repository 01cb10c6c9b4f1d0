// Event types, event reporting, transmit loopback, and the failure text of
// every channel command.
#include "channel_fixture.h"

#include "channels/channel_access.h"
#include "core/builder_access.h"

#include <cstring>

using namespace channeltest;
using brivetsim::kDestChannel;
using zrbrivet::detail::BuilderAccess;
using zrbrivet::detail::ChannelAccess;

namespace {

// The tests use channel 1 of the simulated device and check both sides: the exact command bytes
// sent, and what the channel object hands back.
class Events : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Load(&channel, 1);
    }
    // Counts how often the event list was requested since the mark, which tells a list kept by the
    // channel from one fetched again.
    size_t NamesSent(size_t mark) const { return CountCommands(kDestChannel, brivetsim::kCmdGetEventNames, mark); }
    // A data frame whose first two bytes are the identifier (a header the CAN channel takes).
    static zrDataFrame DataFrame(const Bytes& payload) {
        zrDataFrame f;
        f.SetHeaderLength(2);
        // The payload needs at least its two identifier bytes, or the subtraction wraps around.
        // Five bytes give a data length of 3.
        f.SetDataLength(static_cast<unsigned short>(payload.size() - 2));
        f.SetPayload(payload.data());
        return f;
    }
    static Bytes PayloadOf(const zrDataFrame& f) {
        unsigned short n = 0;
        f.GetDataLength(&n);
        unsigned char h = 0, e = 0;
        f.GetHeaderLength(&h);
        f.GetExtraLength(&e);
        // GetPayload gets no length, so the buffer is sized from all three parts a frame can have:
        // data, header and extra bytes.
        Bytes out(size_t{n} + h + e);
        f.GetPayload(out.data());
        return out;
    }

    zrChannel channel;
};

TEST_F(Events, TheDevicesEventTypesComeOutInOrder) {
    const size_t mark = Mark();
    zrEventType e;
    std::vector<std::pair<unsigned char, std::string>> got;
    // The command sent next carries this value plus one, hence the 61 in the bytes expected below.
    ChannelAccess::SetContextCounter(0x60);
    ASSERT_TRUE(channel.GetFirstEventType(&e));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("4f 61 00 00")));
    // The first type is already in hand, so it is stored before the next is asked for. The failing
    // call that ends the loop leaves the status checked below.
    do got.emplace_back(e.GetId(), e.GetMeaning());
    while (channel.GetNextEventType(&e));
    EXPECT_STATUS(channel, 14u, "unavailable");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[0].second, std::string("Bus off") + std::string(12, '\0'));
    EXPECT_EQ(got[1].first, 2);
    EXPECT_EQ(got[2].first, 3);
    EXPECT_FALSE(channel.GetNextEventType(&e));  // the end sticks
    ASSERT_TRUE(channel.GetFirstEventType(&e));   // restarts without asking
    EXPECT_EQ(e.GetId(), 1);
    // One request served two passes over the list: the channel keeps it after the first fetch, and
    // GetFirstEventType just goes back to its start.
    EXPECT_EQ(NamesSent(mark), 1u);
}

TEST_F(Events, ASevenLetterNameIsNineteenBytesAndCopiesLikeStrncpy) {
    // Two whole records and five bytes that do not make a third.
    Bytes answer = Concat({Hex("07"), Bytes{'B', 'u', 's', ' ', 'o', 'f', 'f'}, Bytes(12, 0), Hex("08"),
                           Bytes(19, 'N'), Hex("09 41 42 43 44")});
    // A record is one id byte and a 19-byte name, so the answer is 20 + 20 + 5 bytes.
    ASSERT_EQ(answer.size(), 45u);
    Answer(kDestChannel, brivetsim::kCmdGetEventNames, 0, answer);
    zrEventType e;
    ASSERT_TRUE(channel.GetFirstEventType(&e));
    EXPECT_EQ(e.GetId(), 7);
    EXPECT_EQ(e.GetMeaning().size(), 19u);
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    e.GetMeaning(buffer, sizeof buffer);
    // The name fills 7 bytes and zeros fill the remaining 25, past the end of the 19-byte record
    // field.
    EXPECT_EQ(Bytes(buffer, buffer + 32), Concat({Bytes{'B', 'u', 's', ' ', 'o', 'f', 'f'}, Bytes(25, 0)}));
    ASSERT_TRUE(channel.GetNextEventType(&e));
    EXPECT_EQ(e.GetId(), 8);
    // This name uses all 19 bytes, so no padding or terminator belongs to it.
    EXPECT_EQ(e.GetMeaning(), std::string(19, 'N'));
    // The incomplete third record is dropped without an error of its own; the list simply ends
    // after two, with the usual status 14.
    EXPECT_FALSE(channel.GetNextEventType(&e));
    EXPECT_STATUS(channel, 14u, "unavailable");
}

TEST_F(Events, NextAsTheVeryFirstCallReturnsTheFirstType) {
    zrEventType e;
    // The list is loaded on demand by whichever call comes first, and the position then starts
    // before the first entry, so nothing is skipped.
    ASSERT_TRUE(channel.GetNextEventType(&e));
    EXPECT_EQ(e.GetId(), 1);
    ASSERT_TRUE(channel.GetNextEventType(&e));
    EXPECT_EQ(e.GetId(), 2);
}

TEST_F(Events, AnEmptyListIsLoadedOnceAndThenUnavailable) {
    // A successful answer without a body. It counts as a loaded list, so the second call below
    // fails without sending another request.
    Answer(kDestChannel, brivetsim::kCmdGetEventNames, 0, {});
    const size_t mark = Mark();
    zrEventType e;
    EXPECT_FALSE(channel.GetFirstEventType(&e));
    EXPECT_STATUS(channel, 14u, "unavailable");
    EXPECT_FALSE(channel.GetNextEventType(&e));
    EXPECT_EQ(NamesSent(mark), 1u);
    // A failed call leaves the caller's object alone, here still in its default state.
    EXPECT_EQ(e.GetId(), 0);
    EXPECT_EQ(e.GetMeaning(), "not assigned");
}

TEST_F(Events, AFailedFetchIsRetriedByTheNextCall) {
    sim.SetBehaviour(kDestChannel, brivetsim::kCmdGetEventNames,
                      brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 3});
    const size_t mark = Mark();
    zrEventType e;
    EXPECT_FALSE(channel.GetFirstEventType(&e));
    EXPECT_STATUS(channel, 3u, "unsupported: CMD_CARD_GET_EVNAMES failed: ");
    // Removes the forced return code, so the simulator answers normally again.
    sim.ClearBehaviours();
    EXPECT_TRUE(channel.GetFirstEventType(&e));
    // Two requests went out: a failed fetch is not remembered as an empty list, so the channel
    // stays usable after a passing error.
    EXPECT_EQ(NamesSent(mark), 2u);
}

TEST_F(Events, ReportEventTypeWithADefaultTypeSendsNothing) {
    const size_t mark = Mark();
    // A default type has id 0, which on the wire stands for all events, as ReportAllEvents shows.
    // It has to be refused before sending, or one unset object would switch on everything.
    EXPECT_FALSE(channel.ReportEventType(zrEventType(), true));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): zrEventType: ");
    ExpectNothingSentSince(mark);
}

TEST_F(Events, ReportAllEventsSendsIdZero) {
    ChannelAccess::SetContextCounter(0x30);
    ASSERT_TRUE(channel.ReportAllEvents(true));
    // The bytes are the command, the counter, two zeros and the event id. Enable is 04 and disable
    // 05, and the counter moves on by one for the second call.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("04 31 00 00 00")));
    ASSERT_TRUE(channel.ReportAllEvents(false));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("05 32 00 00 00")));
}

TEST_F(Events, AnIdOutsideTheListIsStillSent) {
    zrEventType e;
    // SetEvent takes no length, so the literal must supply the 19 name bytes; it has exactly that
    // many letters and hyphens.
    BuilderAccess::SetEvent(e, 0x99, "nineteen-bytes-name");
    ChannelAccess::SetContextCounter(0);
    // The id is not looked up in the device's list first, so the refusal comes from the device and
    // its text names the command.
    EXPECT_FALSE(channel.ReportEventType(e, false));  // the simulator knows no event 0x99
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("05 01 00 00 99")));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): CMD_EVENT_DISABLE failed: ");
}

TEST_F(Events, AnEnabledEventArrivesAsAnEventFrameAndADisabledOneDoesNot) {
    zrEventType errorPassive;
    ASSERT_TRUE(channel.GetFirstEventType(&errorPassive));
    ASSERT_TRUE(channel.GetNextEventType(&errorPassive));
    // The steps above rely on the list order, so the test stops here if the second entry is some
    // other event.
    ASSERT_EQ(errorPassive.GetId(), brivetsim::sim_codes::kEventErrorPassive);
    ChannelAccess::SetContextCounter(0x40);
    ASSERT_TRUE(channel.ReportEventType(errorPassive, true));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("04 41 00 00 02")));

    // The result tells whether the event was delivered: 1 for the enabled type, and 0 for bus off,
    // which was not switched on.
    EXPECT_EQ(sim.Channels().RaiseEvent(1, brivetsim::sim_codes::kEventErrorPassive, {0xAB}), 1u);
    EXPECT_EQ(sim.Channels().RaiseEvent(1, brivetsim::sim_codes::kEventBusOff), 0u);  // not enabled
    zrEventFrame ev;
    ASSERT_TRUE(session.RecvFrame(&ev, channel, 0, false)) << StatusOf(session).text;
    unsigned char id = 0, src = 0, srcChannel = 0;
    ev.GetEventId(&id);
    ev.GetSrc(&src);
    ev.GetSrcChannel(&srcChannel);
    EXPECT_EQ(id, brivetsim::sim_codes::kEventErrorPassive);
    EXPECT_EQ(src, 1);
    EXPECT_EQ(srcChannel, 1);
    unsigned char data[4] = {};
    size_t got = 0;
    ev.GetData(data, sizeof data, &got);
    // The event was raised with one extra byte, so one of the four buffer bytes is filled.
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(data[0], 0xAB);

    ASSERT_TRUE(channel.ReportEventType(errorPassive, false));
    EXPECT_EQ(sim.Channels().RaiseEvent(1, brivetsim::sim_codes::kEventErrorPassive), 0u);
    // All events are switched on after the single one was switched off, so bus off now gets
    // through although it was not enabled by its own id.
    ASSERT_TRUE(channel.ReportAllEvents(true));
    EXPECT_EQ(sim.Channels().RaiseEvent(1, brivetsim::sim_codes::kEventBusOff), 1u);
    ASSERT_TRUE(session.RecvFrame(&ev, channel, brivetsim::sim_codes::kEventBusOff, false));
    EXPECT_FALSE(session.RecvFrame(&ev, channel, 0, true));  // nothing else came
}

TEST_F(Events, LoopbackCommandsCarryNoBody) {
    ChannelAccess::SetContextCounter(0x10);
    ASSERT_TRUE(channel.EnableLoopback(true));
    // The four bytes are all there is: command, counter and two zeros. On and off are separate
    // commands, 45 and 46, with no flag behind them.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("45 11 00 00")));
    ASSERT_TRUE(channel.EnableLoopback(false));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 1, Hex("46 12 00 00")));
}

TEST_F(Events, WithLoopbackOnTheChannelsOwnTransmissionsComeBack) {
    // Through the node's virtual operation, as a caller holding any node would.
    zrBrivetNode& node = channel;
    ASSERT_TRUE(node.EnableLoopback(true));
    zrDataFrame out = DataFrame(Hex("07 e0 02 10 01"));
    ASSERT_TRUE(session.SendFrame(&out, channel));
    zrDataFrame back;
    ASSERT_TRUE(session.RecvFrame(&back, channel, 0, false)) << StatusOf(session).text;
    EXPECT_EQ(PayloadOf(back), Hex("07 e0 02 10 01"));

    ASSERT_TRUE(node.EnableLoopback(false));
    zrDataFrame again = DataFrame(Hex("07 e0 01"));
    ASSERT_TRUE(session.SendFrame(&again, channel));
    ASSERT_TRUE(channel.Init(0));  // the frame is on the device before the init's answer
    EXPECT_FALSE(session.RecvFrame(&back, channel, 0, true));
    // Both frames were transmitted, so the missing second copy is due to loopback being off and
    // not to a frame that failed to go out. The record also survives the Init above.
    EXPECT_EQ(sim.Channels().Snapshot(1).transmitted.size(), 2u);
}

// ---- every channel command's refusal text ------------------------------------------------------

struct RefusedCase {
    const char* label;
    uint8_t dest, cmd;
    std::function<bool(zrChannel&)> op;
    const char* text;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

// Takes the parameter interface alone, because ChannelTest already brings the test base class and
// TestWithParam would add a second one.
class Refused : public ChannelTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, TheDevicesCodeComesWithTheCommandsName) {
    const RefusedCase& t = GetParam();
    zrChannel c;
    Load(&c, 3);
    // Code 16 has a text in the library, which goes in front of the command's text.
    sim.SetBehaviour(t.dest, t.cmd, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 16});
    EXPECT_FALSE(t.op(c));
    EXPECT_STATUS(c, 16u, std::string("no such job: ") + t.text);
    // Code 20 has no such text, so the command's text stands alone. The new behaviour replaces the
    // first, and the same channel is used again, so a refusal must not stop the operation from
    // being sent a second time.
    sim.SetBehaviour(t.dest, t.cmd, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 20});
    EXPECT_FALSE(t.op(c));
    EXPECT_STATUS(c, 20u, t.text);
}

// An id without data is enough here, as the command is refused whatever it carries.
zrChannelSpeed Preset(unsigned char id) {
    zrChannelSpeed s;
    BuilderAccess::SetSpeed(s, id, nullptr, 0);
    return s;
}
// The id must not be 0, or ReportEventType would refuse it before the device could. The name
// literal is exactly 19 characters long, as SetEvent is given no length.
zrEventType Event(unsigned char id) {
    zrEventType e;
    BuilderAccess::SetEvent(e, id, "an event name 19 by");
    return e;
}

// Some rows share a command: switching all events uses the same two as a single type, and deleting
// a filter goes out as a modification, 0x49, with that command's text. The last three rows go to
// other destinations than the channel service. An operation that sent a different command would
// miss the refusal set up for it.
INSTANTIATE_TEST_SUITE_P(
    Commands, Refused,
    ::testing::Values(
        RefusedCase{"Init", kDestChannel, 0x01, [](zrChannel& c) { return c.Init(0); }, "CMD_INIT failed: "},
        RefusedCase{"GetSpeeds", kDestChannel, 0x50, [](zrChannel& c) { zrChannelSpeed s; return c.GetFirstPresetSpeed(&s); }, "CMD_CARD_GET_SPEEDS failed: "},
        RefusedCase{"GetSpeed", kDestChannel, 0x41, [](zrChannel& c) { zrChannelSpeed s; return c.GetSpeed(&s); }, "CMD_CARD_GET_SPEED failed: "},
        RefusedCase{"SetSpeed", kDestChannel, 0x40, [](zrChannel& c) { return c.SetSpeed(Preset(1)); }, "CMD_CARD_SET_SPEED failed: "},
        RefusedCase{"IOCtl", kDestChannel, 0x47, [](zrChannel& c) { return c.IOCtl(1, nullptr, 0); }, "CMD_CARD_IOCTL failed: "},
        RefusedCase{"GetEventNames", kDestChannel, 0x4F, [](zrChannel& c) { zrEventType e; return c.GetFirstEventType(&e); }, "CMD_CARD_GET_EVNAMES failed: "},
        RefusedCase{"EventEnable", kDestChannel, 0x04, [](zrChannel& c) { return c.ReportEventType(Event(1), true); }, "CMD_EVENT_ENABLE failed: "},
        RefusedCase{"EventDisable", kDestChannel, 0x05, [](zrChannel& c) { return c.ReportEventType(Event(1), false); }, "CMD_EVENT_DISABLE failed: "},
        RefusedCase{"AllEventsOn", kDestChannel, 0x04, [](zrChannel& c) { return c.ReportAllEvents(true); }, "CMD_EVENT_ENABLE failed: "},
        RefusedCase{"AllEventsOff", kDestChannel, 0x05, [](zrChannel& c) { return c.ReportAllEvents(false); }, "CMD_EVENT_DISABLE failed: "},
        RefusedCase{"LoopOn", kDestChannel, 0x45, [](zrChannel& c) { return c.EnableLoopback(true); }, "CMD_CARD_TX_LOOP_ON failed: "},
        RefusedCase{"LoopOff", kDestChannel, 0x46, [](zrChannel& c) { return c.EnableLoopback(false); }, "CMD_CARD_TX_LOOP_OFF failed: "},
        RefusedCase{"AddFilter", kDestChannel, 0x48, [](zrChannel& c) { zrFilter f; return c.AddFilter(&f); }, "CMD_CARD_ADD_FILTER failed: "},
        RefusedCase{"ModifyFilter", kDestChannel, 0x49, [](zrChannel& c) { zrFilter f; return c.ModifyFilter(&f, 2); }, "CMD_CARD_MODIFY_FILTER failed: "},
        RefusedCase{"DeleteFilter", kDestChannel, 0x49, [](zrChannel& c) { zrFilter f; return c.DeleteFilter(&f); }, "CMD_CARD_MODIFY_FILTER failed: "},
        RefusedCase{"DefaultFilter", kDestChannel, 0x4B, [](zrChannel& c) { return c.SetDefaultFilterAction(1); }, "CMD_CARD_SET_DEFAULT_FILTER failed: "},
        RefusedCase{"FilterMode", kDestChannel, 0x4D, [](zrChannel& c) { return c.SetFilterMode(1); }, "CMD_CARD_SET_FILTER_MODE failed: "},
        RefusedCase{"EnableUSDT", brivetsim::kDestUSDT, 0xB0, [](zrChannel& c) { return c.EnableUSDT(true, 1, 2); }, "CMD_USDT_REGISTER failed: "},
        RefusedCase{"BLMSetMode", brivetsim::kDestBusLoad, 0xA0, [](zrChannel& c) { return c.SetBLMParams(1, 2); }, "CMD_BLM_SET_MODE failed: "},
        RefusedCase{"BLMGetStats", brivetsim::kDestBusLoad, 0xA3, [](zrChannel& c) {
            // Each output needs a real address, since a null one is refused before anything is
            // sent. Two shared variables will do, as the call fails and the values are not looked
            // at.
            uint32_t a = 0; uint16_t b = 0;
            return c.GetBLMStats(&a, &b, &b, &b, &b, &a, &a, &a, &a, &a, &a);
        }, "CMD_BLM_GET_STATS failed: "}),
    zrtest::CaseName());

}  // namespace
