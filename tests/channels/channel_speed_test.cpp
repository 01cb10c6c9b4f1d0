// Preset speeds, the speed in force, the IOCtl codes and IOCtl exchanges.
#include "channel_fixture.h"

#include "channels/channel_access.h"
#include "core/builder_access.h"

using namespace channeltest;
using brivetsim::kDestChannel;
using zrbrivet::detail::BuilderAccess;
using zrbrivet::detail::ChannelAccess;

namespace {

// Asks for the length first, then copies into a buffer of that length and trims it to the bytes
// really copied. An object without data gives an empty result, so a test comparing it with
// expected bytes fails cleanly.
Bytes DataOf(zrChannelSpeed& s) {
    size_t n = 0;
    if (!s.GetIOCtlDataSize(&n)) return {};
    Bytes out(n);
    size_t copied = 0;
    s.GetIOCtlData(out.data(), out.size(), &copied);
    out.resize(copied);
    return out;
}

// Each test starts with a channel loaded from the simulator's channel 2. Tests that don't call
// Presets run on the simulator's own four presets of 4 bytes each.
class Speeds : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Load(&channel, 2);
    }
    // The device's presets on channel 2 (S bytes each) and the preset in force.
    void Presets(std::vector<Bytes> presets, uint8_t size, uint8_t inForce) {
        // Edits the simulator's state in place, so call it before the first speed call: the
        // channel keeps the list once fetched. The size is not derived from the presets, so the
        // caller must pass one that matches them. inForce counts from 1, and 0 stands for no
        // preset in force.
        sim.Channels().With(2, [&](brivetsim::SimChannelState& ch) {
            ch.presets.clear();
            for (auto& p : presets) ch.presets.emplace_back(p.begin(), p.end());
            ch.speedDataSize = size;
            ch.speed = inForce;
        });
    }
    // The tests use this count to tell an answer from the kept list from one that asked the device
    // again.
    size_t GetSpeedsSent(size_t mark) const { return CountCommands(kDestChannel, brivetsim::kCmdGetSpeeds, mark); }

    zrChannel channel;
};

// An empty list is still a valid answer and counts as loaded, so three failing calls cost one
// command. A malformed or refused list is treated differently and is asked for again.
TEST_F(Speeds, NoPresetsFailsWith14AfterOneQuestionAndNeverAsksAgain) {
    Presets({}, 4, 0);
    const size_t mark = Mark();
    zrChannelSpeed s;
    EXPECT_FALSE(channel.GetFirstPresetSpeed(&s));
    EXPECT_STATUS(channel, 14u, "unavailable");
    EXPECT_FALSE(channel.GetFirstPresetSpeed(&s));
    EXPECT_FALSE(channel.GetNextPresetSpeed(&s));
    EXPECT_STATUS(channel, 14u, "unavailable");
    EXPECT_EQ(GetSpeedsSent(mark), 1u);
}

TEST_F(Speeds, ThreePresetsComeOutInOrderAndFirstRestartsWithoutAsking) {
    Presets({Hex("00 01"), Hex("00 02"), Hex("00 03")}, 2, 1);
    const size_t mark = Mark();
    zrChannelSpeed s;
    std::vector<unsigned char> ids;
    std::vector<Bytes> data;
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&s));
    ids.push_back(BuilderAccess::SpeedId(s));
    data.push_back(DataOf(s));
    // The loop ends on the failing call past preset 3, and the status checked next is the one that
    // call left, so no other channel call may come between. Ids are positions counted from 1.
    while (channel.GetNextPresetSpeed(&s)) {
        ids.push_back(BuilderAccess::SpeedId(s));
        data.push_back(DataOf(s));
    }
    EXPECT_STATUS(channel, 14u, "unavailable");
    EXPECT_EQ(ids, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(data, (std::vector<Bytes>{Hex("00 01"), Hex("00 02"), Hex("00 03")}));
    EXPECT_FALSE(channel.GetNextPresetSpeed(&s));  // the end sticks
    // Only the position is rewound; the list is kept, so the count below is still 1 after two
    // rounds.
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&s));
    EXPECT_EQ(BuilderAccess::SpeedId(s), 1);
    EXPECT_EQ(GetSpeedsSent(mark), 1u);
}

// Next fetches the list itself when nothing is loaded and starts at preset 1, so no preset is
// skipped; the second call then gives 2.
TEST_F(Speeds, NextAsTheVeryFirstCallBehavesAsFirst) {
    zrChannelSpeed s;
    ASSERT_TRUE(channel.GetNextPresetSpeed(&s));
    EXPECT_EQ(BuilderAccess::SpeedId(s), 1);
    ASSERT_TRUE(channel.GetNextPresetSpeed(&s));
    EXPECT_EQ(BuilderAccess::SpeedId(s), 2);
}

TEST_F(Speeds, TheListQuestionCarriesContextZeroAndNoBody) {
    // The second command byte carries the context. Seeding the counter with 99 makes a taken
    // number visible: it would put 0x64 on the wire and leave the counter at 100.
    ChannelAccess::SetContextCounter(99);
    zrChannelSpeed s;
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&s));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 2, Hex("50 00 00 00")));
    EXPECT_EQ(ChannelAccess::ContextCounter(), 99);  // no context taken
}

TEST_F(Speeds, CodesAndDataSizeComeFromTheList) {
    sim.Channels().With(2, [](brivetsim::SimChannelState& ch) {
        // Both codes differ in every byte, so swapped codes or a wrong byte order would show.
        ch.setSpeedCode = 0x11223344;
        ch.getSpeedCode = 0x55667788;
    });
    uint32_t get = 0, set = 0;
    ASSERT_TRUE(channel.GetGetSpeedIOCtl(&get));
    ASSERT_TRUE(channel.GetSetSpeedIOCtl(&set));
    EXPECT_EQ(get, 0x55667788u);
    EXPECT_EQ(set, 0x11223344u);
    EXPECT_EQ(channel.GetSpeedDataSize(), 4u);
    EXPECT_STATUS(channel, 0u, "OK");
}

TEST_F(Speeds, GetSpeedReadsThePresetInForceAndSetSpeedChangesIt) {
    zrChannelSpeed s;
    ASSERT_TRUE(channel.GetSpeed(&s));
    EXPECT_EQ(BuilderAccess::SpeedId(s), 3);  // the simulator starts at 500 kbit/s
    // 0x0007a120 is 500000. The device answers GetSpeed with a preset number only; the data bytes
    // are looked up in the channel's list.
    EXPECT_EQ(DataOf(s), Hex("00 07 a1 20"));
    zrChannelSpeed first;
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&first));
    // The counter is raised before use: from 9, SetSpeed sends context 0x0a and the following
    // GetSpeed 0x0b.
    ChannelAccess::SetContextCounter(9);
    ASSERT_TRUE(channel.SetSpeed(first));
    // The body is the single byte 01, the preset's number; its data bytes are not sent.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 2, Hex("40 0a 00 00 01")));
    ASSERT_TRUE(channel.GetSpeed(&s));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 2, Hex("41 0b 00 00")));
    EXPECT_EQ(BuilderAccess::SpeedId(s), 1);
    EXPECT_EQ(sim.Channels().Snapshot(2).speed, 1);
}

TEST_F(Speeds, GetSpeedWithAnswerZeroLeavesTheObjectAsItWas) {
    Presets({Hex("01"), Hex("02")}, 1, 0);
    zrChannelSpeed s;
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&s));
    // Moving on to preset 2 first gives the object a recognisable content, so a reset or a
    // fallback to preset 1 would be noticed.
    ASSERT_TRUE(channel.GetNextPresetSpeed(&s));
    // Zero counts as success, so the return value alone does not say whether the object was
    // filled.
    ASSERT_TRUE(channel.GetSpeed(&s));
    EXPECT_STATUS(channel, 0u, "OK");
    EXPECT_EQ(BuilderAccess::SpeedId(s), 2);
    EXPECT_EQ(DataOf(s), Hex("02"));
}

TEST_F(Speeds, GetSpeedWithAnIdBeyondTheListIsRefusedAndTouchesNothing) {
    Presets({Hex("01"), Hex("02")}, 1, 0);
    // Valid numbers here are 1 and 2, so 3 is the first one past the end. The number has to be
    // checked before the list is indexed.
    Answer(kDestChannel, brivetsim::kCmdGetSpeed, 0, Hex("03"));
    zrChannelSpeed s;
    EXPECT_FALSE(channel.GetSpeed(&s));
    EXPECT_STATUS(channel, 7u, "invalid message: CMD_CARD_GET_SPEED answered preset 3 of a list of 2");
    EXPECT_EQ(BuilderAccess::SpeedId(s), 0);
    size_t n = 0;
    EXPECT_FALSE(s.GetIOCtlDataSize(&n));  // still without data
}

TEST_F(Speeds, SetSpeedWithADefaultObjectSendsNothing) {
    const size_t mark = Mark();
    // A default object has number 0, which names no preset, so it is refused locally.
    EXPECT_FALSE(channel.SetSpeed(zrChannelSpeed()));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): Preset speed object: ");
    ExpectNothingSentSince(mark);
}

TEST_F(Speeds, SetSpeedSendsAnyIdWithoutLoadingTheList) {
    zrChannelSpeed s;
    // Builds an object with number 9 and no data, which no list would have supplied.
    BuilderAccess::SetSpeed(s, 9, nullptr, 0);
    const size_t mark = Mark();
    EXPECT_FALSE(channel.SetSpeed(s));  // the simulator has four presets
    // The refusal comes from the device: SetSpeed rejects 0 itself but does not compare other
    // numbers with the list. One command in all goes out.
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): CMD_CARD_SET_SPEED failed: ");
    EXPECT_EQ(GetSpeedsSent(mark), 0u);
    EXPECT_EQ(Since(mark).size(), 1u);
}

struct ListCase {
    const char* label;
    Bytes answer;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of ListCase; failures
// then go through PrintCase instead of the default printing.
void PrintTo(const ListCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class MalformedList : public Speeds, public ::testing::WithParamInterface<ListCase> {};

// A malformed answer is not kept, so each of the three calls below asks again, which gives the
// count of 3. The preset value in ioctl shows that a failing call does not write its output.
TEST_P(MalformedList, IsRefusedWith7AndAskedAgainNextTime) {
    Answer(kDestChannel, brivetsim::kCmdGetSpeeds, 0, GetParam().answer);
    const size_t mark = Mark();
    zrChannelSpeed s;
    EXPECT_FALSE(channel.GetFirstPresetSpeed(&s));
    unsigned int code = 0;
    channel.GetLastOpStatus(&code, nullptr);
    EXPECT_EQ(code, 7u);
    uint32_t ioctl = 0xDEADBEEF;
    EXPECT_FALSE(channel.GetGetSpeedIOCtl(&ioctl));
    EXPECT_EQ(ioctl, 0xDEADBEEFu);
    EXPECT_EQ(channel.GetSpeedDataSize(), 0u);
    EXPECT_EQ(GetSpeedsSent(mark), 3u);
    EXPECT_EQ(BuilderAccess::SpeedId(s), 0);
}

// The header takes 10 bytes: two 4-byte codes, the size S and the count N. The first answer has
// only 9. The second announces 2 * 3 bytes, needing 16 in all, but has 14. The third announces 255
// * 255 bytes, needing 65035, but has 13.
INSTANTIATE_TEST_SUITE_P(
    Answers, MalformedList,
    ::testing::Values(ListCase{"ShorterThanItsHeader", Hex("00 00 00 01 00 00 00 02 04")},
                      ListCase{"ThreePresetsAnnouncedTwoSent", Hex("00 00 00 01 00 00 00 02 02 03 aa aa bb bb")},
                      ListCase{"HugeSizeAndCount", Hex("00 00 00 01 00 00 00 02 ff ff 01 02 03")}),
    zrtest::CaseName());

TEST_F(Speeds, ListRefusedByTheDeviceLeavesTheChannelNotLoaded) {
    sim.SetBehaviour(kDestChannel, brivetsim::kCmdGetSpeeds, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 3});
    zrChannelSpeed s;
    // GetSpeed needs the list first, so the error names the list command and not the one for the
    // speed in force.
    EXPECT_FALSE(channel.GetSpeed(&s));
    EXPECT_STATUS(channel, 3u, "unsupported: CMD_CARD_GET_SPEEDS failed: ");
    sim.ClearBehaviours();
    // The same channel object recovers without being loaded again, since a refused list is not
    // remembered.
    EXPECT_TRUE(channel.GetSpeed(&s));
}

TEST_F(Speeds, ExactlyFilledListIsAccepted) {
    // 10 + N * S == the response length: nothing beyond the data is read.
    Answer(kDestChannel, brivetsim::kCmdGetSpeeds, 0, Hex("00 00 00 01 00 00 00 02 03 02 aa bb cc dd ee ff"));
    zrChannelSpeed s;
    // Size 3 comes before count 2, so 10 + 2 * 3 = 16 bytes, the exact length of the answer.
    // Preset 2 ends on its last byte.
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&s));
    ASSERT_TRUE(channel.GetNextPresetSpeed(&s));
    EXPECT_EQ(DataOf(s), Hex("dd ee ff"));
    EXPECT_FALSE(channel.GetNextPresetSpeed(&s));
}

// ---- IOCtl ----------------------------------------------------------------------------------

TEST_F(Speeds, IOCtlWithSizeZeroSendsTheCodeAlone) {
    ChannelAccess::SetContextCounter(0x20);
    // A null pointer is accepted because the size is 0. The body is then just the 4-byte code,
    // high byte first.
    ASSERT_TRUE(channel.IOCtl(brivetsim::sim_codes::kIOCtlEcho, nullptr, 0)) << StatusOf(channel).text;
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 2, Hex("47 21 00 00 00 00 ec 40")));
}

TEST_F(Speeds, IOCtlSendsTheDataAndTheAnswerReplacesIt) {
    Bytes buffer = Hex("01 02 03 04 05");
    ChannelAccess::SetContextCounter(0);
    // Echo returns the bytes it was sent, so the speed reads below are what show the buffer being
    // overwritten.
    ASSERT_TRUE(channel.IOCtl(brivetsim::sim_codes::kIOCtlEcho, buffer.data(), buffer.size()));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 2, Hex("47 01 00 00 00 00 ec 40 01 02 03 04 05")));
    EXPECT_EQ(buffer, Hex("01 02 03 04 05"));
    // Reading the speed: the answer (4 bytes) fills only the front of a bigger buffer.
    Bytes big = Hex("ff ff ff ff ff ff");
    // The smaller of answer and buffer is copied: 4 of 6 bytes here, 2 of 2 in the next read. Both
    // calls succeed.
    ASSERT_TRUE(channel.IOCtl(brivetsim::sim_codes::kIOCtlGetSpeed, big.data(), big.size()));
    EXPECT_EQ(big, Hex("00 07 a1 20 ff ff"));
    // A smaller buffer takes only its size.
    Bytes small = Hex("ff ff");
    ASSERT_TRUE(channel.IOCtl(brivetsim::sim_codes::kIOCtlGetSpeed, small.data(), small.size()));
    EXPECT_EQ(small, Hex("00 07"));
}

TEST_F(Speeds, IOCtlSetSpeedChangesThePresetInForce) {
    // 0x000f4240 is 1000000. The simulator matches these bytes to a preset, so the change is
    // visible through GetSpeed as number 4.
    Bytes rate = Hex("00 0f 42 40");  // 1000 kbit/s, preset 4
    ASSERT_TRUE(channel.IOCtl(brivetsim::sim_codes::kIOCtlSetSpeed, rate.data(), rate.size()));
    zrChannelSpeed s;
    ASSERT_TRUE(channel.GetSpeed(&s));
    EXPECT_EQ(BuilderAccess::SpeedId(s), 4);
}

TEST_F(Speeds, IOCtlRefusedLeavesTheBufferUnchanged) {
    Bytes buffer = Hex("0a 0b");
    // The buffer is both input and output, and it is written only when the device accepts the
    // code.
    EXPECT_FALSE(channel.IOCtl(0x77, buffer.data(), buffer.size()));
    EXPECT_STATUS(channel, 3u, "unsupported: CMD_CARD_IOCTL failed: ");
    EXPECT_EQ(buffer, Hex("0a 0b"));
}

TEST_F(Speeds, IOCtlDataMustFitOneCommand) {
    // 7176 data bytes plus the 4-byte code, the 4-byte command header and the 8-byte frame header
    // make 7192.
    Bytes largest(7176, 0x5A);
    ASSERT_TRUE(channel.IOCtl(brivetsim::sim_codes::kIOCtlEcho, largest.data(), largest.size()))
        << StatusOf(channel).text;
    EXPECT_EQ(LastWire().size(), 7192u);  // the largest frame
    EXPECT_EQ(largest, Bytes(7176, 0x5A));
    Bytes tooBig(7177, 0x5A);
    const size_t mark = Mark();
    // One byte more is refused before anything is sent; the data is neither cut nor split over
    // several commands.
    EXPECT_FALSE(channel.IOCtl(brivetsim::sim_codes::kIOCtlEcho, tooBig.data(), tooBig.size()));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): IOCtl data longer than 7176 bytes does not fit one command; not sent");
    ExpectNothingSentSince(mark);
}

TEST_F(Speeds, GetSpeedDataSizeIsZeroWhenTheListCannotBeFetched) {
    sim.SetBehaviour(kDestChannel, brivetsim::kCmdGetSpeeds, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 1});
    // Zero is the only sign of failure in the return value, so the cause has to be read from the
    // status.
    EXPECT_EQ(channel.GetSpeedDataSize(), 0u);
    EXPECT_STATUS(channel, 1u, "unknown error: CMD_CARD_GET_SPEEDS failed: ");
}

}  // namespace
