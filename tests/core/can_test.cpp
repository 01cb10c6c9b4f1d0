// CAN identifiers and messages in data frames: every row of the shared table,
// both ways, and the messages a data frame can and cannot carry.
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/can_cases.h"
#include "support/case_name.h"

namespace {

using zrtest::CanIdCase;
using zrtest::kCanIdCases;

// Both fixtures add nothing to the gtest base. They are separate types so that each can be
// instantiated with its own set of rows: the whole table here, the CAN rows alone for
// CanMessageTable.
class CanIdTable : public ::testing::TestWithParam<CanIdCase> {};
class CanMessageTable : public ::testing::TestWithParam<CanIdCase> {};

TEST_P(CanIdTable, HeaderReadsAsTheIdentifierAndBack) {
    const CanIdCase& c = GetParam();
    // The starting value differs from a default identifier, so a refused header that still wrote
    // to id would show up in the comparison below.
    zrcan::Id id{0x12345, true};
    ASSERT_EQ(zrcan::IdOfHeader(c.header, c.headerLength, &id), c.isCan);
    if (!c.isCan) {
        EXPECT_EQ(id, (zrcan::Id{0x12345, true})) << "a refused header leaves the identifier alone";
        return;
    }
    EXPECT_EQ(id.value, c.value);
    EXPECT_EQ(id.extended, c.extended);
    unsigned char header[4] = {};
    // HeaderOf returns the number of bytes it wrote. The assertion stops the test on a mismatch,
    // so the comparison that follows covers bytes that were really produced.
    ASSERT_EQ(zrcan::HeaderOf(id, header), c.headerLength);
    EXPECT_EQ(0, std::memcmp(header, c.header, c.headerLength));
}

TEST_P(CanMessageTable, DataFrameCarriesTheIdentifierInItsFormat) {
    const CanIdCase& c = GetParam();
    zrcan::Message m;
    m.id = {c.value, c.extended};
    m.length = 3;
    m.data[0] = 0x02, m.data[1] = 0x3E, m.data[2] = 0x00;
    zrDataFrame frame;
    frame.SetContext(0xA5);
    ASSERT_TRUE(zrcan::ToDataFrame(m, &frame));
    // extra starts at 9 so that the zero expected later has to come from the getter.
    unsigned char headerLength = 0, bits = 0, extra = 9, context = 0;
    unsigned short dataLength = 0;
    frame.GetHeaderLength(&headerLength);
    frame.GetHeaderBits(&bits);
    frame.GetDataLength(&dataLength);
    frame.GetExtraLength(&extra);
    frame.GetContext(&context);
    EXPECT_EQ(headerLength, c.headerLength);
    EXPECT_EQ(bits, c.extended ? 29 : 11);
    EXPECT_EQ(dataLength, 3);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(context, 0xA5) << "fields other than the message's are kept";
    unsigned char payload[16] = {};
    frame.GetPayload(payload);
    // The payload is the identifier's header bytes followed directly by the data: with a two-byte
    // header, 02 3E 00 starts at offset 2.
    EXPECT_EQ(0, std::memcmp(payload, c.header, c.headerLength));
    EXPECT_EQ(0, std::memcmp(payload + c.headerLength, m.data, 3));

    zrcan::Message back;
    ASSERT_TRUE(zrcan::FromDataFrame(frame, &back));
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.length, 3);
    EXPECT_EQ(0, std::memcmp(back.data, m.data, 3));
}

INSTANTIATE_TEST_SUITE_P(Rows, CanIdTable, ::testing::ValuesIn(kCanIdCases), zrtest::CaseName());

// The rows that hold a CAN identifier.
std::vector<CanIdCase> CanRows() {
    // DataFrameCarriesTheIdentifierInItsFormat asserts that the conversion succeeds, so rows with
    // isCan false have to be left out.
    std::vector<CanIdCase> rows;
    for (const CanIdCase& c : kCanIdCases)
        if (c.isCan) rows.push_back(c);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, CanMessageTable, ::testing::ValuesIn(CanRows()), zrtest::CaseName());

// Frames that hold no CAN message, built field by field.
struct NotCan {
    const char* name;
    unsigned char headerLength;
    unsigned short dataLength;
    unsigned char extraLength;
    // Must hold at least headerLength + dataLength + extraLength bytes, because SetPayload
    // receives a pointer without a size.
    std::vector<unsigned char> payload;
};

void PrintTo(const NotCan& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class NotCanTable : public ::testing::TestWithParam<NotCan> {};

TEST_P(NotCanTable, FromDataFrameRefusesAndLeavesTheMessage) {
    const NotCan& c = GetParam();
    zrDataFrame frame;
    // The three lengths go in before the payload, since they tell SetPayload how many bytes to
    // copy.
    ASSERT_TRUE(frame.SetHeaderLength(c.headerLength));
    ASSERT_TRUE(frame.SetDataLength(c.dataLength));
    ASSERT_TRUE(frame.SetExtraLength(c.extraLength));
    ASSERT_TRUE(frame.SetPayload(c.payload.data()));
    zrcan::Message m;
    // A marker: a refused conversion must leave the length at 5.
    m.length = 5;
    EXPECT_FALSE(zrcan::FromDataFrame(frame, &m));
    EXPECT_EQ(m.length, 5);
}

// Each row breaks one condition. The extra_bytes row has the valid identifier 0x7E0 and one data
// byte, so the extra byte alone causes the refusal. The header 08 00 reads as 0x800, one above the
// 11-bit maximum 0x7FF.
INSTANTIATE_TEST_SUITE_P(
    Frames, NotCanTable,
    ::testing::Values(NotCan{"nine_data_bytes", 2, 9, 0, std::vector<unsigned char>(11, 0x01)},
                      NotCan{"extra_bytes", 2, 1, 1, {0x07, 0xE0, 0x01, 0x02}},
                      NotCan{"no_header", 0, 2, 0, {0x01, 0x02}},
                      NotCan{"three_byte_header", 3, 1, 0, {0x00, 0x07, 0xE0, 0x01}},
                      NotCan{"standard_above_7FF", 2, 0, 0, {0x08, 0x00}},
                      NotCan{"extended_above_1FFFFFFF", 4, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}}),
    zrtest::CaseName());

struct Unfit {
    const char* name;
    zrcan::Id id;
    uint8_t length;
};

void PrintTo(const Unfit& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class UnfitTable : public ::testing::TestWithParam<Unfit> {};

TEST_P(UnfitTable, ToDataFrameRefusesAndLeavesTheFrame) {
    const Unfit& c = GetParam();
    zrcan::Message m;
    m.id = c.id;
    m.length = c.length;
    zrDataFrame frame;
    // The copy is taken before the call, so a refusal that had already written some fields would
    // make the frames differ.
    const zrDataFrame before = frame;
    EXPECT_FALSE(zrcan::ToDataFrame(m, &frame));
    EXPECT_TRUE(frame == before);
}

// The rows sit just past each limit: 0x800 after 0x7FF, 0x20000000 after 0x1FFFFFFF, and nine
// bytes after the eight a classic CAN message can hold.
INSTANTIATE_TEST_SUITE_P(Messages, UnfitTable,
                         ::testing::Values(Unfit{"standard_800", {0x800, false}, 0},
                                           Unfit{"extended_20000000", {0x20000000, true}, 0},
                                           Unfit{"nine_bytes", {0x7E0, false}, 9}),
                         zrtest::CaseName());

}  // namespace
