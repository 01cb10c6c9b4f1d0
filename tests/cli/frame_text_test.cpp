// ID#DATA parsing, the dump's display and log lines, and data frame conversion.
#include "frame_text.h"
#include "support/can_cases.h"
#include "support/case_name.h"

#include <zrbrivet/can.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brivet::BusMessage;
using Bytes = std::vector<uint8_t>;

// Checks the frame text functions against tables of exact results: ID#DATA text into a BusMessage,
// messages into display and log lines, and messages into data frames. Two paths run in a loop: a
// log line is parsed again and a frame is converted back, and both must give the message they
// began with. The header's length matters throughout, since two bytes stand for a standard CAN
// identifier and four for an extended one, even when the number is the same.
struct GoodText {
    std::string text;
    Bytes header, data;
};
// GoogleTest finds PrintTo through the argument's namespace; without it, a failing case would
// print this struct as raw bytes.
void PrintTo(const GoodText& c, std::ostream* os) { *os << zrtest::Clipped(c.text); }

class ParseGood : public ::testing::TestWithParam<GoodText> {};

TEST_P(ParseGood, GivesHeaderAndData) {
    BusMessage m;
    std::string error;
    ASSERT_TRUE(brivet::ParseFrameText(GetParam().text, &m, &error)) << error;
    EXPECT_EQ(m.header, GetParam().header);
    EXPECT_EQ(m.data, GetParam().data);
    EXPECT_TRUE(m.extra.empty());
}

// An odd number of digits gets a leading zero: 1 gives 01, 123 gives 01 23, ABCDE gives 0A BC DE.
// Leading zeros count, so 000007E0 gives four bytes. A dash or nothing before the # gives an empty
// header. The digit after ## is read as flags and kept out of the data, so the last row's data
// starts with 11.
INSTANTIATE_TEST_SUITE_P(
    FrameText, ParseGood,
    ::testing::Values(GoodText{"123#DEADBEEF", {0x01, 0x23}, {0xDE, 0xAD, 0xBE, 0xEF}},
                      GoodText{"7E0#02.10.03", {0x07, 0xE0}, {0x02, 0x10, 0x03}},
                      GoodText{"7e0#aa.bb", {0x07, 0xE0}, {0xAA, 0xBB}},
                      GoodText{"18DAF110#0210030000000000", {0x18, 0xDA, 0xF1, 0x10}, {2, 0x10, 3, 0, 0, 0, 0, 0}},
                      GoodText{"000007E0#", {0, 0, 0x07, 0xE0}, {}},
                      GoodText{"1#11", {0x01}, {0x11}},
                      GoodText{"ABCDE#", {0x0A, 0xBC, 0xDE}, {}},
                      GoodText{"-#0102", {}, {0x01, 0x02}},
                      GoodText{"#AA", {}, {0xAA}},
                      GoodText{"123#11..22.", {0x01, 0x23}, {0x11, 0x22}},
                      GoodText{"123##1112233445566778899", {0x01, 0x23}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}}));

struct BadText {
    std::string text, error;
};
void PrintTo(const BadText& c, std::ostream* os) { *os << zrtest::Clipped(c.text); }

class ParseBad : public ::testing::TestWithParam<BadText> {};

TEST_P(ParseBad, IsRefusedWithAReason) {
    BusMessage m;
    // A byte set beforehand shows whether a refused text has touched the data.
    m.data = {0x55};
    std::string error;
    EXPECT_FALSE(brivet::ParseFrameText(GetParam().text, &m, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(m.data, Bytes{0x55}) << "a refused text changes nothing";
}

// Several rows lie one step past a limit: 800 is 7FF plus one, 20000000 is 1FFFFFFF plus one, and
// 63 digits round up to 32 bytes. The last row has one header byte and 7168 data bytes, 7169 in
// all, so the header counts toward the message limit. Dots are refused in the identifier and may
// not split a pair of data digits.
INSTANTIATE_TEST_SUITE_P(
    FrameText, ParseBad,
    ::testing::Values(BadText{"123", "expected ID#DATA"}, BadText{"", "expected ID#DATA"},
                      BadText{"12G#11", "identifier has a non-hex character 'G'"},
                      BadText{"1.2#11", "identifier has a non-hex character '.'"},
                      BadText{"123#1", "data bytes need two hex digits each"},
                      BadText{"123#1.2", "data bytes need two hex digits each"},
                      BadText{"123#11x2", "data has a non-hex character 'x'"},
                      BadText{"123#11#3", "data has a non-hex character '#'"},
                      BadText{"123#R", "remote frames are not supported"},
                      BadText{"123##", "expected a flags digit after ##"},
                      BadText{"123##X11", "expected a flags digit after ##"},
                      BadText{"800#11", "an 11-bit identifier goes up to 7FF (eight digits make a 29-bit one)"},
                      BadText{"20000000#11", "a 29-bit identifier goes up to 1FFFFFFF"},
                      BadText{std::string(63, 'F') + "#", "identifier longer than 31 bytes"},
                      BadText{"1#" + std::string(2 * 7168, '0'), "message longer than 7168 bytes"}));

struct Lines {
    Bytes header, data;
    std::string display, log;
};
void PrintTo(const Lines& c, std::ostream* os) { *os << zrtest::Clipped(c.display); }

class Format : public ::testing::TestWithParam<Lines> {};

TEST_P(Format, DisplayAndLogLines) {
    BusMessage m;
    m.header = GetParam().header;
    m.data = GetParam().data;
    EXPECT_EQ(brivet::FormatDisplayLine("ch2", m), GetParam().display);
    EXPECT_EQ(brivet::LogForm(m), brivet::LogSkip::None);
    EXPECT_EQ(brivet::FormatLogLine(1715000000, 123456, "ch2", m), GetParam().log);
}

TEST_P(Format, LogLineReadsBackAsTheSameMessage) {
    BusMessage m;
    m.header = GetParam().header;
    m.data = GetParam().data;
    // The identifier is cut out between the last space and the #, which gives 7E0 for
    // "(1715000000.123456) ch2 7E0#023E00".
    const std::string log = brivet::FormatLogLine(1715000000, 123456, "ch2", m);
    // candump's reading of the identifier: up to three digits standard, more extended.
    const std::string id = log.substr(log.rfind(' ') + 1, log.find('#') - log.rfind(' ') - 1);
    const auto can = brivet::CanIdentifier(m.header);
    ASSERT_TRUE(can);
    // The digit count alone has to tell the format: 005 must come from a standard identifier and
    // 000007E0 from an extended one, although its value would fit in 11 bits.
    EXPECT_EQ(id.size() > 3, can->extended) << log;
    EXPECT_EQ(std::stoul(id, nullptr, 16), can->value) << log;
    BusMessage back;
    std::string error;
    ASSERT_TRUE(brivet::ParseFrameText(log.substr(log.rfind(' ') + 1), &back, &error)) << error;
    EXPECT_EQ(back, m);
}

// Two-byte headers print as three digits and four-byte ones as eight, zero-filled, so 00 05
// becomes 005. 7FF and 1FFFFFFF are the highest identifiers of the two formats. Without data, the
// display line ends right after [0].
INSTANTIATE_TEST_SUITE_P(
    FrameText, Format,
    ::testing::Values(
        Lines{{0x18, 0xDA, 0xF1, 0x10}, {2, 0x10, 3, 0, 0, 0, 0, 0}, "  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00",
              "(1715000000.123456) ch2 18DAF110#0210030000000000"},
        Lines{{0x07, 0xE0}, {0x02, 0x3E, 0x00}, "  ch2  7E0   [3]  02 3E 00", "(1715000000.123456) ch2 7E0#023E00"},
        Lines{{0x00, 0x05}, {}, "  ch2  005   [0]", "(1715000000.123456) ch2 005#"},
        Lines{{0x07, 0xFF}, {0xFF}, "  ch2  7FF   [1]  FF", "(1715000000.123456) ch2 7FF#FF"},
        Lines{{0, 0, 0x07, 0xE0}, {1}, "  ch2  000007E0   [1]  01", "(1715000000.123456) ch2 000007E0#01"},
        Lines{{0x1F, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4, 5, 6, 7, 8}, "  ch2  1FFFFFFF   [8]  01 02 03 04 05 06 07 08",
              "(1715000000.123456) ch2 1FFFFFFF#0102030405060708"}));

// The same identifier number in a two-byte and a four-byte header: one CAN
// identifier in its two frame formats.
TEST(FrameText, ThreeAndEightDigitsAreOneIdentifierInTwoFormats) {
    BusMessage standard, extended;
    std::string error;
    ASSERT_TRUE(brivet::ParseFrameText("7E0#01", &standard, &error)) << error;
    ASSERT_TRUE(brivet::ParseFrameText("000007E0#01", &extended, &error)) << error;
    const auto s = brivet::CanIdentifier(standard.header), e = brivet::CanIdentifier(extended.header);
    ASSERT_TRUE(s && e);
    EXPECT_EQ(s->value, 0x7E0u);
    EXPECT_EQ(e->value, 0x7E0u);
    EXPECT_FALSE(s->extended);
    EXPECT_TRUE(e->extended);
}

struct NoLogLine {
    Bytes header, data;
    brivet::LogSkip why;
};
void PrintTo(const NoLogLine& c, std::ostream* os) {
    *os << zrtest::HexText(c.header) << "#" << zrtest::Clipped(zrtest::HexText(c.data));
}

class NoLog : public ::testing::TestWithParam<NoLogLine> {};

// Frames that candump's log cannot carry as they are stay out of it, with the reason.
TEST_P(NoLog, HasNoLogLine) {
    BusMessage m;
    m.header = GetParam().header;
    m.data = GetParam().data;
    EXPECT_EQ(brivet::LogForm(m), GetParam().why);
}

// Headers of one, three or five bytes are no CAN identifier, and neither are 08 00, one above 7FF,
// and 20 00 00 00, one above 1FFFFFFF. An empty header has a reason of its own. The last two rows
// have valid identifiers but nine and 64 data bytes, more than the eight of a classic CAN frame.
INSTANTIATE_TEST_SUITE_P(
    FrameText, NoLog,
    ::testing::Values(NoLogLine{{}, {0, 0, 0, 0x0D}, brivet::LogSkip::NoIdentifier},
                      NoLogLine{{0x12}, {1, 2}, brivet::LogSkip::NotCanIdentifier},
                      NoLogLine{{0x08, 0x00}, {0xFF}, brivet::LogSkip::NotCanIdentifier},
                      NoLogLine{{0x0A, 0xBC, 0xDE}, {}, brivet::LogSkip::NotCanIdentifier},
                      NoLogLine{{0x20, 0, 0, 0}, {}, brivet::LogSkip::NotCanIdentifier},
                      NoLogLine{{1, 2, 3, 4, 5}, {}, brivet::LogSkip::NotCanIdentifier},
                      NoLogLine{{0x01, 0x23}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, brivet::LogSkip::LongData},
                      NoLogLine{{0, 0, 0x01, 0x23}, Bytes(64, 0x55), brivet::LogSkip::LongData}));

TEST(FrameText, ExtraBytesFollowTheDataOnTheDisplayLine) {
    // The braces fill header, data and extra in that order. Extra bytes get their own count and do
    // not add to the data's [1].
    BusMessage m{{0x01, 0x23}, {0x11}, {0xAA, 0xBB}};
    EXPECT_EQ(brivet::FormatDisplayLine("ch10", m), "  ch10  123   [1]  11  extra [2]  AA BB");
}

// The microsecond count is split at a million, so 12345678 gives 12 and 345678. Seconds are padded
// to four columns, just enough for the largest 32-bit count.
TEST(FrameText, DeviceTimeIsSecondsAndMicroseconds) {
    EXPECT_EQ(brivet::FormatDeviceTime(0), "(   0.000000)");
    EXPECT_EQ(brivet::FormatDeviceTime(12345678), "(  12.345678)");
    EXPECT_EQ(brivet::FormatDeviceTime(4294967295u), "(4294.967295)");
}

// The width includes the "ch", so ch2 gets two spaces to reach 5. A name longer than the width is
// not cut.
TEST(FrameText, ChannelNamesArePaddedToTheWidestDumped) {
    EXPECT_EQ(brivet::ChannelName(2, 5), "ch2  ");
    EXPECT_EQ(brivet::ChannelName(200, 3), "ch200");
}

TEST(FrameText, NumbersInDecimalOrHexWithinTheirLimit) {
    struct Case {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    };
    // The limit is inclusive: 255 passes, 256 and 0x100 do not. Hex digits need the 0x prefix, so
    // 12a is refused. 18446744073709551616 is one more than 64 bits hold and must be refused, not
    // wrapped to 0.
    const Case cases[] = {{"0", 255, true, 0},          {"255", 255, true, 255},  {"256", 255, false, 0},
                          {"0xFF", 255, true, 255},     {"0x100", 255, false, 0}, {"12a", 255, false, 0},
                          {"", 255, false, 0},          {"0x", 255, false, 0},    {"-1", 255, false, 0},
                          {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
                          {"18446744073709551616", UINT64_MAX, false, 0}, {"7", 5, false, 0}};
    for (const Case& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(brivet::ParseNumber(c.text, c.max, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(FrameText, MessagesGoIntoDataFramesAndBack) {
    // Header, data and extra must come back with their boundaries intact, also when one of them is
    // empty. The largest message has 1 + 7000 + 100 = 7101 bytes.
    const BusMessage messages[] = {{{0x18, 0xDA, 0xF1, 0x10}, {1, 2, 3}, {}},
                                   {{}, {9}, {7, 7}},
                                   {{0x12}, Bytes(7000, 0x5A), Bytes(100, 0x11)}};
    for (const BusMessage& m : messages) {
        zrDataFrame frame;
        std::string error;
        ASSERT_TRUE(brivet::MessageToFrame(m, &frame, &error)) << error;
        BusMessage back;
        ASSERT_TRUE(brivet::MessageFromFrame(frame, &back));
        EXPECT_EQ(back, m);
    }
    zrDataFrame frame;
    std::string error;
    // One header byte and 7168 data bytes make 7169, one more than the parser allows for a
    // message.
    EXPECT_FALSE(brivet::MessageToFrame(BusMessage{{1}, Bytes(7168, 0), {}}, &frame, &error));
    EXPECT_EQ(error, "message does not fit a data frame");
}

// The project's CAN identifier table: each row's header written as candump
// text and read back, and the frame the tool sends for it.
class CanIdRow : public ::testing::TestWithParam<zrtest::CanIdCase> {};

TEST_P(CanIdRow, HeaderToTextAndBack) {
    const zrtest::CanIdCase& c = GetParam();
    const Bytes header(c.header, c.header + c.headerLength);
    const auto id = brivet::CanIdentifier(header);
    ASSERT_EQ(id.has_value(), c.isCan);
    if (!c.isCan) return;
    EXPECT_EQ(id->value, c.value);
    EXPECT_EQ(id->extended, c.extended);
    EXPECT_EQ(brivet::FormatIdentifier(header), c.text);
    // Seconds are filled to ten digits and microseconds to six, hence 0000000001.000002 for 1 and
    // 2.
    EXPECT_EQ(brivet::FormatLogLine(1, 2, "ch1", BusMessage{header, {0xAB}, {}}),
              std::string("(0000000001.000002) ch1 ") + c.text + "#AB");

    BusMessage m;
    std::string error;
    ASSERT_TRUE(brivet::ParseFrameText(std::string(c.text) + "#AB", &m, &error)) << error;
    EXPECT_EQ(m.header, header);
}

TEST_P(CanIdRow, SentFrameCarriesTheFormat) {
    const zrtest::CanIdCase& c = GetParam();
    if (!c.isCan) return;
    BusMessage m;
    std::string error;
    ASSERT_TRUE(brivet::ParseFrameText(std::string(c.text) + "#0102", &m, &error)) << error;
    zrDataFrame frame;
    ASSERT_TRUE(brivet::MessageToFrame(m, &frame, &error)) << error;
    // The format passes from the digits of the text to the header's length and on to the frame's
    // header bits: 7E0 must give 11 and 000007E0 must give 29.
    unsigned char bits = 0, headerLength = 0;
    frame.GetHeaderBits(&bits);
    frame.GetHeaderLength(&headerLength);
    EXPECT_EQ(bits, c.extended ? 29 : 11);
    EXPECT_EQ(headerLength, c.headerLength);
    zrcan::Message back;
    ASSERT_TRUE(zrcan::FromDataFrame(frame, &back));
    EXPECT_EQ(back.id, (zrcan::Id{c.value, c.extended}));
    EXPECT_EQ(back.length, 2);

    // A transport message with the identifier says the format as well.
    zrUSDTFrame transport;
    // A hundred bytes exceed what one CAN frame holds, so the message now needs transport; its
    // header stays as parsed above.
    m.data.assign(100, 0x22);
    ASSERT_TRUE(brivet::MessageToFrame(m, &transport, &error)) << error;
    transport.GetHeaderBits(&bits);
    EXPECT_EQ(bits, c.extended ? 29 : 11);
}

INSTANTIATE_TEST_SUITE_P(Table, CanIdRow, ::testing::ValuesIn(zrtest::kCanIdCases), zrtest::CaseName());

}  // namespace
