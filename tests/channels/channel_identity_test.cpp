// Channel enumeration, identity getters, valid header lengths, CMD_INIT, the
// channel command's failures and the context counter.
#include "channel_fixture.h"

#include "channels/channel_access.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

using namespace channeltest;
using zrbrivet::detail::ChannelAccess;

namespace {

// Checks how channel objects are loaded from a session's records, what their identity and header
// length getters return, and how the init command reports success, refusal and missing answers.
// Cases about stored identity load a hand-made record directly with no session, while enumeration
// and commands run against the simulator. A channel keeps its own status apart from the session's,
// and starts with status 4 until a record is loaded. Every channel draws command contexts from one
// shared counter, so cases that expect exact contexts set it first.
zrChannelInfo Record(unsigned char number, uint32_t mask) {
    zrChannelInfo info;
    // The explicit length keeps the zero bytes in the string; construction from a plain literal
    // would stop after CAN.
    info.name = std::string("CAN\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    info.serial = std::string(20, 'S');
    info.version = std::string("1.2\0\0\0\0\0", 8);
    info.security = std::string(16, '\0');
    info.validHeaderLengths = mask;
    info.channelNumber = number;
    return info;
}

// ---- enumeration -------------------------------------------------------------------------

class ThreeChannels : public ChannelTest {
protected:
    // Device has to be static because it is called to build the argument for the base constructor,
    // before this object's own part exists.
    ThreeChannels() : ChannelTest(Device()) {}
    static brivetsim::DeviceConfig Device() {
        brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
        // The numbers have gaps, so a channel's number cannot be mistaken for its position in the
        // list. The middle name fills all 20 characters and leaves no room for a terminator.
        d.channels = {ChannelBlock(5, "ABCD"), ChannelBlock(7, "ABCDEFGHIJKLMNOPQRST"), ChannelBlock(9, "J1850")};
        // Security, version and serial also fill their full widths of 16, 8 and 20 characters. The
        // values set here differ from field to field, so a getter that read the wrong one would
        // show up.
        d.channels[1].security = "0123456789ABCDEF";
        d.channels[1].version = "12345678";
        d.channels[1].serial = "SERIAL-OF-SEVEN-0020";
        d.channels[1].headerMask = 0x110;
        // 4128 is 0x1020 and extraMax 300 is 0x12c, so both bytes of these lengths have to arrive
        // in the right order.
        d.channels[1].dataMax = 4128;
        d.channels[1].dataMin = 1;
        d.channels[1].extraMax = 300;
        d.channels[1].extraMin = 2;
        d.channels[1].type = 0x11;
        d.channels[1].subtype = 0x22;
        d.channels[1].slot = 0x33;
        return d;
    }
    // Gives 0 for a channel that was never loaded, which the cases use to see that a failed call
    // left the object alone.
    static unsigned char Number(const zrChannel& c) {
        unsigned char n = 0;
        c.GetNodeId(&n);
        return n;
    }
};

TEST_F(ThreeChannels, FirstAndNextWalkTheRecordsInOrderAndTheEndKeepsFailing) {
    zrChannel c;
    ASSERT_TRUE(session.GetFirstChannel(&c));
    EXPECT_EQ(Number(c), 5);
    EXPECT_STATUS(c, 4u, "invalid channel specified");  // loading leaves the channel's status as it was
    ASSERT_TRUE(session.GetNextChannel(&c));
    EXPECT_EQ(Number(c), 7);
    ASSERT_TRUE(session.GetNextChannel(&c));
    EXPECT_EQ(Number(c), 9);
    // Running off the end sets status 14 in the session and leaves the channel holding record 9.
    // The cursor stays at the end until GetFirstChannel moves it back.
    EXPECT_FALSE(session.GetNextChannel(&c));
    EXPECT_STATUS(session, 14u, "unavailable");
    EXPECT_FALSE(session.GetNextChannel(&c));
    EXPECT_STATUS(session, 14u, "unavailable");
    EXPECT_EQ(Number(c), 9);
    ASSERT_TRUE(session.GetFirstChannel(&c));
    EXPECT_EQ(Number(c), 5);
    EXPECT_STATUS(session, 0u, "OK");
}

TEST_F(ThreeChannels, NextBeforeAnyFirstHandsOutTheFirstRecord) {
    zrChannel c;
    // The cursor starts in front of the first record, so Next alone yields 5 and then 7.
    ASSERT_TRUE(session.GetNextChannel(&c));
    EXPECT_EQ(Number(c), 5);
    ASSERT_TRUE(session.GetNextChannel(&c));
    EXPECT_EQ(Number(c), 7);
}

TEST_F(ThreeChannels, ANewSessionKeepsTheCursorWhereTheLastCallLeftIt) {
    zrChannel c;
    ASSERT_TRUE(session.GetFirstChannel(&c));
    ASSERT_TRUE(session.GetNextChannel(&c));
    ASSERT_TRUE(session.EndSession(true));
    ASSERT_TRUE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port()));
    // The two calls before the restart handed out 5 and 7. Ending and beginning the session does
    // not rewind the cursor, so this call yields 9; callers that want the whole list must start
    // with GetFirstChannel.
    ASSERT_TRUE(session.GetNextChannel(&c));
    EXPECT_EQ(Number(c), 9);
    EXPECT_FALSE(session.GetNextChannel(&c));
    EXPECT_STATUS(session, 14u, "unavailable");
    ASSERT_TRUE(session.GetFirstChannel(&c));
    EXPECT_EQ(Number(c), 5);
}

TEST_F(ThreeChannels, EnumerationNeedsAnActiveSession) {
    ASSERT_TRUE(session.EndSession(false));
    zrChannel c;
    EXPECT_FALSE(session.GetFirstChannel(&c));
    EXPECT_STATUS(session, 999999u, "Session not active.");
    EXPECT_FALSE(session.GetNextChannel(&c));
    EXPECT_STATUS(session, 999999u, "Session not active.");
    // Neither failed call loaded anything, so the number is still that of a fresh channel.
    EXPECT_EQ(Number(c), 0);
}

TEST_F(ThreeChannels, IdentityComesFromTheChannelBlock) {
    zrChannel c;
    Load(&c, 7);
    unsigned char b = 0;
    unsigned short w = 0;
    ASSERT_TRUE(c.GetType(&b));
    EXPECT_EQ(b, 0x11);
    ASSERT_TRUE(c.GetSubtype(&b));
    EXPECT_EQ(b, 0x22);
    ASSERT_TRUE(c.GetSlot(&b));
    EXPECT_EQ(b, 0x33);
    ASSERT_TRUE(c.GetDataMaxLen(&w));
    EXPECT_EQ(w, 4128);
    ASSERT_TRUE(c.GetDataMinLen(&w));
    EXPECT_EQ(w, 1);
    ASSERT_TRUE(c.GetExtraMaxLen(&w));
    EXPECT_EQ(w, 300);
    ASSERT_TRUE(c.GetExtraMinLen(&w));
    EXPECT_EQ(w, 2);
    std::string s;
    ASSERT_TRUE(c.GetSecurity(&s));
    EXPECT_EQ(s, "0123456789ABCDEF");
    ASSERT_TRUE(c.GetVersion(&s));
    EXPECT_EQ(s, "12345678");
    ASSERT_TRUE(c.GetSerial(&s));
    EXPECT_EQ(s, "SERIAL-OF-SEVEN-0020");
    // Loading left the channel's status at 4; it is the successful getters that set it to OK.
    EXPECT_STATUS(c, 0u, "OK");
}

// One call of the buffer overload of GetName: which channel to read, how many bytes to offer, and
// every byte expected afterwards.
struct TextCase {
    const char* label;
    unsigned char channel;
    size_t size;
    Bytes expected;  // the buffer afterwards (prefilled with 0xEE, one guard byte more than size)
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const TextCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

// Adds the parameter through WithParamInterface because the fixture already brings in the
// GoogleTest base class.
class TextGetters : public ThreeChannels, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextGetters, BufferOverloadCopiesLikeStrncpy) {
    const TextCase& t = GetParam();
    zrChannel c;
    Load(&c, t.channel);
    // The extra byte lies just past the size passed to GetName, so a write one byte too far
    // changes its 0xEE. It also keeps the buffer non-empty when the size is 0.
    Bytes buffer(t.size + 1, 0xEE);
    ASSERT_TRUE(c.GetName(reinterpret_cast<char*>(buffer.data()), t.size));
    EXPECT_EQ(buffer, t.expected);
    std::string whole;
    ASSERT_TRUE(c.GetName(&whole));
    EXPECT_EQ(whole.size(), 20u);  // the fixed width, zero padding included
}

// With size 8, ABCD is followed by four zeros, while the 20-letter name fills all eight bytes and
// gets no terminator. Size 24 is wider than the 20-character field, and zeros still run to the
// end. Size 0 leaves only the guard byte.
INSTANTIATE_TEST_SUITE_P(
    Names, TextGetters,
    ::testing::Values(TextCase{"FourLettersZeroFilled", 5, 8, Hex("41 42 43 44 00 00 00 00 ee")},
                      TextCase{"TwentyLettersUnterminated", 7, 8, Hex("41 42 43 44 45 46 47 48 ee")},
                      TextCase{"BufferWiderThanTheText", 5, 24,
                               Concat({Hex("41 42 43 44"), Bytes(20, 0), Hex("ee")})},
                      TextCase{"EmptyBufferTouchesNothing", 5, 0, Hex("ee")}),
    zrtest::CaseName());

TEST(ChannelIdentity, AStringOverloadAlwaysGetsTheWholeFixedWidth) {
    zrChannel c;
    // No session is passed, as these getters read only the loaded record.
    ChannelAccess::Load(c, Record(2, 0), nullptr);
    std::string name, version, security;
    ASSERT_TRUE(c.GetName(&name));
    ASSERT_TRUE(c.GetVersion(&version));
    ASSERT_TRUE(c.GetSecurity(&security));
    EXPECT_EQ(name, std::string("CAN\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(version, std::string("1.2\0\0\0\0\0", 8));
    // Sixteen zero bytes come back as a string of size 16, not as an empty one, so callers cannot
    // use empty() to detect an unset field.
    EXPECT_EQ(security, std::string(16, '\0'));
}

class NoChannels : public ChannelTest {
protected:
    NoChannels() : ChannelTest(Device()) {}
    static brivetsim::DeviceConfig Device() {
        brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
        d.channels.clear();
        return d;
    }
};

TEST_F(NoChannels, FirstChannelFailsWith14AndTheChannelStaysFresh) {
    zrChannel c;
    EXPECT_FALSE(session.GetFirstChannel(&c));
    EXPECT_STATUS(session, 14u, "unavailable");
    EXPECT_STATUS(c, 4u, "invalid channel specified");
    // Starts at 1 so that the 0 below is seen to be written by GetNodeId and is not just the
    // initial value.
    unsigned char n = 1;
    c.GetNodeId(&n);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(session.GetNextChannel(&c));
    EXPECT_STATUS(session, 14u, "unavailable");
}

// ---- valid header lengths -------------------------------------------------------------------

struct HeaderCase {
    const char* label;
    // Bit n set means that header length n is valid; 0x110 has bits 4 and 8 set and so gives 4,
    // then 8.
    uint32_t mask;
    std::vector<size_t> lengths;  // what First then Next... yield before the end
};
void PrintTo(const HeaderCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

// Needs no simulator, because the mask comes from a record loaded by hand.
class HeaderLengths : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLengths, FirstThenNextWalkTheSetBitsAndTheEndSticks) {
    const HeaderCase& t = GetParam();
    zrChannel c;
    ChannelAccess::Load(c, Record(1, t.mask), nullptr);
    // A value that no mask can yield, since lengths run from 0 to 31. If it is still there after a
    // failed call, the call did not write its output.
    size_t got = 999;
    if (t.lengths.empty()) {
        EXPECT_FALSE(c.GetFirstValidHeaderLength(&got));
        EXPECT_STATUS(c, 14u, "unavailable");
        EXPECT_FALSE(c.GetNextValidHeaderLength(&got));
        EXPECT_STATUS(c, 14u, "unavailable");
        EXPECT_EQ(got, 999u);
        // Leaves here because the checks below read lengths[0], which an empty list does not have.
        return;
    }
    ASSERT_TRUE(c.GetFirstValidHeaderLength(&got));
    EXPECT_EQ(got, t.lengths[0]);
    for (size_t i = 1; i < t.lengths.size(); ++i) {
        ASSERT_TRUE(c.GetNextValidHeaderLength(&got));
        EXPECT_EQ(got, t.lengths[i]);
    }
    // The variable holds the last valid length by now, so it is set back before checking that the
    // failing calls leave it alone.
    got = 999;
    // Repeated calls show that the walk neither wraps round to the first length nor runs on after
    // reporting the end.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(c.GetNextValidHeaderLength(&got));
        EXPECT_STATUS(c, 14u, "unavailable");
    }
    EXPECT_EQ(got, 999u);
    ASSERT_TRUE(c.GetFirstValidHeaderLength(&got));  // starts over
    EXPECT_EQ(got, t.lengths[0]);
    EXPECT_STATUS(c, 0u, "OK");
}

TEST_P(HeaderLengths, NextWithoutFirstStartsAtTheSmallest) {
    const HeaderCase& t = GetParam();
    // An empty mask has no smallest length; the case above already checks that Next fails for it.
    if (t.lengths.empty()) return;
    zrChannel c;
    ChannelAccess::Load(c, Record(1, t.mask), nullptr);
    size_t got = 999;
    ASSERT_TRUE(c.GetNextValidHeaderLength(&got));
    EXPECT_EQ(got, t.lengths[0]);
}

// Bit 31 is the top bit of the mask, and the pair 0 and 31 makes the walk cross thirty clear bits.
// Bit 0 yields length 0 as a valid result, so only the return value can signal the end.
INSTANTIATE_TEST_SUITE_P(Masks, HeaderLengths,
                         ::testing::Values(HeaderCase{"Bits4And8", 0x110, {4, 8}},
                                           HeaderCase{"OnlyBit31", 0x80000000u, {31}},
                                           HeaderCase{"Bit0AndBit31", 0x80000001u, {0, 31}},
                                           HeaderCase{"Empty", 0, {}}),
                         zrtest::CaseName());

TEST(ChannelIdentity, LoadingAnotherRecordRestartsTheHeaderLengthWalk) {
    zrChannel c;
    ChannelAccess::Load(c, Record(1, 0x110), nullptr);
    size_t got = 0;
    ASSERT_TRUE(c.GetFirstValidHeaderLength(&got));
    ASSERT_TRUE(c.GetNextValidHeaderLength(&got));
    EXPECT_FALSE(c.GetNextValidHeaderLength(&got));
    ChannelAccess::Load(c, Record(1, 0x110), nullptr);
    // The walk had reached its end, so without a reset on loading this call would fail. It yields
    // 4, the smallest length in 0x110, even though the new record is identical to the old one.
    ASSERT_TRUE(c.GetNextValidHeaderLength(&got));
    EXPECT_EQ(got, 4u);
}

// ---- a fresh channel --------------------------------------------------------------------------

struct FreshCase {
    const char* label;
    // Returns false when the channel behaved as it should. Some entries also return true if an
    // output was changed, which folds that check into the one result the test looks at.
    std::function<bool(zrChannel&)> op;
};
void PrintTo(const FreshCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class FreshChannel : public ::testing::TestWithParam<FreshCase> {};

// Checks the status on both sides of the call, so an operation that replaced status 4 with an
// error of its own would fail. The header length getters are an example: on a loaded channel with
// an empty mask they report 14 instead.
TEST_P(FreshChannel, EveryOperationFailsWithStatus4) {
    zrChannel c;
    EXPECT_STATUS(c, 4u, "invalid channel specified");
    EXPECT_FALSE(GetParam().op(c));
    EXPECT_STATUS(c, 4u, "invalid channel specified");
}

// Operations with a bool result, each called on a channel that holds no record. Most pass
// throwaway outputs; GetName and GetSlot start from known values to show that a refused call
// writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Operations, FreshChannel,
    ::testing::Values(
        FreshCase{"GetNameBuffer", [](zrChannel& c) { char b[4] = {'x', 'x', 'x', 'x'}; bool r = c.GetName(b, 4); return r || b[0] != 'x'; }},
        FreshCase{"GetNameString", [](zrChannel& c) { std::string s = "keep"; bool r = c.GetName(&s); return r || s != "keep"; }},
        FreshCase{"GetSerial", [](zrChannel& c) { std::string s; return c.GetSerial(&s); }},
        FreshCase{"GetVersion", [](zrChannel& c) { std::string s; return c.GetVersion(&s); }},
        FreshCase{"GetSecurity", [](zrChannel& c) { char b[2]; return c.GetSecurity(b, 2); }},
        FreshCase{"GetSlot", [](zrChannel& c) { unsigned char v = 7; bool r = c.GetSlot(&v); return r || v != 7; }},
        FreshCase{"GetType", [](zrChannel& c) { unsigned char v; return c.GetType(&v); }},
        FreshCase{"GetSubtype", [](zrChannel& c) { unsigned char v; return c.GetSubtype(&v); }},
        FreshCase{"GetDataMaxLen", [](zrChannel& c) { unsigned short v; return c.GetDataMaxLen(&v); }},
        FreshCase{"GetDataMinLen", [](zrChannel& c) { unsigned short v; return c.GetDataMinLen(&v); }},
        FreshCase{"GetExtraMaxLen", [](zrChannel& c) { unsigned short v; return c.GetExtraMaxLen(&v); }},
        FreshCase{"GetExtraMinLen", [](zrChannel& c) { unsigned short v; return c.GetExtraMinLen(&v); }},
        FreshCase{"GetFirstValidHeaderLength", [](zrChannel& c) { size_t v; return c.GetFirstValidHeaderLength(&v); }},
        FreshCase{"GetNextValidHeaderLength", [](zrChannel& c) { size_t v; return c.GetNextValidHeaderLength(&v); }},
        FreshCase{"Init", [](zrChannel& c) { return c.Init(0); }},
        FreshCase{"GetBrivet", [](zrChannel& c) { zrBrivet* s = nullptr; return ChannelAccess::GetBrivet(c, &s); }},
        FreshCase{"GetFirstPresetSpeed", [](zrChannel& c) { zrChannelSpeed s; return c.GetFirstPresetSpeed(&s); }},
        FreshCase{"GetNextPresetSpeed", [](zrChannel& c) { zrChannelSpeed s; return c.GetNextPresetSpeed(&s); }},
        FreshCase{"GetSpeed", [](zrChannel& c) { zrChannelSpeed s; return c.GetSpeed(&s); }},
        FreshCase{"SetSpeed", [](zrChannel& c) { return c.SetSpeed(zrChannelSpeed()); }},
        FreshCase{"GetGetSpeedIOCtl", [](zrChannel& c) { uint32_t v; return c.GetGetSpeedIOCtl(&v); }},
        FreshCase{"GetSetSpeedIOCtl", [](zrChannel& c) { uint32_t v; return c.GetSetSpeedIOCtl(&v); }},
        FreshCase{"IOCtl", [](zrChannel& c) { unsigned char b[2] = {}; return c.IOCtl(1, b, 2); }},
        FreshCase{"GetFirstEventType", [](zrChannel& c) { zrEventType e; return c.GetFirstEventType(&e); }},
        FreshCase{"GetNextEventType", [](zrChannel& c) { zrEventType e; return c.GetNextEventType(&e); }},
        FreshCase{"ReportEventType", [](zrChannel& c) { return c.ReportEventType(zrEventType(), true); }},
        FreshCase{"ReportAllEvents", [](zrChannel& c) { return c.ReportAllEvents(true); }},
        FreshCase{"EnableLoopback", [](zrChannel& c) { return c.EnableLoopback(true); }},
        FreshCase{"AddFilter", [](zrChannel& c) { zrFilter f; return c.AddFilter(&f); }},
        FreshCase{"ModifyFilter", [](zrChannel& c) { zrFilter f; return c.ModifyFilter(&f, 1); }},
        FreshCase{"DeleteFilter", [](zrChannel& c) { zrFilter f; return c.DeleteFilter(&f); }},
        FreshCase{"SetDefaultFilterAction", [](zrChannel& c) { return c.SetDefaultFilterAction(1); }},
        FreshCase{"SetFilterMode", [](zrChannel& c) { return c.SetFilterMode(1); }},
        FreshCase{"EnableUSDT", [](zrChannel& c) { return c.EnableUSDT(true, 1, 2); }},
        FreshCase{"SetBLMParams", [](zrChannel& c) { return c.SetBLMParams(1, 1000); }},
        FreshCase{"GetBLMStats", [](zrChannel& c) {
            // Several outputs share one variable because the call is expected to be refused and
            // the values are not looked at.
            uint32_t a = 0; uint16_t b = 0;
            return c.GetBLMStats(&a, &b, &b, &b, &b, &a, &a, &a, &a, &a, &a);
        }}),
    zrtest::CaseName());

TEST(ChannelIdentity, AFreshChannelReportsNoDataSizeAndKeepsItsStatus) {
    zrChannel c;
    // Stands apart from the table above because it returns a size and not a bool; 0 is its only
    // sign that nothing is loaded.
    EXPECT_EQ(c.GetSpeedDataSize(), 0u);
    EXPECT_STATUS(c, 4u, "invalid channel specified");
}

TEST(ChannelIdentity, ANumberedChannelWithoutSessionRefusesCommandsWith4) {
    zrChannel c;
    // The record gives the channel a number but no session to send through, and commands then fail
    // with the same status 4 as on a fresh channel.
    ChannelAccess::Load(c, Record(2, 0), nullptr);
    EXPECT_FALSE(c.Init(0));
    EXPECT_STATUS(c, 4u, "invalid channel specified");
    zrBrivet other;
    // Points at a real object so that a failed call which cleared or replaced the pointer would be
    // noticed.
    zrBrivet* s = &other;
    EXPECT_FALSE(ChannelAccess::GetBrivet(c, &s));
    EXPECT_EQ(s, &other);  // untouched
    // Identity still answers: it needs no session.
    std::string name;
    EXPECT_TRUE(c.GetName(&name));
}

// ---- CMD_INIT and the channel command ----------------------------------------------------------

class ChannelCommand : public ChannelTest {};

TEST_F(ChannelCommand, InitAsTheFirstChannelCommandSendsContextOneInASixteenByteFrame) {
    zrChannel c;
    Load(&c, 2);
    ChannelAccess::SetContextCounter(0);
    ASSERT_TRUE(c.Init(0)) << StatusOf(c).text;
    EXPECT_STATUS(c, 0u, "OK");
    // The header names channel 2 and a body length of 5: command 01, context 01, two zeros and
    // mode 0. Three more zeros pad the body to 8 bytes, which with the 8-byte header makes 16.
    EXPECT_EQ(LastWire(), Concat({Bytes{kSource, client}, Hex("01 02 00 05 01 00 01 01 00 00 00 00 00 00")}));
    EXPECT_EQ(LastWire().size(), 16u);
    const auto st = sim.Channels().Snapshot(2);
    EXPECT_EQ(st.initCount, 1u);
    EXPECT_EQ(st.initMode, 0);
}

TEST_F(ChannelCommand, InitPassesTheModeThrough) {
    zrChannel c;
    Load(&c, 3);
    // A mode other than 0 shows that the argument itself travels in the body and not a fixed zero.
    ASSERT_TRUE(c.Init(0xA5));
    EXPECT_EQ(sim.Channels().Snapshot(3).initMode, 0xA5);
}

TEST_F(ChannelCommand, ContextsFollowTheCounterAndWrapAfter255) {
    zrChannel c;
    Load(&c, 1);
    ChannelAccess::SetContextCounter(253);
    const size_t mark = Mark();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Init(0)) << StatusOf(c).text;
    std::vector<unsigned char> contexts;
    for (auto& r : Since(mark)) contexts.push_back(r.frame.body[1]);
    // The counter is raised before use and is one byte wide, so 253 gives 254, 255, 0 and 1.
    // Context 0 is used like any other value and cannot stand for "no context".
    EXPECT_EQ(contexts, (std::vector<unsigned char>{254, 255, 0, 1}));
}

TEST_F(ChannelCommand, CountersOfChannelsAreSharedByEveryChannel) {
    zrChannel a, b;
    Load(&a, 1);
    Load(&b, 4);
    ChannelAccess::SetContextCounter(40);
    const size_t mark = Mark();
    ASSERT_TRUE(a.Init(0));
    ASSERT_TRUE(b.Init(0));
    ASSERT_TRUE(a.Init(0));
    std::vector<unsigned char> contexts;
    for (auto& r : Since(mark)) contexts.push_back(r.frame.body[1]);
    // The second command of the first channel gets 43 because the other channel took 42 in
    // between. Separate counters would have given it the value right after its own 41.
    EXPECT_EQ(contexts, (std::vector<unsigned char>{41, 42, 43}));
}

TEST_F(ChannelCommand, ChannelsOnSeveralThreadsEachGetTheirOwnAnswerWithDistinctContexts) {
    // Four threads make 200 commands, which stays below the 256 values of the one-byte context.
    // Raising this above 64 would bring repeats and break the check for distinct contexts, even
    // with a correct counter.
    constexpr int kPerThread = 50;
    zrChannel channels[4];
    // Loaded one after another before any thread starts, because enumeration moves a cursor that
    // belongs to the shared session.
    for (unsigned char n = 1; n <= 4; ++n) Load(&channels[n - 1], n);
    const size_t mark = Mark();
    std::vector<std::thread> threads;
    // The threads only count failures, and the expectation runs on the main thread after they have
    // been joined.
    std::atomic<int> failures{0};
    for (auto& c : channels)
        threads.emplace_back([&c, &failures] {
            for (int i = 0; i < kPerThread; ++i)
                if (!c.Init(static_cast<unsigned char>(i))) ++failures;
        });
    // Every thread has to be finished before the record is read, and before the channels they
    // refer to go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The starting value of the counter does not matter here: 200 consecutive values stay distinct
    // even when they wrap past 255.
    std::set<unsigned char> contexts;
    for (auto& r : Since(mark)) contexts.insert(r.frame.body[1]);
    EXPECT_EQ(contexts.size(), 4u * kPerThread);  // 200 commands, no context handed out twice
    // Equal counts per channel show that no command was lost or sent to another channel's number.
    for (unsigned char n = 1; n <= 4; ++n) EXPECT_EQ(sim.Channels().Snapshot(n).initCount, unsigned{kPerThread});
}

// A code returned by the device and the complete status text that the channel is expected to build
// from it.
struct RefusalCase {
    const char* label;
    uint32_t code;
    const char* text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class InitRefused : public ChannelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InitRefused, TheDevicesCodeWithTheCommandsTextAndNothingElse) {
    zrChannel c;
    Load(&c, 2);
    sim.SetBehaviour(brivetsim::kDestChannel, brivetsim::kCmdInit,
                      brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, GetParam().code});
    EXPECT_FALSE(c.Init(0));
    EXPECT_STATUS(c, GetParam().code, GetParam().text);
}

// Codes 4 and 17 have a text of their own in front of the command's. Codes 18 and 70000 do not, so
// only the command's part remains. 70000 is above 65535, so it also shows that the code is not cut
// to 16 bits.
INSTANTIATE_TEST_SUITE_P(Codes, InitRefused,
                         ::testing::Values(RefusalCase{"Code4", 4, "invalid channel specified: CMD_INIT failed: "},
                                           RefusalCase{"Code17", 17, "not enough room on disk: CMD_INIT failed: "},
                                           RefusalCase{"Code18", 18, "CMD_INIT failed: "},
                                           RefusalCase{"Code70000", 70000, "CMD_INIT failed: "}),
                         zrtest::CaseName());

TEST_F(ChannelCommand, ANoAnswerCopiesTheSessionsTimeOut) {
    zrChannel c;
    Load(&c, 2);
    // Replaces the long time-out set by the fixture, so the case does not wait that long for an
    // answer that never comes.
    session.SetTimeout(100);
    sim.SetBehaviour(brivetsim::kDestChannel, brivetsim::kCmdInit, brivetsim::Behaviour{brivetsim::Behaviour::NoAnswer});
    EXPECT_FALSE(c.Init(0));
    // Unlike a refusal by the device, the text does not name the command: it is the session's
    // receive status carried over to the channel.
    EXPECT_STATUS(c, 13u, "timed out");
}

TEST_F(ChannelCommand, AnAnswerWithAnotherContextIsNotTaken) {
    zrChannel c;
    Load(&c, 2);
    session.SetTimeout(100);
    sim.SetBehaviour(brivetsim::kDestChannel, brivetsim::kCmdInit,
                      brivetsim::Behaviour{brivetsim::Behaviour::WrongContext});
    EXPECT_FALSE(c.Init(0));
    EXPECT_STATUS(c, 13u, "timed out");
    // To the caller a wrong context looks the same as no answer at all; only the queue shows that
    // something arrived. The answer is neither taken for this command nor thrown away.
    EXPECT_EQ(session.QueueSize(), 1u);  // the stray answer stays queued
}

TEST_F(ChannelCommand, AfterTheSessionEndedTheChannelReportsTheSessionsStatus) {
    zrChannel c;
    Load(&c, 2);
    ASSERT_TRUE(session.EndSession(true));
    EXPECT_FALSE(c.Init(0));
    // The channel still points at its session, so the command fails with the session's status and
    // not with the 4 of a channel that has none.
    EXPECT_STATUS(c, 999999u, "Session not active.");
    std::string name;
    EXPECT_TRUE(c.GetName(&name));  // the identity stays
    EXPECT_EQ(name.substr(0, 4), "CAN2");
}

TEST_F(ChannelCommand, ARefusalIsRecordedInTheChannelNotTheSession) {
    zrChannel c;
    Load(&c, 2);
    sim.SetBehaviour(brivetsim::kDestChannel, brivetsim::kCmdInit,
                      brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 6});
    // The answer did arrive, so receiving it succeeded for the session. Callers have to ask the
    // channel, not the session, why a command was refused.
    EXPECT_FALSE(c.Init(1));
    EXPECT_STATUS(c, 6u, "invalid parameter(s): CMD_INIT failed: ");
    // The session's own status is the successful receive, untouched by the refusal.
    EXPECT_STATUS(session, 0u, "OK");
}

TEST_F(ChannelCommand, ReloadingAChannelFetchesItsListsAgain) {
    zrChannel c;
    Load(&c, 2);
    zrChannelSpeed s;
    zrEventType e;
    const size_t mark = Mark();
    ASSERT_TRUE(c.GetFirstPresetSpeed(&s));
    ASSERT_TRUE(c.GetFirstEventType(&e));
    // The second round of First calls is served from the lists fetched in the first round, which
    // is why one command of each kind is counted below.
    ASSERT_TRUE(c.GetFirstPresetSpeed(&s));
    ASSERT_TRUE(c.GetFirstEventType(&e));
    EXPECT_EQ(CountCommands(brivetsim::kDestChannel, brivetsim::kCmdGetSpeeds, mark), 1u);
    EXPECT_EQ(CountCommands(brivetsim::kDestChannel, brivetsim::kCmdGetEventNames, mark), 1u);
    // Loading drops both lists, even though it is the same channel again.
    Load(&c, 2);
    ASSERT_TRUE(c.GetFirstPresetSpeed(&s));
    ASSERT_TRUE(c.GetFirstEventType(&e));
    // The counts run from the same mark as before, so 2 means one further fetch after the reload.
    EXPECT_EQ(CountCommands(brivetsim::kDestChannel, brivetsim::kCmdGetSpeeds, mark), 2u);
    EXPECT_EQ(CountCommands(brivetsim::kDestChannel, brivetsim::kCmdGetEventNames, mark), 2u);
}

}  // namespace
