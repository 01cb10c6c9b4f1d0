/*
 * Checks zrUSDT without a device by comparing the registration body it would send, byte for byte.
 * The body starts with four bytes, the last of which counts the extended-address identifiers; then
 * come the identifiers at four bytes each and the used blocks at sixteen bytes each, all
 * big-endian. Registration builds that body, and Options12 picks out the two option bytes for a
 * table of step-by-step cases. Refusals are checked through the status kept in the object.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builder_access.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/node.h"
#include "support/status.h"

namespace {

using zrtest::Bytes;
using zrtest::Hex;
using zrtest::StatusOf;
using zrbrivet::detail::BuilderAccess;

// Takes a reference because building can set the object's status, as the failed build with 256
// identifiers shows. EXPECT is used since the ASSERT macros cannot appear in a function that
// returns a value.
Bytes Registration(zrUSDT& u) {
    Bytes body;
    EXPECT_TRUE(BuilderAccess::BuildRegistration(u, &body));
    return body;
}

// Option bytes 1 and 2 as they would be registered now.
std::pair<int, int> Options12(zrUSDT u) {
    // The object came in by value, so building the body here cannot disturb the status of the one
    // under test, which later steps compare.
    const Bytes b = Registration(u);
    return {b[1], b[2]};
}

TEST(USDT, NewObjectIsTheTransportServiceWithInitialOptions) {
    zrUSDT u;
    EXPECT_EQ(zrtest::AddressOf(u), (zrtest::NodeAddress{0x22, 0}));
    EXPECT_FALSE(BuilderAccess::UsdtActive(u));
    EXPECT_EQ(Registration(u), Hex("01 0c 0d 00"));
}

TEST(USDT, RegistrationWithIdentifierAndBlock) {
    zrUSDT u;
    u.SetIdSize(1);
    u.SetPad(0);
    u.SetExtAddrIds({0x101});
    ASSERT_TRUE(u.SetIdBlock(5, 1, 0x200, 0x300));
    // 03 is the registration bit plus size 1 shifted up by one; 08 is event 1 with padding 0; 01
    // counts the single identifier, 0x101. The block follows as its three values and a zero word.
    // Its slot number, 5, does not appear.
    EXPECT_EQ(Registration(u),
              Hex("03 08 0d 01 00 00 01 01 00 00 00 01 00 00 02 00 00 00 03 00 00 00 00 00"));
}

TEST(USDT, OnlyTheTwoLowBitsOfSizeAndPadAreKept) {
    zrUSDT u;
    // 5 is binary 101 and keeps 01, which lands one bit up as 0x02. In the same way 0xff keeps 3
    // and becomes 0x06 beside the 0x08 of event 1.
    u.SetIdSize(5);
    u.SetPad(0xff);
    const Bytes b = Registration(u);
    EXPECT_EQ(b[0], 0x03);  // registration bit, size 1
    EXPECT_EQ(b[1], 0x0e);  // event 1, padding 3
    u.SetIdSize(0);
    EXPECT_EQ(Registration(u)[0], 0x01);
}

TEST(USDT, BlocksGoInSlotOrderAndCanBeReplacedAndRemoved) {
    zrUSDT u;
    // Slots are filled in the order 9, 3, 63 but come out as 3, 9, 63. Zeros in the second and
    // third values alone do not empty a slot, whereas zeros in all three do.
    ASSERT_TRUE(u.SetIdBlock(9, 9, 0, 0));
    ASSERT_TRUE(u.SetIdBlock(3, 3, 0x33, 0x333));
    ASSERT_TRUE(u.SetIdBlock(63, 0xffffffff, 1, 2));
    EXPECT_EQ(Registration(u), Hex("01 0c 0d 00"
                                   " 00 00 00 03 00 00 00 33 00 00 03 33 00 00 00 00"
                                   " 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00"
                                   " ff ff ff ff 00 00 00 01 00 00 00 02 00 00 00 00"));
    ASSERT_TRUE(u.SetIdBlock(9, 0x99, 0x98, 0x97));  // replaces slot 9
    ASSERT_TRUE(u.SetIdBlock(63, 0, 0, 0));          // empties slot 63
    EXPECT_EQ(Registration(u), Hex("01 0c 0d 00"
                                   " 00 00 00 03 00 00 00 33 00 00 03 33 00 00 00 00"
                                   " 00 00 00 99 00 00 00 98 00 00 00 97 00 00 00 00"));
}

TEST(USDT, BadSlotsAndEmptySlotRemovalAreRefused) {
    zrUSDT u;
    // 64 is the first slot number out of range, as slots run from 0 to 63.
    EXPECT_FALSE(u.SetIdBlock(64, 1, 2, 3));
    EXPECT_EQ(StatusOf(u).code, 6u);
    EXPECT_FALSE(u.SetIdBlock(255, 1, 2, 3));
    EXPECT_EQ(StatusOf(u).code, 6u);
    ASSERT_TRUE(u.SetIdBlock(0, 1, 2, 3));
    // A successful call clears the status left by the refusals before it.
    EXPECT_EQ(StatusOf(u).code, 0u);
    EXPECT_TRUE(u.SetIdBlock(0, 0, 0, 0));
    // The line above emptied slot 0, so the same call now finds nothing to remove and is refused.
    EXPECT_FALSE(u.SetIdBlock(0, 0, 0, 0));
    EXPECT_EQ(StatusOf(u).code, 6u);
    EXPECT_EQ(StatusOf(u).text, "invalid parameter(s)");
    EXPECT_EQ(Registration(u), Hex("01 0c 0d 00"));
}

// One step on the options: the call, its result and status, the option bytes after it.
struct OptionStep {
    enum Op { Event, FilterMode, AllEvents, Loopback } op;
    // Read by Event and FilterMode steps; the other two operations ignore it and the table passes
    // 0. In the same way FilterMode ignores the on flag.
    int value;
    bool on;
    bool ok;
    unsigned int code;  // status after the step (untouched steps keep the previous one)
    // In byte1, 0x08 is event 1, 0x06 the padding and 0x11 loopback. In byte2, 0x04 is event 4,
    // 0x08 is event 5 and the low two bits are a field that the filter mode and event 255 share.
    // The initial values are 0x0c and 0x0d.
    int byte1;
    int byte2;
};

struct OptionCase {
    const char* name;
    std::vector<OptionStep> steps;
};
void PrintTo(const OptionCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class USDTOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(USDTOptions, FollowTheSteps) {
    // One object lives through all the steps of a case, so options and status build up and each
    // expected value depends on the steps before it.
    zrUSDT u;
    int n = 0;
    for (const OptionStep& s : GetParam().steps) {
        bool ok = false;
        switch (s.op) {
            case OptionStep::Event: ok = u.ReportEvent(static_cast<unsigned char>(s.value), s.on); break;
            case OptionStep::FilterMode: ok = u.SetFilterMode(static_cast<unsigned char>(s.value)); break;
            // This step and the next go through the base type, so the table covers what a caller
            // holding any node would reach.
            case OptionStep::AllEvents: ok = static_cast<zrBrivetNode&>(u).ReportAllEvents(s.on); break;
            case OptionStep::Loopback: ok = static_cast<zrBrivetNode&>(u).EnableLoopback(s.on); break;
        }
        EXPECT_EQ(ok, s.ok) << "step " << n;
        EXPECT_EQ(StatusOf(u).code, s.code) << "step " << n;
        EXPECT_EQ(Options12(u), std::make_pair(s.byte1, s.byte2)) << "step " << n;
        ++n;
    }
}

using S = OptionStep;
// The low field of byte2 starts as 01. Mode 4 turns 01 into 10 (0d to 0e) and mode 3 turns it
// back. Event 255 off turns 10 into 00 (0e to 0c), and on turns 00 into 10. From 01, switching it
// off is unsupported, code 3. From 00, mode 4 succeeds but changes nothing. All events off clears
// the three event bits, 0c 0d to 04 01, and keeps the field; all events on sets them and also
// turns 00 into 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, USDTOptions,
    ::testing::Values(
        OptionCase{"Event255OnKeepsField01", {{S::Event, 255, true, true, 0, 0x0c, 0x0d}}},
        OptionCase{"FilterMode4ThenEvent255Off",
                   {{S::FilterMode, 4, false, true, 0, 0x0c, 0x0e}, {S::Event, 255, false, true, 0, 0x0c, 0x0c}}},
        OptionCase{"Event255OnFrom00Gives10AndOffBack",
                   {{S::FilterMode, 4, false, true, 0, 0x0c, 0x0e},
                    {S::Event, 255, false, true, 0, 0x0c, 0x0c},
                    {S::Event, 255, true, true, 0, 0x0c, 0x0e},
                    {S::Event, 255, true, true, 0, 0x0c, 0x0e}}},
        OptionCase{"Event255OffWithField01Unsupported", {{S::Event, 255, false, false, 3, 0x0c, 0x0d}}},
        OptionCase{"Event255OffWithField00Unchanged",
                   {{S::FilterMode, 4, false, true, 0, 0x0c, 0x0e},
                    {S::Event, 255, false, true, 0, 0x0c, 0x0c},
                    {S::Event, 255, false, true, 0, 0x0c, 0x0c}}},
        OptionCase{"Events145OffAndOn",
                   {{S::Event, 1, false, true, 0, 0x04, 0x0d},
                    {S::Event, 4, false, true, 0, 0x04, 0x09},
                    {S::Event, 5, false, true, 0, 0x04, 0x01},
                    {S::Event, 5, true, true, 0, 0x04, 0x09},
                    {S::Event, 1, true, true, 0, 0x0c, 0x09}}},
        OptionCase{"OtherEventsRefused",
                   {{S::Event, 0, true, false, 6, 0x0c, 0x0d},
                    {S::Event, 2, false, false, 6, 0x0c, 0x0d},
                    {S::Event, 254, true, false, 6, 0x0c, 0x0d}}},
        OptionCase{"FilterMode3From10And4From00",
                   {{S::FilterMode, 4, false, true, 0, 0x0c, 0x0e},
                    {S::FilterMode, 3, false, true, 0, 0x0c, 0x0d},
                    {S::FilterMode, 4, false, true, 0, 0x0c, 0x0e},
                    {S::Event, 255, false, true, 0, 0x0c, 0x0c},
                    {S::FilterMode, 4, false, true, 0, 0x0c, 0x0c}}},
        OptionCase{"OtherFilterModesRefused",
                   {{S::FilterMode, 0, false, false, 6, 0x0c, 0x0d},
                    {S::FilterMode, 5, false, false, 6, 0x0c, 0x0d}}},
        OptionCase{"AllEventsOffKeepsFieldThenOnFrom00Sets10",
                   {{S::AllEvents, 0, false, true, 0, 0x04, 0x01},
                    {S::FilterMode, 4, false, true, 0, 0x04, 0x02},
                    {S::Event, 255, false, true, 0, 0x04, 0x00},
                    {S::AllEvents, 0, true, true, 0, 0x0c, 0x0e}}},
        OptionCase{"AllEventsOnKeepsField01", {{S::AllEvents, 0, true, true, 0, 0x0c, 0x0d}}},
        OptionCase{"LoopbackSetsAndClearsBits0And4",
                   {{S::Loopback, 0, true, true, 0, 0x1d, 0x0d}, {S::Loopback, 0, false, true, 0, 0x0c, 0x0d}}},
        // Loopback and all-events leave an earlier failure in place.
        OptionCase{"LoopbackAndAllEventsLeaveTheStatus",
                   {{S::Event, 9, true, false, 6, 0x0c, 0x0d},
                    {S::Loopback, 0, true, true, 6, 0x1d, 0x0d},
                    {S::AllEvents, 0, false, true, 6, 0x15, 0x01}}}),
    zrtest::CaseName());

TEST(USDT, AtMost255ExtendedAddressIdentifiersCanBeRegistered) {
    zrUSDT u;
    std::vector<uint32_t> ids(255);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(0x01000000u + i);
    // Adding 1 keeps the first value non-zero, since slot 0 with three zeros would be a removal
    // and fail.
    for (unsigned char slot = 0; slot < 64; ++slot) ASSERT_TRUE(u.SetIdBlock(slot, slot + 1u, 0, 0));
    u.SetExtAddrIds(ids);
    const Bytes full = Registration(u);
    // The largest body is 4 bytes, 255 identifiers of 4 and 64 blocks of 16: 4 + 1020 + 1024 =
    // 2048.
    ASSERT_EQ(full.size(), zrUSDT::kMaxRegistrationBody);
    EXPECT_EQ(full[3], 255);
    EXPECT_EQ(Bytes(full.begin() + 4, full.begin() + 8), Hex("01 00 00 00"));
    // The last identifier starts at 4 + 254 * 4 = 1020 and holds 0x01000000 + 254.
    EXPECT_EQ(Bytes(full.begin() + 1020, full.begin() + 1024), Hex("01 00 00 fe"));
    EXPECT_EQ(Bytes(full.end() - 16, full.end()), Hex("00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00"));

    ids.push_back(1);
    u.SetExtAddrIds(ids);
    Bytes body;
    // The count has to fit one byte, so 256 identifiers fail when the body is built.
    // BuildRegistration is called directly because Registration expects success.
    EXPECT_FALSE(BuilderAccess::BuildRegistration(u, &body));
    EXPECT_EQ(StatusOf(u).code, 6u);
    EXPECT_EQ(StatusOf(u).text,
              "invalid parameter(s): More than 255 extended-address identifiers cannot be registered: ");
}

TEST(USDT, CopiesOwnTheirBlocksAndList) {
    zrUSDT u;
    u.SetNodeId(2);
    u.SetIdBlock(1, 0x11, 0x12, 0x13);
    u.SetExtAddrIds({7});
    u.SetIdBlock(64, 0, 0, 0);  // leaves status 6 to be copied
    BuilderAccess::SetUsdtActive(u, true);
    zrUSDT copy(u);
    zrUSDT assigned;
    assigned = u;
    // The original changes after both copies were made, so storage shared between them would show
    // in the bodies below.
    u.SetIdBlock(1, 0x99, 0, 0);
    u.SetExtAddrIds({});
    u.SetPad(0);
    for (zrUSDT* c : {&copy, &assigned}) {
        unsigned char id = 0;
        c->GetNodeId(&id);
        EXPECT_EQ(id, 2);
        EXPECT_TRUE(BuilderAccess::UsdtActive(*c));
        // The status travels with a copied zrUSDT, unlike a zrChannelSpeed, whose copies start at
        // 0.
        EXPECT_EQ(StatusOf(*c).code, 6u);
        EXPECT_EQ(Registration(*c),
                  Hex("01 0c 0d 01 00 00 00 07 00 00 00 11 00 00 00 12 00 00 00 13 00 00 00 00"));
    }
}

}  // namespace
