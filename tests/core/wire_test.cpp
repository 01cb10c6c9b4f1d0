// The wire module's decoders on well-formed and malformed data: short answers,
// counts that claim more than the data holds, part records, and fields the
// data does not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/channel_block.h"
#include "../support/case_name.h"
#include "core/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace wire = zrbrivet::wire;

// Both fields are stored most significant byte first and sit directly next to each other, so a
// write of the wrong width would disturb its neighbour.
TEST(Wire, BigEndianFieldsRoundTrip) {
    unsigned char b[6] = {};
    wire::PutBe16(b, 0xA1B2);
    wire::PutBe32(b + 2, 0xC3D4E5F6u);
    EXPECT_EQ(Bytes(b, b + 6), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(wire::Be16(b), 0xA1B2);
    EXPECT_EQ(wire::Be32(b + 2), 0xC3D4E5F6u);
}

TEST(Wire, TextFieldsKeepTheirWidth) {
    unsigned char field[8];
    // The field under test is six bytes wide; the last two keep 0xEE and show that the zero
    // padding stops at the field's end.
    std::fill(std::begin(field), std::end(field), 0xEE);
    wire::PutText(field, 6, "abc");
    EXPECT_EQ(Bytes(field, field + 8), (Bytes{'a', 'b', 'c', 0, 0, 0, 0xEE, 0xEE}));
    // A text that fills its field gets no terminator, so readers have to rely on the width.
    wire::PutText(field, 2, "abc");  // cut to the field
    EXPECT_EQ(field[0], 'a');
    EXPECT_EQ(field[1], 'b');
    EXPECT_EQ(field[2], 'c');  // from before: nothing written past the field
    // Text returns the full width, padding included. The expected string is built with a length
    // because the literal alone would end at its first zero.
    EXPECT_EQ(wire::Text(field, 6), std::string("abc\0\0\0", 6));
}

// ---- configuration ------------------------------------------------------------------

// A configuration response: device block with the count byte, then blocks whose
// channel number byte (74) is the block's index + 1.
Bytes Configuration(size_t length, unsigned char claimed) {
    Bytes d(length, 0);
    if (length > 48) d[48] = claimed;
    // A block gets its number as soon as byte 74 fits, even if the block itself is cut. With 223
    // bytes the second block starts at 144 and its number lies at 218, so the decoder has to
    // refuse that block for its size and not for a missing number.
    for (size_t i = 0; 64 + 80 * i + 74 < length; ++i) d[64 + 80 * i + 74] = static_cast<unsigned char>(i + 1);
    return d;
}

struct ConfigCase {
    const char* name;
    size_t length;
    unsigned char claimed;
    // The smaller of the claimed count and the number of whole 80-byte blocks after the 64-byte
    // device block.
    size_t records;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// case type.
void PrintTo(const ConfigCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ConfigurationShapes : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigurationShapes, RecordsOnlyFromWholeBlocks) {
    const auto& p = GetParam();
    const Bytes d = Configuration(p.length, p.claimed);
    const wire::Configuration c = wire::DecodeConfiguration(d.data(), d.size());
    // An assertion that stops the test, so that the loop below runs over the expected number of
    // records.
    ASSERT_EQ(c.channels.size(), p.records);
    for (size_t i = 0; i < c.channels.size(); ++i) EXPECT_EQ(c.channels[i].channelNumber, i + 1);
    // The device texts have their full width whatever the length of the data, even for an empty
    // response.
    EXPECT_EQ(c.name.size(), 20u);
    EXPECT_EQ(c.version.size(), 8u);
    EXPECT_EQ(c.serial.size(), 20u);
}

// LastBlockOneByteShort has 64 + 160 - 1 = 223 bytes, of which (223 - 64) / 80 = 1 block is whole.
// ClaimsMoreThanItHolds has 200 bytes after the device block, two blocks and 40 bytes left over,
// so the claim of 5 yields 2. A claim below the number of blocks present wins instead. A response
// of 48 bytes ends just before the count byte and reads as claiming none.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationShapes,
                         ::testing::Values(ConfigCase{"Empty", 0, 0, 0}, ConfigCase{"CutInTheDeviceBlock", 30, 0, 0},
                                           ConfigCase{"CountByteMissing", 48, 0, 0},
                                           ConfigCase{"ClaimsBlocksNotSent", 64, 3, 0},
                                           ConfigCase{"LastBlockOneByteShort", 64 + 80 * 2 - 1, 2, 1},
                                           ConfigCase{"ClaimsMoreThanItHolds", 64 + 80 * 2 + 40, 5, 2},
                                           ConfigCase{"ClaimsFewerThanItHolds", 64 + 80 * 3, 1, 1},
                                           ConfigCase{"AllBlocks", 64 + 80 * 3, 3, 3},
                                           ConfigCase{"MostBlocksThatFit", 64 + 80 * 88, 255, 88}),
                         [](const ::testing::TestParamInfo<ConfigCase>& tc) { return std::string(tc.param.name); });

TEST(Wire, ConfigurationFieldsInHostOrderAndTextsZeroFilledPastTheData) {
    Bytes d(64 + 80, 0);
    const std::string name = "DeviceName", version = "1.2.3", serial = "SN-42";
    // The device block holds the name at 0, the version at 20, the serial at 28 and the block
    // count at 48. Within a channel block the texts start at 0, 20, 28 and 52.
    std::copy(name.begin(), name.end(), d.begin());
    std::copy(version.begin(), version.end(), d.begin() + 20);
    std::copy(serial.begin(), serial.end(), d.begin() + 28);
    d[48] = 1;
    unsigned char* b = d.data() + 64;
    const std::string chName = "CAN1", chVersion = "v9", chSecurity = "none", chSerial = "C-1";
    std::copy(chName.begin(), chName.end(), b);
    std::copy(chVersion.begin(), chVersion.end(), b + 20);
    std::copy(chSecurity.begin(), chSecurity.end(), b + 28);
    // The numeric fields planted here are checked by ExpectChannelNumbers further down, so the two
    // helpers must agree on values and positions.
    zrtest::PutChannelNumbers(b);
    std::copy(chSerial.begin(), chSerial.end(), b + 52);
    const wire::Configuration c = wire::DecodeConfiguration(d.data(), d.size());
    // Each expected text is padded to its field width: the ten letters of the name get ten zeros
    // to make 20, the version 5 + 3 = 8, the serial 5 + 15 = 20.
    EXPECT_EQ(c.name, name + std::string(10, '\0'));
    EXPECT_EQ(c.version, version + std::string(3, '\0'));
    EXPECT_EQ(c.serial, serial + std::string(15, '\0'));
    ASSERT_EQ(c.channels.size(), 1u);
    const zrChannelInfo& ch = c.channels[0];
    // Channel widths are 20, 8, 16 and 20 bytes, in the order of these four checks.
    EXPECT_EQ(ch.name, chName + std::string(16, '\0'));
    EXPECT_EQ(ch.version, chVersion + std::string(6, '\0'));
    EXPECT_EQ(ch.security, chSecurity + std::string(12, '\0'));
    EXPECT_EQ(ch.serial, chSerial + std::string(17, '\0'));
    zrtest::ExpectChannelNumbers(ch);

    // A response cut inside the serial: the rest of the field reads as zeros.
    const wire::Configuration cut = wire::DecodeConfiguration(d.data(), 30);
    // The serial starts at 28, so 30 bytes contain its first two characters and the other 18 read
    // as zero. The count byte at 48 is out of reach as well, which leaves no channels.
    EXPECT_EQ(cut.serial, std::string("SN") + std::string(18, '\0'));
    EXPECT_TRUE(cut.channels.empty());
}

// ---- preset speeds ------------------------------------------------------------------

struct SpeedsCase {
    const char* name;
    // A ten-byte header of two four-byte codes, the record size in byte 8 and the record count in
    // byte 9, followed by the records.
    Bytes data;
    bool accepted;
    // Read for accepted data alone; a refused case leaves the test before the count matters.
    size_t presets;
};
void PrintTo(const SpeedsCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class PresetSpeedShapes : public ::testing::TestWithParam<SpeedsCase> {};

// The decoder gives either a value or a reason: accepted data has an empty refusal text, refused
// data a non-empty one.
TEST_P(PresetSpeedShapes, WholeRecordsOrARefusal) {
    const auto& p = GetParam();
    const wire::PresetSpeedsResult r = wire::DecodePresetSpeeds(p.data.data(), p.data.size());
    ASSERT_EQ(r.speeds.has_value(), p.accepted) << r.refusal;
    if (!p.accepted) {
        EXPECT_FALSE(r.refusal.empty());
        // There is no value to look into after a refusal, so the checks below must not run.
        return;
    }
    EXPECT_TRUE(r.refusal.empty());
    ASSERT_EQ(r.speeds->presets.size(), p.presets);
    // Record i occupies the bytes from 10 + size * i up to the start of the next one; with size 2
    // the second record is bytes 12 and 13.
    const size_t size = p.data[8];
    EXPECT_EQ(r.speeds->recordSize, size);
    for (size_t i = 0; i < p.presets; ++i)
        EXPECT_EQ(r.speeds->presets[i], Bytes(p.data.begin() + static_cast<long>(10 + size * i),
                                              p.data.begin() + static_cast<long>(10 + size * (i + 1))));
}

// Data is accepted when it has at least 10 + size * count bytes. Two records of two bytes need 14,
// so 13 bytes are refused, and a count of 3 would need 16. Unlike the configuration decoder, this
// one does not fall back to the records that are whole. Records of size 0 need no bytes beyond the
// header, so a count of 255 gives 255 empty records.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresetSpeedShapes,
    ::testing::Values(SpeedsCase{"Empty", {}, false, 0},
                      SpeedsCase{"HeaderOneByteShort", Bytes(9, 0), false, 0},
                      SpeedsCase{"NoPresets", {0, 0, 0, 1, 0, 0, 0, 2, 4, 0}, true, 0},
                      SpeedsCase{"TwoPresets", {0, 0, 0, 1, 0, 0, 0, 2, 2, 2, 0xA, 0xB, 0xC, 0xD}, true, 2},
                      SpeedsCase{"CountsOneMoreThanItHolds", {0, 0, 0, 1, 0, 0, 0, 2, 2, 3, 0xA, 0xB, 0xC, 0xD}, false, 0},
                      SpeedsCase{"LastRecordCut", {0, 0, 0, 1, 0, 0, 0, 2, 2, 2, 0xA, 0xB, 0xC}, false, 0},
                      SpeedsCase{"TrailingBytesIgnored", {0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 0xA, 0xB, 0xC}, true, 2},
                      SpeedsCase{"ZeroSizedRecords", {0, 0, 0, 1, 0, 0, 0, 2, 0, 255}, true, 255}),
    [](const ::testing::TestParamInfo<SpeedsCase>& tc) { return std::string(tc.param.name); });

TEST(Wire, PresetSpeedsCarryBothIOCtlCodes) {
    // The set code comes first and the get code second; swapping them would fail here because
    // their bytes differ. One record of one byte completes the data.
    const Bytes d = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 1, 0x99};
    const auto r = wire::DecodePresetSpeeds(d.data(), d.size());
    ASSERT_TRUE(r.speeds);
    EXPECT_EQ(r.speeds->setSpeedIOCtl, 0x11223344u);
    EXPECT_EQ(r.speeds->getSpeedIOCtl, 0x55667788u);
}

// ---- event names ----------------------------------------------------------------------

TEST(Wire, EventNamesAreTheWholeRecords) {
    struct Case {
        size_t length;
        // Records are 20 bytes long and a remainder is dropped: 39 bytes give one record, 60 give
        // three.
        size_t records;
    };
    for (const Case c : {Case{0, 0}, Case{19, 0}, Case{20, 1}, Case{39, 1}, Case{60, 3}}) {
        Bytes d(c.length);
        // With each byte holding its own offset, a record read from the wrong place shows up: the
        // third must have id 40 and a meaning made of 41 to 59.
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i);
        const auto names = wire::DecodeEventNames(d.data(), d.size());
        ASSERT_EQ(names.size(), c.records) << c.length << " bytes";
        for (size_t n = 0; n < names.size(); ++n) {
            EXPECT_EQ(names[n].id, d[20 * n]);
            // The 19 bytes of the meaning are compared by length, since nothing in this data
            // terminates them.
            EXPECT_EQ(Bytes(names[n].meaning, names[n].meaning + 19),
                      Bytes(d.begin() + static_cast<long>(20 * n + 1), d.begin() + static_cast<long>(20 * n + 20)));
        }
    }
}

// ---- bus load statistics ------------------------------------------------------------------

TEST(Wire, BusLoadStatisticsNeedAll36Bytes) {
    // Four bytes more than the 36 needed, to show that a longer answer is accepted and its tail
    // ignored.
    Bytes d(40);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i + 1);
    EXPECT_FALSE(wire::DecodeBusLoadStats(d.data(), 0));
    // One byte short refuses the whole answer; missing fields are not filled with zeros as in the
    // configuration.
    EXPECT_FALSE(wire::DecodeBusLoadStats(d.data(), 35));
    for (size_t length : {size_t{36}, size_t{40}}) {
        const auto s = wire::DecodeBusLoadStats(d.data(), length);
        ASSERT_TRUE(s) << length;
        // Fields follow one another without gaps: four bytes, four times two bytes, then six times
        // four, 36 in all. As byte i holds i + 1, the first byte of a value tells its offset; s6
        // starts with 0x0D and so lies at 12.
        EXPECT_EQ(s->s1, 0x01020304u);
        EXPECT_EQ(s->s2, 0x0506);
        EXPECT_EQ(s->s3, 0x0708);
        EXPECT_EQ(s->s4, 0x090A);
        EXPECT_EQ(s->s5, 0x0B0C);
        EXPECT_EQ(s->s6, 0x0D0E0F10u);
        EXPECT_EQ(s->s7, 0x11121314u);
        EXPECT_EQ(s->s8, 0x15161718u);
        EXPECT_EQ(s->s9, 0x191A1B1Cu);
        EXPECT_EQ(s->s10, 0x1D1E1F20u);
        EXPECT_EQ(s->s11, 0x21222324u);
    }
}

// ---- schedule ended -----------------------------------------------------------------------

// A received event frame: header (data length announced), then the body.
Bytes EventFrame(unsigned char type, unsigned char eventId, uint16_t announced, size_t bodyBytes, uint32_t id) {
    // The announced length and the real body size are separate arguments, so a frame can
    // contradict itself.
    Bytes f(8 + bodyBytes, 0);
    f[0] = 0x30;
    wire::PutBe16(f.data() + 4, announced);
    f[6] = type;
    if (bodyBytes > 0) f[8] = eventId;
    // The schedule id fills body bytes 8 to 11, so a body shorter than 12 gets none.
    if (bodyBytes >= 12) wire::PutBe32(f.data() + 16, id);
    return f;
}

struct EndedCase {
    const char* name;
    Bytes frame;
    bool ended;
};
void PrintTo(const EndedCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ScheduleEndedShapes : public ::testing::TestWithParam<EndedCase> {};

// An id is returned when the frame type is 4, the event id is 4, at least 12 bytes are announced
// and at least 12 really follow the header. Longer bodies are fine.
TEST_P(ScheduleEndedShapes, OnlyAWholeEndEventNamesASchedule) {
    const auto& p = GetParam();
    const auto id = wire::DecodeScheduleEnded(p.frame.data(), p.frame.size());
    ASSERT_EQ(id.has_value(), p.ended);
    if (p.ended) {
        EXPECT_EQ(*id, 0xCAFEF00Du);
    }
}

// The refused frames with a body break one condition at a time. AnnouncesTooLittle carries the
// whole id but announces 11 bytes, while BodyCutShort announces 12 and carries 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleEndedShapes,
    ::testing::Values(EndedCase{"Ended", EventFrame(4, 4, 12, 12, 0xCAFEF00D), true},
                      EndedCase{"EndedWithMoreData", EventFrame(4, 4, 16, 16, 0xCAFEF00D), true},
                      EndedCase{"OtherEvent", EventFrame(4, 5, 12, 12, 0xCAFEF00D), false},
                      EndedCase{"NotAnEvent", EventFrame(3, 4, 12, 12, 0xCAFEF00D), false},
                      EndedCase{"AnnouncesTooLittle", EventFrame(4, 4, 11, 12, 0xCAFEF00D), false},
                      EndedCase{"BodyCutShort", EventFrame(4, 4, 12, 11, 0xCAFEF00D), false},
                      EndedCase{"HeaderOnly", EventFrame(4, 4, 12, 0, 0), false},
                      EndedCase{"Nothing", Bytes{}, false}),
    [](const ::testing::TestParamInfo<EndedCase>& tc) { return std::string(tc.param.name); });

// ---- data frame lengths ---------------------------------------------------------------

// A received frame of the type with the announced data length, bodyBytes body
// bytes (padding included) and data frame fields h, d, e where the body has them.
Bytes DataFrameBytes(unsigned char type, uint16_t announced, size_t bodyBytes, unsigned char h, uint16_t d,
                     unsigned char e) {
    // At least 16 body bytes are allocated at first, so the writes to h, d and e stay inside the
    // vector even when a shorter body is asked for; the resize below then cuts the frame to its
    // real size.
    Bytes f(8 + std::max<size_t>(bodyBytes, 16), 0x5A);
    wire::PutBe16(f.data() + 4, announced);
    f[6] = type;
    f[8] = h;
    wire::PutBe16(f.data() + 10, d);
    f[12] = e;
    f.resize(8 + bodyBytes);
    return f;
}

struct LengthsCase {
    const char* name;
    Bytes frame;
    // Body bytes the frame's own fields call for: 16 plus h, d and e, so 2, 8 and 1 give 27. It is
    // 0 when the frame is not a data frame.
    size_t needs;
    // True when needs exceeds the usable body, the smaller of the announced length and the bytes
    // after the header.
    bool overruns;
};
void PrintTo(const LengthsCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class DataFrameLengths : public ::testing::TestWithParam<LengthsCase> {};

TEST_P(DataFrameLengths, ABodyMustHoldWhatItsFieldsAnnounce) {
    const auto& p = GetParam();
    EXPECT_EQ(wire::DataFrameNeeds(p.frame.data(), p.frame.size()), p.needs);
    EXPECT_EQ(wire::DataFrameOverrunsBody(p.frame.data(), p.frame.size()), p.overruns);
}

// PaddingIsNoBody has 28 body bytes but announces 26, so a need of 27 overruns. With 40 announced
// and 20 present the 20 count: a need of 20 fits, 21 does not. LargestFields gives 16 + 255 +
// 65535 + 255 = 66061, which a 16-bit sum could not hold. EmptyBody is of type 3 and still needs
// 16, whereas HeaderOnly has type 0 and needs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFrameLengths,
    ::testing::Values(LengthsCase{"ExactFit", DataFrameBytes(3, 27, 28, 2, 8, 1), 27, false},
                      LengthsCase{"PaddingIsNoBody", DataFrameBytes(3, 26, 28, 2, 8, 1), 27, true},
                      LengthsCase{"FieldsOnly", DataFrameBytes(3, 16, 16, 0, 0, 0), 16, false},
                      LengthsCase{"ShorterThanItsFields", DataFrameBytes(3, 15, 16, 0, 0, 0), 16, true},
                      LengthsCase{"EmptyBody", DataFrameBytes(3, 0, 0, 0, 0, 0), 16, true},
                      LengthsCase{"DataBeyondTheBody", DataFrameBytes(3, 19, 20, 0, 6000, 0), 6016, true},
                      LengthsCase{"AnnouncedBeyondTheBytes", DataFrameBytes(3, 40, 20, 0, 4, 0), 20, false},
                      LengthsCase{"AnnouncedBeyondTheBytesAndTheData", DataFrameBytes(3, 40, 20, 0, 5, 0), 21, true},
                      LengthsCase{"LargestFields", DataFrameBytes(3, 7184, 7184, 255, 0xFFFF, 255), 66061, true},
                      LengthsCase{"NotADataFrame", DataFrameBytes(4, 1, 4, 0, 0, 0), 0, false},
                      LengthsCase{"HeaderOnly", Bytes(8, 0), 0, false},
                      LengthsCase{"Nothing", Bytes{}, 0, false}),
    [](const ::testing::TestParamInfo<LengthsCase>& tc) { return std::string(tc.param.name); });

}  // namespace
