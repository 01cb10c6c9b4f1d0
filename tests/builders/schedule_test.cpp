/*
 * Verifies the byte images of schedule entries and of the schedules that collect them. An entry is
 * a 16-byte header plus the body of one frame; a schedule is an 8-byte header followed by copies
 * of its entries in the order they were added. The tests fill an entry, hand it to AddEntry and
 * compare the schedule with the images of its parts. They also cover the size limit, comparison,
 * and the state that copies and moves carry along.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <string>

#include "core/builder_access.h"
#include "core/frame_access.h"
#include "support/bytes.h"
#include "support/status.h"

namespace {

using zrtest::Bytes;
using zrtest::Concat;
using zrtest::Hex;
using zrtest::StatusOf;
using zrbrivet::detail::BuilderAccess;
using zrbrivet::detail::FrameAccess;

// A data frame with no header bytes, the given data bytes and no extra bytes.
zrDataFrame DataFrame(const Bytes& data) {
    zrDataFrame f;
    // SetPayload gets no size of its own, so the length has to be set before it. A real byte
    // stands behind the pointer for empty data, as data() may then be null.
    EXPECT_TRUE(f.SetDataLength(static_cast<unsigned short>(data.size())));
    const unsigned char none = 0;
    EXPECT_TRUE(f.SetPayload(data.empty() ? &none : data.data()));
    return f;
}

// Leaves out the 8-byte frame header, which an entry does not store. Padding at the end of the
// frame is kept.
Bytes FrameBody(const zrFrame& f) {
    return Bytes(FrameAccess::Bytes(f) + 8, FrameAccess::Bytes(f) + FrameAccess::Length(f));
}

TEST(ScheduleEntry, NewEntryIsSixteenZeroBytes) {
    zrScheduleEntry e;
    EXPECT_EQ(BuilderAccess::Image(e), Bytes(16, 0));
}

TEST(ScheduleEntry, HeaderFieldsAreBigEndianAtTheirOffsets) {
    zrScheduleEntry e;
    EXPECT_TRUE(e.SetDelay(0x01020304));
    EXPECT_TRUE(e.SetCount(5));
    EXPECT_TRUE(e.SetInterval(0xa0b0c0d0));
    EXPECT_TRUE(BuilderAccess::SetEntryChannel(e, 3));
    EXPECT_EQ(StatusOf(e).code, 0u);
    // Delay, count and interval take four bytes each from offset 0, and the channel is the single
    // byte at offset 14.
    EXPECT_EQ(BuilderAccess::Image(e), Hex("01 02 03 04 00 00 00 05 a0 b0 c0 d0 00 00 03 00"));
}

TEST(ScheduleEntry, ChannelWithoutIdIsRefusedAndTheEntryUnchanged) {
    zrScheduleEntry e;
    ASSERT_TRUE(BuilderAccess::SetEntryChannel(e, 2));
    EXPECT_FALSE(BuilderAccess::SetEntryChannel(e, 0));
    EXPECT_EQ(StatusOf(e).code, 6u);
    EXPECT_EQ(StatusOf(e).text, "invalid parameter(s): Unable to determine channel Id: ");
    // Unlike a responder, which drops to channel 0 on this error, the entry keeps channel 2.
    EXPECT_EQ(BuilderAccess::Image(e)[14], 2);
}

TEST(ScheduleEntry, MessageIsTheFrameBodyAndALaterOneReplacesIt) {
    const zrDataFrame frame = DataFrame(Hex("de ad be ef"));
    ASSERT_EQ(FrameAccess::Length(frame), 28u);
    zrScheduleEntry e;
    e.SetCount(1);
    ASSERT_TRUE(e.SetMsgFrame(frame));
    // 16 header bytes plus the frame without its own header: 16 + (28 - 8) = 36.
    EXPECT_EQ(BuilderAccess::Length(e), 36u);
    EXPECT_EQ(BuilderAccess::Image(e), Concat({Hex("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"), FrameBody(frame)}));

    const zrDataFrame shorter = DataFrame(Hex("01"));  // 8 + 16 + 1 -> 28 with padding
    const zrDataFrame empty = DataFrame(Bytes{});
    // Going through an empty message first makes the entry shrink to 32 bytes and grow again to
    // 36, so leftovers of de ad be ef behind the new byte 01 would show up in the comparison.
    ASSERT_TRUE(e.SetMsgFrame(empty));
    EXPECT_EQ(BuilderAccess::Length(e), 16u + 16u);
    ASSERT_TRUE(e.SetMsgFrame(shorter));
    EXPECT_EQ(BuilderAccess::Image(e), Concat({Hex("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"), FrameBody(shorter)}));
}

TEST(Schedule, NewScheduleIsEightZeroBytes) {
    zrSchedule s;
    EXPECT_EQ(BuilderAccess::Image(s), Bytes(8, 0));
    EXPECT_EQ(BuilderAccess::ScheduleId(s), 0u);
    EXPECT_EQ(BuilderAccess::Callback(s), nullptr);
}

TEST(Schedule, IterationsAndCriticalFlag) {
    zrSchedule s;
    EXPECT_TRUE(s.SetIterations(1));
    EXPECT_TRUE(s.SetCritical(true));
    // Iterations fill bytes 0-3, high byte first, and the critical flag is the lowest bit of byte
    // 7. Clearing the flag must leave the iterations alone.
    EXPECT_EQ(BuilderAccess::Image(s), Hex("00 00 00 01 00 00 00 01"));
    EXPECT_TRUE(s.SetCritical(false));
    EXPECT_EQ(BuilderAccess::Image(s), Hex("00 00 00 01 00 00 00 00"));
    EXPECT_TRUE(s.SetIterations(0xfffffffe));
    EXPECT_EQ(BuilderAccess::Image(s), Hex("ff ff ff fe 00 00 00 00"));
}

TEST(Schedule, TwoEntriesOfFourDataBytesGiveEightyBytes) {
    zrScheduleEntry first, second;
    first.SetDelay(10);
    first.SetCount(2);
    first.SetInterval(100);
    BuilderAccess::SetEntryChannel(first, 1);
    first.SetMsgFrame(DataFrame(Hex("01 02 03 04")));
    second.SetCount(1);
    BuilderAccess::SetEntryChannel(second, 2);
    second.SetMsgFrame(DataFrame(Hex("05 06 07 08")));

    zrSchedule s;
    s.SetIterations(3);
    ASSERT_TRUE(s.AddEntry(first));
    ASSERT_TRUE(s.AddEntry(second));
    // Each entry is 16 + 20 = 36 bytes, so the sum is 8 + 36 + 36 = 80. The header holds no entry
    // count.
    EXPECT_EQ(BuilderAccess::Length(s), 80u);
    EXPECT_EQ(BuilderAccess::Image(s),
              Concat({Hex("00 00 00 03 00 00 00 00"), BuilderAccess::Image(first), BuilderAccess::Image(second)}));
    // The entries were copied: changing one now leaves the schedule as it was.
    const Bytes before = BuilderAccess::Image(s);
    first.SetDelay(0xffff);
    EXPECT_EQ(BuilderAccess::Image(s), before);
}

TEST(Schedule, EntryThatWouldPassTheImageIsRefused) {
    // The largest data frame: 7168 payload bytes, frame length 7192, entry 7200.
    zrScheduleEntry largest;
    ASSERT_TRUE(largest.SetMsgFrame(DataFrame(Bytes(7168, 0x11))));
    ASSERT_EQ(BuilderAccess::Length(largest), 7200u);
    zrSchedule s;
    s.SetIterations(1);
    // An entry can hold more than a schedule has room for: 8 + 7200 = 7208 is refused, although
    // building the entry succeeded.
    EXPECT_FALSE(s.AddEntry(largest));
    EXPECT_EQ(StatusOf(s).code, 6u);
    EXPECT_EQ(BuilderAccess::Image(s), Hex("00 00 00 01 00 00 00 00"));

    // 7152 payload bytes: entry 16 + 16 + 7152 = 7184 fills the schedule exactly.
    zrScheduleEntry fits;
    ASSERT_TRUE(fits.SetMsgFrame(DataFrame(Bytes(7152, 0x22))));
    ASSERT_TRUE(s.AddEntry(fits));
    EXPECT_EQ(StatusOf(s).code, 0u);
    EXPECT_EQ(BuilderAccess::Length(s), 7192u);
    // An entry without a message still has its 16 header bytes, which would again give 7208.
    EXPECT_FALSE(s.AddEntry(zrScheduleEntry()));
    EXPECT_EQ(BuilderAccess::Length(s), 7192u);
}

// Both operators return false even for different ids, so neither may be used to sort schedules or
// to key an ordered container, which would take them for equal.
TEST(Schedule, HasNoOrder) {
    zrSchedule a, b;
    BuilderAccess::SetScheduleId(a, 1);
    BuilderAccess::SetScheduleId(b, 2);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(b > a);
    EXPECT_FALSE(a < a);
    EXPECT_FALSE(a > a);
}

// Serves as a callback with a known address; the test below compares the pointer.
void Done() {}

TEST(Schedule, CopiesCarryIdImageLengthCallbackAndStatus) {
    zrSchedule s;
    s.SetIterations(4);
    zrScheduleEntry e;
    e.SetMsgFrame(DataFrame(Hex("aa")));
    s.AddEntry(e);
    BuilderAccess::SetScheduleId(s, 0x01020304);
    BuilderAccess::SetCallback(s, &Done);
    zrScheduleEntry largest;
    largest.SetMsgFrame(DataFrame(Bytes(7168, 0)));
    // This has to be the last call on s before the copies are made, because a later successful
    // call would set the status back to 0.
    ASSERT_FALSE(s.AddEntry(largest));  // status 6 travels with the copy

    zrSchedule copy(s);
    zrSchedule assigned;
    assigned = s;
    // copy is not looked at again after the move; its content is checked through moved.
    zrSchedule moved(std::move(copy));
    for (const zrSchedule* c : {&assigned, &moved}) {
        EXPECT_EQ(BuilderAccess::Image(*c), BuilderAccess::Image(s));
        EXPECT_EQ(BuilderAccess::ScheduleId(*c), 0x01020304u);
        EXPECT_EQ(BuilderAccess::Callback(*c), &Done);
        // The status is read last, so this also shows that reading image, id and callback does not
        // reset it.
        EXPECT_EQ(StatusOf(*c).code, 6u);
    }
}

}  // namespace
