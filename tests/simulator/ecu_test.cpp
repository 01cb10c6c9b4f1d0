// The simulated ECU: its configuration lines, and its answers seen by clients
// of the library, on the bus and through ISO 15765 transport.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/case_name.h"
#include "support/simulator_session.h"
#include "support/status.h"
#include "support/wait.h"

namespace {

using zrtest::Bytes;
using zrtest::Concat;
using zrtest::Hex;
using zrtest::StatusOf;

// The VIN answer of the default ECU.
const Bytes kVinAnswer = Concat({Hex("62 f1 90"), Bytes{'Z', 'R', 'B', '0', 'S', 'I', 'M', '0', '0', '0', '0', '0',
                                                        '0', '0', '0', '0', '1'}});

// A configuration file with two channels, then the given lines (from line 3 on).
// Named after the running test: ctest runs the cases side by side, each in a
// process of its own, and they must not write each other's file.
class ConfigFile {
public:
    explicit ConfigFile(const std::string& lines) : m_path(PathForThisTest()) {
        FILE* f = std::fopen(m_path.c_str(), "w");
        if (!f) return;
        std::fputs("channel = number=1 name=CAN1 type=1 mask=0x14 datamax=8\n"
                   "channel = number=2 name=CAN2 type=1 mask=0x14 datamax=8\n",
                   f);
        std::fputs(lines.c_str(), f);
        std::fclose(f);
    }
    ~ConfigFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    static std::string PathForThisTest() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return ::testing::TempDir() + "brivetsim_ecu_" + name + ".conf";
    }

    std::string m_path;
};

// ---- configuration --------------------------------------------------------------------

struct GoodEcuLines {
    const char* name;
    std::string lines;
    size_t ecus;  // ECUs in the result
    // The first ECU.
    uint8_t channel;
    Bytes requestHeader, replyHeader;
    std::vector<std::pair<Bytes, Bytes>> answers;
    bool negative;
};
void PrintTo(const GoodEcuLines& c, std::ostream* os) { *os << c.name; }


class EcuConfigGood : public ::testing::TestWithParam<GoodEcuLines> {};

TEST_P(EcuConfigGood, Loads) {
    const GoodEcuLines& c = GetParam();
    ConfigFile file(c.lines);
    brivetsim::DeviceConfig d;
    std::string error;
    ASSERT_TRUE(d.Load(file.Path(), &error)) << error;
    ASSERT_EQ(d.ecus.size(), c.ecus);
    if (c.ecus == 0) return;
    const brivetsim::EcuConfig& e = d.ecus[0];
    EXPECT_EQ(e.channel, c.channel);
    EXPECT_EQ(Bytes(e.requestHeader.begin(), e.requestHeader.end()), c.requestHeader);
    EXPECT_EQ(Bytes(e.replyHeader.begin(), e.replyHeader.end()), c.replyHeader);
    ASSERT_EQ(e.answers.size(), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i) {
        EXPECT_EQ(Bytes(e.answers[i].request.begin(), e.answers[i].request.end()), c.answers[i].first);
        EXPECT_EQ(Bytes(e.answers[i].answer.begin(), e.answers[i].answer.end()), c.answers[i].second);
    }
    EXPECT_EQ(e.negative, c.negative);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EcuConfigGood,
    ::testing::Values(
        GoodEcuLines{"SpacedBytes", "ecu = 1 000007E0 000007E8 10 03 -> 50 03 00 32 01 F4\n", 1, 1,
                     Hex("00 00 07 e0"), Hex("00 00 07 e8"), {{Hex("10 03"), Hex("50 03 00 32 01 f4")}}, false},
        GoodEcuLines{"PackedBytesAndTwoByteIdentifiers", "ecu = 2 07e1 07e9 22F190 -> 62f190 41 4243\n", 1, 2,
                     Hex("07 e1"), Hex("07 e9"), {{Hex("22 f1 90"), Hex("62 f1 90 41 42 43")}}, false},
        GoodEcuLines{"LinesOfOneEcuMerge",
                     "ecu = 1 000007E0 000007E8 10 03 -> 50 03\n"
                     "# a comment between\n"
                     "ecu = 1 000007E0 000007E8 3E 00 -> 7E 00\n"
                     "ecu = 1 000007E0 000007E8 * -> negative\n",
                     1, 1, Hex("00 00 07 e0"), Hex("00 00 07 e8"),
                     {{Hex("10 03"), Hex("50 03")}, {Hex("3e 00"), Hex("7e 00")}}, true},
        GoodEcuLines{"OtherIdentifierOrChannelIsAnotherEcu",
                     "ecu = 1 000007E0 000007E8 10 03 -> 50 03\n"
                     "ecu = 1 000007E1 000007E9 10 03 -> 50 03\n"
                     "ecu = 2 000007E0 000007E8 10 03 -> 50 03\n",
                     3, 1, Hex("00 00 07 e0"), Hex("00 00 07 e8"), {{Hex("10 03"), Hex("50 03")}}, false},
        GoodEcuLines{"ThreeDigitsAreAnElevenBitIdentifier", "ecu = 1 7E0 7E8 10 03 -> 50 03\n", 1, 1, Hex("07 e0"),
                     Hex("07 e8"), {{Hex("10 03"), Hex("50 03")}}, false},
        // 7E0 and 000007E0 are one CAN identifier in its two formats: one ECU.
        GoodEcuLines{"BothFormatsOfOneIdentifierAreOneEcu",
                     "ecu = 1 7E0 7E8 10 03 -> 50 03\n"
                     "ecu = 1 000007E0 000007E8 3E 00 -> 7E 00\n",
                     1, 1, Hex("07 e0"), Hex("07 e8"), {{Hex("10 03"), Hex("50 03")}, {Hex("3e 00"), Hex("7e 00")}},
                     false},
        GoodEcuLines{"NoEcuLinesNoEcu", "", 0, 0, {}, {}, {}, false}),
    zrtest::CaseName());

struct BadEcuLine {
    const char* name;
    std::string lines;
    std::string error;  // after "PATH:"
};
void PrintTo(const BadEcuLine& c, std::ostream* os) { *os << c.name; }


class EcuConfigBad : public ::testing::TestWithParam<BadEcuLine> {};

TEST_P(EcuConfigBad, IsRefusedWithItsLineAndReason) {
    const BadEcuLine& c = GetParam();
    ConfigFile file(c.lines);
    brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
    std::string error;
    ASSERT_FALSE(d.Load(file.Path(), &error));
    EXPECT_EQ(error, file.Path() + ":" + c.error);
    // A refused file leaves the configuration as it was.
    EXPECT_EQ(d.channels.size(), 4u);
    EXPECT_EQ(d.ecus.size(), 1u);
}

const std::string kTooLong = "ecu = 1 000007E0 000007E8 22 F1 90 -> " + std::string(2 * 4096, 'A') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, EcuConfigBad,
    ::testing::Values(
        BadEcuLine{"NoArrow", "ecu = 1 000007E0 000007E8 10 03 50 03\n", "3: an ecu line needs REQUEST -> ANSWER"},
        BadEcuLine{"NoRequest", "ecu = 1 000007E0 000007E8 -> 50 03\n",
                   "3: an ecu line needs CHANNEL REQUEST-ID REPLY-ID REQUEST -> ANSWER"},
        BadEcuLine{"ChannelZero", "ecu = 0 000007E0 000007E8 10 03 -> 50 03\n", "3: bad ecu channel: 0 (1 to 255)"},
        BadEcuLine{"ChannelTooLarge", "ecu = 256 000007E0 000007E8 10 03 -> 50 03\n",
                   "3: bad ecu channel: 256 (1 to 255)"},
        BadEcuLine{"ElevenBitIdentifierBeyond7FF", "ecu = 1 800 7E8 10 03 -> 50 03\n",
                   "3: bad ecu identifier: 800 (7E0 for an 11-bit one, 000007E0 for a 29-bit one, or 1 to 4 bytes in hex)"},
        BadEcuLine{"FiveDigitIdentifier", "ecu = 1 7E0 007E8 10 03 -> 50 03\n",
                   "3: bad ecu identifier: 007E8 (7E0 for an 11-bit one, 000007E0 for a 29-bit one, or 1 to 4 bytes in hex)"},
        BadEcuLine{"FiveByteIdentifier", "ecu = 1 000007E0 00000007E8 10 03 -> 50 03\n",
                   "3: bad ecu identifier: 00000007E8 (7E0 for an 11-bit one, 000007E0 for a 29-bit one, or 1 to 4 bytes in hex)"},
        BadEcuLine{"OtherReplyIdentifierInTheOtherFormat",
                   "ecu = 1 7E0 7E8 10 03 -> 50 03\necu = 1 000007E0 000007E9 3E 00 -> 7E 00\n",
                   "4: ecu 1 07E0 answers on 07E8, not 000007E9"},
        BadEcuLine{"BadRequestByte", "ecu = 1 000007E0 000007E8 10 0G -> 50 03\n", "3: bad ecu byte: 0G"},
        BadEcuLine{"HalfAnswerByte", "ecu = 1 000007E0 000007E8 10 03 -> 50 3\n", "3: bad ecu byte: 3"},
        BadEcuLine{"EmptyAnswer", "ecu = 1 000007E0 000007E8 10 03 ->\n", "3: an ecu answer needs at least one byte"},
        BadEcuLine{"AnyWithBytes", "ecu = 1 000007E0 000007E8 * -> 7F 00 11\n",
                   "3: '*' (any other request) takes 'negative' as its answer"},
        BadEcuLine{"NegativeForOneRequest", "ecu = 1 000007E0 000007E8 10 03 -> negative\n",
                   "3: 'negative' answers only '*' (any other request)"},
        BadEcuLine{"AnswerTooLong", kTooLong, "3: an ecu request or answer holds at most 4095 bytes"},
        BadEcuLine{"SameRequestTwice",
                   "ecu = 1 000007E0 000007E8 10 03 -> 50 03\necu = 1 000007E0 000007E8 1003 -> 50 01\n",
                   "4: ecu 1 000007E0 already answers 10 03"},
        BadEcuLine{"OtherReplyIdentifier",
                   "ecu = 1 000007E0 000007E8 10 03 -> 50 03\necu = 1 000007E0 000007E9 3E 00 -> 7E 00\n",
                   "4: ecu 1 000007E0 answers on 000007E8, not 000007E9"},
        BadEcuLine{"ChannelTheDeviceLacks",
                   "ecu = 1 000007E0 000007E8 10 03 -> 50 03\necu = 3 000007E0 000007E8 10 03 -> 50 03\n",
                   "4: ecu on channel 3, which the device does not have"}),
    zrtest::CaseName());

TEST(EcuConfigDefault, TheDefaultDeviceHasTheEngineEcuOnChannelOne) {
    const brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
    ASSERT_EQ(d.ecus.size(), 1u);
    const brivetsim::EcuConfig& e = d.ecus[0];
    EXPECT_EQ(e.channel, 1);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(e.Respond({0x22, 0xF1, 0x90}, &answer));
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), kVinAnswer);
    EXPECT_FALSE(e.Respond({0x11, 0x01}, &answer));
}

TEST(EcuConfigExample, TheExampleFileLoadsWithBothEcus) {
    brivetsim::DeviceConfig d;
    std::string error;
    ASSERT_TRUE(d.Load(BRIVETSIM_ECU_EXAMPLE, &error)) << error;
    ASSERT_EQ(d.ecus.size(), 2u);
    std::vector<uint8_t> answer;
    // The engine ECU answers as the default one does.
    ASSERT_TRUE(d.ecus[0].Respond({0x22, 0xF1, 0x90}, &answer));
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), kVinAnswer);
    EXPECT_FALSE(d.ecus[0].Respond({0x11, 0x01}, &answer));
    // The gearbox ECU refuses what it does not know.
    EXPECT_EQ(d.ecus[1].channel, 2);
    ASSERT_TRUE(d.ecus[1].Respond({0x11, 0x01}, &answer));
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), Hex("7f 11 11"));
}

// ---- through the library -----------------------------------------------------------

// One simulator and sessions against it; the channels by number.
class EcuSession : public zrtest::SimulatorSession {
protected:
    using SimulatorSession::SimulatorSession;

    void SetUp() override {
        SimulatorSession::SetUp();
        if (HasFatalFailure()) return;
        Begin(session);
        ASSERT_TRUE(ChannelOf(session, 1, &channel));
    }
    void TearDown() override {
        other.EndSession(true);
        SimulatorSession::TearDown();
    }

    void Begin(zrBrivet& s) {
        ASSERT_TRUE(s.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port())) << StatusOf(s);
        s.SetTimeout(kNothingMs);
    }
    // How long a check that nothing comes waits.
    static constexpr unsigned kNothingMs = 300;
    static bool ChannelOf(zrBrivet& s, unsigned char number, zrChannel* out) {
        for (bool ok = s.GetFirstChannel(out); ok; ok = s.GetNextChannel(out)) {
            unsigned char n = 0;
            out->GetNodeId(&n);
            if (n == number) return true;
        }
        return false;
    }

    // Sends one bus message (4 header bytes, then data) on the channel.
    void SendRaw(zrBrivet& s, const zrChannel& ch, const Bytes& message) {
        zrDataFrame f;
        ASSERT_TRUE(f.SetHeaderLength(4));
        ASSERT_TRUE(f.SetDataLength(static_cast<unsigned short>(message.size() - 4)));
        f.SetPayload(message.data());
        ASSERT_TRUE(s.SendFrame(&f, ch)) << StatusOf(s);
    }
    // The next bus message from the channel (header and data); empty when none arrives in time.
    // expected: a frame is due, waited for with the generous limit; otherwise
    // the short time-out shows that none comes.
    Bytes ReceiveRaw(zrBrivet& s, const zrChannel& ch, bool expected = true) {
        zrDataFrame f;
        s.SetTimeout(expected ? zrtest::kEventWaitMs : kNothingMs);
        const bool got = s.RecvFrame(&f, ch, 0, false);
        const auto status = StatusOf(s);
        s.SetTimeout(kNothingMs);
        if (!got) {
            EXPECT_EQ(status.code, 13u) << status;
            return {};
        }
        unsigned char header = 0, extra = 0;
        unsigned short data = 0;
        f.GetHeaderLength(&header);
        f.GetDataLength(&data);
        f.GetExtraLength(&extra);
        Bytes out(size_t{header} + data + extra);
        f.GetPayload(out.data());
        EXPECT_EQ(header, 4);
        return out;
    }

    // Starts a schedule of the first session that sends the bus message (4 header
    // bytes, then data) count times, 5 ms apart, on its channel.
    void ScheduleOnChannel(const Bytes& request, uint32_t count) {
        zrDataFrame message;
        ASSERT_TRUE(message.SetHeaderLength(4));
        ASSERT_TRUE(message.SetDataLength(static_cast<unsigned short>(request.size() - 4)));
        message.SetPayload(request.data());
        zrScheduleEntry entry;
        entry.SetDelay(0);
        entry.SetCount(count);
        entry.SetInterval(5);
        ASSERT_TRUE(entry.SetChannel(channel));
        ASSERT_TRUE(entry.SetMsgFrame(message));
        schedule.SetIterations(1);
        ASSERT_TRUE(schedule.AddEntry(entry));
        ASSERT_TRUE(session.StartSchedule(&schedule, nullptr)) << StatusOf(session);
    }

    zrBrivet other;
    zrChannel channel;
    zrSchedule schedule;
};

// A request on the bus and the bus messages that answer it (4-byte header, then data).
struct RawCase {
    const char* name;
    Bytes request;
    std::vector<Bytes> answers;
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }


class EcuOnTheBus : public EcuSession, public ::testing::WithParamInterface<RawCase> {};

TEST_P(EcuOnTheBus, AnswersAsTheBusWould) {
    const RawCase& c = GetParam();
    SendRaw(session, channel, c.request);
    for (const Bytes& want : c.answers) EXPECT_EQ(ReceiveRaw(session, channel), want);
    EXPECT_EQ(ReceiveRaw(session, channel, false), Bytes{});  // and nothing more
}

INSTANTIATE_TEST_SUITE_P(
    DefaultEcu, EcuOnTheBus,
    ::testing::Values(
        RawCase{"SessionControl", Hex("00 00 07 e0 02 10 03"), {Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa")}},
        RawCase{"PaddedTesterPresent", Hex("00 00 07 e0 02 3e 00 55 55 55 55 55"),
                {Hex("00 00 07 e8 02 7e 00 aa aa aa aa aa")}},
        RawCase{"VinStartsWithAFirstFrame", Hex("00 00 07 e0 03 22 f1 90"), {Hex("00 00 07 e8 10 14 62 f1 90 5a 52 42")}},
        RawCase{"UnknownService", Hex("00 00 07 e0 02 11 01"), {}},
        RawCase{"OtherIdentifier", Hex("00 00 07 df 02 10 03"), {}},
        RawCase{"FlowControlWithoutAnswerPending", Hex("00 00 07 e0 30 00 00"), {}},
        RawCase{"SingleFrameLengthBeyondData", Hex("00 00 07 e0 05 10 03"), {}}),
    zrtest::CaseName());

// A request in an 11-bit identifier (two-byte header) or a 29-bit one (four
// bytes): the ECU of 7E0 hears both, and answers in the request's format.
struct FormatCase {
    const char* name;
    Bytes request;
    uint8_t requestHeader;
    Bytes answer;
    uint8_t answerHeader;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class EcuFormats : public EcuSession, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EcuFormats, AnswersInTheRequestsFormat) {
    const FormatCase& c = GetParam();
    zrDataFrame f;
    ASSERT_TRUE(f.SetHeaderLength(c.requestHeader));
    ASSERT_TRUE(f.SetDataLength(static_cast<unsigned short>(c.request.size() - c.requestHeader)));
    f.SetPayload(c.request.data());
    ASSERT_TRUE(session.SendFrame(&f, channel)) << StatusOf(session);
    zrDataFrame answer;
    if (c.answer.empty()) {
        EXPECT_FALSE(session.RecvFrame(&answer, channel, 0, false));
        return;
    }
    session.SetTimeout(zrtest::kEventWaitMs);
    ASSERT_TRUE(session.RecvFrame(&answer, channel, 0, false)) << StatusOf(session);
    unsigned char header = 0;
    unsigned short data = 0;
    answer.GetHeaderLength(&header);
    answer.GetDataLength(&data);
    Bytes out(size_t{header} + data);
    answer.GetPayload(out.data());
    EXPECT_EQ(header, c.answerHeader);
    EXPECT_EQ(out, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultEcu, EcuFormats,
    ::testing::Values(
        FormatCase{"ElevenBit", Hex("07 e0 02 10 03"), 2, Hex("07 e8 06 50 03 00 32 01 f4 aa"), 2},
        FormatCase{"TwentyNineBit", Hex("00 00 07 e0 02 10 03"), 4, Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"), 4},
        FormatCase{"ElevenBitOtherIdentifier", Hex("07 df 02 10 03"), 2, {}, 0},
        // Not CAN identifiers: a three-byte header, a two-byte header beyond 7FF.
        FormatCase{"ThreeByteHeader", Hex("00 07 e0 02 10 03"), 3, {}, 0},
        FormatCase{"TwoByteHeaderBeyond7FF", Hex("87 e0 02 10 03"), 2, {}, 0}),
    zrtest::CaseName());

TEST_F(EcuSession, LongAnswerFollowsTheTestersFlowControl) {
    SendRaw(session, channel, Hex("00 00 07 e0 03 22 f1 90"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e8 10 14 62 f1 90 5a 52 42"));
    EXPECT_EQ(ReceiveRaw(session, channel, false), Bytes{});  // waits for flow control
    SendRaw(session, channel, Hex("00 00 07 e0 30 00 00 aa aa aa aa aa"));
    Bytes vin(kVinAnswer.begin() + 6, kVinAnswer.end());
    EXPECT_EQ(ReceiveRaw(session, channel), Concat({Hex("00 00 07 e8 21"), Bytes(vin.begin(), vin.begin() + 7)}));
    EXPECT_EQ(ReceiveRaw(session, channel), Concat({Hex("00 00 07 e8 22"), Bytes(vin.begin() + 7, vin.end())}));
    // The answer is complete: another flow control gets nothing.
    SendRaw(session, channel, Hex("00 00 07 e0 30 00 00"));
    EXPECT_EQ(ReceiveRaw(session, channel, false), Bytes{});
    // The bus saw the tester's three frames and the ECU's three.
    const auto st = sim.Channels().Snapshot(1);
    EXPECT_EQ(st.transmitted.size(), 3u);
    EXPECT_EQ(st.ecuBus.size(), 3u);
}

TEST_F(EcuSession, OverflowFlowControlAbandonsTheAnswer) {
    SendRaw(session, channel, Hex("00 00 07 e0 03 22 f1 90"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e8 10 14 62 f1 90 5a 52 42"));
    SendRaw(session, channel, Hex("00 00 07 e0 32 00 00"));
    SendRaw(session, channel, Hex("00 00 07 e0 30 00 00"));
    EXPECT_EQ(ReceiveRaw(session, channel, false), Bytes{});
}

TEST_F(EcuSession, AnswersReachEveryClientThroughItsFilters) {
    // The second client has heard from the channel and passes only 000007E8.
    Begin(other);
    zrChannel otherChannel;
    ASSERT_TRUE(ChannelOf(other, 1, &otherChannel));
    // The requesting client passes only 000007DF: the answer does not reach it.
    struct Setup {
        zrChannel* ch;
        Bytes pattern;
    };
    for (const Setup& s : {Setup{&channel, Hex("00 00 07 df")}, Setup{&otherChannel, Hex("00 00 07 e8")}}) {
        zrFilterblock id;
        ASSERT_TRUE(id.SetByteOffset(0));
        ASSERT_TRUE(id.SetDataType(1));
        ASSERT_TRUE(id.SetOperator(0));
        const Bytes mask = Hex("ff ff ff ff");
        ASSERT_TRUE(id.SetValues(4, s.pattern.data(), mask.data()));
        zrFilter filter;
        ASSERT_TRUE(filter.AddFilterblock(id));
        ASSERT_TRUE(s.ch->AddFilter(&filter)) << StatusOf(*s.ch);
        ASSERT_TRUE(s.ch->SetDefaultFilterAction(0)) << StatusOf(*s.ch);
        ASSERT_TRUE(s.ch->SetFilterMode(1)) << StatusOf(*s.ch);
    }
    SendRaw(session, channel, Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(ReceiveRaw(other, otherChannel), Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"));
    EXPECT_EQ(ReceiveRaw(session, channel, false), Bytes{});

    // Without its filters the requesting client gets the answer too.
    ASSERT_TRUE(channel.SetFilterMode(0));
    SendRaw(session, channel, Hex("00 00 07 e0 02 3e 00"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e8 02 7e 00 aa aa aa aa aa"));
    EXPECT_EQ(ReceiveRaw(other, otherChannel), Hex("00 00 07 e8 02 7e 00 aa aa aa aa aa"));
}

TEST_F(EcuSession, LoopbackCopyComesBeforeTheAnswer) {
    ASSERT_TRUE(channel.EnableLoopback(true)) << StatusOf(channel);
    SendRaw(session, channel, Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"));
}

// ---- ISO 15765 transport -------------------------------------------------------------

// A transport request (data after the 4-byte header 000007E0) and its answer (none: empty).
struct UsdtCase {
    const char* name;
    Bytes request;
    Bytes answer;
};
void PrintTo(const UsdtCase& c, std::ostream* os) { *os << c.name; }


class EcuOverUsdt : public EcuSession, public ::testing::WithParamInterface<UsdtCase> {
protected:
    using EcuSession::EcuSession;

    // A block that sends on requestId and receives on replyId (bit 31: 29-bit).
    void Register(uint32_t requestId, uint32_t replyId = 0x800007E8) {
        ASSERT_TRUE(usdt.SetDataLink(channel)) << StatusOf(usdt);
        ASSERT_TRUE(usdt.SetIdBlock(0, requestId, replyId, 0));
        ASSERT_TRUE(usdt.SetActive(true)) << StatusOf(usdt);
    }
    void SendUsdt(const Bytes& message) {
        zrUSDTFrame f;
        ASSERT_TRUE(f.SetHeaderLength(4));
        ASSERT_TRUE(f.SetDataLength(static_cast<unsigned short>(message.size() - 4)));
        f.SetPayload(message.data());
        ASSERT_TRUE(session.SendFrame(&f, channel)) << StatusOf(session);
    }
    // The answer's data after the reply header 000007E8; empty when none arrives.
    Bytes ReceiveUsdt(bool expected = true) {
        zrUSDTFrame f;
        session.SetTimeout(expected ? zrtest::kEventWaitMs : kNothingMs);
        const bool got = session.RecvFrame(&f, channel);
        const auto status = StatusOf(session);
        session.SetTimeout(kNothingMs);
        if (!got) {
            EXPECT_EQ(status.code, 13u) << status;
            return {};
        }
        unsigned char header = 0;
        unsigned short data = 0;
        f.GetHeaderLength(&header);
        f.GetDataLength(&data);
        Bytes out(size_t{header} + data);
        f.GetPayload(out.data());
        EXPECT_EQ(header, 4);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("00 00 07 e8"));
        return Bytes(out.begin() + 4, out.end());
    }
    zrUSDT usdt;
};

TEST_P(EcuOverUsdt, AnswersTheWholeMessage) {
    const UsdtCase& c = GetParam();
    Register(0x800007E0);
    SendUsdt(Concat({Hex("00 00 07 e0"), c.request}));
    EXPECT_EQ(ReceiveUsdt(!c.answer.empty()), c.answer);
    EXPECT_EQ(ReceiveUsdt(false), Bytes{});
    // The exchange went over the bus, where this client listens too: first the
    // request as a single frame, padded with AA (zrUSDT's padding code 2).
    Bytes single = Concat({Hex("00 00 07 e0"), Bytes{static_cast<unsigned char>(c.request.size())}, c.request});
    single.resize(12, 0xAA);
    EXPECT_EQ(ReceiveRaw(session, channel), single);
    if (!c.answer.empty()) {
        // Then the ECU's answer: a single frame, or a first frame when it is longer.
        EXPECT_EQ(ReceiveRaw(session, channel).at(4) >> 4, c.answer.size() > 7 ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(DefaultEcu, EcuOverUsdt,
                         ::testing::Values(UsdtCase{"SessionControl", Hex("10 03"), Hex("50 03 00 32 01 f4")},
                                           UsdtCase{"Vin", Hex("22 f1 90"), kVinAnswer},
                                           UsdtCase{"TesterPresent", Hex("3e 00"), Hex("7e 00")},
                                           UsdtCase{"UnknownService", Hex("11 01"), {}},
                                           UsdtCase{"RequestWithTrailingByte", Hex("10 03 00"), {}}),
                         zrtest::CaseName());

TEST_F(EcuOverUsdt, AnElevenBitRequestGetsItsAnswerInAnElevenBitIdentifier) {
    Register(0x7E0, 0x7E8);
    zrUSDTFrame f;
    ASSERT_TRUE(f.SetHeaderLength(2));
    ASSERT_TRUE(f.SetDataLength(2));
    const Bytes request = Hex("07 e0 3e 00");
    f.SetPayload(request.data());
    ASSERT_TRUE(session.SendFrame(&f, channel)) << StatusOf(session);
    zrUSDTFrame reply;
    session.SetTimeout(zrtest::kEventWaitMs);
    ASSERT_TRUE(session.RecvFrame(&reply, channel)) << StatusOf(session);
    unsigned char header = 0;
    unsigned short data = 0;
    reply.GetHeaderLength(&header);
    reply.GetDataLength(&data);
    Bytes out(size_t{header} + data);
    reply.GetPayload(out.data());
    EXPECT_EQ(header, 2);
    EXPECT_EQ(out, Hex("07 e8 7e 00"));
}

// A message for an identifier that no block sends on goes out as one single
// frame (a functional request); the answer comes back on the block's receive
// identifier. More than a single frame holds is refused.
TEST_F(EcuOverUsdt, AnIdentifierNoBlockSendsOnTakesOnlyASingleFrame) {
    Register(0x800007DF);
    SendUsdt(Hex("00 00 07 e0 10 03"));
    EXPECT_EQ(ReceiveUsdt(), Hex("50 03 00 32 01 f4"));
    SendUsdt(Hex("00 00 07 e0 22 f1 90 00 00 00 00 00"));
    EXPECT_EQ(ReceiveUsdt(false), Bytes{});
    const auto st = sim.Channels().Snapshot(1);
    ASSERT_EQ(st.usdtBus.size(), 1u);
    EXPECT_EQ(st.refused, 1u);
}

// A device from a file: an ECU that refuses unknown requests, on channel 2.
class NegativeEcu : public EcuOverUsdt {
protected:
    NegativeEcu() : EcuOverUsdt(Device()) {}
    static brivetsim::DeviceConfig Device() {
        ConfigFile file("ecu = 1 000007E0 000007E8 10 01 -> 50 01 00 32 01 F4\n"
                        "ecu = 1 000007E0 000007E8 * -> negative\n");
        brivetsim::DeviceConfig d;
        std::string error;
        EXPECT_TRUE(d.Load(file.Path(), &error)) << error;
        return d;
    }
};

TEST_F(NegativeEcu, UnknownRequestsGetServiceNotSupported) {
    SendRaw(session, channel, Hex("00 00 07 e0 02 11 01"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e8 03 7f 11 11 aa aa aa aa"));
    // The default ECU's answers are gone with the file.
    SendRaw(session, channel, Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(ReceiveRaw(session, channel), Hex("00 00 07 e8 03 7f 10 11 aa aa aa aa"));
    Register(0x800007E0);
    SendUsdt(Hex("00 00 07 e0 22 f1 90"));
    EXPECT_EQ(ReceiveUsdt(), Hex("7f 22 11"));
    SendUsdt(Hex("00 00 07 e0 10 01"));
    EXPECT_EQ(ReceiveUsdt(), Hex("50 01 00 32 01 f4"));
}

}  // namespace

TEST_F(EcuSession, FramesAScheduleTransmitsAreAnsweredToEveryListener) {
    // Both clients have opened channel 1, so the device sends them the channel's traffic.
    Begin(other);
    zrChannel otherChannel;
    ASSERT_TRUE(ChannelOf(other, 1, &otherChannel));
    ASSERT_TRUE(otherChannel.Init(0)) << StatusOf(otherChannel);
    ASSERT_TRUE(channel.Init(0)) << StatusOf(channel);
    ASSERT_TRUE(channel.EnableLoopback(true)) << StatusOf(channel);

    // Tester present, twice, from a schedule of the first client.
    const Bytes request = Hex("00 00 07 e0 02 3e 00 00 00 00 00 00");
    ASSERT_NO_FATAL_FAILURE(ScheduleOnChannel(request, 2));

    // Each client hears each transmitted frame, then the answer to it: the
    // owner through its loopback, the other one as bus traffic.
    const Bytes answer = Hex("00 00 07 e8 02 7e 00 aa aa aa aa aa");
    for (zrBrivet* s : {&other, &session}) {
        const zrChannel& ch = s == &other ? otherChannel : channel;
        std::vector<Bytes> got;
        for (int i = 0; i < 4; ++i) got.push_back(ReceiveRaw(*s, ch));
        EXPECT_EQ(ReceiveRaw(*s, ch, false), Bytes{});
        EXPECT_EQ(got, (std::vector<Bytes>{request, answer, request, answer})) << (s == &other ? "other" : "owner");
    }
}

TEST_F(EcuSession, BusFramesCarryTheLowBitsOfTheDeviceClock) {
    // A frozen clock past 32 bits: every frame from the bus carries its low 32 bits.
    sim.SetDeviceTime(0x0000000123456789ull, true);
    ASSERT_TRUE(channel.Init(0)) << StatusOf(channel);
    ASSERT_TRUE(channel.EnableLoopback(true)) << StatusOf(channel);
    const Bytes request = Hex("00 00 07 e0 02 3e 00 00 00 00 00 00");
    ASSERT_NO_FATAL_FAILURE(ScheduleOnChannel(request, 1));
    EXPECT_EQ(sim.Channels().ReceiveFromBus(1, 4, Hex("00 00 07 e8 01 02")), 1u);

    // The schedule's own frame, the ECU's answer to it and a frame another node sent.
    for (int i = 0; i < 3; ++i) {
        zrDataFrame f;
        session.SetTimeout(zrtest::kEventWaitMs);
        ASSERT_TRUE(session.RecvFrame(&f, channel, 0, false)) << "frame " << i << ": " << StatusOf(session);
        unsigned int stamp = 0;
        f.GetTimestamp(&stamp);
        EXPECT_EQ(stamp, 0x23456789u) << "frame " << i;
    }
}
