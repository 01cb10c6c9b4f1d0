// The simulator seen from a raw socket client: wire bytes in, wire bytes out.
#include <brivetsim/simulator.h>

#include "support/case_name.h"
#include "support/raw_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

namespace {

using brivetsim::Behaviour;
using brivetsim::Frame;
using brivetsim::Simulator;

using zrtest::RawClient;

// The body is the command, the context, two zero bytes and then the data. An eight-byte header
// precedes it on the wire, so the tests find the command at offset 8 and the context at offset 9
// of an answer.
Frame Command(uint8_t dest, uint8_t destChannel, uint8_t cmd, uint8_t context, std::vector<uint8_t> data = {}) {
    Frame f;
    f.src = 3;
    f.srcChannel = 0;
    f.dest = dest;
    f.destChannel = destChannel;
    f.type = brivetsim::kCommand;
    f.body.assign(4 + data.size(), 0);
    f.body[0] = cmd;
    f.body[1] = context;
    std::copy(data.begin(), data.end(), f.body.begin() + 4);
    return f;
}

// Fixed layout of 48 bytes: user name from 0, password from 16, the rest zero. The copies are
// unchecked, so each text must fit its 16 bytes; "brivet" takes six and leaves zeros behind it.
std::vector<uint8_t> Credentials(const std::string& user, const std::string& password) {
    std::vector<uint8_t> d(48, 0);
    std::memcpy(d.data(), user.data(), user.size());
    std::memcpy(d.data() + 16, password.data(), password.size());
    return d;
}

// Reads the big-endian code that follows the command, context and two more bytes of an answer, so
// f must hold at least 16 bytes. Bytes 0, 0, 0, 11 give 11.
uint32_t ReturnCode(const std::vector<uint8_t>& f) {
    return (uint32_t{f[12]} << 24) | (uint32_t{f[13]} << 16) | (uint32_t{f[14]} << 8) | f[15];
}

// GoogleTest builds a new fixture for each test, so behaviours, records and client ids start
// afresh. A failed start is fatal in SetUp, which keeps the test body from running.
class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.Start()); }
    Simulator sim;
};

TEST_F(SimulatorTest, RegistrationGivesEachClientItsOwnId) {
    RawClient a(sim.Port()), b(sim.Port());
    ASSERT_TRUE(a.Ok() && b.Ok());
    ASSERT_TRUE(sim.WaitForClients(2, zrtest::kEventWaitMs));
    a.Send(Command(2, 0, 0x50, 0, Credentials("brivet", "brivet")));
    b.Send(Command(2, 0, 0x50, 0, Credentials("brivet", "brivet")));
    const auto ra = a.NextWire(), rb = b.NextWire();
    // The data length of 9 is four command bytes, four code bytes and one id byte. With the
    // eight-byte header that makes 17, and padding to a multiple of four makes 20.
    ASSERT_EQ(ra.size(), 20u);
    ASSERT_EQ(rb.size(), 20u);
    // Response header: from the server (2, 0) back to the sender, type 2, data length 9.
    EXPECT_EQ(std::vector<uint8_t>(ra.begin(), ra.begin() + 8), (std::vector<uint8_t>{2, 0, 3, 0, 0, 9, 2, 0}));
    EXPECT_EQ(ra[8], 0x50);
    EXPECT_EQ(ReturnCode(ra), 0u);
    EXPECT_NE(ra[16], rb[16]);
    EXPECT_NE(ra[16], 0);
}

TEST_F(SimulatorTest, WrongCredentialsAreRefusedWithCode11) {
    RawClient c(sim.Port());
    c.Send(Command(2, 0, 0x50, 0, Credentials("brivet", "wrong")));
    EXPECT_EQ(ReturnCode(c.NextWire()), 11u);
    c.Send(Command(2, 0, 0x50, 0, Credentials("other", "brivet")));
    EXPECT_EQ(ReturnCode(c.NextWire()), 11u);
}

// The answer's data starts at offset 16 with a 64-byte device block, then 80 bytes for each
// channel. Two channels give 16 + 64 + 160 = 240 bytes.
TEST_F(SimulatorTest, ConfigurationDescribesTheDefaultDevice) {
    RawClient c(sim.Port());
    c.Send(Command(2, 0, 0x03, 0));
    const auto r = c.NextWire();
    const size_t channels = sim.Config().channels.size();
    ASSERT_GE(channels, 2u);
    ASSERT_EQ(r.size(), 16 + 64 + 80 * channels);
    const uint8_t* d = r.data() + 16;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d)), sim.Config().name);
    EXPECT_EQ(d[48], channels);
    // Skips the device block and the first channel's block to reach the second channel, which is
    // why at least two channels are asserted above.
    const uint8_t* block1 = d + 64 + 80;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block1)), "CAN2");
    EXPECT_EQ(block1[74], 2);  // channel number
    EXPECT_EQ((block1[48] << 8) | block1[49], 8);  // data max length
}

TEST_F(SimulatorTest, UnknownCommandIsUnrecognized) {
    RawClient c(sim.Port());
    c.Send(Command(2, 0, 0x7E, 9));
    const auto r = c.NextWire();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[9], 9);
    EXPECT_EQ(ReturnCode(r), 2u);
}

// One way of answering and what the client should then see. The source, context and code are
// compared only when answered is true.
struct BehaviourCase {
    const char* name;
    Behaviour behaviour;
    bool answered;
    uint8_t src, context;
    uint32_t code;
};
// GoogleTest finds this by argument lookup and uses it to show the parameter in its messages.
void PrintTo(const BehaviourCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class SimulatorBehaviour : public SimulatorTest, public ::testing::WithParamInterface<BehaviourCase> {};

TEST_P(SimulatorBehaviour, AnswersAsTold) {
    const auto& p = GetParam();
    // Set before the command goes out, so that the first answer already follows it.
    sim.SetBehaviour(2, 0x03, p.behaviour);
    RawClient c(sim.Port());
    c.Send(Command(2, 0, 0x03, 5));
    // Silence can only be shown by waiting, so those cases use a short limit of 300 ms. The
    // TooLate delay of 2000 must stay well above it, or its answer would arrive in time and fail
    // the case.
    const auto r = c.NextWire(p.answered ? zrtest::kEventWaitMs : 300);
    if (!p.answered) {
        EXPECT_TRUE(r.empty());
        return;
    }
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r[0], p.src);
    EXPECT_EQ(r[9], p.context);
    EXPECT_EQ(ReturnCode(r), p.code);
}

// Each case sends context 5 to device 2. WrongContext therefore expects 6, and WrongSource expects
// 0x42 in place of 2, while their return codes stay 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorBehaviour,
    ::testing::Values(BehaviourCase{"Normal", {}, true, 2, 5, 0},
                      BehaviourCase{"NoAnswer", {Behaviour::NoAnswer, 0, 0}, false, 0, 0, 0},
                      BehaviourCase{"Late", {Behaviour::Late, 50, 0}, true, 2, 5, 0},
                      BehaviourCase{"TooLate", {Behaviour::Late, 2000, 0}, false, 0, 0, 0},
                      BehaviourCase{"ReturnCode", {Behaviour::ReturnCode, 0, 17}, true, 2, 5, 17},
                      BehaviourCase{"WrongContext", {Behaviour::WrongContext, 0, 0}, true, 2, 6, 0},
                      BehaviourCase{"WrongSource", {Behaviour::WrongSource, 0, 0}, true, 0x42, 5, 0}),
    zrtest::CaseName());

TEST_F(SimulatorTest, RecordsEveryFrameWithItsBytesAndSendsUnsolicitedFrames) {
    RawClient c(sim.Port());
    ASSERT_TRUE(sim.WaitForClients(1, zrtest::kEventWaitMs));
    Frame data = Frame::Data(1, 3, 0, {1, 2, 3, 4, 5});
    data.src = 3;
    c.Send(data);
    // The simulator receives on its own thread, so the record may still be empty right after Send;
    // rec[0] is read only once this wait succeeds.
    ASSERT_TRUE(sim.WaitForRecord(1, zrtest::kEventWaitMs));
    const auto rec = sim.Record();
    EXPECT_EQ(rec[0].client, sim.LastClient());
    EXPECT_EQ(rec[0].wire, data.Encode());
    // A data body has 16 bytes before its payload: 16 + 5 is 21, padded to 24, after the
    // eight-byte header.
    EXPECT_EQ(rec[0].wire.size(), 8u + 24u);

    ASSERT_TRUE(sim.SendRepeated(sim.LastClient(), Frame::Data(2, 3, 1, {9}), 3));
    for (int i = 0; i < 3; ++i) {
        const auto f = c.NextWire();
        // One payload byte makes 8 + 16 + 1 = 25, padded to 28, and puts the payload at offset 24.
        ASSERT_EQ(f.size(), 28u);
        EXPECT_EQ(f[1], 2);
        EXPECT_EQ(f[24], 9);
    }
    ASSERT_TRUE(sim.CloseClient(sim.LastClient(), true));
    EXPECT_TRUE(c.NextWire().empty());  // header arrives, body is cut short by the close
}

// A client that stops reading leaves the simulator's writes to it blocked in the
// socket. Stopping must still end every connection and join every client thread,
// without waiting for the client to read.
struct StuckWriteCase {
    const char* name;
    // Starts writes to the client that fill the socket and block; returns the thread doing them.
    std::thread (*block)(Simulator& sim, RawClient& client);
};

// Prints the case by name in test messages, as its other member is only a function pointer.
std::ostream& operator<<(std::ostream& out, const StuckWriteCase& c) { return out << c.name; }

class SimulatorStop : public ::testing::TestWithParam<StuckWriteCase> {};

TEST_P(SimulatorStop, EndsClientsWhoseWritesAreBlocked) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    RawClient client(sim.Port());
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(sim.WaitForClients(1, zrtest::kEventWaitMs));
    std::thread writer = GetParam().block(sim, client);
    // Let the writes fill the socket buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Stop runs on another thread so that the test can time it and still act if it hangs.
    auto stopped = std::async(std::launch::async, [&] { sim.Stop(); });
    const bool inTime = stopped.wait_for(std::chrono::milliseconds(zrtest::kEventWaitMs)) == std::future_status::ready;
    // Must not be a fatal assertion: returning here would destroy a writer that is still joinable,
    // which terminates the program.
    EXPECT_TRUE(inTime) << "Stop waits for a client that does not read";
    if (!inTime) client.Close();  // unblocks the writes, so that the test can end
    // Waits for Stop to finish before the client list is checked. The writer is joined as well,
    // since it may use sim by reference.
    stopped.get();
    writer.join();
    EXPECT_TRUE(sim.Clients().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorStop,
    ::testing::Values(
        // The client's own thread, writing the answers to commands the client sent.
        StuckWriteCase{"Answers",
                       [](Simulator& sim, RawClient& client) {
                           // Up to 3000 answers of 7000 bytes come to about 21 MB, meant to be far
                           // more than the socket buffers take while the client reads nothing.
                           sim.SetHandler(2, 0x7E, [](Simulator&, const brivetsim::Request&) {
                               brivetsim::Reply r;
                               r.data.assign(7000, 0x5A);
                               return r;
                           });
                           for (int i = 0; i < 3000; ++i) client.Send(Command(2, 0, 0x7E, static_cast<uint8_t>(i)));
                           EXPECT_TRUE(sim.WaitForRecord(1, zrtest::kEventWaitMs));
                           // The blocked writes are on the simulator's side here, so an empty
                           // thread gives the test something to join.
                           return std::thread([] {});
                       }},
        // Another thread, sending unsolicited frames.
        StuckWriteCase{"Unsolicited", [](Simulator& sim, RawClient&) {
                           // Looked up before the thread starts, so the id does not depend on how
                           // far Stop has got by then.
                           const int id = sim.LastClient();
                           return std::thread([&sim, id] {
                               // 20000 frames of 4000 bytes are about 80 MB, so the call cannot
                               // finish unread. It has to return false once Stop ends the
                               // connection.
                               EXPECT_FALSE(sim.SendRepeated(id, Frame::Data(1, 3, 1, std::vector<uint8_t>(4000, 1)), 20000));
                           });
                       }}),
    zrtest::CaseName());

TEST(SimulatorConfig, LoadsChannelsFromAFile) {
    const std::string path = ::testing::TempDir() + "brivetsim_config_test.txt";
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("# test device\nuser = u\npassword = p\nname = Bench\n"
                   "channel = number=7 name=J1850 type=2 datamax=12\n",
                   f);
        // Closing flushes the buffered text, so this has to come before Load opens the same path.
        std::fclose(f);
    }
    brivetsim::DeviceConfig d;
    std::string error;
    ASSERT_TRUE(d.Load(path, &error)) << error;
    EXPECT_EQ(d.user, "u");
    EXPECT_EQ(d.name, "Bench");
    // Exactly one channel is expected, so the channel in the file must not be added to any default
    // ones.
    ASSERT_EQ(d.channels.size(), 1u);
    EXPECT_EQ(d.channels[0].number, 7);
    EXPECT_EQ(d.channels[0].dataMax, 12);
    std::remove(path.c_str());
    // With the file removed, loading the same path must report failure.
    EXPECT_FALSE(d.Load(path, &error));
}

}  // namespace
