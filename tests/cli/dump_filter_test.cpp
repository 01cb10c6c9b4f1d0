// dump's channel arguments in candump's filter syntax: the parser, which frames
// pass, what goes to the device, and both ends against the simulator.
#include "cli_fixture.h"
#include "dump.h"
#include "dump_filter.h"
#include "support/case_name.h"

#include <chrono>
#include <regex>
#include <thread>

namespace {

using brivet::CanFilter;
using clitest::Result;
using brivet::ChannelFilter;
using brivet::HeaderTest;
using Bytes = std::vector<uint8_t>;
// Eight-digit IDs carry this flag in the parsed filter, and that is how a 29-bit 7E8 differs from
// an 11-bit one. The mask is taken as written, so it has the flag just where the argument spells
// it, as in 800007FF or 9FFFFFFF.
constexpr uint32_t kEff = brivet::kExtendedFlag;

// What the parser must make of one argument. The filters keep the order of the argument, and an
// absent events value is not the same as a mask of 0.
struct GoodArgument {
    const char* text;
    unsigned channel;
    // The third value of each filter is the inversion: false for ID:MASK, true for ID~MASK.
    std::vector<CanFilter> filters;
    bool join;
    std::optional<uint32_t> events;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing case would be named by the raw bytes of the struct.
void PrintTo(const GoodArgument& c, std::ostream* os) { *os << zrtest::Clipped(c.text); }

class FilterParseGood : public ::testing::TestWithParam<GoodArgument> {};

// The parse is asserted, not just expected: after a refusal the fields of f say nothing, and the
// parser's own reason is the useful output.
TEST_P(FilterParseGood, GivesChannelFiltersAndEvents) {
    const GoodArgument& c = GetParam();
    ChannelFilter f;
    std::string error;
    ASSERT_TRUE(brivet::ParseChannelFilter(c.text, &f, &error)) << error;
    EXPECT_EQ(f.channel, c.channel);
    EXPECT_EQ(f.filters, c.filters);
    EXPECT_EQ(f.join, c.join);
    EXPECT_EQ(f.events, c.events);
}

// Hex digits and the j are taken in either case, and j counts wherever it stands:
// "3,700:700,j,7E8~7FF" gives both filters in their order with join set. The #MASK goes to events
// and adds no filter, so "1,#FFFFFFFF" leaves the filter list empty.
INSTANTIATE_TEST_SUITE_P(
    DumpFilter, FilterParseGood,
    ::testing::Values(GoodArgument{"1", 1, {}, false, std::nullopt},
                      GoodArgument{"ch12", 12, {}, false, std::nullopt},
                      GoodArgument{"255", 255, {}, false, std::nullopt},
                      GoodArgument{"1,7E8:7FF", 1, {{0x7E8, 0x7FF, false}}, false, std::nullopt},
                      GoodArgument{"1,7e8~7ff", 1, {{0x7E8, 0x7FF, true}}, false, std::nullopt},
                      // Eight digits: a 29-bit identifier, flagged as candump flags it.
                      GoodArgument{"2,000007E8:1FFFFFFF", 2, {{kEff | 0x7E8, 0x1FFFFFFF, false}}, false, std::nullopt},
                      GoodArgument{"2,18DAF110:9FFFFFFF", 2, {{kEff | 0x18DAF110, 0x9FFFFFFF, false}}, false, std::nullopt},
                      // Fewer digits stay 11-bit, whatever their count.
                      GoodArgument{"1,07E8:7FF", 1, {{0x7E8, 0x7FF, false}}, false, std::nullopt},
                      GoodArgument{"1,7E8:7FF,7E0:7FF,100~700", 1,
                                   {{0x7E8, 0x7FF, false}, {0x7E0, 0x7FF, false}, {0x100, 0x700, true}}, false,
                                   std::nullopt},
                      GoodArgument{"1,#FFFFFFFF", 1, {}, false, 0xFFFFFFFFu},
                      GoodArgument{"1,0~0,#5", 1, {{0, 0, true}}, false, 5u},
                      GoodArgument{"3,700:700,j,7E8~7FF", 3, {{0x700, 0x700, false}, {0x7E8, 0x7FF, true}}, true,
                                   std::nullopt},
                      GoodArgument{"3,J,700:700", 3, {{0x700, 0x700, false}}, true, std::nullopt}));

struct BadArgument {
    const char* text;
    const char* error;
};
void PrintTo(const BadArgument& c, std::ostream* os) { *os << zrtest::Clipped(c.text); }

class FilterParseBad : public ::testing::TestWithParam<BadArgument> {};

// The whole message is compared, since a user sees it as it is; a change of wording in the parser
// needs the same change in this table.
TEST_P(FilterParseBad, IsRefusedWithAReason) {
    ChannelFilter f;
    std::string error;
    EXPECT_FALSE(brivet::ParseChannelFilter(GetParam().text, &f, &error));
    EXPECT_EQ(error, GetParam().error);
}

// The digit count picks the limit: 800 has three digits and is measured against 7FF, while
// 20000000 has eight and is measured against 1FFFFFFF. A filter splits at its first separator, so
// in "7E8:7FF:1" the mask is "7FF:1" and the complaint is about the MASK, not the ID.
INSTANTIATE_TEST_SUITE_P(
    DumpFilter, FilterParseBad,
    ::testing::Values(BadArgument{"0", "'0' is no channel (1..255)"},
                      BadArgument{"256", "'256' is no channel (1..255)"},
                      BadArgument{"can0", "'can0' is no channel (1..255)"},
                      BadArgument{",7E8:7FF", "'' is no channel (1..255)"},
                      BadArgument{"1,", "an empty filter between commas"},
                      BadArgument{"1,7E8:7FF,,7E0:7FF", "an empty filter between commas"},
                      BadArgument{"1,7E8", "'7E8' is no filter (ID:MASK, ID~MASK, #MASK or j)"},
                      BadArgument{"1,:7FF", "':7FF': the ID takes 1 to 8 hex digits"},
                      BadArgument{"1,7G8:7FF", "'7G8:7FF': the ID takes 1 to 8 hex digits"},
                      BadArgument{"1,7E8:", "'7E8:': the MASK takes 1 to 8 hex digits"},
                      BadArgument{"1,7E8:1FFFFFFFF", "'7E8:1FFFFFFFF': the MASK takes 1 to 8 hex digits"},
                      BadArgument{"1,7E8:7FF:1", "'7E8:7FF:1': the MASK takes 1 to 8 hex digits"},
                      BadArgument{"1,800:7FF", "'800:7FF': an 11-bit identifier is at most 7FF (8 digits give a 29-bit one)"},
                      BadArgument{"1,20000000:1FFFFFFF", "'20000000:1FFFFFFF': a 29-bit identifier (8 digits) is at most 1FFFFFFF"},
                      BadArgument{"1,#", "'#': #MASK takes 1 to 8 hex digits"},
                      BadArgument{"1,#1,#2", "'#2': one #MASK per channel"},
                      BadArgument{"1,j", "j joins ID filters, and there are none"}));

// One argument against one frame header. The header is the identifier in big-endian bytes, and its
// length gives the format: two bytes for 11 bits, four for 29.
struct Passing {
    const char* argument;
    Bytes header;
    bool passes;
};
void PrintTo(const Passing& c, std::ostream* os) {
    *os << c.argument << (c.passes ? " passes " : " stops ") << zrtest::HexText(c.header);
}

class FilterPass : public ::testing::TestWithParam<Passing> {};

// This is the host's side of filtering, decided from the header bytes alone; the data of a frame
// plays no part.
TEST_P(FilterPass, AsCandumpMatchesTheIdentifier) {
    ChannelFilter f;
    std::string error;
    ASSERT_TRUE(brivet::ParseChannelFilter(GetParam().argument, &f, &error)) << error;
    EXPECT_EQ(brivet::Passes(f, GetParam().header), GetParam().passes);
}

// A filter compares the identifier and its own ID, both under the mask. 18DA10F1 under 1FFF00FF
// gives 18DA00F1 and passes, 18DB10F1 gives 18DB00F1 and does not. Under 7FF, 18DAF7E8 leaves 7E8,
// so a short mask also takes longer identifiers. 0~0 compares 0 with 0, which is equal for every
// identifier, and inverted it passes none. The header 08 00 is two bytes long but above 7FF, so it
// counts as no identifier.
INSTANTIATE_TEST_SUITE_P(
    DumpFilter, FilterPass,
    ::testing::Values(
        Passing{"1", {0x07, 0xE8}, true}, Passing{"1", {}, true}, Passing{"1", {0x12}, true},
        Passing{"1,7E8:7FF", {0x07, 0xE8}, true}, Passing{"1,7E8:7FF", {0x07, 0xE0}, false},
        // A mask without the flag takes both formats on the identifier bits.
        Passing{"1,7E8:7FF", {0x00, 0x00, 0x07, 0xE8}, true}, Passing{"1,7E8:7FF", {0x18, 0xDA, 0xF7, 0xE8}, true},
        // With the flag in the mask, only the filter's own format.
        Passing{"1,7E8:800007FF", {0x00, 0x00, 0x07, 0xE8}, false}, Passing{"1,7E8:800007FF", {0x07, 0xE8}, true},
        Passing{"1,000007E8:9FFFFFFF", {0x00, 0x00, 0x07, 0xE8}, true},
        Passing{"1,000007E8:9FFFFFFF", {0x07, 0xE8}, false},
        Passing{"1,000007E8:1FFFFFFF", {0x07, 0xE8}, true},
        Passing{"1,18DA00F1:1FFF00FF", {0x18, 0xDA, 0x10, 0xF1}, true},
        Passing{"1,18DA00F1:1FFF00FF", {0x18, 0xDB, 0x10, 0xF1}, false},
        // Any one of several; the inverted ones pass what differs.
        Passing{"1,7E8:7FF,7E0:7FF", {0x07, 0xE0}, true}, Passing{"1,7E8:7FF,7E0:7FF", {0x07, 0xDF}, false},
        Passing{"1,700~700", {0x07, 0xE0}, false}, Passing{"1,700~700", {0x01, 0x23}, true},
        Passing{"1,0~0", {0x01, 0x23}, false},
        // Joined: all of them.
        Passing{"1,700:700,7E8~7FF,j", {0x07, 0xE0}, true}, Passing{"1,700:700,7E8~7FF,j", {0x07, 0xE8}, false},
        Passing{"1,700:700,7E8~7FF,j", {0x01, 0x23}, false},
        // No CAN identifier: no ID filter passes it, inverted or not.
        Passing{"1,0:0", {}, false}, Passing{"1,7E8~7FF", {0x12}, false}, Passing{"1,0:0", {0x08, 0x00}, false},
        // Events alone leave the data frames alone.
        Passing{"1,#FFFFFFFF", {0x01, 0x23}, true}));

// Event n has bit n - 1: mask 5 has bits 0 and 2 and selects events 1 and 3. Ids above 32 have no
// bit of their own; 200 is selected by the mask with all bits set, and 33 is not by the one that
// lacks the top bit.
TEST(DumpFilter, EventMaskBitsAreEventIdsFromOne) {
    EXPECT_TRUE(brivet::EventSelected(0x1, 1));
    EXPECT_FALSE(brivet::EventSelected(0x1, 2));
    EXPECT_TRUE(brivet::EventSelected(0x5, 3));
    EXPECT_TRUE(brivet::EventSelected(0x80000000u, 32));
    EXPECT_FALSE(brivet::EventSelected(0x7FFFFFFFu, 33));
    EXPECT_TRUE(brivet::EventSelected(0xFFFFFFFFu, 200));
    EXPECT_FALSE(brivet::EventSelected(0, 1));
}

struct DeviceCase {
    const char* argument;
    // No value means that the device is not asked to filter and the host does all of it. Otherwise
    // a frame has to satisfy just one of the tests.
    std::optional<std::vector<HeaderTest>> tests;
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.argument; }

class FilterOnDevice : public ::testing::TestWithParam<DeviceCase> {};

// The device may let by more than the filters pass, because the host filters again, but it must
// not hold back a frame they would pass: the host could not get it back. The tests are compared in
// order.
TEST_P(FilterOnDevice, HeaderTestsThatLetByWhatPasses) {
    ChannelFilter f;
    std::string error;
    ASSERT_TRUE(brivet::ParseChannelFilter(GetParam().argument, &f, &error)) << error;
    EXPECT_EQ(brivet::DeviceTests(f), GetParam().tests);
}

// The first bytes are the value, the second the mask, both as long as the header they are laid
// over.
const HeaderTest k7E8Standard{{0x07, 0xE8}, {0x07, 0xFF}};
// The mask covers the low 11 bits only, so 18DAF7E8 gets through this test as well, just as
// 7E8:7FF passes it on the host.
const HeaderTest k7E8Extended{{0x00, 0x00, 0x07, 0xE8}, {0x00, 0x00, 0x07, 0xFF}};

// Alternatives need a test each: "7E8:7FF,7E0:800007FF" makes three, two formats for the first
// filter and one for the second. If one alternative cannot be put as a test, the device must not
// filter at all, or it would drop what that one passes. Joined filters are the reverse: each may
// only narrow the result, so one test is enough and the host applies the rest.
INSTANTIATE_TEST_SUITE_P(
    DumpFilter, FilterOnDevice,
    ::testing::Values(
        DeviceCase{"1", std::nullopt}, DeviceCase{"1,#FFFFFFFF", std::nullopt},
        // Both formats: an 11-bit test of a two-byte header and a 29-bit one of four bytes.
        DeviceCase{"1,7E8:7FF", std::vector<HeaderTest>{k7E8Standard, k7E8Extended}},
        DeviceCase{"1,7E8:800007FF", std::vector<HeaderTest>{k7E8Standard}},
        DeviceCase{"1,000007E8:9FFFFFFF", std::vector<HeaderTest>{{{0x00, 0x00, 0x07, 0xE8}, {0x1F, 0xFF, 0xFF, 0xFF}}}},
        // 29-bit identifier, mask without the flag: its upper bits keep 11-bit frames out.
        DeviceCase{"1,18DAF110:1FFFFFFF", std::vector<HeaderTest>{{{0x18, 0xDA, 0xF1, 0x10}, {0x1F, 0xFF, 0xFF, 0xFF}}}},
        DeviceCase{"1,7E8:7FF,7E0:800007FF", std::vector<HeaderTest>{k7E8Standard, k7E8Extended, {{0x07, 0xE0}, {0x07, 0xFF}}}},
        // What the device cannot narrow: everything passes, or an inverted filter among alternatives.
        DeviceCase{"1,0:0", std::nullopt}, DeviceCase{"1,7E8:7FF,0:0", std::nullopt},
        DeviceCase{"1,7E8~7FF", std::nullopt}, DeviceCase{"1,7E8:7FF,700~700", std::nullopt},
        // Joined: the first filter the device can run is enough.
        DeviceCase{"1,7E8~7FF,7E8:800007FF,j", std::vector<HeaderTest>{k7E8Standard}},
        DeviceCase{"1,7E8~7FF,700~700,j", std::nullopt}));

// A newline at the end of the text starts no further line, while an empty line in the middle
// counts as one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// These tests run the dump on a thread of its own and play the bus from the test's thread. A frame
// put on the bus before the dump has opened its channel would not reach it, so each test first
// waits for a command that shows how far the dump has got.
class DumpFilterOnTheBus : public clitest::CliTest {
protected:
    // Waits until the dump has sent the command n times to the channel (the filter mode is its last
    // command when it filters on the device).
    bool WaitForCommand(uint8_t channel, uint8_t cmd, size_t n = 1) {
        // The steady clock keeps the ten-second limit right even if the system time is changed
        // during the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (Commands(brivetsim::kDestChannel, channel, cmd).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The dump ended with exit code 0 and showed one line for each text, in order, each with its text.
    static void ExpectShown(const Result& r, const std::vector<std::string>& texts) {
        EXPECT_EQ(r.code, 0) << r.err;
        const auto lines = Lines(r.out);
        // Asserted because the loop below indexes lines by the positions of texts.
        ASSERT_EQ(lines.size(), texts.size()) << r.out;
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_NE(lines[i].find(texts[i]), std::string::npos) << lines[i];
    }
};

using brivetsim::kCmdAddFilter;
using brivetsim::kCmdEventEnable;
using brivetsim::kCmdInit;
using brivetsim::kCmdSetFilterMode;

TEST_F(DumpFilterOnTheBus, TheDeviceKeepsOutWhatTheFiltersWouldDrop) {
    Result r;
    // The thread writes r, so r may be read only after the join. The count of 2 ends the dump, and
    // it counts shown frames, not received ones.
    std::thread dump([&] { r = Brivet({"dump", "2,7E8:800007FF,000007E0:9FFFFFFF", "--count", "2"}); });
    ASSERT_TRUE(WaitForCommand(2, kCmdSetFilterMode));
    // One pass filter per header test: 11-bit 7E8 on two bytes, 29-bit 7E0 on four.
    const auto added = Commands(brivetsim::kDestChannel, 2, kCmdAddFilter);
    // The filter mode comes after the filters, so once the wait is over both of them are recorded.
    ASSERT_EQ(added.size(), 2u);
    // The last four bytes are the test itself: value 07 E8, then mask 07 FF.
    EXPECT_EQ(added[0], (Bytes{0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x07, 0xE8, 0x07, 0xFF}));
    // Frames the filters drop never reach the client: the device has them.
    auto& bus = sim->Channels();
    // The second argument is the header length, here two bytes of identifier and one of data. The
    // result shows whether the frame got past the device: 0 if it was held back, 1 if the dump's
    // client was sent it.
    EXPECT_EQ(bus.ReceiveFromBus(2, 2, {0x07, 0xE0, 0x01}), 0u);
    // The same number in the 29-bit format: the first filter wants 11-bit frames only, and the
    // second wants 7E0.
    EXPECT_EQ(bus.ReceiveFromBus(2, 4, {0x00, 0x00, 0x07, 0xE8, 0x02}), 0u);
    EXPECT_EQ(bus.ReceiveFromBus(2, 2, {0x07, 0xE8, 0x03}), 1u);
    // The 29-bit test lets an 11-bit frame by whose header and first two data bytes look like it;
    // the host drops it.
    EXPECT_EQ(bus.ReceiveFromBus(2, 2, {0x00, 0x00, 0x07, 0xE0}), 1u);
    // The frame before this one is identifier 000 with data 07 E0. Had the host shown it, the
    // count would have been reached there and this frame would be missing from the output.
    EXPECT_EQ(bus.ReceiveFromBus(2, 4, {0x00, 0x00, 0x07, 0xE0, 0x04}), 1u);
    dump.join();
    ExpectShown(r, {"ch2  7E8   [1]  03", "ch2  000007E0   [1]  04"});
}

TEST_F(DumpFilterOnTheBus, InvertedFiltersApplyOnTheHost) {
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "1,700~700", "3", "--count", "2"}); });
    // That channel 1 got no filter commands means something only once the dump has got past it,
    // hence the wait for channel 3, the last one named.
    ASSERT_TRUE(WaitForCommand(3, kCmdInit));
    EXPECT_TRUE(Commands(brivetsim::kDestChannel, 1, kCmdAddFilter).empty());
    EXPECT_TRUE(Commands(brivetsim::kDestChannel, 1, kCmdSetFilterMode).empty());
    auto& bus = sim->Channels();
    // The device sends everything; the host shows what differs from 7xx.
    EXPECT_EQ(bus.ReceiveFromBus(1, 2, {0x07, 0xE8, 0x01}), 1u);
    // 123 under mask 700 is 100, which differs from 700, so it is shown; 7E8 gives 700 and is
    // dropped.
    EXPECT_EQ(bus.ReceiveFromBus(1, 2, {0x01, 0x23, 0x02}), 1u);
    // A channel without filters shows everything.
    EXPECT_EQ(bus.ReceiveFromBus(3, 2, {0x07, 0x00, 0x03}), 1u);
    dump.join();
    ExpectShown(r, {"ch1  123   [1]  02", "ch3  700   [1]  03"});
}

TEST_F(DumpFilterOnTheBus, FiltersTheDeviceRefusesApplyOnTheHost) {
    brivetsim::Behaviour refuse;
    refuse.kind = brivetsim::Behaviour::ReturnCode;
    refuse.code = 7;
    // Set before the dump starts, so that its first attempt to add a filter is already refused.
    sim->SetBehaviour(brivetsim::kDestChannel, kCmdAddFilter, refuse);
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "2,7E8:7FF", "--count", "1"}); });
    // After the refusal the device's filtering goes off again (mode 0).
    ASSERT_TRUE(WaitForCommand(2, kCmdSetFilterMode));
    EXPECT_EQ(Commands(brivetsim::kDestChannel, 2, kCmdSetFilterMode).at(0), (Bytes{0}));
    auto& bus = sim->Channels();
    // With its filtering off the device lets 7E0 through, and the host has to drop it. If it did
    // not, this frame would use up the count of 1 and the 7E8 line would be missing.
    EXPECT_EQ(bus.ReceiveFromBus(2, 2, {0x07, 0xE0, 0x01}), 1u);
    EXPECT_EQ(bus.ReceiveFromBus(2, 2, {0x07, 0xE8, 0x02}), 1u);
    dump.join();
    ExpectShown(r, {"ch2  7E8   [1]  02"});
    // Only the ends of the message are compared; the text that explains the status in between is
    // left open.
    EXPECT_NE(r.err.find("brivet: ch2: the device took not all filters (status 7: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; they apply on the host\n"), std::string::npos) << r.err;
}

TEST_F(DumpFilterOnTheBus, AnEventMaskSwitchesOnItsEventsOnly) {
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "2,0~0,#5", "--count", "1"}); });
    // Mask 5 holds two events and each takes a command of its own, so the wait is for the second
    // one.
    ASSERT_TRUE(WaitForCommand(2, kCmdEventEnable, 2));
    // Events 1 and 3 (bits 0 and 2), one at a time; no data frame passes 0~0.
    const auto reported = Commands(brivetsim::kDestChannel, 2, kCmdEventEnable);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].at(0), 1);
    EXPECT_EQ(reported[1].at(0), 3);
    // If this frame passed, it would end the dump at once, with a data line in place of the event.
    sim->Channels().ReceiveFromBus(2, 2, {0x01, 0x23, 0x01});
    // Read after the wait, when the dump is surely connected; its client number is the address of
    // the events sent below.
    const int client = sim->LastClient();
    brivetsim::Frame event;
    event.src = brivetsim::kDestChannel;
    event.srcChannel = 2;
    event.dest = brivetsim::kDestClient;
    event.destChannel = static_cast<uint8_t>(client);
    event.type = brivetsim::kEvent;
    // The eight bytes are the fixed head of an event, with the id first and the timestamp in the
    // second half. No data follows, so the line expected at the end has no byte count.
    event.body.assign(8, 0);
    event.body[0] = 2;  // not selected: the host drops it as well
    sim->Send(client, event);
    event.body[0] = 3;
    sim->Send(client, event);
    dump.join();
    ExpectShown(r, {"ch2  event 3 (Error active)"});
}

struct BadDump {
    std::vector<std::string> args;
    const char* error;
};
void PrintTo(const BadDump& c, std::ostream* os) { *os << zrtest::Clipped(c.args); }

// The parameter comes in through WithParamInterface because CliTest is already a test fixture;
// TestWithParam would bring in a second Test base.
class DumpUsage : public clitest::CliTest, public ::testing::WithParamInterface<BadDump> {};

TEST_P(DumpUsage, ExitTwoBeforeConnecting) {
    const Result r = Brivet(GetParam().args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, GetParam().error);
    // Arguments are checked as a whole before any connection is made, so a usage error leaves no
    // trace at the server.
    EXPECT_TRUE(Commands(brivetsim::kDestServer, 0, 0x03).empty()) << "it registered";
}

// Channels are compared by number, not by text: "1" and "1,7E8:7FF" name the same channel and are
// refused together.
INSTANTIATE_TEST_SUITE_P(
    DumpFilter, DumpUsage,
    ::testing::Values(
        BadDump{{"dump", "1,7E8"}, "brivet: bad channel argument '1,7E8': '7E8' is no filter (ID:MASK, ID~MASK, #MASK or j)\n"},
        BadDump{{"dump", "1", "2", "1,7E8:7FF"}, "brivet: ch1 is given twice (its filters go after one comma-separated 1)\n"},
        BadDump{{"dump", "1", "-t", "x"}, "brivet: bad -t 'x' (a, A, d, z or H)\n"}));

}  // namespace

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::microseconds;

// The three host times are microseconds since the epoch: of this line, of the line before and of
// the first line. The device value is that frame's own timestamp, which the H case uses.
struct TimeCase {
    const char* letter;
    uint32_t device;
    long long receivedUs, previousUs, firstUs;
    const char* text;  // a regular expression for AbsoluteDate (local time)
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.letter << " at " << c.receivedUs << " us"; }

class LineTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LineTime, AsCandumpWritesIt) {
    const TimeCase& c = GetParam();
    const auto mode = brivet::TimeModeOf(c.letter);
    ASSERT_TRUE(mode);
    // The tick of the system clock differs between platforms, so the microseconds are cast to it
    // explicitly; where the tick is coarser they would not convert by themselves.
    const auto at = [](long long us) { return Clock::time_point(std::chrono::duration_cast<Clock::duration>(microseconds(us))); };
    const std::string text = brivet::FormatLineTime(*mode, c.device, at(c.receivedUs), at(c.previousUs), at(c.firstUs));
    // regex_match has to cover the whole text, so stray characters before or after the stamp fail
    // the case.
    EXPECT_TRUE(std::regex_match(text, std::regex(c.text))) << text;
}

// For d, 1715000002500000 less 1715000001000000 is 1500000 us, written 001.500000; for z the first
// line is 2500000 us back, which gives 002.500000. Three digits of seconds are a minimum, as
// 1234.000001 shows. The A case leaves day, hour and minute open because they depend on the local
// time zone, while the seconds stay 20.
INSTANTIATE_TEST_SUITE_P(
    DumpTime, LineTime,
    ::testing::Values(
        // H: the device's microsecond count, whatever the host's clock says.
        TimeCase{"H", 12345678, 1715000000123456, 0, 0, R"(\(  12\.345678\))"},
        TimeCase{"a", 0, 1715000000123456, 0, 0, R"(\(1715000000\.123456\))"},
        TimeCase{"a", 0, 5, 0, 0, R"(\(0000000000\.000005\))"},
        TimeCase{"A", 0, 1715000000123456, 0, 0, R"(\(2024-05-0[67] \d\d:\d\d:20\.123456\))"},
        // d: since the line before; z: since the first line.
        TimeCase{"d", 0, 1715000002500000, 1715000001000000, 1715000000000000, R"(\(001\.500000\))"},
        TimeCase{"z", 0, 1715000002500000, 1715000001000000, 1715000000000000, R"(\(002\.500000\))"},
        TimeCase{"z", 0, 1715001234000001, 1715000000000000, 1715000000000000, R"(\(1234\.000001\))"},
        // The host clock going back gives 0, not a huge number.
        TimeCase{"d", 0, 1715000000000000, 1715000001000000, 1715000000000000, R"(\(000\.000000\))"}));

// The text must be exactly one letter and its case counts: D is not d, and h is not H.
TEST(DumpTime, OnlyCandumpsLettersAndH) {
    for (const char* bad : {"", "x", "aa", "D", "h"}) EXPECT_FALSE(brivet::TimeModeOf(bad)) << bad;
}

// The formatter itself remembers the time of the line before, so the caller passes just the time
// of each frame.
TEST(DumpTime, DeltaAndZeroCountFromTheFormattersOwnLines) {
    std::ostringstream out;
    brivet::FrameFormatter formatter({1}, out, nullptr);
    formatter.SetTimeMode(brivet::TimeMode::Delta);
    zrDataFrame frame;
    std::string error;
    ASSERT_TRUE(brivet::MessageToFrame({{0x01, 0x23}, {0xAA}, {}}, &frame, &error)) << error;
    // The formatter skips frames that come from no channel on its list, so source and channel must
    // be set for this one to be shown.
    frame.SetSrc(1);
    frame.SetSrcChannel(1);
    const Clock::time_point t0{std::chrono::seconds(1715000000)};
    formatter.Write(frame, t0);
    formatter.Write(frame, t0 + std::chrono::milliseconds(250));
    formatter.Write(frame, t0 + std::chrono::milliseconds(260));
    // The first line has none before it and gives 0. The third counts from the second, 260 - 250 =
    // 10 ms, not from the start.
    EXPECT_EQ(out.str(), "(000.000000)  ch1  123   [1]  AA\n"
                         "(000.250000)  ch1  123   [1]  AA\n"
                         "(000.010000)  ch1  123   [1]  AA\n");
}

}  // namespace
