// The device clock, the identity reads and the server options.
#include "services/services_fixture.h"

#include "core/session_state.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace servicestest {
namespace {

using ClockTest = ServicesTest;

// Reads one device time through the four reading forms. The value is 2^32 + 2, so the high word is
// 1, the low word is 2 and the 32-bit stamp is the low word alone.
TEST_F(ClockTest, EveryReadingFormOfOneDeviceTime) {
    sim.SetDeviceTime((uint64_t{1} << 32) | 2, true);
    uint64_t whole = 0;
    uint32_t high = 0, low = 0, stamp = 0;
    int64_t scaled = 0;
    ASSERT_TRUE(session.GetTime(&whole));
    ASSERT_TRUE(session.GetTime(&high, &low));
    ASSERT_TRUE(session.GetTimestamp(&stamp));
    ASSERT_TRUE(session.GetTime(&scaled));
    EXPECT_EQ(whole, (uint64_t{1} << 32) | 2);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 2u);
    EXPECT_EQ(stamp, 2u);
    // The signed form divides by 100000 and drops the remainder: 4294967298 / 100000 = 42949.67,
    // read as 42949.
    EXPECT_EQ(scaled, 42949);
    for (const Sent& s : Commands()) {
        EXPECT_EQ(s.dest, 2);
        EXPECT_EQ(s.id, 0x06);
        EXPECT_TRUE(s.data.empty());
    }
    // Without this count the loop above would also pass on an empty record. Four readings must
    // make four separate commands, so none is answered from a stored value.
    EXPECT_EQ(Commands().size(), 4u);
}

// One way of setting the clock, with the command data it must send and the device time that must
// result.
struct SetCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. Each one checks the
    // call's own result.
    void (*set)(zrBrivet&);
    const char* body;
    uint64_t deviceTime;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of SetCase.
void PrintTo(const SetCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ClockSetTest : public ServicesTest, public ::testing::WithParamInterface<SetCase> {};

// Each form must send exactly one 0x0B command of eight bytes, most significant byte first,
// whichever overload built it.
TEST_P(ClockSetTest, SendsHighWordThenLowWord) {
    // Starts from 0, which no case expects as its result, so a set that had no effect would show
    // below.
    sim.SetDeviceTime(0, true);
    GetParam().set(session);
    EXPECT_STATUS(session, 0u, "OK");
    const Sent s = Only();
    EXPECT_EQ(s.dest, 2);
    EXPECT_EQ(s.destChannel, 0);
    EXPECT_EQ(s.id, 0x0B);
    EXPECT_EQ(s.data, Hex(GetParam().body));
    EXPECT_EQ(sim.DeviceTime(), GetParam().deviceTime);
}

// The typed literals choose the overload. Only the signed form scales: 1 becomes 100000, which is
// 0x0186A0. The unsigned value and the word pair go out unchanged, and the eight different bytes
// of the unsigned case would reveal a swapped order.
INSTANTIATE_TEST_SUITE_P(
    Forms, ClockSetTest,
    ::testing::Values(
        SetCase{"Signed1", [](zrBrivet& s) { EXPECT_TRUE(s.SetTime(int64_t{1})); }, "00 00 00 00 00 01 86 A0", 100000},
        SetCase{"Unsigned", [](zrBrivet& s) { EXPECT_TRUE(s.SetTime(uint64_t{0x0102030405060708})); },
                "01 02 03 04 05 06 07 08", 0x0102030405060708},
        SetCase{"Words", [](zrBrivet& s) { EXPECT_TRUE(s.SetTime(uint32_t{5}, uint32_t{7})); },
                "00 00 00 05 00 00 00 07", (uint64_t{5} << 32) | 7},
        // -1 x 100000 wraps modulo 2^64.
        SetCase{"SignedNegativeWraps", [](zrBrivet& s) { EXPECT_TRUE(s.SetTime(int64_t{-1})); },
                "FF FF FF FF FF FE 79 60", uint64_t{0} - 100000}),
    CaseName());

// Setting the 32-bit stamp takes two commands: 0x06 reads the device time, then 0x0B writes it
// back with only the low word replaced.
TEST_F(ClockTest, SetTimestampKeepsTheHighWordItRead) {
    // The low word starts at its maximum, so any adding instead of replacing would carry into the
    // high word and change the 5.
    sim.SetDeviceTime((uint64_t{5} << 32) | 0xFFFFFFFF, true);
    ASSERT_TRUE(session.SetTimestamp(16)) << StatusOf(session).text;
    const auto sent = Commands();
    // Must stop the test on a wrong count, because the next lines index both entries.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 0x06);
    EXPECT_EQ(sent[1].id, 0x0B);
    EXPECT_EQ(sent[1].data, Hex("00 00 00 05 00 00 00 10"));
    EXPECT_EQ(sim.DeviceTime(), (uint64_t{5} << 32) | 16);
}

// When the read inside SetTimestamp is refused there is no high word to keep, so no 0x0B may
// follow and the status names the read command.
TEST_F(ClockTest, RefusedReadSetsNothing) {
    // The last field of the behaviour is the return code the simulator answers with; it comes back
    // as the status code.
    sim.SetBehaviour(2, 0x06, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 6});
    EXPECT_FALSE(session.SetTimestamp(16));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): CMD_GET_TIME failed: ");
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].id, 0x06);
}

// Counterpart of the refused read: here the set itself is refused, and code 14 brings its own text
// before the command name.
TEST_F(ClockTest, RefusedSetReportsItsCommand) {
    sim.SetBehaviour(2, 0x0B, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 14});
    EXPECT_FALSE(session.SetTime(uint64_t{1}));
    EXPECT_STATUS(session, 14u, "unavailable: CMD_SET_TIME failed: ");
}

// Setting the clock waits the time-out and 1700 ms more; the session's own
// time-out is the same before and after.
TEST_F(ClockTest, SettingWaitsLongerThanTheTimeout) {
    // With 200 ms set, the wait for a clock setting is 200 + 1700 = 1900 ms. The 900 ms answer
    // falls between the two limits.
    ASSERT_TRUE(session.SetTimeout(200));
    sim.SetBehaviour(2, 0x0B, brivetsim::Behaviour{brivetsim::Behaviour::Late, 900, 0});
    // The read gets the same delay as the set, so only the length of the wait can make their
    // results differ.
    sim.SetBehaviour(2, 0x06, brivetsim::Behaviour{brivetsim::Behaviour::Late, 900, 0});
    EXPECT_TRUE(session.SetTime(uint64_t{42})) << StatusOf(session).text;
    uint64_t t = 0;
    // Must come after the set: it shows that the longer wait was not left behind in the session.
    EXPECT_FALSE(session.GetTime(&t));
    EXPECT_EQ(StatusOf(session).code, 13u);
}

// Unlike the tests above, this one leaves the simulator's clock running, so it compares ranges
// instead of exact values.
TEST_F(ClockTest, DeviceClockAdvancesAndIsSet) {
    ASSERT_TRUE(session.SetTime(uint64_t{1000000}));
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(session.GetTime(&a));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(session.GetTime(&b));
    EXPECT_GE(a, 1000000u);
    // Leaves 60 seconds of device time for a slow machine between the set and the first reading.
    EXPECT_LT(a, 1000000u + 60u * 1000000u);
    // sleep_for blocks for at least the 20 ms asked, so the readings must lie at least 20000
    // apart. There is no upper limit, since the sleep may last longer.
    EXPECT_GE(b - a, 20000u);  // microseconds
}

// ---- without a session

struct IdleCase {
    const char* name;
    // Returns the result of the call, which must be false in each case.
    bool (*op)(zrBrivet&);
};
void PrintTo(const IdleCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

// Derives from the plain GoogleTest class and not from ServicesTest, so no simulator is started
// for these cases.
class IdleTest : public ::testing::TestWithParam<IdleCase> {};

// Each operation on an object that never began a session must fail with the same code and text,
// whatever it would otherwise read or send.
TEST_P(IdleTest, RefusedWithoutTraffic) {
    zrBrivet idle;
    EXPECT_FALSE(GetParam().op(idle));
    const Status s = StatusOf(idle);
    EXPECT_EQ(s.code, 999999u);
    EXPECT_EQ(s.text, "Session not active.");
}

// The type of each local or literal picks the overload under test. The output variables are never
// read, since only the result and the status matter.
INSTANTIATE_TEST_SUITE_P(
    Operations, IdleTest,
    ::testing::Values(IdleCase{"GetTime", [](zrBrivet& s) { uint64_t v; return s.GetTime(&v); }},
                      IdleCase{"GetTimeWords", [](zrBrivet& s) { uint32_t h, l; return s.GetTime(&h, &l); }},
                      IdleCase{"GetTimeSigned", [](zrBrivet& s) { int64_t v; return s.GetTime(&v); }},
                      IdleCase{"GetTimestamp", [](zrBrivet& s) { uint32_t v; return s.GetTimestamp(&v); }},
                      IdleCase{"SetTime", [](zrBrivet& s) { return s.SetTime(uint64_t{1}); }},
                      IdleCase{"SetTimestamp", [](zrBrivet& s) { return s.SetTimestamp(1); }},
                      IdleCase{"GetId", [](zrBrivet& s) { unsigned char id; return s.GetId(&id); }},
                      IdleCase{"GetName", [](zrBrivet& s) { std::string v; return s.GetName(&v); }},
                      IdleCase{"GetSerial", [](zrBrivet& s) { char v[4]; return s.GetSerial(v, sizeof v); }},
                      IdleCase{"GetVersion", [](zrBrivet& s) { std::string v; return s.GetVersion(&v); }},
                      IdleCase{"SetSortMode", [](zrBrivet& s) { return s.SetSortMode(1); }},
                      IdleCase{"SetCommOpt", [](zrBrivet& s) { return s.SetCommOpt(1); }}),
    CaseName());

// ---- identity

using IdentityTest = ServicesTest;

// The string forms return the full field with its zero padding: 16 + 4 = 20 bytes for the name, 12
// + 8 = 20 for the serial and 5 + 3 = 8 for the version.
TEST_F(IdentityTest, TextsKeepTheirWireWidth) {
    std::string name, serial, version;
    ASSERT_TRUE(session.GetName(&name));
    ASSERT_TRUE(session.GetSerial(&serial));
    ASSERT_TRUE(session.GetVersion(&version));
    // Comparing std::string objects also compares their lengths, so a text trimmed at its first
    // zero would fail here.
    EXPECT_EQ(name, std::string("Dravik Simulator") + std::string(4, '\0'));
    EXPECT_EQ(serial, std::string("DRV-SIM-0001") + std::string(8, '\0'));
    EXPECT_EQ(version, std::string("5.0.0") + std::string(3, '\0'));
    unsigned char id = 0;
    ASSERT_TRUE(session.GetId(&id));
    EXPECT_EQ(id, client);
    // SetUp cleared the record after the session began, so an empty list shows that these reads
    // use what the session already holds.
    EXPECT_TRUE(Commands().empty());
}

// Three sizes against the stored text: shorter than it, exactly the field width, and wider than
// the field.
TEST_F(IdentityTest, BufferCopiesLikeStrncpy) {
    char buf[8];
    // The X filling makes each byte the call leaves alone visible, and each zero it writes as
    // well.
    std::memset(buf, 'X', sizeof buf);
    ASSERT_TRUE(session.GetName(buf, 4));
    EXPECT_EQ(std::string(buf, 5), "DravX");  // no terminator written
    std::memset(buf, 'X', sizeof buf);
    ASSERT_TRUE(session.GetVersion(buf, 8));
    EXPECT_EQ(std::string(buf, 8), std::string("5.0.0\0\0\0", 8));
    char wide[24];
    std::memset(wide, 'X', sizeof wide);
    ASSERT_TRUE(session.GetSerial(wide, sizeof wide));
    // The buffer is 4 bytes wider than the 20-byte field. The 12 text bytes are followed by 12
    // zeros, so the padding runs to the end of the buffer and not just of the field.
    EXPECT_EQ(std::string(wide, 24), std::string("DRV-SIM-0001") + std::string(12, '\0'));
}

// Texts with bytes after their first zero: a buffer copy ends at the zero and
// fills the rest of the buffer with zeros; the string form keeps the whole field.
brivetsim::DeviceConfig DeviceWithTrailingBytes() {
    brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
    // The explicit lengths are needed: built from the literal alone, the string would stop at the
    // embedded zero and lose the bytes this test is about.
    d.name = std::string("AB\0XYZXYZXYZXYZXYZXY", 20);
    d.version = std::string("5\0.0.0.7", 8);
    d.serial = std::string("\0SERIAL-AFTER-ZERO!!", 20);
    return d;
}

class TrailingBytesTest : public ServicesTest {
protected:
    // The configuration has to be handed over at construction, because SetUp begins the session
    // and the texts are already held by the time a test body runs.
    TrailingBytesTest() : ServicesTest(DeviceWithTrailingBytes()) {}
};

// One buffer copy: which getter, the size it is told, and the bytes it must leave.
struct BufferCase {
    const char* name;
    // This exact signature selects the buffer overload when the table takes the address of GetName
    // and its siblings, which also have a string form.
    bool (zrBrivet::*get)(char*, size_t) const;
    size_t size;
    std::string expected;  // the whole buffer after the call
};

// Prints the case name alone; the expected text holds zero bytes that would not read well in a
// test log.
std::ostream& operator<<(std::ostream& out, const BufferCase& c) { return out << c.name; }

class IdentityBufferTest : public TrailingBytesTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(IdentityBufferTest, CopyEndsAtTheFirstZero) {
    const BufferCase& c = GetParam();
    // The extra byte also keeps the vector non-empty for size 0, so data() points at a real
    // element there too.
    std::vector<char> buf(c.size + 1, '#');  // one guard byte past the size given
    ASSERT_TRUE((session.*c.get)(buf.data(), c.size));
    // Built with an explicit length so that zeros inside the buffer are compared as well.
    EXPECT_EQ(std::string(buf.data(), c.size), c.expected);
    EXPECT_EQ(buf[c.size], '#') << "wrote past the size given";
    const Status s = StatusOf(session);
    EXPECT_EQ(s.code, 0u) << s.text;
}

// The name field is "AB", a zero, then more bytes. Size 2 yields "AB" without a terminator, and
// size 3 adds the zero. Size 0 succeeds and writes nothing. The serial begins with a zero, so its
// copy is zeros throughout.
INSTANTIATE_TEST_SUITE_P(
    Texts, IdentityBufferTest,
    ::testing::Values(BufferCase{"NameWholeField", &zrBrivet::GetName, 20, std::string("AB") + std::string(18, '\0')},
                      BufferCase{"NameWiderThanField", &zrBrivet::GetName, 32, std::string("AB") + std::string(30, '\0')},
                      BufferCase{"NameCutBeforeZero", &zrBrivet::GetName, 1, "A"},
                      BufferCase{"NameFillsBuffer", &zrBrivet::GetName, 2, "AB"},
                      BufferCase{"NameOneBytePastZero", &zrBrivet::GetName, 3, std::string("AB\0", 3)},
                      BufferCase{"NameNoBuffer", &zrBrivet::GetName, 0, ""},
                      BufferCase{"VersionWholeField", &zrBrivet::GetVersion, 8, std::string("5") + std::string(7, '\0')},
                      BufferCase{"SerialStartsWithZero", &zrBrivet::GetSerial, 20, std::string(20, '\0')},
                      BufferCase{"SerialShortBuffer", &zrBrivet::GetSerial, 4, std::string(4, '\0')}),
    CaseName());

// The same device as in the buffer cases, read through the string overloads: the bytes behind the
// first zero must survive here.
TEST_F(TrailingBytesTest, StringFormKeepsTheWholeField) {
    std::string name, version, serial;
    ASSERT_TRUE(session.GetName(&name));
    ASSERT_TRUE(session.GetVersion(&version));
    ASSERT_TRUE(session.GetSerial(&serial));
    EXPECT_EQ(name, std::string("AB\0XYZXYZXYZXYZXYZXY", 20));
    EXPECT_EQ(version, std::string("5\0.0.0.7", 8));
    EXPECT_EQ(serial, std::string("\0SERIAL-AFTER-ZERO!!", 20));
}

// ---- server options

bool NoDelayOn(zrBrivet& s) {
    // Asks the operating system about the session's own socket, so the tests see the real option
    // and not a flag kept by the library.
    const auto sock = zrbrivet::detail::SessionAccess::State(s).socket.load();
    int value = 0;
#if defined(_WIN32)
    // Winsock takes an int length and a char pointer, where POSIX takes socklen_t and a void
    // pointer.
    int size = sizeof value;
    getsockopt(static_cast<SOCKET>(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &size);
#else
    socklen_t size = sizeof value;
    getsockopt(static_cast<int>(sock), IPPROTO_TCP, TCP_NODELAY, &value, &size);
#endif
    // Compared with zero because a system may report an enabled option as any nonzero value.
    return value != 0;
}

// An option byte and its two separate effects: the byte sent to the server and the state of
// TCP_NODELAY on the socket.
struct CommCase {
    const char* name;
    unsigned char options;
    uint8_t sent;
    bool noDelay;
};
void PrintTo(const CommCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class CommOptTest : public ServicesTest, public ::testing::WithParamInterface<CommCase> {};

// Bit 0 travels to the server as 0 or 1, while bit 1 switches the local socket and is not sent.
TEST_P(CommOptTest, BitZeroToTheServerBitOneToTheSocket) {
    // Start from the opposite state so that the call must change it.
    ASSERT_TRUE(zrbrivet::platform::SetNoDelay(zrbrivet::detail::SessionAccess::State(session).socket,
                                               !GetParam().noDelay));
    ASSERT_TRUE(session.SetCommOpt(GetParam().options)) << StatusOf(session).text;
    // Changing the socket option above sends no command, so the one from SetCommOpt is the only
    // entry.
    const Sent s = Only();
    EXPECT_EQ(s.dest, 2);
    EXPECT_EQ(s.id, 0x52);
    EXPECT_EQ(s.data, Bytes{GetParam().sent});
    EXPECT_EQ(NoDelayOn(session), GetParam().noDelay);
    EXPECT_EQ(sim.OptionsOf(client).commOption, GetParam().sent);
}

// 0xFD is binary 11111101: bit 0 is set, so 1 is sent, and bit 1 is clear, so the delay option
// goes off. The six higher bits must not reach the server.
INSTANTIATE_TEST_SUITE_P(Bits, CommOptTest,
                         ::testing::Values(CommCase{"Three", 3, 1, true}, CommCase{"Two", 2, 0, true},
                                           CommCase{"Zero", 0, 0, false}, CommCase{"HighBitsIgnored", 0xFD, 1, false}),
                         CaseName());

// Value 2 would turn the option on, but the server answers with code 3. The socket may change only
// after the server has accepted the command.
TEST_F(ServicesTest, RefusedCommOptionLeavesTheSocketAlone) {
    ASSERT_TRUE(zrbrivet::platform::SetNoDelay(zrbrivet::detail::SessionAccess::State(session).socket, false));
    sim.SetBehaviour(2, 0x52, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 3});
    EXPECT_FALSE(session.SetCommOpt(2));
    EXPECT_STATUS(session, 3u, "unsupported: CMD_SERVER_SET_OPT failed: ");
    EXPECT_FALSE(NoDelayOn(session));
}

// One command with its id, its data as hex text and the tail of its error message.
struct OptionCase {
    const char* name;
    bool (*op)(zrBrivet&);
    uint8_t id;
    const char* data;
    bool anySource;  // the response's source is not compared
    const char* refused;
};
void PrintTo(const OptionCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ServerOptionTest : public ServicesTest, public ::testing::WithParamInterface<OptionCase> {};

// Runs the same operation three times: answered normally, answered from a wrong source, and
// refused with code 6.
TEST_P(ServerOptionTest, WireBodyAndResponseMatch) {
    const OptionCase& c = GetParam();
    ASSERT_TRUE(c.op(session)) << StatusOf(session).text;
    // Must be read before the later calls, which add further commands to the record.
    Sent s = Only();
    EXPECT_EQ(s.dest, 2);
    EXPECT_EQ(s.destChannel, 0);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.data, Hex(c.data));

    // A response from another source is taken only by the commands that do not compare it.
    ASSERT_TRUE(session.SetTimeout(150));
    sim.SetBehaviour(2, c.id, brivetsim::Behaviour{brivetsim::Behaviour::WrongSource, 0, 0});
    EXPECT_EQ(c.op(session), c.anySource);
    if (!c.anySource) {
        EXPECT_EQ(StatusOf(session).code, 13u);
    }

    // Replaces the wrong-source behaviour of the same command, so the refusal is matched as a
    // normal response.
    sim.SetBehaviour(2, c.id, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 6});
    EXPECT_FALSE(c.op(session));
    EXPECT_STATUS(session, 6u, std::string("invalid parameter(s): ") + c.refused);
}

// Sort mode 0x83 goes out unchanged, high bit included, unlike the communication option, which is
// cut to one bit.
INSTANTIATE_TEST_SUITE_P(
    Commands, ServerOptionTest,
    ::testing::Values(
        OptionCase{"BroadcastOn", [](zrBrivet& s) { return s.EnableBroadcastRx(true); }, 0x09, "", true,
                   "CMD_BCAST_ON failed: "},
        OptionCase{"BroadcastOff", [](zrBrivet& s) { return s.EnableBroadcastRx(false); }, 0x0A, "", true,
                   "CMD_BCAST_OFF failed: "},
        OptionCase{"SortMode", [](zrBrivet& s) { return s.SetSortMode(0x83); }, 0x51, "83", true,
                   "CMD_SERVER_SET_SORT failed: "},
        OptionCase{"CommOpt", [](zrBrivet& s) { return s.SetCommOpt(1); }, 0x52, "01", false,
                   "CMD_SERVER_SET_OPT failed: "},
        OptionCase{"GetTime", [](zrBrivet& s) { uint64_t v; return s.GetTime(&v); }, 0x06, "", false,
                   "CMD_GET_TIME failed: "}),
    CaseName());

// Looks at the state the simulator keeps for this client instead of the bytes sent. Switching
// broadcasts on first makes the later 0 a real change.
TEST_F(ServicesTest, OptionsReachTheServer) {
    ASSERT_TRUE(session.EnableBroadcastRx(true));
    ASSERT_TRUE(session.SetSortMode(2));
    EXPECT_EQ(sim.OptionsOf(client).broadcast, 1);
    EXPECT_EQ(sim.OptionsOf(client).sortMode, 2);
    ASSERT_TRUE(session.EnableBroadcastRx(false));
    EXPECT_EQ(sim.OptionsOf(client).broadcast, 0);
}

}  // namespace
}  // namespace servicestest
