/*
 * Pins the exact bytes that filter blocks and filters build up, and the status left behind when a
 * call is refused. The tests make a block through its setters or the shared Block helper, add it
 * to a filter by copy, and read the result through BuilderAccess. A block image is an 8-byte
 * header, the pattern, a mask area of the same size and zero bytes up to a multiple of 4; a filter
 * image is its own 8-byte header followed by the block images. SetOperator has to come before
 * SetValues. The last test carries a filter image inside a command frame.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <string>

#include "core/builder_access.h"
#include "core/frame_access.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/filter_block.h"
#include "support/status.h"

namespace {

using zrtest::Bytes;
using zrtest::Concat;
using zrtest::Hex;
using zrtest::Block;
using zrtest::StatusOf;
using zrbrivet::detail::BuilderAccess;

// Arguments for Block and the image they must give. In the image, bytes 0-1 hold the offset and
// bytes 2-3 the pattern length, both high byte first; byte 4 is the type, byte 5 the operator, and
// the values start at byte 8.
struct BlockCase {
    const char* name;
    unsigned short offset;
    unsigned char type;
    unsigned char op;
    Bytes pattern;
    Bytes mask;
    Bytes image;
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// has to stay in the namespace of BlockCase.
void PrintTo(const BlockCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class FilterblockImage : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FilterblockImage, IsExact) {
    const BlockCase& c = GetParam();
    const zrFilterblock b = Block(c.offset, c.type, c.op, c.pattern, c.mask);
    EXPECT_EQ(BuilderAccess::Image(b), c.image);
    EXPECT_EQ(StatusOf(b).code, 0u);
}

// Both padding outcomes are covered: 2 pattern bytes give 8 + 2 + 2 = 12 and need none, while 3
// give 8 + 3 + 3 = 14 and are padded to 16. With operators 5 and 1 the mask area still takes up
// its space but stays 0, although the row supplies a mask.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterblockImage,
    ::testing::Values(
        BlockCase{"Operator0OneByte", 2, 1, 0, Hex("ab"), Hex("ff"), Hex("00 02 00 01 01 00 00 00 ab ff 00 00")},
        BlockCase{"Operator5OneByteNoMask", 2, 1, 5, Hex("ab"), Hex("ff"),
                  Hex("00 02 00 01 01 05 00 00 ab 00 00 00")},
        BlockCase{"TwoBytesNoPadding", 0x0102, 7, 0, Hex("11 22"), Hex("33 44"),
                  Hex("01 02 00 02 07 00 00 00 11 22 33 44")},
        BlockCase{"ThreeBytesTwoPadding", 0, 0, 0, Hex("11 22 33"), Hex("44 55 66"),
                  Hex("00 00 00 03 00 00 00 00 11 22 33 44 55 66 00 00")},
        BlockCase{"ThreeBytesOperator1", 0xfffe, 2, 1, Hex("11 22 33"), Hex("44 55 66"),
                  Hex("ff fe 00 03 02 01 00 00 11 22 33 00 00 00 00 00")},
        BlockCase{"EmptyValues", 4, 1, 0, Bytes{}, Bytes{}, Hex("00 04 00 00 01 00 00 00")}),
    zrtest::CaseName());

TEST(Filterblock, NewBlockIsEightZeroBytes) {
    zrFilterblock b;
    EXPECT_EQ(BuilderAccess::Image(b), Bytes(8, 0));
}

// A new block already shows 0 in its operator byte, yet SetValues wants an explicit SetOperator
// first. The refusal leaves the length bytes at 0 and keeps the offset set earlier.
TEST(Filterblock, ValuesBeforeOperatorAreRefused) {
    zrFilterblock b;
    b.SetByteOffset(3);
    const Bytes p = Hex("01"), m = Hex("ff");
    EXPECT_FALSE(b.SetValues(1, p.data(), m.data()));
    EXPECT_EQ(StatusOf(b).code, 3u);
    EXPECT_EQ(StatusOf(b).text, "unsupported: Filter Block operator not set: ");
    EXPECT_EQ(BuilderAccess::Image(b), Hex("00 03 00 00 00 00 00 00"));
}

// The limit works out as 8 + 2 * 3594 = 7196, which is already a multiple of 4. One more pattern
// byte would need 8 + 2 * 3595 = 7198 even before padding.
TEST(Filterblock, LargestValuesFillTheImageAndOneMoreIsRefused) {
    zrFilterblock b;
    b.SetOperator(0);
    const Bytes p(3595, 0x5a), m(3595, 0xa5);
    ASSERT_TRUE(b.SetValues(3594, p.data(), m.data()));
    EXPECT_EQ(BuilderAccess::Length(b), 7196u);
    const Bytes image = BuilderAccess::Image(b);
    // Different fill bytes locate the seam: the pattern ends at index 8 + 3593 = 3601 and the mask
    // starts at 3602.
    EXPECT_EQ(image[8], 0x5a);
    EXPECT_EQ(image[8 + 3593], 0x5a);
    EXPECT_EQ(image[8 + 3594], 0xa5);
    EXPECT_EQ(image[7195], 0xa5);

    EXPECT_FALSE(b.SetValues(3595, p.data(), m.data()));
    EXPECT_EQ(StatusOf(b).code, 6u);
    // Comparing with the saved image would expose a refused call that had already written a part
    // of its values.
    EXPECT_EQ(BuilderAccess::Image(b), image);
}

TEST(Filterblock, MissingPatternOrMaskIsRefused) {
    const Bytes p = Hex("01 02");
    zrFilterblock withMask;
    // Operator 0 uses a mask, so a null pointer for either buffer is refused; the length of 8
    // afterwards shows that no values were taken.
    withMask.SetOperator(0);
    EXPECT_FALSE(withMask.SetValues(2, p.data(), nullptr));
    EXPECT_EQ(StatusOf(withMask).code, 6u);
    EXPECT_FALSE(withMask.SetValues(2, nullptr, p.data()));
    EXPECT_EQ(BuilderAccess::Length(withMask), 8u);
    zrFilterblock noMask;
    noMask.SetOperator(3);
    EXPECT_TRUE(noMask.SetValues(2, p.data(), nullptr));  // the mask is not read
    // With length 0 even a null pattern is accepted, because there is nothing to copy.
    EXPECT_TRUE(noMask.SetValues(0, nullptr, nullptr));
}

TEST(Filterblock, MaskAreaKeepsWhatItHeldAndPaddingIsCleared) {
    zrFilterblock b;
    b.SetOperator(0);
    const Bytes p = Hex("11 22 33"), m = Hex("44 55 66");
    ASSERT_TRUE(b.SetValues(3, p.data(), m.data()));
    b.SetOperator(9);
    const Bytes q = Hex("77 88 99");
    // Operator 9 takes no mask, so this call replaces the pattern alone and 44 55 66 stay from the
    // first SetValues.
    ASSERT_TRUE(b.SetValues(3, q.data(), nullptr));
    EXPECT_EQ(BuilderAccess::Image(b), Hex("00 00 00 03 00 09 00 00 77 88 99 44 55 66 00 00"));
    // Shorter values: the old mask bytes in the new padding read 0.
    b.SetOperator(0);
    const Bytes r = Hex("aa"), s = Hex("bb");
    // One pattern byte and one mask byte end at offset 10, and the image shrinks to 12 bytes.
    // Offsets 10 and 11 held 99 and 44 until now, so they have to be cleared.
    ASSERT_TRUE(b.SetValues(1, r.data(), s.data()));
    EXPECT_EQ(BuilderAccess::Image(b), Hex("00 00 00 01 00 00 00 00 aa bb 00 00"));
}

TEST(Filterblock, CopiesAreIndependent) {
    zrFilterblock a = Block(2, 1, 0, Hex("ab"), Hex("ff"));
    zrFilterblock copy(a);
    zrFilterblock assigned;
    assigned = a;
    // If a copy shared its image with the source, its offset bytes would now read 00 09 instead of
    // 00 02.
    a.SetByteOffset(9);
    for (const zrFilterblock* b : {&copy, &assigned}) EXPECT_EQ(BuilderAccess::Image(*b), Hex("00 02 00 01 01 00 00 00 ab ff 00 00"));
    // The operator-set flag travels with the copy.
    zrFilterblock fresh;
    fresh = copy;
    const Bytes p = Hex("01 02");
    // The image cannot show the flag, since the operator byte is 0 with or without SetOperator(0).
    // A successful SetValues on a block that had no SetOperator call of its own does show it.
    EXPECT_TRUE(fresh.SetValues(2, p.data(), p.data()));
}

// ---- zrFilter

TEST(Filter, NewFilterIsTheEightByteBodyWithFlags03) {
    // Byte 0 of the image holds the flags, where 0x03 is active (0x02) plus action (0x01); byte 1
    // counts the blocks.
    zrFilter f;
    EXPECT_EQ(BuilderAccess::Image(f), Hex("03 00 00 00 00 00 00 00"));
    EXPECT_EQ(BuilderAccess::Handle(f), 0);
}

TEST(Filter, OneBlockGivesTheTwentyByteBody) {
    zrFilter f;
    ASSERT_TRUE(f.AddFilterblock(Block(2, 1, 0, Hex("ab"), Hex("ff"))));
    EXPECT_EQ(BuilderAccess::Image(f), Hex("03 01 00 00 00 00 00 00 00 02 00 01 01 00 00 00 ab ff 00 00"));
}

TEST(Filter, BlocksFollowInOrderAndAreCopiedWhenAdded) {
    zrFilter f;
    zrFilterblock a = Block(1, 0, 0, Hex("aa"), Hex("0f"));
    const zrFilterblock b = Block(2, 0, 4, Hex("bb cc d0"), Bytes{});
    ASSERT_TRUE(f.AddFilterblock(a));
    ASSERT_TRUE(f.AddFilterblock(b));
    // The filter must keep offset 00 01 for the first block, which proves that AddFilterblock took
    // a copy and not a reference.
    a.SetByteOffset(0x7777);
    EXPECT_EQ(BuilderAccess::Image(f), Concat({Hex("03 02 00 00 00 00 00 00"),
                                               Hex("00 01 00 01 00 00 00 00 aa 0f 00 00"),
                                               Hex("00 02 00 03 00 04 00 00 bb cc d0 00 00 00 00 00")}));
}

// One setter call with its expected result; flags is byte 0 of the filter image after the call.
// Steps build on each other, so a refused step repeats the flags of the step before it.
struct FlagStep {
    enum Op { Logical, Active, Action } op;
    int value;
    bool ok;
    unsigned char flags;
};

struct FlagCase {
    const char* name;
    std::vector<FlagStep> steps;
};
void PrintTo(const FlagCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class FilterFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FilterFlags, FollowTheSteps) {
    // One filter lives through all steps of a case, starting from flags 0x03.
    zrFilter f;
    for (const FlagStep& s : GetParam().steps) {
        bool ok = false;
        switch (s.op) {
            case FlagStep::Logical: ok = f.SetLogicalOp(static_cast<unsigned char>(s.value)); break;
            case FlagStep::Active: ok = f.SetActive(s.value != 0); break;
            case FlagStep::Action: ok = f.SetAction(static_cast<unsigned char>(s.value)); break;
        }
        EXPECT_EQ(ok, s.ok);
        EXPECT_EQ(StatusOf(f).code, s.ok ? 0u : 6u);
        EXPECT_EQ(BuilderAccess::Image(f)[0], s.flags);
    }
}

// The logical operator accepts 0 and 4, and 4 shows up as bit 0x04: 0x03 becomes 0x07. Action is
// reduced to a single bit, so 0x80 gives the same 0x01 as any other non-zero value would.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterFlags,
    ::testing::Values(
        FlagCase{"LogicalOnOffThenInactiveThenNoAction",
                 {{FlagStep::Logical, 4, true, 0x07},
                  {FlagStep::Logical, 0, true, 0x03},
                  {FlagStep::Active, 0, true, 0x01},
                  {FlagStep::Action, 0, true, 0x00}}},
        FlagCase{"AnyNonZeroActionSetsBit0",
                 {{FlagStep::Action, 0, true, 0x02}, {FlagStep::Action, 0x80, true, 0x03}}},
        FlagCase{"OtherLogicalValuesRefused",
                 {{FlagStep::Logical, 4, true, 0x07},
                  {FlagStep::Logical, 1, false, 0x07},
                  {FlagStep::Logical, 5, false, 0x07},
                  {FlagStep::Logical, 255, false, 0x07}}},
        FlagCase{"ActiveBackOn", {{FlagStep::Active, 0, true, 0x01}, {FlagStep::Active, 1, true, 0x03}}}),
    zrtest::CaseName());

// Here the one-byte count is the limit, not the space: 255 empty blocks take 8 + 255 * 8 = 2048
// bytes. A 256th block would not fit into byte 1.
TEST(Filter, BlockCountStopsAt255) {
    zrFilter f;
    zrFilterblock empty;
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(f.AddFilterblock(empty)) << i;
    const Bytes before = BuilderAccess::Image(f);
    EXPECT_EQ(before[1], 255);
    EXPECT_FALSE(f.AddFilterblock(empty));
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_EQ(BuilderAccess::Image(f), before);
}

TEST(Filter, BlockThatWouldPassTheImageIsRefused) {
    zrFilterblock largest;
    largest.SetOperator(0);
    const Bytes v(3594, 1);
    ASSERT_TRUE(largest.SetValues(3594, v.data(), v.data()));
    zrFilter f;
    EXPECT_FALSE(f.AddFilterblock(largest));  // 8 + 7196
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_EQ(BuilderAccess::Image(f), Hex("03 00 00 00 00 00 00 00"));

    zrFilterblock fits;  // 8 + 2 * 3590 = 7188: exactly fills the filter
    fits.SetOperator(0);
    // v is longer than needed; only its first 3590 bytes are used for the pattern and for the
    // mask.
    ASSERT_TRUE(fits.SetValues(3590, v.data(), v.data()));
    ASSERT_TRUE(f.AddFilterblock(fits));
    EXPECT_EQ(BuilderAccess::Length(f), 7196u);
    // Even an empty block adds 8 bytes, which would make 7204. The count in byte 1 must not move
    // on a refusal either.
    EXPECT_FALSE(f.AddFilterblock(zrFilterblock()));
    EXPECT_EQ(BuilderAccess::Length(f), 7196u);
    EXPECT_EQ(BuilderAccess::Image(f)[1], 1);
}

TEST(Filter, InitFilterDropsBlocksAndHandle) {
    zrFilter f;
    // Each piece of state is moved off its initial value first, so that the checks below can tell
    // a reset from a value that was never changed.
    f.AddFilterblock(Block(2, 1, 0, Hex("ab"), Hex("ff")));
    f.SetLogicalOp(4);
    f.SetActive(false);
    BuilderAccess::SetHandle(f, 17);
    BuilderAccess::InitFilter(f);
    EXPECT_EQ(BuilderAccess::Image(f), Hex("03 00 00 00 00 00 00 00"));
    EXPECT_EQ(BuilderAccess::Handle(f), 0);
}

// The image is the command data of the add-filter command as it goes out on
// channel 3 with context 7 (the session fills source and client id).
TEST(Filter, ImageAsAddFilterCommandFrame) {
    zrFilter f;
    f.AddFilterblock(Block(2, 1, 0, Hex("ab"), Hex("ff")));
    const Bytes body = BuilderAccess::Image(f);
    zrCmdFrame cmd;
    cmd.SetDest(1);
    cmd.SetDestChannel(3);
    cmd.SetCmdID(0x48);
    cmd.SetContext(7);
    ASSERT_TRUE(cmd.SetCmdData(body.data(), body.size()));
    using zrbrivet::detail::FrameAccess;
    // The 32 bytes are an 8-byte frame header, 4 command bytes and the 20-byte filter image. The
    // length field 00 18 is 24, the 4 command bytes plus the image. The comparison starts at byte
    // 2, with the destination.
    ASSERT_EQ(FrameAccess::Length(cmd), 32u);
    const Bytes wire(FrameAccess::Bytes(cmd) + 2, FrameAccess::Bytes(cmd) + 32);
    EXPECT_EQ(wire, Concat({Hex("01 03 00 18 01 00 48 07 00 00"), body}));
}

}  // namespace
