// Sessions end to end against the simulator, through the public interface.
#include "session_fixture.h"
#include "support/case_name.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

namespace sessiontest {
namespace {

using brivetsim::Behaviour;
using brivetsim::Frame;

// Takes ints because a braced list of uint8_t would reject run-time int expressions such as
// dataLength >> 8 in Oversized as narrowing. The cast keeps the low eight bits of each value.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// ---- beginning a session --------------------------------------------------------

TEST_F(SessionTest, BeginSendsRegistrationAndConfigurationRequestByteForByte) {
    BeginOk();
    EXPECT_TRUE(session.SessionActive());
    // Starts at 1 so that the 0 expected below proves StatusText wrote it.
    unsigned int code = 1;
    EXPECT_EQ(StatusText(session, &code), "OK");
    EXPECT_EQ(code, 0u);

    const auto rec = sim.Record();
    // An ASSERT, because the checks below index rec[0] and rec[1].
    ASSERT_EQ(rec.size(), 2u);
    // Registration: from (source, client id 0 of a new object) to the server, 48 bytes of data.
    std::vector<uint8_t> reg = Bytes({kSource, 0, 2, 0, 0, 52, 1, 0, 0x50, 0, 0, 0});
    // The 48 bytes hold the user name in the first 16 and the password in the other 32, both
    // padded with zeros. With the four bytes that begin with the command id 0x50 they make the 52
    // in the header's length field, whose high byte comes first.
    std::vector<uint8_t> creds(48, 0);
    std::memcpy(creds.data(), "brivet", 6);
    std::memcpy(creds.data() + 16, "brivet", 6);
    reg.insert(reg.end(), creds.begin(), creds.end());
    // Compares the whole frame, so stray bytes after either name, or anything beyond 8 + 52 = 60
    // bytes, fail as well.
    EXPECT_EQ(rec[0].wire, reg);
    // Configuration request: now with the client id the server gave.
    EXPECT_EQ(rec[1].wire, Bytes({kSource, client, 2, 0, 0, 4, 1, 0, 0x03, 0, 0, 0}));
}

TEST_F(SessionTest, UserNameOfFifteenCharactersFillsTheFieldWithItsTerminator) {
    // The accepted credentials belong to the simulator's configuration, so the test stops the
    // fixture's simulator and starts one of its own on another port.
    sim.Stop();
    brivetsim::DeviceConfig cfg = brivetsim::DeviceConfig::Default();
    cfg.user = "abcdefghijklmno";
    cfg.password = std::string(31, 'p');
    brivetsim::Simulator other(cfg);
    ASSERT_TRUE(other.Start());
    ASSERT_TRUE(session.BeginSession("127.0.0.1", cfg.user, cfg.password, kSource, other.Port()))
        << StatusText(session);
    const auto reg = other.Record().at(0).wire;
    // The user field starts at 12, after the 8-byte header and 4 bytes of command. Fifteen
    // characters take bytes 12 to 26 and leave 27 for the terminator. The password field starts at
    // 28, so 31 characters end at 58 and the terminator at 59 is the last byte of the frame.
    EXPECT_EQ(std::string(reg.begin() + 12, reg.begin() + 27), cfg.user);
    EXPECT_EQ(reg[27], 0);
    EXPECT_EQ(std::string(reg.begin() + 28, reg.begin() + 59), cfg.password);
    EXPECT_EQ(reg[59], 0);
    // Ends the session while the local simulator still exists. The session belongs to the fixture
    // and outlives it.
    session.EndSession(true);
}

TEST_F(SessionTest, BeginOnActiveSessionFailsAndLeavesItWorking) {
    BeginOk();
    EXPECT_FALSE(Begin());
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "Session already active");
    EXPECT_EQ(code, zrStatus::LibraryFailure);
    EXPECT_TRUE(session.SessionActive());
    // The refused begin must not have touched the first connection: a frame sent to the first
    // client id still has to arrive. It may still be on its way after Send, so the receive passes
    // false and waits for it.
    ASSERT_TRUE(sim.Send(client, Frame::Data(1, 3, 0, {1, 2})));
    zrDataFrame data;
    EXPECT_TRUE(session.RecvFrame(&data, false)) << StatusText(session);
}

// One way for BeginSession to fail: the credentials given, the begin command the simulator
// mishandles, and the status expected. The behaviour is applied only when cmd is not 0, so rows
// about bad credentials leave it empty.
struct BeginFailure {
    const char* name;
    std::string user, password;
    uint8_t cmd;  // 0: no misbehaviour
    Behaviour behaviour;
    unsigned int code;
    std::string text;
    bool connects;  // whether the simulator saw a connection
};
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay in the same
// namespace as BeginFailure. Without it a failing row would be printed as raw bytes.
void PrintTo(const BeginFailure& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class BeginFailures : public SessionTest, public ::testing::WithParamInterface<BeginFailure> {};

TEST_P(BeginFailures, LeaveTheObjectIdleWithTheStatus) {
    const auto& p = GetParam();
    // Rows whose command gets no usable answer wait out this whole time, so it is kept short.
    session.SetTimeout(150);
    if (p.cmd != 0) sim.SetBehaviour(2, p.cmd, p.behaviour);
    EXPECT_FALSE(session.BeginSession("127.0.0.1", p.user, p.password, kSource, sim.Port()));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), p.text);
    EXPECT_EQ(code, p.code);
    EXPECT_FALSE(session.SessionActive());
    // Tells a local refusal from one by the server. A name or password that is too long must be
    // rejected before any connection is made, so the simulator has given out no client id.
    EXPECT_EQ(sim.LastClient() != 0, p.connects);
    // The server sees the connection go away.
    EXPECT_TRUE(sim.WaitForClients(0, zrtest::kEventWaitMs));
}

// The text is the wording for the code, if it has one, followed by the step that failed: 17 gives
// "not enough room on disk: " in front, while 40 gives only the step. The too-long rows are one
// character over the limit, 16 and 32, since each field needs its last byte for the terminator. An
// answer from the wrong source counts as no answer and ends in a time-out.
INSTANTIATE_TEST_SUITE_P(
    Rows, BeginFailures,
    ::testing::Values(
        BeginFailure{"WrongPassword", "brivet", "nope", 0, {}, 11,
                     "authorization failed: Server registration failed: ", true},
        BeginFailure{"UnknownUser", "someone", "brivet", 0, {}, 11,
                     "authorization failed: Server registration failed: ", true},
        BeginFailure{"UserTooLong", std::string(16, 'u'), "brivet", 0, {}, 6,
                     "invalid parameter(s): User name longer than 15 characters", false},
        BeginFailure{"PasswordTooLong", "brivet", std::string(32, 'p'), 0, {}, 6,
                     "invalid parameter(s): Password longer than 31 characters", false},
        BeginFailure{"RegistrationUnanswered", "brivet", "brivet", 0x50, {Behaviour::NoAnswer, 0, 0}, 13,
                     "timed out", true},
        BeginFailure{"RegistrationFromWrongSource", "brivet", "brivet", 0x50, {Behaviour::WrongSource, 0, 0}, 13,
                     "timed out", true},
        BeginFailure{"RegistrationRefusedWithDeviceCode", "brivet", "brivet", 0x50, {Behaviour::ReturnCode, 0, 40},
                     40, "Server registration failed: ", true},
        BeginFailure{"ConfigurationUnanswered", "brivet", "brivet", 0x03, {Behaviour::NoAnswer, 0, 0}, 13,
                     "timed out", true},
        BeginFailure{"ConfigurationRefused", "brivet", "brivet", 0x03, {Behaviour::ReturnCode, 0, 17}, 17,
                     "not enough room on disk: Server config retrieval failed: ", true}),
    zrtest::CaseName());

TEST_F(SessionTest, RegistrationMatchesOnlyTheCommandId) {
    // Both begin commands carry context 0 and are matched by command id alone.
    sim.SetBehaviour(2, 0x50, {Behaviour::WrongContext, 0, 0});
    EXPECT_TRUE(Begin()) << StatusText(session);
}

TEST_F(SessionTest, UnresolvableHostFailsWithStatus6) {
    // The top-level domain .invalid is reserved and never resolves, so the result does not depend
    // on the network the test runs in.
    EXPECT_FALSE(session.BeginSession("no-such-host.invalid", "brivet", "brivet", kSource, sim.Port()));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "invalid parameter(s): Invalid IP hostname or address ");
    EXPECT_EQ(code, 6u);
    EXPECT_FALSE(session.SessionActive());
}

TEST_F(SessionTest, HostNameIsResolved) {
    EXPECT_TRUE(session.BeginSession("localhost", "brivet", "brivet", kSource, sim.Port())) << StatusText(session);
}

TEST_F(SessionTest, RefusedConnectionFailsWith999999) {
    // Read while the simulator still runs. Once it has stopped, nothing of the test listens on
    // this port and the connection is refused.
    const uint16_t port = sim.Port();
    sim.Stop();
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, port));
    unsigned int code = 0;
    const std::string text = StatusText(session, &code);
    EXPECT_EQ(code, zrStatus::LibraryFailure);
    // The refusal can surface at either of two points in connecting, each with its own text. The
    // code is the same for both.
    EXPECT_TRUE(text == "Connect failed: socket pending error found" || text == "Unable to connect to the server")
        << text;
    EXPECT_FALSE(session.SessionActive());
}

// A simulator listening on the IPv6 loopback; the cases skip where the machine has none.
class Ipv6SessionTest : public SessionTest {
protected:
    // Replaces the base SetUp instead of extending it, so that the simulator is started on ::1
    // only. A GTEST_SKIP in SetUp also keeps the test body from running.
    void SetUp() override {
        if (!sim.Start("::1")) GTEST_SKIP() << "no IPv6 loopback (::1) to listen on here";
    }
};

// Every text form of the IPv6 loopback reaches the simulator over IPv6.
TEST_F(Ipv6SessionTest, Ipv6AddressIsConnectedOverIpv6) {
    for (const char* host : {"::1", "0:0:0:0:0:0:0:1", "0::0:1"}) {
        SCOPED_TRACE(host);
        // The simulator's record keeps growing over the three hosts, so the two begin commands are
        // awaited relative to where it stood before this pass.
        const size_t mark = Mark();
        ASSERT_TRUE(session.BeginSession(host, "brivet", "brivet", kSource, sim.Port())) << StatusText(session);
        EXPECT_TRUE(session.SessionActive());
        // The registration and configuration commands arrived.
        EXPECT_TRUE(sim.WaitForRecord(mark + 2, zrtest::kEventWaitMs));
        // Needed before the next host, because BeginSession fails while a session is active.
        EXPECT_TRUE(session.EndSession(true)) << StatusText(session);
    }
}

TEST_F(Ipv6SessionTest, RefusedIpv6ConnectionFailsWith999999) {
    const uint16_t port = sim.Port();
    sim.Stop();
    EXPECT_FALSE(session.BeginSession("::1", "brivet", "brivet", kSource, port));
    unsigned int code = 0;
    const std::string text = StatusText(session, &code);
    EXPECT_EQ(code, zrStatus::LibraryFailure);
    EXPECT_TRUE(text == "Connect failed: socket pending error found" || text == "Unable to connect to the server")
        << text;
    EXPECT_FALSE(session.SessionActive());
}

// ---- ending it ------------------------------------------------------------------

TEST_F(SessionTest, EndSessionKeepsOrFlushesQueuedFrames) {
    BeginOk();
    ASSERT_TRUE(sim.SendRepeated(client, Frame::Data(1, 3, 0, {7}), 3));
    // Send returns before the frames have been read on the session's side. Ending the session
    // before they are queued would make the counts below depend on timing.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 3; }));
    EXPECT_TRUE(session.EndSession(false));
    EXPECT_FALSE(session.SessionActive());
    EXPECT_EQ(session.QueueSize(), 3u);
    zrDataFrame data;
    // Frames kept by EndSession(false) can still be taken without a session.
    EXPECT_TRUE(session.RecvFrame(&data, true)) << StatusText(session);
    EXPECT_EQ(session.QueueSize(), 2u);

    // An EndSession that fails because no session is active does not flush either: the two
    // remaining frames stay, although true was passed.
    EXPECT_FALSE(session.EndSession(true));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "Session not active.");
    EXPECT_EQ(code, zrStatus::LibraryFailure);
    EXPECT_EQ(session.QueueSize(), 2u);

    BeginOk();
    EXPECT_EQ(session.QueueSize(), 0u);  // a new session starts with an empty queue
    ASSERT_TRUE(sim.SendRepeated(client, Frame::Data(1, 3, 0, {7}), 2));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 2; }));
    EXPECT_TRUE(session.EndSession(true));
    EXPECT_EQ(session.QueueSize(), 0u);
}

TEST_F(SessionTest, SecondSessionRegistersWithTheFirstClientId) {
    BeginOk();
    // Copied because the next BeginOk replaces client with the new id.
    const int first = client;
    ASSERT_TRUE(session.EndSession(true));
    sim.ClearRecord();
    BeginOk();
    EXPECT_NE(client, first);
    const auto rec = sim.Record();
    ASSERT_EQ(rec.size(), 2u);
    // Byte 1 of the header is the sender's client id. The object keeps its last id after
    // EndSession and registers with it, where a new object sends 0. Only the answer to the
    // registration brings the new id, which the configuration request then carries.
    EXPECT_EQ(rec[0].wire[1], first);   // registration: the previous session's id
    EXPECT_EQ(rec[1].wire[1], client);  // configuration: the new id
}

TEST_F(SessionTest, DestructorEndsTheSession) {
    {
        zrBrivet local;
        ASSERT_TRUE(local.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port()));
        // Waits until the simulator has counted the connection. Otherwise the wait for 0 clients
        // below could be met before the connection was ever seen.
        ASSERT_TRUE(sim.WaitForClients(1, zrtest::kEventWaitMs));
    }
    EXPECT_TRUE(sim.WaitForClients(0, zrtest::kEventWaitMs));
}

// ---- sending --------------------------------------------------------------------

TEST_F(SessionTest, SendFrameFillsAddressesAndDoesNotWait) {
    BeginOk();
    zrClient other;
    other.SetNodeId(9);
    zrMiscFrame misc;
    const unsigned char payload[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(misc.SetData(payload, 5));
    // A source that SendFrame has to overwrite: the wire must show kSource and the client id, not
    // 0xEE.
    misc.SetSrc(0xEE);
    ASSERT_TRUE(session.SendFrame(&misc, other)) << StatusText(session);
    ASSERT_TRUE(sim.WaitForRecord(3, zrtest::kEventWaitMs));
    // Record 2 is the first after the two begin commands. The destination 3, 9 comes from the
    // node. The length field says 5, while the body is padded with zeros to 8, the next multiple
    // of four.
    EXPECT_EQ(sim.Record()[2].wire, Bytes({kSource, client, 3, 9, 0, 5, 5, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST_F(SessionTest, ChannelNodeWithoutNumberIsRefused) {
    BeginOk();
    zrDataFrame data;
    const zrBrivetNode channel = Node(zrNode::Channel, 0);
    EXPECT_FALSE(session.SendFrame(&data, channel));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "invalid channel specified");
    EXPECT_EQ(code, 4u);
    // Start at a value that is not expected, so the checks show what the getters read from the
    // frame. After the refused send it holds the node's address, kind 1 and number 0.
    unsigned char dest = 0xFF, destChannel = 0xFF;
    data.GetDest(&dest);
    data.GetDestChannel(&destChannel);
    EXPECT_EQ(dest, 1);
    EXPECT_EQ(destChannel, 0);
    EXPECT_FALSE(session.RecvFrame(&data, channel, 0, true));
    EXPECT_EQ(StatusText(session, &code), "invalid channel specified");
    unsigned char m = 1;
    EXPECT_FALSE(session.RecvFrame(&data, channel, &m, 1, true));
    EXPECT_EQ(code, 4u);
}

TEST_F(SessionTest, SendWithoutSessionFails) {
    zrCmdFrame cmd;
    // A send without a session reports LibraryFailure, whereas a receive without one reports 10
    // and puts "receive failed: " in front of the same words.
    EXPECT_FALSE(session.SendFrame(&cmd, Node(zrNode::Server, 0)));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "Session not active.");
    EXPECT_EQ(code, zrStatus::LibraryFailure);
}

TEST_F(SessionTest, CommandTransactionThroughThePublicOperations) {
    BeginOk();
    const zrBrivetNode server = Node(zrNode::Server, 0);
    zrCmdFrame cmd;
    cmd.SetCmdID(0x7E);  // not a command the server knows
    cmd.SetContext(42);
    ASSERT_TRUE(session.SendFrame(&cmd, server));
    zrRespFrame resp;
    // The match is compared with the start of the response body, which holds the command id and
    // then the context. Only the answer to this very request fits. An unknown command is answered
    // too, with return code 2.
    unsigned char match[2] = {0x7E, 42};
    ASSERT_TRUE(session.RecvFrame(&resp, server, match, 2, false)) << StatusText(session);
    unsigned int rc = 0;
    resp.GetReturnCode(&rc);
    EXPECT_EQ(rc, 2u);
}

TEST_F(SessionTest, ResponseWithAnotherContextIsNotTaken) {
    BeginOk();
    session.SetTimeout(100);
    // The simulator answers with a context other than the one sent, here 6 for 5, as the last
    // receive shows.
    sim.SetBehaviour(2, 0x7E, {Behaviour::WrongContext, 0, 0});
    const zrBrivetNode server = Node(zrNode::Server, 0);
    zrCmdFrame cmd;
    cmd.SetCmdID(0x7E);
    cmd.SetContext(5);
    ASSERT_TRUE(session.SendFrame(&cmd, server));
    zrRespFrame resp;
    unsigned char match[2] = {0x7E, 5};
    EXPECT_FALSE(session.RecvFrame(&resp, server, match, 2, false));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    // The response that did not match is neither taken nor thrown away by the failed receive. It
    // stays queued for a caller that asks for its context.
    EXPECT_EQ(session.QueueSize(), 1u);
    match[1] = 6;
    EXPECT_TRUE(session.RecvFrame(&resp, server, match, 2, true));
}

TEST_F(SessionTest, SendTimesOutWhenTheServerStopsReading) {
    BeginOk();
    session.SetTimeout(50);
    // With nobody reading, the socket buffers on both sides fill up, and then SendFrame cannot
    // finish within its 50 ms.
    sim.SetReading(client, false);
    zrMiscFrame big;
    std::vector<unsigned char> payload(7000, 0xAB);
    ASSERT_TRUE(big.SetData(payload.data(), payload.size()));
    const zrBrivetNode other = Node(zrNode::Client, 1);
    // Counts the frames the buffers took before the time-out. The limit in the loop keeps the test
    // from running forever should a send never fail.
    int sent = 0;
    while (session.SendFrame(&big, other) && sent < 100000) ++sent;
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    EXPECT_GT(sent, 0);
    // A send that times out does not end the session.
    EXPECT_TRUE(session.SessionActive());
    sim.SetReading(client, true);
}

TEST_F(SessionTest, ConcurrentSendersNeverInterleaveFrames) {
    BeginOk();
    constexpr int kThreads = 8, kFrames = 150;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own frame, because SendFrame writes the addresses into the frame
            // it is given.
            zrMiscFrame f;
            // Sizes differ per thread and frame, so a torn frame shows as bad bytes; the
            // first two bytes number the thread's frames, so a reordering shows too.
            for (int i = 0; i < kFrames; ++i) {
                // Sizes run from 2 to at most 6001 bytes, below the 7184 a frame can carry. Thread
                // 1 sends 2 + (370 + 1000) % 6000 = 1372 bytes for i = 10, filled with 0x11.
                std::vector<unsigned char> body(static_cast<size_t>(2 + (i * 37 + t * 1000) % 6000),
                                                static_cast<unsigned char>(0x10 + t));
                body[0] = static_cast<unsigned char>(i >> 8);
                body[1] = static_cast<unsigned char>(i);
                f.SetData(body.data(), body.size());
                zrClient c;
                c.SetNodeId(static_cast<unsigned char>(t));
                if (!session.SendFrame(&f, c)) ++failed;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    // The two begin commands plus 8 * 150 frames make 1202 records.
    ASSERT_TRUE(sim.WaitForRecord(2 + kThreads * kFrames, zrtest::kEventWaitMs));
    const auto misc = RecordOf(brivetsim::kMisc);
    ASSERT_EQ(misc.size(), size_t{kThreads * kFrames});
    int perThread[kThreads] = {};
    for (auto& r : misc) {
        // The node id each sender used arrives as the destination channel and names the thread. It
        // is checked before it indexes perThread, since a torn frame could hold any value here.
        const int t = r.frame.destChannel;
        ASSERT_LT(t, kThreads);
        ASSERT_GE(r.frame.body.size(), 2u);
        // perThread[t] is the number of the next frame due from thread t. Frames of one thread
        // must arrive in the order they were sent; between threads no order is expected.
        EXPECT_EQ(r.frame.body[0] * 256 + r.frame.body[1], perThread[t]) << "thread " << t;
        ++perThread[t];
        EXPECT_TRUE(std::all_of(r.frame.body.begin() + 2, r.frame.body.end(), [&](uint8_t b) { return b == 0x10 + t; }));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kFrames);
}

// ---- receiving ------------------------------------------------------------------

TEST_F(SessionTest, ReceivesFramesOfEveryLengthAndKeepsTheStreamInStep) {
    BeginOk();
    Frame empty;
    empty.src = 1;
    empty.srcChannel = 2;
    empty.type = brivetsim::kMisc;
    Frame five = empty;
    five.body = {1, 2, 3, 4, 5};
    // The empty frame goes first. Reading a body for it, or losing count of its bytes, would make
    // the reader take the second frame's header from the wrong place.
    ASSERT_TRUE(sim.Send(client, empty));
    ASSERT_TRUE(sim.Send(client, five));
    zrMiscFrame a, b;
    ASSERT_TRUE(session.RecvFrame(&a, false)) << StatusText(session);
    ASSERT_TRUE(session.RecvFrame(&b, false)) << StatusText(session);
    // Starts at 99 so that the length 0 of the empty frame is seen to be written.
    unsigned short len = 99;
    a.GetDataLength(&len);
    EXPECT_EQ(len, 0);
    b.GetDataLength(&len);
    EXPECT_EQ(len, 5);
    unsigned char got[8] = {};
    size_t n = 0;
    b.GetData(got, sizeof got, &n);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(got[4], 5);
    // Frame lengths: compare with frames built to the same bytes.
    zrMiscFrame expectEmpty;
    // The simulator's frame left its destination at the default, so the frame compared with has to
    // carry 0 and 0 there for the two to be equal.
    expectEmpty.SetSrc(1);
    expectEmpty.SetSrcChannel(2);
    expectEmpty.SetDest(0);
    expectEmpty.SetDestChannel(0);
    EXPECT_TRUE(a == expectEmpty);
}

TEST_F(SessionTest, OversizedFrameIsReadAndDroppedAndReported) {
    BeginOk();
    // Data length 7185: padded to 7188 body bytes, more than a frame buffer holds.
    std::vector<uint8_t> raw = Bytes({1, 1, 3, 0, 7185 >> 8, 7185 & 0xFF, 3, 0});
    raw.resize(8 + 7188, 0x55);
    ASSERT_TRUE(sim.SendRaw(client, raw));
    // Arrives whole only if the reader skipped exactly the 7188 body bytes, padding included.
    // Skipping 7185 would leave it three bytes out of step.
    ASSERT_TRUE(sim.Send(client, Frame::Data(2, 3, 0, {0xA1, 0xA2})));
    // The good frame was sent after the oversized one, so once it is queued the drop has already
    // happened.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    zrDataFrame data;
    // The drop is reported first, although a good frame is queued. The failed call leaves that
    // frame in the queue for the next one.
    EXPECT_FALSE(session.RecvFrame(&data, false));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code),
              "receive failed: Frame with data length 7185 exceeds the receive buffer; dropped. ");
    EXPECT_EQ(code, 10u);
    ASSERT_TRUE(session.RecvFrame(&data, false)) << StatusText(session);
    unsigned char src = 0;
    data.GetSrcChannel(&src);
    EXPECT_EQ(src, 2);
    unsigned char payload[2] = {};
    data.GetPayload(payload);
    EXPECT_EQ(payload[1], 0xA2);
    EXPECT_TRUE(session.SessionActive());
}

// Builds a data frame from channel 1 that is too long for the receive buffer if dataLength is 7185
// or more. The body is rounded up to a multiple of four: 7185 gives 7188 and 65535 gives 65536.
// The sum is done in unsigned int, so it does not wrap at 16 bits.
std::vector<uint8_t> Oversized(uint16_t dataLength) {
    std::vector<uint8_t> raw = Bytes({1, 1, 3, 0, dataLength >> 8, dataLength & 0xFF, 3, 0});
    raw.resize(8 + ((dataLength + 3u) & ~3u), 0x55);
    return raw;
}

// The drop of an oversized frame is no failure of anyone else's transaction:
// commands after it succeed and take their own responses, and the report goes
// to the next receive of a frame that is not a response (a reader, whose frame
// it most likely was).
TEST_F(SessionTest, OversizedFrameDropLeavesTransactionsAlone) {
    BeginOk();
    ASSERT_TRUE(sim.SendRaw(client, Oversized(7185)));
    ASSERT_TRUE(sim.Send(client, Frame::Data(2, 3, 0, {0xA1})));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));  // the drop is behind
    uint64_t time = 0;
    // GetTime and Init each wait for a response of their own. They must neither fail because of
    // the pending drop nor use up its report, which the data receive below still has to find.
    EXPECT_TRUE(session.GetTime(&time)) << StatusText(session);
    zrChannel channel;
    ASSERT_TRUE(session.GetFirstChannel(&channel));
    EXPECT_TRUE(channel.Init(0)) << StatusText(channel);
    zrCmdFrame cmd;
    cmd.SetCmdID(0x7E);
    ASSERT_TRUE(session.SendFrame(&cmd, Node(zrNode::Server, 0)));
    zrRespFrame resp;
    EXPECT_TRUE(session.RecvFrame(&resp, Node(zrNode::Server, 0), 0x7E, false)) << StatusText(session);
    EXPECT_EQ(session.QueueSize(), 1u);  // only the data frame: no response left behind
    zrDataFrame data;
    unsigned int code = 0;
    // The report comes ahead of the queued frame even for a receive that does not wait. The same
    // call repeated then gets the frame.
    EXPECT_FALSE(session.RecvFrame(&data, true));
    EXPECT_EQ(StatusText(session, &code),
              "receive failed: Frame with data length 7185 exceeds the receive buffer; dropped. ");
    EXPECT_EQ(code, 10u);
    ASSERT_TRUE(session.RecvFrame(&data, true)) << StatusText(session);
    unsigned char ch = 0;
    data.GetSrcChannel(&ch);
    EXPECT_EQ(ch, 2);
}

// Drops are counted into one report, which a failing transaction carries along
// with its own failure; once given, it is not given again.
TEST_F(SessionTest, OversizedFrameDropsAreCountedAndGoWithTheNextFailure) {
    BeginOk();
    for (uint16_t length : {7185, 9000, 65535}) ASSERT_TRUE(sim.SendRaw(client, Oversized(length)));
    ASSERT_TRUE(sim.Send(client, Frame::Data(2, 3, 0, {0xA1})));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    // Makes GetTime fail for a reason of its own. The code stays the command's 6, not the 10 of a
    // receive failure, and the drops only add to the text.
    sim.SetBehaviour(zrNode::Server, 0x06, {Behaviour::ReturnCode, 0, 6});
    uint64_t time = 0;
    EXPECT_FALSE(session.GetTime(&time));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code),
              "invalid parameter(s): CMD_GET_TIME failed: 3 frames exceeding the receive buffer dropped, the last "
              "with data length 65535. ");
    EXPECT_EQ(code, 6u);
    EXPECT_EQ(session.QueueSize(), 1u);
    zrDataFrame data;
    // Succeeds at once, since the failed GetTime has already delivered the report.
    EXPECT_TRUE(session.RecvFrame(&data, true)) << StatusText(session);
}

TEST_F(SessionTest, LargestFrameIsReceivedWhole) {
    BeginOk();
    Frame big;
    big.src = 1;
    big.srcChannel = 1;
    big.type = brivetsim::kMisc;
    // 7184 is the largest body accepted; one byte more is dropped, as the tests above show. The
    // different last byte proves the end of the frame arrived too.
    big.body.assign(7184, 0x3C);
    big.body.back() = 0x77;
    ASSERT_TRUE(sim.Send(client, big));
    zrMiscFrame got;
    ASSERT_TRUE(session.RecvFrame(&got, false)) << StatusText(session);
    std::vector<unsigned char> data(8000);
    size_t n = 0;
    got.GetData(data.data(), data.size(), &n);
    ASSERT_EQ(n, 7184u);
    EXPECT_EQ(data[7183], 0x77);
}

TEST_F(SessionTest, PlainFrameTakesAnyTypeButResponsesTypedFrameOnlyItsOwn) {
    BeginOk();
    const zrBrivetNode server = Node(zrNode::Server, 0);
    zrCmdFrame cmd;
    cmd.SetCmdID(0x7E);
    ASSERT_TRUE(session.SendFrame(&cmd, server));
    // The response has to be queued before the other two are sent. It is then at the head, and a
    // plain receive must pass over it to reach the data frame behind it.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));  // the response
    ASSERT_TRUE(sim.Send(client, Frame::Data(4, 3, 0, {1})));
    Frame event;
    event.src = 1;
    event.srcChannel = 4;
    event.type = brivetsim::kEvent;
    event.body = {9, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(sim.Send(client, event));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 3; }));

    zrFrame any;
    unsigned char type = 0;
    ASSERT_TRUE(session.RecvFrame(&any, true));
    any.GetFrameType(&type);
    EXPECT_EQ(type, 3);
    ASSERT_TRUE(session.RecvFrame(&any, true));
    any.GetFrameType(&type);
    EXPECT_EQ(type, 4);
    EXPECT_FALSE(session.RecvFrame(&any, true));  // only the response is left
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    zrEventFrame ev;
    // A typed frame does not take a frame of another type, so the response survives this call and
    // is there for the next one.
    EXPECT_FALSE(session.RecvFrame(&ev, true));
    zrRespFrame resp;
    EXPECT_TRUE(session.RecvFrame(&resp, true));
    EXPECT_EQ(session.QueueSize(), 0u);
}

TEST_F(SessionTest, NodeReceiveMatchesSourceAndFirstByte) {
    BeginOk();
    Frame event;
    event.src = 1;
    event.srcChannel = 2;
    event.type = brivetsim::kEvent;
    // The first body byte of an event is its id, which the receive by node compares. An id of 0
    // asks for any.
    event.body = {7, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(sim.Send(client, event));
    event.body[0] = 8;
    ASSERT_TRUE(sim.Send(client, event));
    ASSERT_TRUE(sim.Send(client, Frame::Data(2, 3, 0, {5})));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 3; }));

    const zrBrivetNode ch2 = Node(zrNode::Channel, 2), ch3 = Node(zrNode::Channel, 3);
    zrEventFrame ev;
    EXPECT_FALSE(session.RecvFrame(&ev, ch3, 0, true));  // wrong source channel
    // All three frames come from channel 2. Taking event 8 leaves event 7 and the data frame, so
    // the plain receive below gets event 7 as the older one.
    ASSERT_TRUE(session.RecvFrame(&ev, ch2, 8, true));   // skips event 7
    unsigned char id = 0;
    ev.GetEventId(&id);
    EXPECT_EQ(id, 8);
    zrFrame any;
    ASSERT_TRUE(session.RecvFrame(&any, ch2, 0, true));  // plain frame, id 0: any non-response type
    // The variable id is used again here for the frame type; 4 is an event.
    any.GetFrameType(&id);
    EXPECT_EQ(id, 4);
    zrDataFrame data;
    EXPECT_TRUE(session.RecvFrame(&data, ch2, 0, true));
}

TEST_F(SessionTest, LongMatchComparesPastTheFirstFourBytes) {
    BeginOk();
    Frame event;
    event.src = 1;
    event.srcChannel = 2;
    event.type = brivetsim::kEvent;
    // The two events differ only in byte 7, the low byte of the time stamp. A comparison that
    // stopped after four bytes would take this first one, with stamp 9, instead of the second with
    // stamp 8.
    event.body = {7, 1, 0, 0, 0, 0, 0, 9, 0xAA};
    ASSERT_TRUE(sim.Send(client, event));
    event.body[7] = 8;
    ASSERT_TRUE(sim.Send(client, event));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 2; }));
    zrEventFrame ev;
    unsigned char match[8] = {7, 1, 0, 0, 0, 0, 0, 8};
    ASSERT_TRUE(session.RecvFrame(&ev, Node(zrNode::Channel, 2), match, 8, true));
    unsigned int stamp = 0;
    ev.GetTimestamp(&stamp);
    EXPECT_EQ(stamp, 8u);
    // The only event that fits has been taken. The other one stays until the match asks for its 9.
    EXPECT_FALSE(session.RecvFrame(&ev, Node(zrNode::Channel, 2), match, 8, true));
    match[7] = 9;
    EXPECT_TRUE(session.RecvFrame(&ev, Node(zrNode::Channel, 2), match, 8, true));
}

TEST_F(SessionTest, TakingFromAnywhereKeepsTheRestInArrivalOrder) {
    BeginOk();
    // Channels 1..9 in order; take 5, 1, 9, 4, then the rest must come 2, 3, 6, 7, 8.
    for (uint8_t ch = 1; ch <= 9; ++ch) ASSERT_TRUE(sim.Send(client, Frame::Data(ch, 3, 0, {ch})));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 9; }));
    zrDataFrame data;
    // Covers removal from the middle (5), the head (1), the tail (9), and next to a gap already
    // made (4, whose neighbour is now 6).
    for (uint8_t ch : {5, 1, 9, 4}) ASSERT_TRUE(session.RecvFrame(&data, Node(zrNode::Channel, ch), 0, true)) << int(ch);
    for (uint8_t want : {2, 3, 6, 7, 8}) {
        ASSERT_TRUE(session.RecvFrame(&data, true));
        unsigned char ch = 0;
        data.GetSrcChannel(&ch);
        EXPECT_EQ(ch, want);
    }
    EXPECT_EQ(session.QueueSize(), 0u);
}

TEST_F(SessionTest, ReceiveWithoutSessionOrFrames) {
    zrFrame f;
    // Without a session there is nothing to wait for, so this ends with "Session not active" and
    // 10. With a session, an empty queue gives "timed out" and 13, even for the call below that
    // does not wait.
    EXPECT_FALSE(session.RecvFrame(&f, false));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "receive failed: Session not active. ");
    EXPECT_EQ(code, 10u);
    BeginOk();
    EXPECT_FALSE(session.RecvFrame(&f, true));
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    session.SetTimeout(20);
    EXPECT_FALSE(session.RecvFrame(&f, false));
    EXPECT_EQ(code, 13u);
}

TEST_F(SessionTest, WaitingCallerGetsAFrameThatArrivesLater) {
    BeginOk();
    session.SetTimeout(2000);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim.Send(client, Frame::Data(3, 3, 0, {0x42}));
    });
    zrDataFrame data;
    // An EXPECT, so that join is reached after a failure as well. Destroying a std::thread that
    // has not been joined ends the program.
    EXPECT_TRUE(session.RecvFrame(&data, false)) << StatusText(session);
    later.join();
    unsigned char ch = 0;
    data.GetSrcChannel(&ch);
    EXPECT_EQ(ch, 3);
}

TEST_F(SessionTest, FlushQueueWhileACallerWaitsKeepsItWaiting) {
    BeginOk();
    session.SetTimeout(2000);
    ASSERT_TRUE(sim.Send(client, Frame::Data(1, 3, 0, {1})));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        // Waits for an event, so the queued data frame does not satisfy it. Whether the flush
        // comes before or during the wait, the event sent afterwards must still reach it.
        zrEventFrame ev;
        got = session.RecvFrame(&ev, false);
    });
    session.FlushQueue();
    EXPECT_EQ(session.QueueSize(), 0u);
    Frame event;
    event.src = 1;
    event.srcChannel = 1;
    event.type = brivetsim::kEvent;
    event.body.assign(8, 0);
    ASSERT_TRUE(sim.Send(client, event));
    waiter.join();
    EXPECT_TRUE(got);
}

TEST_F(SessionTest, LateResponseAfterZeroTimeoutIsDroppedAndTheNextOneQueued) {
    BeginOk();
    const zrBrivetNode server = Node(zrNode::Server, 0);
    // The delays of 30 and 120 put the abandoned response ahead of the awaited one. By the time
    // the second has been taken, the first has come in and been dealt with.
    sim.SetBehaviour(2, 0x7D, {Behaviour::Late, 30, 0});
    sim.SetBehaviour(2, 0x7E, {Behaviour::Late, 120, 0});
    session.SetTimeout(0);
    zrCmdFrame first;
    first.SetCmdID(0x7D);
    ASSERT_TRUE(session.SendFrame(&first, server));
    zrRespFrame resp;
    EXPECT_FALSE(session.RecvFrame(&resp, server, 0x7D, false));  // gives up at once
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    zrCmdFrame second;
    second.SetCmdID(0x7E);
    ASSERT_TRUE(session.SendFrame(&second, server));
    // Raised after the second send, so that the next receive can wait long enough for the delayed
    // answer. At 0 it would give up at once, like the first.
    session.SetTimeout(2000);
    ASSERT_TRUE(session.RecvFrame(&resp, server, 0x7E, false)) << StatusText(session);
    EXPECT_EQ(session.QueueSize(), 0u);  // the first response was dropped, not queued
    EXPECT_FALSE(session.RecvFrame(&resp, server, 0x7D, true));
}

// ---- the connection breaking ---------------------------------------------------------

struct CloseCase {
    // The name of the case. The other two fields say whether the connection is cut partway through
    // a frame, and how many whole frames are queued before that.
    const char* name;
    bool midFrame;
    int queued;
};
void PrintTo(const CloseCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ConnectionClosed : public SessionTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ConnectionClosed, IsReportedOnceThenQueuedFramesAreTaken) {
    const auto& p = GetParam();
    BeginOk();
    if (p.queued) {
        ASSERT_TRUE(sim.SendRepeated(client, Frame::Data(1, 3, 0, {1}), static_cast<size_t>(p.queued)));
    }
    // The frames must be in the queue before the connection closes, so that the count after it is
    // exact. With none sent, this holds at once.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == static_cast<size_t>(p.queued); }));
    ASSERT_TRUE(sim.CloseClient(client, p.midFrame));
    ASSERT_TRUE(Eventually([&] { return !session.SessionActive(); }));
    EXPECT_EQ(session.QueueSize(), static_cast<size_t>(p.queued));  // the cut frame is not queued
    zrDataFrame data;
    unsigned int code = 0;
    // The closure is reported before the queued frames are handed out. "Session not active."
    // stands in front only when the queue is empty, since then nothing is left to take.
    EXPECT_FALSE(session.RecvFrame(&data, false));
    const std::string text = StatusText(session, &code);
    EXPECT_EQ(code, 10u);
    if (p.queued) {
        EXPECT_EQ(text, "receive failed: recv(): connection has been closed. ");
        for (int i = 0; i < p.queued; ++i) EXPECT_TRUE(session.RecvFrame(&data, false)) << StatusText(session);
    } else {
        EXPECT_EQ(text, "receive failed: Session not active. recv(): connection has been closed. ");
    }
    EXPECT_FALSE(session.RecvFrame(&data, false));
    EXPECT_EQ(StatusText(session, &code), "receive failed: Session not active. ");
    zrCmdFrame cmd;
    EXPECT_FALSE(session.SendFrame(&cmd, Node(zrNode::Server, 0)));
    EXPECT_EQ(StatusText(session, &code), "Session not active.");
    // The closure has already ended the session, so there is none left to end.
    EXPECT_FALSE(session.EndSession(true));
    // The object can begin again.
    BeginOk();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionClosed,
                         ::testing::Values(CloseCase{"AtOnceWithFramesQueued", false, 2},
                                           CloseCase{"AtOnceWithEmptyQueue", false, 0},
                                           CloseCase{"MidFrameWithFramesQueued", true, 1}),
                         zrtest::CaseName());

// A caller waiting for a frame when the session ends under it, because the
// server closes the connection or another thread ends the session: it fails at
// once with what the next receive would report, not after its time-out.
enum class Waits { ServiceCommand, ChannelCommand, DataFrame };
// The operation that is waiting. It is combined with each EndCase, because the report must read
// the same whichever call receives it.
struct WaitCase {
    const char* name;
    Waits kind;
};
struct EndCase {
    const char* name;
    bool serverCloses;
    const char* text;
};

// Prints the name only. Without an overload GoogleTest would show the bytes of the struct, pointer
// values included.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndWhileWaiting : public SessionTest, public ::testing::WithParamInterface<std::tuple<WaitCase, EndCase>> {};

TEST_P(EndWhileWaiting, WakesTheWaiterAtOnceWithTheReport) {
    const auto& [w, e] = GetParam();
    BeginOk();
    // A time-out far beyond the wake-up bound, so that waking on the report and
    // timing out can never be mistaken for each other on a slow machine.
    session.SetTimeout(60000);
    // With both commands left unanswered, the command cases can return early only because the
    // session ends. The data frame case needs nothing set, as no frame is sent to it.
    sim.SetBehaviour(zrNode::Server, 0x06, {Behaviour::NoAnswer, 0, 0});   // CMD_GET_TIME
    sim.SetBehaviour(zrNode::Channel, 0x01, {Behaviour::NoAnswer, 0, 0});  // CMD_INIT
    zrChannel channel;
    ASSERT_TRUE(session.GetFirstChannel(&channel)) << StatusText(session);
    // Taken before the ender starts, so its delay is always inside the measured wait.
    const auto start = std::chrono::steady_clock::now();
    // serverCloses is copied by an init-capture because e is a structured binding, which C++17
    // does not let a lambda capture.
    std::thread ender([&, serverCloses = e.serverCloses] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (serverCloses) sim.CloseClient(client);
        else session.EndSession(false);
    });
    bool ok = true;
    unsigned int code = 0;
    std::string text;
    switch (w.kind) {
        case Waits::ServiceCommand: {
            uint64_t time = 0;
            ok = session.GetTime(&time);
            text = StatusText(session, &code);
            break;
        }
        // The status of a channel command is read from the channel object, not from the session.
        case Waits::ChannelCommand:
            ok = channel.Init(0);
            text = StatusText(channel, &code);
            break;
        case Waits::DataFrame: {
            zrDataFrame f;
            ok = session.RecvFrame(&f, false);
            text = StatusText(session, &code);
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ender.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 10u);
    EXPECT_EQ(text, e.text);
    // The lower bound proves that the call was really waiting and did not fail before the ender
    // acted. The upper one is half the time-out, so waiting it out cannot pass.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(30000));
    // The receive thread wakes the waiter as soon as it sees the closure, and
    // ends the session just after.
    EXPECT_TRUE(Eventually([&] { return !session.SessionActive(); }));
    // The report was given once.
    zrDataFrame f;
    // The waiter has used up the report, so the reason for the closure no longer appears here,
    // whichever side ended the session.
    EXPECT_FALSE(session.RecvFrame(&f, false));
    EXPECT_EQ(StatusText(session, &code), "receive failed: Session not active. ");
    BeginOk();
}

// Three waits times two endings give six tests. Only a closure by the server adds the recv() text;
// ending the session from another thread gives the first sentence alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndWhileWaiting,
    ::testing::Combine(
        ::testing::Values(WaitCase{"ServiceCommand", Waits::ServiceCommand},
                          WaitCase{"ChannelCommand", Waits::ChannelCommand}, WaitCase{"DataFrame", Waits::DataFrame}),
        ::testing::Values(
            EndCase{"ServerCloses", true, "receive failed: Session not active. recv(): connection has been closed. "},
            EndCase{"EndSessionOnAnotherThread", false, "receive failed: Session not active. "})),
    [](const ::testing::TestParamInfo<std::tuple<WaitCase, EndCase>>& tc) {
        // Gives names such as ServiceCommand_ServerCloses. GoogleTest requires them to be unique
        // and made of letters, digits and underscores.
        return std::string(std::get<0>(tc.param).name) + "_" + std::get<1>(tc.param).name;
    });

// A caller that asks for a frame after the session has ended, with frames still
// queued but none of them its own, fails at once too: nothing can come any more.
TEST_F(SessionTest, WaitForAFrameThatCannotComeAnyMoreFailsAtOnce) {
    BeginOk();
    // Twice the bound checked below, so a receive that waited out its time would fail the test.
    session.SetTimeout(3000);
    ASSERT_TRUE(sim.Send(client, Frame::Data(1, 3, 0, {1})));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    ASSERT_TRUE(session.EndSession(false));
    zrEventFrame event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.RecvFrame(&event, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "receive failed: Session not active. ");
    EXPECT_EQ(code, 10u);
    zrDataFrame data;
    EXPECT_TRUE(session.RecvFrame(&data, false)) << StatusText(session);  // the queued one is still there
}

// ---- notifications ------------------------------------------------------------------

std::mutex g_cbMutex;
std::condition_variable g_cbChanged;
// Globals, because the callbacks are plain functions without arguments and have no other way to
// reach a test's state. They are read and changed only under g_cbMutex, since a callback may run
// on another thread than the test.
int g_general = 0, g_node = 0, g_other = 0;
// Counts one call and wakes ExpectCounts. The inner block releases the mutex before notifying, so
// the woken thread does not run straight into a held lock.
void Bump(int& which) {
    {
        std::lock_guard<std::mutex> lock(g_cbMutex);
        ++which;
    }
    g_cbChanged.notify_all();
}
void OnGeneral() { Bump(g_general); }
void OnNode() { Bump(g_node); }
void OnOther() { Bump(g_other); }

class Notifications : public SessionTest {
protected:
    // The counts outlive a test when several run in one process, so each test sets them back to 0
    // before it registers anything.
    void SetUp() override {
        SessionTest::SetUp();
        std::lock_guard<std::mutex> lock(g_cbMutex);
        g_general = g_node = g_other = 0;
    }
    // Waits for the callback counts to reach (general, node, other) and checks they stay there.
    void ExpectCounts(int general, int node, int other) {
        std::unique_lock<std::mutex> lock(g_cbMutex);
        // The comparison is >=, so a count that is too high ends the wait and shows in the exact
        // checks below. The result of wait_for is not needed: after a time-out the same checks
        // name the count that fell short. The lock stays held through them, so the three values
        // belong together.
        g_cbChanged.wait_for(lock, std::chrono::milliseconds(zrtest::kEventWaitMs),
                             [&] { return g_general >= general && g_node >= node && g_other >= other; });
        EXPECT_EQ(g_general, general);
        EXPECT_EQ(g_node, node);
        EXPECT_EQ(g_other, other);
    }
    // Sends one data frame and waits until it is queued. These tests take no frames out, so
    // queuedAfter is the number sent so far in the session: 1, 2, 3, 4 in the test below.
    void DataFrom(unsigned char channel, size_t queuedAfter) {
        ASSERT_TRUE(sim.Send(client, Frame::Data(channel, 3, 0, {1})));
        ASSERT_TRUE(Eventually([&] { return session.QueueSize() == queuedAfter; }));
    }
};

TEST_F(Notifications, NodeRegistrationWinsOverTheGeneralOne) {
    ASSERT_TRUE(session.SetOnRx(OnGeneral, 3));  // before the session: allowed
    BeginOk();
    ASSERT_TRUE(session.SetOnRx(OnGeneral, 3));
    // The same frame type is now registered twice, once in general and once for channel 2. A frame
    // from channel 2 must call OnNode alone, not both.
    ASSERT_TRUE(session.SetOnRx(OnNode, 3, Node(zrNode::Channel, 2)));
    DataFrom(2, 1);
    ExpectCounts(0, 1, 0);
    DataFrom(5, 2);
    ExpectCounts(1, 1, 0);
    // A null callback for the node brings the general one back.
    ASSERT_TRUE(session.SetOnRx(nullptr, 3, Node(zrNode::Channel, 2)));
    DataFrom(2, 3);
    ExpectCounts(2, 1, 0);
    // Registering a key again replaces its callback.
    ASSERT_TRUE(session.SetOnRx(OnOther, 3));
    // Channel 7 has no registration of its own, so the general one applies. That is now OnOther,
    // and the count of OnGeneral stays at 2.
    DataFrom(7, 4);
    ExpectCounts(2, 1, 1);
    unsigned int code = 1;
    StatusText(session, &code);
    EXPECT_EQ(code, 0u);
}

TEST_F(Notifications, EndSessionRemovesRegistrations) {
    BeginOk();
    ASSERT_TRUE(session.SetOnRx(OnGeneral, 3));
    ASSERT_TRUE(session.EndSession(true));
    BeginOk();
    // Nothing is registered in the new session, so this frame must call nobody.
    DataFrom(1, 1);
    // A call that must not happen cannot be waited for: expecting only zeros, ExpectCounts would
    // return at once. The second frame's callback gives it something to wait for, and a leftover
    // OnGeneral would show as a count above 0.
    ASSERT_TRUE(session.SetOnRx(OnOther, 3));
    DataFrom(1, 2);
    ExpectCounts(0, 0, 1);
}

}  // namespace
}  // namespace sessiontest
