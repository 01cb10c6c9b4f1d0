/*
 * Checks how a responder lays out its image and when it may be edited. Filter blocks have to be
 * added before response frames, and both are appended behind an 8-byte header that carries their
 * counts. Two handles steer editing: once the handle is set and no old handle is pending, edits
 * are refused, until SetReplacement empties the responder and remembers the handle as the old one.
 * BuilderAccess plays the part of the session, setting and clearing the handles that the public
 * calls only react to.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <functional>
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
using zrtest::StatusOf;
using zrbrivet::detail::BuilderAccess;
using zrbrivet::detail::FrameAccess;

// Type and operator are both 0. Operator 0 needs a mask, so one of 0xff bytes is made in the size
// of the pattern.
zrFilterblock Block(unsigned short offset, const Bytes& pattern) {
    return zrtest::Block(offset, 0, 0, pattern, Bytes(pattern.size(), 0xff));
}

zrDataFrame Frame(const Bytes& data) {
    zrDataFrame f;
    f.SetSrc(1);
    f.SetDest(1);
    f.SetDestChannel(2);
    // The length goes first because SetPayload receives only a pointer and has to know how many
    // bytes to take. EXPECT is used since the ASSERT macros return without a value, which a
    // function returning a frame cannot do.
    EXPECT_TRUE(f.SetDataLength(static_cast<unsigned short>(data.size())));
    const unsigned char none = 0;
    // data() of an empty vector may be null, so the address of a real byte is passed instead.
    EXPECT_TRUE(f.SetPayload(data.empty() ? &none : data.data()));
    return f;
}

// Takes the frame with its 8-byte header, because a responder stores response frames whole.
Bytes Whole(const zrFrame& f) { return Bytes(FrameAccess::Bytes(f), FrameAccess::Bytes(f) + FrameAccess::Length(f)); }

// A responder the device has taken with the given handle.
zrResponder Installed(unsigned char handle) {
    zrResponder r;
    EXPECT_TRUE(BuilderAccess::SetResponderChannel(r, 2));
    EXPECT_TRUE(r.AddFilterblock(Block(0, Hex("7e"))));
    EXPECT_TRUE(r.AddResponseFrame(Frame(Hex("01 02 03 04"))));
    // The handle must come last: from here on the responder counts as installed and would refuse
    // the calls above.
    BuilderAccess::SetResponderHandle(r, handle);
    return r;
}

TEST(Responder, NewResponderIsTheActiveHeader) {
    zrResponder r;
    // Byte 0 holds the active flag 0x02, bytes 1 and 2 count blocks and frames, byte 3 is the old
    // handle, byte 4 the action, and bytes 6-7 the action value, high byte first.
    EXPECT_EQ(BuilderAccess::Image(r), Hex("02 00 00 00 00 00 00 00"));
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 0);
    EXPECT_EQ(BuilderAccess::ResponderChannel(r), 0);
    EXPECT_FALSE(BuilderAccess::Installed(r));
}

TEST(Responder, ActionAndActionValue) {
    zrResponder r;
    EXPECT_TRUE(r.SetActionValue(0x1234));
    EXPECT_TRUE(r.SetAction(5));
    EXPECT_EQ(BuilderAccess::Image(r), Hex("02 00 00 00 05 00 12 34"));
    BuilderAccess::SetResponderActiveFlag(r, false);
    EXPECT_EQ(BuilderAccess::Image(r)[0], 0x00);
    BuilderAccess::SetResponderActiveFlag(r, true);
    EXPECT_EQ(BuilderAccess::Image(r)[0], 0x02);
}

TEST(Responder, BlocksThenFramesWithTheirCounts) {
    const zrFilterblock a = Block(1, Hex("aa"));
    const zrFilterblock b = Block(2, Hex("bb cc d0"));
    const zrDataFrame frame = Frame(Hex("01 02 03 04"));
    ASSERT_EQ(FrameAccess::Length(frame), 28u);
    zrResponder r;
    ASSERT_TRUE(r.AddFilterblock(a));
    ASSERT_TRUE(r.AddFilterblock(b));
    ASSERT_TRUE(r.AddResponseFrame(frame));
    // The blocks take 8 + 1 + 1 = 10, padded to 12, and 8 + 3 + 3 = 14, padded to 16; with header
    // and frame that makes 64 bytes.
    EXPECT_EQ(BuilderAccess::Length(r), 8u + 12u + 16u + 28u);
    EXPECT_EQ(BuilderAccess::Image(r),
              Concat({Hex("02 02 01 00 00 00 00 00"), BuilderAccess::Image(a), BuilderAccess::Image(b), Whole(frame)}));
}

// All blocks stand ahead of the frames in the image, so a block appended behind a frame would
// break that order.
TEST(Responder, BlockAfterAFrameIsRefusedAndTheImageKept) {
    zrResponder r;
    ASSERT_TRUE(r.AddResponseFrame(Frame(Hex("01"))));
    const Bytes before = BuilderAccess::Image(r);
    EXPECT_FALSE(r.AddFilterblock(Block(0, Hex("aa"))));
    EXPECT_EQ(StatusOf(r).code, 3u);
    EXPECT_EQ(StatusOf(r).text, "unsupported: Cannot add Filter Block after Response Block(s) added.");
    EXPECT_EQ(BuilderAccess::Image(r), before);
}

// An edit tried on an installed responder, with the status code and the exact text it must leave.
// The texts are compared in full, including the trailing space that the channel setter has and the
// other edits do not.
struct GuardCase {
    const char* name;
    std::function<bool(zrResponder&)> edit;
    unsigned int code;
    const char* text;
};
void PrintTo(const GuardCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ResponderGuard : public ::testing::TestWithParam<GuardCase> {};

// A refused edit may change neither the image nor the channel and handle, which are kept outside
// the image and therefore checked separately.
TEST_P(ResponderGuard, InstalledResponderRefusesEdits) {
    const GuardCase& c = GetParam();
    zrResponder r = Installed(9);
    ASSERT_TRUE(BuilderAccess::Installed(r));
    const Bytes before = BuilderAccess::Image(r);
    EXPECT_FALSE(c.edit(r));
    EXPECT_EQ(StatusOf(r).code, c.code);
    EXPECT_EQ(StatusOf(r).text, c.text);
    EXPECT_EQ(BuilderAccess::Image(r), before);
    EXPECT_EQ(BuilderAccess::ResponderChannel(r), 2);
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 9);
}

// The refusals fall into two groups: blocks and channel report code 3 with the "unsupported: "
// prefix, while frames, action and action value report 999999 without it. SetChannelToZero shows
// that the installed check runs before the channel check; otherwise the code would be 4 and the
// channel would be cleared.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponderGuard,
    ::testing::Values(
        GuardCase{"AddFilterblock", [](zrResponder& r) { return r.AddFilterblock(Block(0, Hex("01"))); }, 3,
                  "unsupported: Cannot modify - responder already loaded in brivet."},
        GuardCase{"SetChannel", [](zrResponder& r) { return BuilderAccess::SetResponderChannel(r, 4); }, 3,
                  "unsupported: Cannot modify - responder already loaded in brivet. "},
        GuardCase{"SetChannelToZero", [](zrResponder& r) { return BuilderAccess::SetResponderChannel(r, 0); }, 3,
                  "unsupported: Cannot modify - responder already loaded in brivet. "},
        GuardCase{"AddResponseFrame", [](zrResponder& r) { return r.AddResponseFrame(Frame(Hex("01"))); }, 999999,
                  "Cannot modify - responder already loaded in brivet."},
        GuardCase{"SetAction", [](zrResponder& r) { return r.SetAction(1); }, 999999,
                  "Cannot modify - responder already loaded in brivet."},
        GuardCase{"SetActionValue", [](zrResponder& r) { return r.SetActionValue(1); }, 999999,
                  "Cannot modify - responder already loaded in brivet."}),
    zrtest::CaseName());

TEST(Responder, ChannelWithoutIdClearsTheChannelAndFails) {
    zrResponder r;
    ASSERT_TRUE(BuilderAccess::SetResponderChannel(r, 5));
    EXPECT_EQ(BuilderAccess::ResponderChannel(r), 5);
    EXPECT_FALSE(BuilderAccess::SetResponderChannel(r, 0));
    // Code and text have to be read before ResponderChannel, because that getter resets the status
    // to 0. The failed call does change the responder here: channel 5 is replaced by 0.
    EXPECT_EQ(StatusOf(r).code, 4u);
    EXPECT_EQ(StatusOf(r).text, "invalid channel specified");
    EXPECT_EQ(BuilderAccess::ResponderChannel(r), 0);  // the private getter reports OK
    EXPECT_EQ(StatusOf(r).code, 0u);
}

TEST(Responder, ReplacementOnlyOfAnInstalledResponder) {
    zrResponder fresh;
    EXPECT_FALSE(fresh.SetReplacement());
    EXPECT_EQ(StatusOf(fresh).code, 999999u);
    EXPECT_EQ(StatusOf(fresh).text, "Cannot replace - responder has not been sent to brivet.");
    EXPECT_EQ(BuilderAccess::Image(fresh), Hex("02 00 00 00 00 00 00 00"));

    zrResponder r;
    // Every header field gets a value that differs from the initial one, to show which of them
    // SetReplacement keeps.
    r.SetAction(6);
    r.SetActionValue(0xabcd);
    BuilderAccess::SetResponderActiveFlag(r, false);
    r.AddFilterblock(Block(0, Hex("11")));
    r.AddResponseFrame(Frame(Hex("22")));
    BuilderAccess::SetResponderHandle(r, 0x41);
    ASSERT_TRUE(r.SetReplacement());
    EXPECT_EQ(StatusOf(r).code, 0u);
    // The active flag, action and action value survive, both counts drop to 0 along with the
    // blocks and frames, and byte 3 now names the handle to be replaced.
    EXPECT_EQ(BuilderAccess::Image(r), Hex("00 00 00 41 06 00 ab cd"));
    EXPECT_EQ(BuilderAccess::OldHandle(r), 0x41);
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 0x41);
    // The handle is still 0x41, so it is the pending old handle that makes the responder editable
    // again.
    EXPECT_FALSE(BuilderAccess::Installed(r));

    // Replacing: editable, and a second replacement is refused.
    EXPECT_FALSE(r.SetReplacement());
    EXPECT_EQ(StatusOf(r).code, 999999u);
    EXPECT_TRUE(r.AddFilterblock(Block(3, Hex("33"))));
    EXPECT_TRUE(r.SetAction(7));
    EXPECT_TRUE(BuilderAccess::SetResponderChannel(r, 3));
    EXPECT_EQ(BuilderAccess::Image(r), Concat({Hex("00 01 00 41 07 00 ab cd"), BuilderAccess::Image(Block(3, Hex("33")))}));

    // The session's successful addition: old handle cleared, new handle in.
    BuilderAccess::ClearOldHandle(r);
    BuilderAccess::SetResponderHandle(r, 0x42);
    EXPECT_TRUE(BuilderAccess::Installed(r));
    EXPECT_EQ(BuilderAccess::Image(r)[3], 0);
    // With the old handle gone and a handle set, the responder is locked as it was after its first
    // installation.
    EXPECT_FALSE(r.SetAction(1));
    ASSERT_TRUE(r.SetReplacement());
    EXPECT_EQ(BuilderAccess::Image(r)[3], 0x42);
}

TEST(Responder, DeletedReplacementKeepsItsOldHandle) {
    zrResponder r = Installed(5);
    ASSERT_TRUE(r.SetReplacement());
    // Clearing the handle leaves the old one in place, so the responder remains an editable
    // replacement for handle 5.
    BuilderAccess::SetResponderHandle(r, 0);  // the session after a delete
    EXPECT_FALSE(BuilderAccess::Installed(r));
    EXPECT_EQ(BuilderAccess::OldHandle(r), 5);
    EXPECT_TRUE(r.SetAction(2));
}

TEST(Responder, FrameThatWouldPassTheImageIsRefused) {
    zrResponder r;
    const zrDataFrame largest = Frame(Bytes(7168, 0x33));  // frame length 7192
    ASSERT_EQ(FrameAccess::Length(largest), 7192u);
    // 8 + 7192 = 7200 is refused, while the 7188-byte frame below gives 8 + 7188 = 7196 and is
    // accepted.
    EXPECT_FALSE(r.AddResponseFrame(largest));
    EXPECT_EQ(StatusOf(r).code, 6u);
    EXPECT_EQ(BuilderAccess::Image(r), Hex("02 00 00 00 00 00 00 00"));

    const zrDataFrame fits = Frame(Bytes(7164, 0x44));  // frame length 7188
    ASSERT_TRUE(r.AddResponseFrame(fits));
    EXPECT_EQ(BuilderAccess::Length(r), 7196u);
    // A default frame is just its 8-byte header, yet even that no longer fits.
    EXPECT_FALSE(r.AddResponseFrame(zrFrame()));
    EXPECT_EQ(BuilderAccess::Image(r)[2], 1);
    EXPECT_EQ(BuilderAccess::Length(r), 7196u);
}

TEST(Responder, BlockThatWouldPassTheImageIsRefused) {
    zrResponder r;
    zrFilterblock large;
    large.SetOperator(0);
    const Bytes v(3594, 1);
    ASSERT_TRUE(large.SetValues(3594, v.data(), v.data()));
    // The block alone is 8 + 2 * 3594 = 7196 bytes, so with the responder header it would reach
    // 7204.
    EXPECT_FALSE(r.AddFilterblock(large));
    EXPECT_EQ(StatusOf(r).code, 6u);
    EXPECT_EQ(BuilderAccess::Length(r), 8u);
}

TEST(Responder, CountsStopAt255) {
    zrResponder r;
    const zrFilterblock empty;
    // Blocks are filled up first, since a block after a frame would be refused with code 3 and the
    // count limit would not be reached. The total of 4088 bytes stays well below the size limit,
    // so the refusals come from the one-byte counts.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(r.AddFilterblock(empty)) << i;
    EXPECT_FALSE(r.AddFilterblock(empty));
    EXPECT_EQ(StatusOf(r).code, 6u);
    const zrFrame headerOnly;  // 8 bytes each
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(r.AddResponseFrame(headerOnly)) << i;
    const Bytes before = BuilderAccess::Image(r);
    EXPECT_FALSE(r.AddResponseFrame(headerOnly));
    EXPECT_EQ(StatusOf(r).code, 6u);
    EXPECT_EQ(BuilderAccess::Image(r), before);
    EXPECT_EQ(before[1], 255);
    EXPECT_EQ(before[2], 255);
    EXPECT_EQ(before.size(), 8u + 255u * 8u + 255u * 8u);
}

}  // namespace
