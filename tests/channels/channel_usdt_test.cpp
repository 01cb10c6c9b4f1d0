// ISO 15765 transport: binding, registration and withdrawal, the short form
// EnableUSDT, transport messages, and the other builders bound to a channel.
#include "channel_fixture.h"

#include "channels/channel_access.h"
#include "core/builder_access.h"
#include "support/node.h"

using namespace channeltest;
using brivetsim::kDestUSDT;
using zrbrivet::detail::BuilderAccess;
using zrbrivet::detail::ChannelAccess;

namespace {

// Each test starts with a channel loaded from the simulator's channel 2 and builds its own zrUSDT
// on top of it.
class Usdt : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Load(&channel, 2);
    }
    // The simulator files registrations by client number. A registration body holds at least its
    // four option bytes, so an empty result means there is none.
    Bytes RegistrationOf(int c) {
        const auto st = sim.Channels().Snapshot(2);
        auto it = st.usdt.find(c);
        return it == st.usdt.end() ? Bytes{} : Bytes(it->second.body.begin(), it->second.body.end());
    }
    zrChannel channel;
};

TEST_F(Usdt, ANewRegistrationOnChannel2SendsItsOptionsAlone) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    EXPECT_STATUS(u, 0u, "OK");
    EXPECT_EQ(zrtest::AddressOf(u), (zrtest::NodeAddress{0x22, 2}));
    // Registrations draw their context from a counter of their own, raised before use: 0x0F gives
    // 0x10 on the wire.
    BuilderAccess::SetUsdtContextCounter(0x0F);
    ASSERT_TRUE(u.SetActive(true)) << StatusOf(u).text;
    // The body is four option bytes; the last one counts the extended address identifiers, here
    // none. With no blocks set, nothing follows.
    EXPECT_EQ(LastWire(), CommandWire(kDestUSDT, 2, Hex("b0 10 00 00 01 0c 0d 00")));
    EXPECT_TRUE(BuilderAccess::UsdtActive(u));
    EXPECT_EQ(RegistrationOf(client), Hex("01 0c 0d 00"));
}

TEST_F(Usdt, IdentifiersAndBlocksFollowTheOptions) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    u.SetIdSize(1);
    u.SetPad(0);
    u.SetExtAddrIds({0x101});
    ASSERT_TRUE(u.SetIdBlock(5, 1, 0x200, 0x300));
    ASSERT_TRUE(u.SetActive(true));
    const Bytes wire = LastWire();
    // The first 12 bytes are the 8-byte frame header and the 4-byte command header. After them
    // come 4 option bytes, one 4-byte extended identifier and one 16-byte block whose last 4 bytes
    // are zero: 12 + 4 + 4 + 16 = 36.
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()),
              Hex("03 08 0d 01 00 00 01 01 00 00 00 01 00 00 02 00 00 00 03 00 00 00 00 00"));
    EXPECT_EQ(wire.size(), 36u);
}

TEST_F(Usdt, BlocksGoOutInSlotOrder) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    // Slot 9 is set before slot 3 on purpose, so order of insertion and order of slots differ. The
    // slot number itself is not sent and unused slots leave no gap: two blocks take 32 bytes.
    ASSERT_TRUE(u.SetIdBlock(9, 0x99, 0, 0));
    ASSERT_TRUE(u.SetIdBlock(3, 0x33, 0, 0));
    ASSERT_TRUE(u.SetActive(true));
    const Bytes wire = LastWire();
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()),
              Concat({Hex("01 0c 0d 00"), Hex("00 00 00 33"), Bytes(12, 0), Hex("00 00 00 99"), Bytes(12, 0)}));
}

TEST_F(Usdt, ActivatingTwiceFailsWithoutSending) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    ASSERT_TRUE(u.SetActive(true));
    const size_t mark = Mark();
    // The object's own flag decides this, so a changed registration has to be withdrawn before it
    // can be sent again.
    EXPECT_FALSE(u.SetActive(true));
    EXPECT_STATUS(u, 3u, "unsupported: zrUSDT already active");
    ExpectNothingSentSince(mark);
}

TEST_F(Usdt, WithdrawingSendsFourZerosAndWithdrawingAgainFails) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    ASSERT_TRUE(u.SetActive(true));
    // The context is one byte, so the counter wraps from 0xFF to 0 and the withdrawal goes out
    // with context 00.
    BuilderAccess::SetUsdtContextCounter(0xFF);
    ASSERT_TRUE(u.SetActive(false)) << StatusOf(u).text;
    EXPECT_EQ(LastWire(), CommandWire(kDestUSDT, 2, Hex("b0 00 00 00 00 00 00 00")));
    EXPECT_FALSE(BuilderAccess::UsdtActive(u));
    EXPECT_TRUE(RegistrationOf(client).empty());
    const size_t mark = Mark();
    // With nothing registered the withdrawal is refused locally, with a different status from a
    // second activation.
    EXPECT_FALSE(u.SetActive(false));
    EXPECT_STATUS(u, 6u, "invalid parameter(s)");
    ExpectNothingSentSince(mark);
    // The binding to the channel outlives the withdrawal, so SetDataLink is not needed again.
    ASSERT_TRUE(u.SetActive(true));  // and it can be sent again
}

TEST_F(Usdt, AWithdrawalWithoutAnswerStillEndsTheRegistration) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    ASSERT_TRUE(u.SetActive(true));
    session.SetTimeout(100);
    // Set only after the activation, which needs its answer. The short timeout above keeps the
    // wait brief.
    sim.SetBehaviour(kDestUSDT, brivetsim::kCmdUsdtRegister, brivetsim::Behaviour{brivetsim::Behaviour::NoAnswer});
    EXPECT_FALSE(u.SetActive(false));
    EXPECT_STATUS(u, 13u, "timed out");
    // Once the withdrawal has been sent the object counts as inactive, whatever comes back, so a
    // lost answer does not block a new activation.
    EXPECT_FALSE(BuilderAccess::UsdtActive(u));
}

TEST_F(Usdt, ARefusedWithdrawalStillEndsTheRegistration) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    ASSERT_TRUE(u.SetActive(true));
    sim.SetBehaviour(kDestUSDT, brivetsim::kCmdUsdtRegister, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 6});
    // The device's refusal is reported to the caller, but the flag is dropped just as it is after
    // a timeout.
    EXPECT_FALSE(u.SetActive(false));
    EXPECT_STATUS(u, 6u, "invalid parameter(s): CMD_USDT_REGISTER failed: ");
    EXPECT_FALSE(BuilderAccess::UsdtActive(u));
}

TEST_F(Usdt, AWithdrawalThatCannotBeSentLeavesTheRegistrationActive) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    ASSERT_TRUE(u.SetActive(true));
    // Without a session the command never leaves, so unlike a timeout or a refusal this failure
    // must keep the flag.
    ASSERT_TRUE(session.EndSession(true));
    EXPECT_FALSE(u.SetActive(false));
    EXPECT_STATUS(u, 999999u, "Session not active.");
    EXPECT_TRUE(BuilderAccess::UsdtActive(u));
    EXPECT_FALSE(u.SetActive(true));
    // The check for an active registration comes before the session is used, hence status 3 and
    // not the session error.
    EXPECT_STATUS(u, 3u, "unsupported: zrUSDT already active");
}

TEST_F(Usdt, ARefusedRegistrationIsNotActive) {
    sim.SetBehaviour(kDestUSDT, brivetsim::kCmdUsdtRegister, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 12});
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    // The flag is set only after the device has accepted, so the code 12 it returns leaves the
    // object inactive.
    EXPECT_FALSE(u.SetActive(true));
    EXPECT_STATUS(u, 12u, "memory allocation error: CMD_USDT_REGISTER failed: ");
    EXPECT_FALSE(BuilderAccess::UsdtActive(u));
}

TEST_F(Usdt, MoreThan255ExtendedAddressIdentifiersAreRefusedBeforeSending) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    // The count travels in one option byte, so 255 is the limit; 256 would wrap to 0 there while
    // the identifiers still followed.
    u.SetExtAddrIds(std::vector<uint32_t>(256, 7));
    const size_t mark = Mark();
    EXPECT_FALSE(u.SetActive(true));
    unsigned int code = 0;
    u.GetLastOpStatus(&code, nullptr);
    EXPECT_EQ(code, 6u);
    EXPECT_FALSE(BuilderAccess::UsdtActive(u));
    ExpectNothingSentSince(mark);
    u.SetExtAddrIds(std::vector<uint32_t>(255, 7));
    ASSERT_TRUE(u.SetActive(true)) << StatusOf(u).text;
    // 12 header bytes, 4 option bytes and 255 identifiers of 4 bytes make 1036.
    EXPECT_EQ(LastWire().size(), 12u + 4 + 4 * 255);
}

TEST_F(Usdt, BindingNeedsALoadedChannel) {
    zrUSDT u;
    zrChannel fresh;
    EXPECT_FALSE(u.SetDataLink(fresh));
    EXPECT_STATUS(u, 4u, "invalid channel specified");
    // The failed binding leaves the object without a usable channel, so activating reports the
    // same status.
    EXPECT_FALSE(u.SetActive(true));
    EXPECT_STATUS(u, 4u, "invalid channel specified");
    // A record with channel number 0 has a session: it is kept, the binding fails.
    zrChannelInfo info;
    zrChannel numberless;
    ChannelAccess::Load(numberless, info, &session);
    EXPECT_FALSE(u.SetDataLink(numberless));
    EXPECT_STATUS(u, 4u, "invalid channel specified");
    // Starting from 9 shows that GetNodeId really writes the 0 it reports.
    unsigned char id = 9;
    u.GetNodeId(&id);
    EXPECT_EQ(id, 0);
}

TEST_F(Usdt, EnableUSDTRegistersWithTwoOptionBytesAndContextZero) {
    // The short form sends context 0 and takes no number, so the counter must still be 0x44 after
    // both calls.
    ChannelAccess::SetContextCounter(0x44);
    ASSERT_TRUE(channel.EnableUSDT(true, 0x12, 0x34)) << StatusOf(channel).text;
    EXPECT_EQ(LastWire(), CommandWire(kDestUSDT, 2, Hex("b0 00 00 00 01 12 34 00")));
    EXPECT_EQ(RegistrationOf(client), Hex("01 12 34 00"));
    // The two option values are passed again but not sent: a withdrawal is all zeros, as with
    // zrUSDT.
    ASSERT_TRUE(channel.EnableUSDT(false, 0x12, 0x34));
    EXPECT_EQ(LastWire(), CommandWire(kDestUSDT, 2, Hex("b0 00 00 00 00 00 00 00")));
    EXPECT_TRUE(RegistrationOf(client).empty());
    EXPECT_EQ(ChannelAccess::ContextCounter(), 0x44);
}

TEST_F(Usdt, ATransportMessageToARegisteredIdentifierGetsTheConfiguredReply) {
    zrUSDT u;
    ASSERT_TRUE(u.SetDataLink(channel));
    // Registers 0x7E0 and 0x7E8 in slot 0; the reply configured below uses the same pair,
    // answering a request to 0x7E0 from 0x7E8.
    ASSERT_TRUE(u.SetIdBlock(0, 0x7E0, 0x7E8, 0));
    ASSERT_TRUE(u.SetActive(true));
    sim.Channels().SetUsdtReply(2, 0x7E0, 0x7E8, Hex("62 f1 90 41 42 43"));

    zrUSDTFrame request;
    // The header is the 4-byte identifier in front of the data. SetPayload takes no length, so
    // both lengths are set first; together they cover the 7 bytes of the payload.
    ASSERT_TRUE(request.SetHeaderLength(4));
    ASSERT_TRUE(request.SetDataLength(3));
    const Bytes payload = Hex("00 00 07 e0 22 f1 90");
    request.SetPayload(payload.data());
    // Sending also fills in the frame's destination from the channel, which the checks below read
    // back.
    ASSERT_TRUE(session.SendFrame(&request, channel)) << StatusOf(session).text;
    unsigned char dest = 0, destChannel = 0;
    request.GetDest(&dest);
    request.GetDestChannel(&destChannel);
    EXPECT_EQ(dest, 0x22);
    EXPECT_EQ(destChannel, 2);

    zrUSDTFrame reply;
    ASSERT_TRUE(session.RecvFrame(&reply, channel)) << StatusOf(session).text;
    unsigned char src = 0, srcChannel = 0, header = 0;
    unsigned short length = 0;
    reply.GetSrc(&src);
    reply.GetSrcChannel(&srcChannel);
    reply.GetHeaderLength(&header);
    reply.GetDataLength(&length);
    EXPECT_EQ(src, 0x22);
    EXPECT_EQ(srcChannel, 2);
    // These two checks stop the test on a mismatch, because GetPayload is given no buffer size and
    // would write header plus data, 4 + 6 = 10 bytes, into the buffer below.
    ASSERT_EQ(header, 4);
    ASSERT_EQ(length, 6);
    Bytes got(10);
    reply.GetPayload(got.data());
    EXPECT_EQ(got, Hex("00 00 07 e8 62 f1 90 41 42 43"));
    const auto st = sim.Channels().Snapshot(2);
    // The bus record holds the request alone, identifier included; the configured reply is not
    // added to it.
    ASSERT_EQ(st.usdtBus.size(), 1u);
    EXPECT_EQ(Bytes(st.usdtBus[0].begin(), st.usdtBus[0].end()), payload);
}

TEST_F(Usdt, TransportFramesNeedAChannelNumber) {
    zrChannel fresh;
    zrUSDTFrame f;
    const size_t mark = Mark();
    // Both directions are refused before the session is used: nothing is sent, and receiving
    // reports the channel error instead of waiting for a timeout.
    EXPECT_FALSE(session.SendFrame(&f, fresh));
    EXPECT_STATUS(session, 4u, "invalid channel specified");
    EXPECT_FALSE(session.RecvFrame(&f, fresh));
    EXPECT_STATUS(session, 4u, "invalid channel specified");
    ExpectNothingSentSince(mark);
}

TEST_F(Usdt, ReceivingATransportFrameTakesOnlyDataFramesFromTheChannelsService) {
    session.SetTimeout(100);
    // A data frame from the channel itself is not a transport message.
    sim.Send(client, brivetsim::Frame::Data(2, kSource, client, {1, 2, 3}));
    zrUSDTFrame f;
    // The frame is passed over but not taken out of the queue, which the last check of this test
    // relies on.
    EXPECT_FALSE(session.RecvFrame(&f, channel));
    EXPECT_STATUS(session, 13u, "timed out");
    brivetsim::Frame fromService = brivetsim::Frame::Data(2, kSource, client, {4, 5});
    // The source is changed by hand to the transport service; it is what sets this frame apart
    // from the one before, as channel and destination are the same.
    fromService.src = kDestUSDT;
    sim.Send(client, fromService);
    ASSERT_TRUE(session.RecvFrame(&f, channel));
    EXPECT_EQ(session.QueueSize(), 1u);  // the channel's frame is still queued
}

// ---- other builders bound to a channel -----------------------------------------------------------

TEST_F(Usdt, ScheduleEntriesAndRespondersTakeTheChannelNumber) {
    zrScheduleEntry entry;
    ASSERT_TRUE(entry.SetChannel(channel));
    // Byte 14 of the entry's image holds the channel number.
    EXPECT_EQ(BuilderAccess::Image(entry)[14], 2);
    zrResponder byRef, byPtr;
    ASSERT_TRUE(byRef.SetChannel(channel));
    ASSERT_TRUE(byPtr.SetChannel(&channel));
    EXPECT_EQ(BuilderAccess::ResponderChannel(byRef), 2);
    EXPECT_EQ(BuilderAccess::ResponderChannel(byPtr), 2);

    zrChannel fresh;
    // A failed call has different effects: the entry keeps its old channel 2, a responder given an
    // unloaded channel falls back to 0, and a responder given a null pointer keeps 2.
    EXPECT_FALSE(entry.SetChannel(fresh));
    EXPECT_STATUS(entry, 6u, "invalid parameter(s): Unable to determine channel Id: ");
    EXPECT_EQ(BuilderAccess::Image(entry)[14], 2);
    EXPECT_FALSE(byRef.SetChannel(fresh));
    EXPECT_STATUS(byRef, 4u, "invalid channel specified");
    EXPECT_EQ(BuilderAccess::ResponderChannel(byRef), 0);
    // The cast makes the argument a channel pointer, so the overload taking a pointer is the one
    // called.
    EXPECT_FALSE(byPtr.SetChannel(static_cast<const zrChannel*>(nullptr)));
    EXPECT_STATUS(byPtr, 6u, "invalid parameter(s): No channel: ");
    EXPECT_EQ(BuilderAccess::ResponderChannel(byPtr), 2);
}

}  // namespace
