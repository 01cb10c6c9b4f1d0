// Device-side filters: the wire images, handles and their life on the device.
#include "channel_fixture.h"

#include "channels/channel_access.h"
#include "core/builder_access.h"
#include "support/filter_block.h"

using namespace channeltest;
using brivetsim::kDestChannel;
using zrbrivet::detail::BuilderAccess;
using zrbrivet::detail::ChannelAccess;
using zrtest::Block;

namespace {

// Checks adding, modifying, deleting and applying filters on one channel of the simulated device,
// mostly by comparing recorded command frames byte for byte. A filter object builds its image
// locally; adding it sends that image and stores the handle from the answer, and later modify and
// delete commands carry that handle. Frames include a context byte taken from a shared counter, so
// cases that compare a whole frame set the counter first and expect the next value. Refusals on
// the client side are proved by showing that no frame left.
class Filters : public ChannelTest {
protected:
    // The base SetUp has to run first because Load enumerates the records of the session it
    // begins. Load stops on a fatal assertion if channel 3 cannot be found, and GoogleTest then
    // skips the case's body.
    void SetUp() override {
        ChannelTest::SetUp();
        Load(&channel, 3);
    }
    zrChannel channel;
};

TEST_F(Filters, AFilterWithoutBlocksSendsItsEightByteHeader) {
    zrFilter f;
    ChannelAccess::SetContextCounter(0x11);
    ASSERT_TRUE(channel.AddFilter(&f)) << StatusOf(channel).text;
    // Counter 0x11 gives context 0x12. The body is four command bytes, 48 12 00 00, followed by
    // the 8-byte image of a filter without blocks, 03 and seven zeros.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 3, Hex("48 12 00 00 03 00 00 00 00 00 00 00")));
    EXPECT_NE(BuilderAccess::Handle(f), 0);
    EXPECT_STATUS(channel, 0u, "OK");
}

TEST_F(Filters, TheOperatorZeroFilterOnChannel3WithContext7IsA32ByteFrame) {
    zrFilter f;
    ASSERT_TRUE(f.AddFilterblock(Block(2, 1, 0, Hex("ab"), Hex("ff"))));
    ChannelAccess::SetContextCounter(6);
    ASSERT_TRUE(channel.AddFilter(&f)) << StatusOf(channel).text;
    // The header announces a body of 0x18 = 24 bytes: 4 command bytes and a 20-byte image. The
    // image is its own 8-byte header and a 12-byte block, made of 8 leading bytes, pattern ab,
    // mask ff and two zeros that pad it to a multiple of four.
    EXPECT_EQ(LastWire(),
              Concat({Bytes{kSource, client}, Hex("01 03 00 18 01 00 48 07 00 00"),
                      Hex("03 01 00 00 00 00 00 00 00 02 00 01 01 00 00 00 ab ff 00 00")}));
    EXPECT_EQ(LastWire().size(), 32u);
    const auto st = sim.Channels().Snapshot(3);
    ASSERT_EQ(st.filters.at(client).size(), 1u);
    EXPECT_EQ(st.filters.at(client)[0].handle, BuilderAccess::Handle(f));
}

TEST_F(Filters, TheHandleComesFromTheDeviceAndASecondAddSendsNothing) {
    Answer(kDestChannel, brivetsim::kCmdAddFilter, 0, Hex("5c"));
    zrFilter f;
    ASSERT_TRUE(channel.AddFilter(&f));
    EXPECT_EQ(BuilderAccess::Handle(f), 0x5c);
    const size_t mark = Mark();
    // The object still holds handle 5c, which marks it as being on the device, so the client
    // refuses the add itself.
    EXPECT_FALSE(channel.AddFilter(&f));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): Filter is already on the device: ");
    ExpectNothingSentSince(mark);
    EXPECT_EQ(BuilderAccess::Handle(f), 0x5c);
}

TEST_F(Filters, ARefusedAddLeavesTheHandleZero) {
    sim.SetBehaviour(kDestChannel, brivetsim::kCmdAddFilter, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 15});
    zrFilter f;
    EXPECT_FALSE(channel.AddFilter(&f));
    EXPECT_STATUS(channel, 15u, "buffer full: CMD_CARD_ADD_FILTER failed: ");
    // A handle left behind here would make the next AddFilter refuse the object as already added.
    EXPECT_EQ(BuilderAccess::Handle(f), 0);
}

TEST_F(Filters, AnAnswerWithoutAHandleIsRefusedAndTheHandleStaysZero) {
    // Code 0 with no data means the device reports success, yet modify and delete would have no
    // handle to send, so the client raises status 7 itself.
    Answer(kDestChannel, brivetsim::kCmdAddFilter, 0, {});
    zrFilter f;
    EXPECT_FALSE(channel.AddFilter(&f));
    EXPECT_STATUS(channel, 7u, "invalid message: CMD_CARD_ADD_FILTER answer without a handle");
    EXPECT_EQ(BuilderAccess::Handle(f), 0);
}

TEST_F(Filters, DeleteSendsHandleAndZeroActionThenTheFilterIsEmptyAndCanBeAddedAgain) {
    zrFilter f;
    ASSERT_TRUE(f.AddFilterblock(Block(0, 1, 1, Hex("07 e8"), {})));
    // Sets the operator as well as a block, so the image check after the delete covers both.
    ASSERT_TRUE(f.SetLogicalOp(4));
    ASSERT_TRUE(channel.AddFilter(&f));
    // Saved now because a successful delete sets the object's handle to 0.
    const unsigned char handle = BuilderAccess::Handle(f);
    ChannelAccess::SetContextCounter(0x70);
    ASSERT_TRUE(channel.DeleteFilter(&f)) << StatusOf(channel).text;
    // Delete shares command 0x49 with ModifyFilter and puts action 0 after the handle.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 3, Bytes{0x49, 0x71, 0, 0, handle, 0, 0, 0}));
    EXPECT_EQ(BuilderAccess::Handle(f), 0);
    EXPECT_EQ(BuilderAccess::Image(f), Hex("03 00 00 00 00 00 00 00"));
    EXPECT_TRUE(sim.Channels().Snapshot(3).filters.at(client).empty());
    ASSERT_TRUE(f.AddFilterblock(Block(0, 1, 1, Hex("07 df"), {})));
    ASSERT_TRUE(channel.AddFilter(&f));
    EXPECT_NE(BuilderAccess::Handle(f), 0);
    EXPECT_NE(BuilderAccess::Handle(f), handle);
}

TEST_F(Filters, DeletingAFilterNeverAddedSendsHandleZeroAndReportsTheDevice) {
    zrFilter f;
    ASSERT_TRUE(f.AddFilterblock(Block(0, 1, 1, Hex("01"), {})));
    ChannelAccess::SetContextCounter(0);
    EXPECT_FALSE(channel.DeleteFilter(&f));
    // The client does not check for a missing handle: 0 goes out, and the refusal comes from the
    // device.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 3, Hex("49 01 00 00 00 00 00 00")));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): CMD_CARD_MODIFY_FILTER failed: ");
    // A refused delete leaves the object as it was.
    EXPECT_EQ(BuilderAccess::Image(f).size(), 20u);
}

TEST_F(Filters, ModifySendsHandleAndActionAndLeavesTheFilter) {
    zrFilter f;
    ASSERT_TRUE(channel.AddFilter(&f));
    const unsigned char handle = BuilderAccess::Handle(f);
    const Bytes image = BuilderAccess::Image(f);
    ChannelAccess::SetContextCounter(0x20);
    ASSERT_TRUE(channel.ModifyFilter(&f, 2));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 3, Bytes{0x49, 0x21, 0, 0, handle, 2, 0, 0}));
    EXPECT_EQ(sim.Channels().Snapshot(3).filters.at(client)[0].flags & 0x02, 0);  // deactivated on the device
    ASSERT_TRUE(channel.ModifyFilter(&f, 1));
    // Both actions change only the device's side; the object keeps its image and handle and can be
    // used for further commands.
    EXPECT_EQ(BuilderAccess::Image(f), image);
    EXPECT_EQ(BuilderAccess::Handle(f), handle);
}

TEST_F(Filters, ModifyWithAnActionOtherThan1Or2SendsNothing) {
    zrFilter f;
    ASSERT_TRUE(channel.AddFilter(&f));
    // Covers both neighbours of the valid range and the largest byte. Action 0 matters most, since
    // on the wire it is what DeleteFilter sends.
    for (unsigned char action : {0, 3, 255}) {
        // Taken anew in each round because ExpectNothingSentSince sends a probe command of its own
        // and accepts exactly one frame after the mark.
        const size_t mark = Mark();
        EXPECT_FALSE(channel.ModifyFilter(&f, action));
        EXPECT_STATUS(channel, 6u, "invalid parameter(s): Filter modification action must be 1 or 2: ");
        ExpectNothingSentSince(mark);
    }
}

TEST_F(Filters, DefaultActionAndModeAreOneByteCommands) {
    ChannelAccess::SetContextCounter(0x80);
    ASSERT_TRUE(channel.SetDefaultFilterAction(brivetsim::sim_codes::kDefaultBlock));
    // The body is 5 bytes, with the value last. CommandWire pads the frame to 8 body bytes but
    // leaves the announced length at 5.
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 3, Hex("4b 81 00 00 00")));
    zrBrivetNode& node = channel;
    ASSERT_TRUE(node.SetFilterMode(brivetsim::sim_codes::kFilterModeOn));
    EXPECT_EQ(LastWire(), CommandWire(kDestChannel, 3, Hex("4d 82 00 00 01")));
    const auto st = sim.Channels().Snapshot(3);
    EXPECT_EQ(st.defaultAction.at(client), 0);
    EXPECT_EQ(st.filterMode.at(client), 1);
}

TEST_F(Filters, AnImageBeyondTheCommandDataIsRefusedBeforeSending) {
    // 8 + (8 + 2 * 3582) = 7180 bytes: the largest image one command carries.
    const Bytes pattern(3582, 0x11), mask(3582, 0xFF);
    zrFilter largest;
    ASSERT_TRUE(largest.AddFilterblock(Block(0, 1, 0, pattern, mask)));
    ASSERT_EQ(BuilderAccess::Image(largest).size(), 7180u);
    ASSERT_TRUE(channel.AddFilter(&largest)) << StatusOf(channel).text;
    // 8 bytes of frame header, 4 command bytes and the 7180-byte image.
    EXPECT_EQ(LastWire().size(), 7192u);

    const Bytes pattern2(3583, 0x11), mask2(3583, 0xFF);
    zrFilter tooBig;
    ASSERT_TRUE(tooBig.AddFilterblock(Block(0, 1, 0, pattern2, mask2)));
    // 8 + 8 + 2 * 3583 = 7182, padded to 7184. The filter object accepts such a block; the limit
    // applies only when the filter is added.
    ASSERT_EQ(BuilderAccess::Image(tooBig).size(), 7184u);
    const size_t mark = Mark();
    EXPECT_FALSE(channel.AddFilter(&tooBig));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): Filter image longer than 7180 bytes does not fit one command; not sent");
    EXPECT_EQ(BuilderAccess::Handle(tooBig), 0);
    ExpectNothingSentSince(mark);
}

TEST_F(Filters, ANullFilterIsRefused) {
    const size_t mark = Mark();
    EXPECT_FALSE(channel.AddFilter(nullptr));
    EXPECT_STATUS(channel, 6u, "invalid parameter(s): No filter: ");
    EXPECT_FALSE(channel.DeleteFilter(nullptr));
    EXPECT_FALSE(channel.ModifyFilter(nullptr, 1));
    // One probe covers all three calls, as the mark was taken before the first.
    ExpectNothingSentSince(mark);
}

TEST_F(Filters, FiltersDecideWhatBusTrafficReachesTheClient) {
    // Pass identifier 07 e8 only: the filter passes it, the default blocks the rest.
    zrFilter pass;
    ASSERT_TRUE(pass.AddFilterblock(Block(0, 1, 0, Hex("07 e8"), Hex("ff ff"))));
    ASSERT_TRUE(channel.AddFilter(&pass));
    // Without a blocking default the 07 df message below would not show that the filter selects
    // anything.
    ASSERT_TRUE(channel.SetDefaultFilterAction(brivetsim::sim_codes::kDefaultBlock));
    ASSERT_TRUE(channel.SetFilterMode(brivetsim::sim_codes::kFilterModeOn));
    EXPECT_EQ(sim.Channels().ReceiveFromBus(3, 2, Hex("07 df 01")), 0u);
    EXPECT_EQ(sim.Channels().ReceiveFromBus(3, 2, Hex("07 e8 02")), 1u);
    zrDataFrame got;
    ASSERT_TRUE(session.RecvFrame(&got, channel, 0, false)) << StatusOf(session).text;
    // GetPayload gets no buffer size, so the buffer must already hold the three bytes expected.
    Bytes payload(3);
    got.GetPayload(payload.data());
    EXPECT_EQ(payload, Hex("07 e8 02"));
    // Deactivated on the device, the filter passes nothing more.
    ASSERT_TRUE(channel.ModifyFilter(&pass, 2));
    EXPECT_EQ(sim.Channels().ReceiveFromBus(3, 2, Hex("07 e8 03")), 0u);
}

}  // namespace
