// Message responders: wire bodies, the handle states and the device's answers.
#include "services/services_fixture.h"

namespace servicestest {
namespace {

// A block that tests payload byte 0 for equality with first.
zrFilterblock FirstByte(uint8_t first) {
    // Block bytes as sent are checked in AddSendsTheImageOnItsChannelAndTakesTheHandle: the single
    // pattern byte is padded to four there, so 0x11 travels as 11 00 00 00.
    zrFilterblock b;
    b.SetByteOffset(0);
    b.SetDataType(1);
    b.SetOperator(1);
    const unsigned char pattern[1] = {first};
    EXPECT_TRUE(b.SetValues(1, pattern, nullptr));
    return b;
}

// Fixture for one session against the simulator. Make builds a responder that has no handle yet;
// Answers and Silent judge it from outside, by whether a frame shows up on the simulated bus.
class ResponderTest : public ServicesTest {
protected:
    // A responder on channel 1 that answers 0x11 ... with the frame AA BB CC DD.
    zrResponder Make() {
        zrResponder r;
        EXPECT_TRUE(BuilderAccess::SetResponderChannel(r, 1));
        EXPECT_TRUE(r.AddFilterblock(FirstByte(0x11)));
        EXPECT_TRUE(r.AddResponseFrame(DataFrame(Hex("AA BB CC DD"))));
        // Both values show up in the image header: action 5 at byte 4, and 0x1234 at bytes 6 and
        // 7, high byte first.
        r.SetAction(5);
        r.SetActionValue(0x1234);
        return r;
    }
    // Whether the responder answers a frame starting with first.
    bool Answers(uint8_t first, int ms = zrtest::kEventWaitMs) {
        // Without this, an answer left over from an earlier call would satisfy the wait below,
        // which only asks for one recorded frame.
        sim.ClearBusRecord();
        sim.InjectBusFrame(1, {first, 0x00});
        // A false result costs the whole wait, which is why Silent passes 300 ms instead of the
        // default.
        return sim.WaitForBusRecord(1, ms);
    }
    // Whether no responder answers a frame starting with first within a short while.
    bool Silent(uint8_t first) { return !Answers(first, 300); }
};

TEST_F(ResponderTest, AddSendsTheImageOnItsChannelAndTakesTheHandle) {
    zrResponder r = Make();
    ASSERT_TRUE(session.AddResponder(&r)) << StatusOf(session).text;
    const Sent s = Only();
    EXPECT_EQ(s.dest, 0x26);
    EXPECT_EQ(s.destChannel, 1);
    EXPECT_EQ(s.id, 0xB0);
    // Header, one 12-byte block (no mask written for operator 1), one 28-byte frame.
    const Bytes frameHeader = Hex("00 00 00 00 00 14 03 00");
    // Used for the total size and for the frame header at bytes 20 to 27 (8 header + 12 block =
    // 20). The comparison below takes those eight bytes from the object itself; the check after it
    // pins the last four to fixed values.
    Bytes frame = BuilderAccess::Image(r);
    ASSERT_EQ(frame.size(), 8u + 12u + 28u);
    EXPECT_EQ(s.data, Concat({Hex("02 01 01 00 05 00 12 34"), Hex("00 00 00 01 01 01 00 00 11 00 00 00"),
                              Bytes(frame.begin() + 20, frame.begin() + 28),
                              Hex("00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 AA BB CC DD")}));
    EXPECT_EQ(Bytes(s.data.begin() + 24, s.data.begin() + 28), Hex("00 14 03 00"));
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 1);
    EXPECT_TRUE(BuilderAccess::Installed(r));

    // A responder that is already installed is refused without asking the device: the command
    // count below stays at 1.
    EXPECT_FALSE(session.AddResponder(&r));
    EXPECT_STATUS(session, 3u, "unsupported: Cannot add the same responder a second time. ");
    EXPECT_EQ(Commands().size(), 1u);
    (void)frameHeader;
}

TEST_F(ResponderTest, AnswersMatchingFramesWhileActive) {
    // The answers come back to this session as its own sends do: with loopback on.
    zrChannel channel1;
    ASSERT_TRUE(session.GetFirstChannel(&channel1));
    // Must be on before the responder answers, since the test reads that answer back through
    // RecvFrame.
    ASSERT_TRUE(channel1.EnableLoopback(true)) << StatusOf(channel1).text;
    zrResponder r = Make();
    ASSERT_TRUE(session.AddResponder(&r));
    EXPECT_TRUE(Answers(0x11));
    zrDataFrame got;
    ASSERT_TRUE(session.RecvFrame(&got, false)) << StatusOf(session).text;
    unsigned char payload[4] = {};
    got.GetPayload(payload);
    EXPECT_EQ(Bytes(payload, payload + 4), Hex("AA BB CC DD"));
    unsigned char src = 0, channel = 0;
    got.GetSrc(&src);
    got.GetSrcChannel(&channel);
    EXPECT_EQ(src, 1);
    EXPECT_EQ(channel, 1);
    EXPECT_TRUE(Silent(0x12));

    // Drops the record of the add, so that the checks below look at the deactivation alone.
    sim.ClearRecord();
    ASSERT_TRUE(session.SetResponderActive(&r, false));
    // First the handle, then what to do with it: 02 deactivates and 01 activates, while 00 in this
    // place deletes, as the delete test shows.
    EXPECT_EQ(Only().data, Hex("01 02"));
    EXPECT_EQ(Only().id, 0xB2);
    EXPECT_EQ(Only().destChannel, 1);
    EXPECT_EQ(BuilderAccess::Image(r)[0], 0x02);  // the image is not touched
    EXPECT_TRUE(Silent(0x11));
    ASSERT_TRUE(session.SetResponderActive(&r, true));
    // The deactivation is still in the record, so the newest command is picked instead of the only
    // one.
    EXPECT_EQ(Commands().back().data, Hex("01 01"));
    EXPECT_TRUE(Answers(0x11));
}

// With no handle there is nothing to modify on the device, so the call only changes byte 0 of the
// image from 0x02 to 0x00. The state reaches the device later, as part of the add.
TEST_F(ResponderTest, InactiveBeforeAddingStartsInactive) {
    zrResponder r = Make();
    ASSERT_TRUE(session.SetResponderActive(&r, false));
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(BuilderAccess::Image(r)[0], 0x00);
    ASSERT_TRUE(session.AddResponder(&r));
    EXPECT_EQ(Only().data[0], 0x00);
    EXPECT_TRUE(Silent(0x11));
}

TEST_F(ResponderTest, PresenceFromTheHandleAndTheDevice) {
    zrResponder r = Make();
    // Starts as true so that the false expected below must have been written by the call.
    bool present = true;
    ASSERT_TRUE(session.ResponderPresent(&r, &present));
    EXPECT_FALSE(present);
    EXPECT_TRUE(Commands().empty());

    ASSERT_TRUE(session.AddResponder(&r));
    sim.ClearRecord();
    ASSERT_TRUE(session.ResponderPresent(&r, &present));
    EXPECT_TRUE(present);
    const Sent s = Only();
    EXPECT_EQ(s.id, 0xB1);
    // The query goes to channel 0 although the responder is on channel 1; deactivation and
    // deletion go to the responder's own channel.
    EXPECT_EQ(s.destChannel, 0);
    EXPECT_EQ(s.data, Hex("01 00 00 00"));

    // Gone from the device: it answers code 6, which means "not present".
    zrResponder other = Make();
    // The simulator never issued handle 9, so it is the device that reports the absence, not the
    // local check for a missing handle.
    BuilderAccess::SetResponderHandle(other, 9);
    ASSERT_TRUE(session.ResponderPresent(&other, &present));
    EXPECT_FALSE(present);
    EXPECT_STATUS(session, 0u, "OK");

    // Only code 6 counts as an answer of "not present". With any other code, here 2, the call
    // itself fails and sets the status.
    sim.SetBehaviour(0x26, 0xB1, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 2});
    EXPECT_FALSE(session.ResponderPresent(&r, &present));
    EXPECT_STATUS(session, 2u, "unrecognized command: CMD_MSGRESP_GET failed: ");
}

TEST_F(ResponderTest, DeleteSendsTheHandleAndClearsIt) {
    zrResponder r = Make();
    ASSERT_TRUE(session.AddResponder(&r));
    sim.ClearRecord();
    ASSERT_TRUE(session.DeleteResponder(&r));
    const Sent s = Only();
    EXPECT_EQ(s.id, 0xB2);
    EXPECT_EQ(s.destChannel, 1);
    EXPECT_EQ(s.data, Hex("01 00 00 00"));
    // The handle is cleared once the device has accepted the deletion;
    // RefusedModificationKeepsTheHandle covers the opposite case.
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 0);
    EXPECT_EQ(sim.ResponderCount(), 0u);
    // Back to new: it can be added again.
    EXPECT_TRUE(session.AddResponder(&r));
}

// Handle 0 on the wire would delete every responder of the channel.
TEST_F(ResponderTest, DeleteWithoutHandleIsRefusedLocally) {
    // Gives a wrongly sent handle 0 something to delete: the count checked at the end would then
    // drop from 1 to 0.
    zrResponder installed = Make();
    ASSERT_TRUE(session.AddResponder(&installed));
    sim.ClearRecord();
    zrResponder fresh = Make();
    EXPECT_FALSE(session.DeleteResponder(&fresh));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): Responder has no handle; nothing deleted: ");
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(sim.ResponderCount(), 1u);
}

TEST_F(ResponderTest, ReplacementSendsTheOldHandleThenIsInstalled) {
    zrResponder r = Make();
    ASSERT_TRUE(session.AddResponder(&r));
    // Comes before the new block and frame, because it turns the current handle into the old one
    // and discards the previous contents: afterwards 0x22 is answered and 0x11 is not.
    ASSERT_TRUE(r.SetReplacement());
    ASSERT_TRUE(r.AddFilterblock(FirstByte(0x22)));
    ASSERT_TRUE(r.AddResponseFrame(DataFrame(Hex("01 02 03 04"))));
    sim.ClearRecord();
    ASSERT_TRUE(session.AddResponder(&r)) << StatusOf(session).text;
    EXPECT_EQ(Only().data[3], 1);  // the old handle
    // The old handle is used up by the successful add, in the object and in byte 3 of its image.
    // The responder then counts as installed, so adding it again fails with code 3.
    EXPECT_EQ(BuilderAccess::OldHandle(r), 0);
    EXPECT_EQ(BuilderAccess::Image(r)[3], 0);
    EXPECT_EQ(sim.ResponderCount(), 1u);
    EXPECT_TRUE(Silent(0x11));
    EXPECT_TRUE(Answers(0x22));
    EXPECT_FALSE(session.AddResponder(&r));
    EXPECT_EQ(StatusOf(session).code, 3u);
}

TEST_F(ResponderTest, RefusedAdditionLeavesTheResponderNew) {
    zrResponder r = Make();
    // Forces code 15 for the add command, so the refusal comes from the device after sending.
    sim.SetBehaviour(0x26, 0xB0, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 15});
    EXPECT_FALSE(session.AddResponder(&r));
    EXPECT_STATUS(session, 15u, "buffer full: CMD_MSGRESP_ADD failed: ");
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 0);
    EXPECT_FALSE(BuilderAccess::Installed(r));
}

TEST_F(ResponderTest, RefusedModificationKeepsTheHandle) {
    zrResponder r = Make();
    ASSERT_TRUE(session.AddResponder(&r));
    sim.SetBehaviour(0x26, 0xB2, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 6});
    EXPECT_FALSE(session.DeleteResponder(&r));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): CMD_MSGRESP_MODIFY failed: ");
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 1);
}

// Command data holds 7180 bytes: a larger image (the object holds 7196) is refused before sending.
TEST_F(ResponderTest, OversizedImageIsRefusedLocally) {
    zrResponder r;
    ASSERT_TRUE(BuilderAccess::SetResponderChannel(r, 1));
    // The payload gains 16 bytes of data frame header and 8 of response frame header: 7152 + 16 +
    // 8 = 7176. With the 8-byte responder header that is 7184, 4 over the limit but still within
    // the object.
    ASSERT_TRUE(r.AddResponseFrame(DataFrame(Bytes(7152, 0x33)))) << StatusOf(r).text;  // 8 + 7176 bytes
    EXPECT_FALSE(session.AddResponder(&r));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): Responder of 7184 bytes exceeds the 7180 bytes of command data: ");
    EXPECT_TRUE(Commands().empty());
}

struct KillCase {
    const char* name;
    bool withChannel;
    // Destination channel expected in the command, not an input to the call.
    uint8_t channel;
};
// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter.
void PrintTo(const KillCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class KillRespondersTest : public ResponderTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillRespondersTest, DeletesWithHandleZeroAndLeavesObjectsAlone) {
    zrChannel first;  // channel 1 of the device
    ASSERT_TRUE(session.GetFirstChannel(&first)) << StatusOf(session).text;
    zrResponder r;
    ASSERT_TRUE(r.SetChannel(first)) << StatusOf(r).text;
    ASSERT_TRUE(r.AddFilterblock(FirstByte(0x11)));
    ASSERT_TRUE(r.AddResponseFrame(DataFrame(Hex("AA BB CC DD"))));
    ASSERT_TRUE(session.AddResponder(&r));
    sim.ClearRecord();
    ASSERT_TRUE(session.KillResponders(GetParam().withChannel ? &first : nullptr)) << StatusOf(session).text;
    const Sent s = Only();
    EXPECT_EQ(s.dest, 0x26);
    EXPECT_EQ(s.destChannel, GetParam().channel);
    EXPECT_EQ(s.id, 0xB2);
    // Same command and layout as a single deletion, with handle 0 standing for all responders of
    // the addressed channel.
    EXPECT_EQ(s.data, Hex("00 00 00 00"));
    EXPECT_EQ(BuilderAccess::ResponderHandle(r), 1);  // the object keeps its handle
    EXPECT_EQ(sim.ResponderCount(), 0u);
    // The object still holds handle 1, so this query does go to the device, which no longer knows
    // it.
    bool present = true;
    ASSERT_TRUE(session.ResponderPresent(&r, &present));
    EXPECT_FALSE(present);
}

// The responder sits on channel 1 in both cases and is gone in both, so a kill sent to channel 0
// reaches responders on other channels too.
INSTANTIATE_TEST_SUITE_P(Channels, KillRespondersTest,
                         ::testing::Values(KillCase{"OfAChannel", true, 1}, KillCase{"NullIsChannelZero", false, 0}),
                         CaseName());

}  // namespace
}  // namespace servicestest
