// Session internals: channel records, the queue's allocation-failure rule,
// context numbering and lifecycle races. Linked with the static test build.
#include "session_fixture.h"

#include "../support/channel_block.h"
#include "../support/case_name.h"

#include "core/session_state.h"

#include <session_probe.h>

#include <sim_net.h>

#include <atomic>
#include <map>
#include <memory>

namespace sessiontest {
namespace {

using brivetsim::Behaviour;
using brivetsim::Frame;
using zrbrivet::detail::SessionAccess;
using zrbrivet::detail::SessionProbe;

// Builds the fixed-width form the session stores: "5.0.0" with width 8 becomes five characters and
// three zeros. The text must fit, because a longer one is returned whole and not cut.
std::string Padded(const std::string& s, size_t width) {
    std::string out(width, '\0');
    out.replace(0, s.size(), s);
    return out;
}

// Compares what the session stored while beginning with the simulator's configuration, field by
// field.
TEST_F(SessionTest, ChannelRecordsAndDeviceTextsComeFromTheConfiguration) {
    BeginOk();
    auto& st = SessionAccess::State(session);
    const auto& cfg = sim.Config();
    EXPECT_EQ(st.clientId.load(), client);
    EXPECT_EQ(st.deviceName, Padded(cfg.name, 20));
    EXPECT_EQ(st.deviceVersion, Padded(cfg.version, 8));
    EXPECT_EQ(st.deviceSerial, Padded(cfg.serial, 20));
    // Stops on a differing count, because the loop indexes both lists by the same position.
    ASSERT_EQ(st.channels.size(), cfg.channels.size());
    for (size_t i = 0; i < cfg.channels.size(); ++i) {
        const auto& want = cfg.channels[i];
        const auto& got = st.channels[i];
        // Texts are held at full field width, 20, 20, 8 and 16 bytes, with their zero padding.
        EXPECT_EQ(got.name, Padded(want.name, 20));
        EXPECT_EQ(got.serial, Padded(want.serial, 20));
        EXPECT_EQ(got.version, Padded(want.version, 8));
        EXPECT_EQ(got.security, Padded(want.security, 16));
        EXPECT_EQ(got.validHeaderLengths, want.headerMask);
        EXPECT_EQ(got.dataMaxLength, want.dataMax);
        EXPECT_EQ(got.channelNumber, want.number);
        EXPECT_EQ(got.slot, want.slot);
        EXPECT_EQ(got.subtype, want.subtype);
    }
}

// Answers the configuration request with one handmade channel block, so that each numeric field
// has a known byte pattern.
TEST_F(SessionTest, RecordsOfOneBlockCarryEveryFieldInHostOrder) {
    sim.SetHandler(2, 0x03, [](brivetsim::Simulator&, const brivetsim::Request&) {
        brivetsim::Reply r;
        // The data is a 64-byte header followed by blocks of 80 bytes, one per channel; byte 48
        // holds the channel count.
        r.data.assign(64 + 80, 0);
        r.data[48] = 1;
        zrtest::PutChannelNumbers(r.data.data() + 64);
        return r;
    });
    // The handler has to be in place first, since the records are read while the session begins.
    BeginOk();
    auto& st = SessionAccess::State(session);
    ASSERT_EQ(st.channels.size(), 1u);
    const auto& c = st.channels[0];
    zrtest::ExpectChannelNumbers(c);
    // The handler left the name bytes at zero. An empty name still keeps its 20 bytes.
    EXPECT_EQ(c.name, std::string(20, '\0'));
}

struct ConfigCase {
    const char* name;
    // The channel count written into the header, which may differ from the number of blocks that
    // follow.
    int claimed;
    size_t dataBytes;
    // How many records the session must end up with.
    size_t records;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ConfigShapes : public SessionTest, public ::testing::WithParamInterface<ConfigCase> {};

// The number of records is limited both by the claimed count and by the whole 80-byte blocks that
// arrived.
TEST_P(ConfigShapes, RecordsOnlyFromWholeBlocksReceived) {
    const auto& p = GetParam();
    // Captures the case by value, because the simulator keeps the handler beyond this statement.
    sim.SetHandler(2, 0x03, [p](brivetsim::Simulator&, const brivetsim::Request&) {
        brivetsim::Reply r;
        r.data.assign(p.dataBytes, 0);
        // A reply of 48 bytes or fewer has no count byte, and writing one would run past its end.
        if (p.dataBytes > 48) r.data[48] = static_cast<uint8_t>(p.claimed);
        // Numbers each block at its byte 74. With 264 bytes, blocks 0 and 1 pass the test (139 and
        // 219 are below 264), while block 2 would need 299 and stays unnumbered.
        for (size_t i = 0; 64 + 80 * i + 75 < p.dataBytes; ++i) r.data[64 + 80 * i + 74] = static_cast<uint8_t>(i + 1);
        return r;
    });
    // Beginning must succeed even when the configuration data is cut short; only the records are
    // fewer.
    ASSERT_TRUE(Begin()) << StatusText(session);
    auto& st = SessionAccess::State(session);
    EXPECT_EQ(st.channels.size(), p.records);
    for (size_t i = 0; i < st.channels.size(); ++i) EXPECT_EQ(st.channels[i].channelNumber, i + 1);
}

// The second case holds (264 - 64) / 80 = 2.5 blocks and claims 5, so 2 records remain. The third
// has 30 bytes, too few for the count byte, so its claim of 3 is never sent.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigShapes,
                         ::testing::Values(ConfigCase{"NoChannels", 0, 64, 0},
                                           ConfigCase{"ClaimsMoreThanItHolds", 5, 64 + 80 * 2 + 40, 2},
                                           ConfigCase{"HeaderCutShort", 3, 30, 0},
                                           ConfigCase{"AllBlocksPresent", 3, 64 + 80 * 3, 3}),
                         [](const ::testing::TestParamInfo<ConfigCase>& tc) { return std::string(tc.param.name); });

// Follows one session object through begin, end and a second begin with a different configuration.
TEST_F(SessionTest, SecondSessionReplacesTheRecordsAndEndKeepsTheTexts) {
    BeginOk();
    // This reference is used across both sessions, so the state has to belong to the session
    // object and not to one connection.
    auto& st = SessionAccess::State(session);
    ASSERT_EQ(st.channels.size(), 4u);
    ASSERT_TRUE(session.EndSession(true));
    EXPECT_TRUE(st.channels.empty());
    EXPECT_EQ(st.deviceName, Padded(sim.Config().name, 20));  // the texts outlive the session
    sim.SetHandler(2, 0x03, [](brivetsim::Simulator& s, const brivetsim::Request&) {
        brivetsim::Reply r;
        r.data.assign(64 + 80, 0);
        // The device name sits at the very start of the configuration data.
        std::copy(s.Config().name.begin(), s.Config().name.end(), r.data.begin());
        r.data[48] = 1;
        r.data[64 + 74] = 9;
        return r;
    });
    BeginOk();
    // One record and not five: the new list takes the place of the old one instead of being added
    // to it.
    ASSERT_EQ(st.channels.size(), 1u);
    EXPECT_EQ(st.channels[0].channelNumber, 9);
}

// ---- the queue when memory runs out ------------------------------------------------------

struct OverflowCase {
    const char* name;
    // Frames waiting in the queue when the allocation fails.
    size_t queued;
    // Ten for each full hundred queued, so a remainder below one hundred counts for nothing.
    size_t discarded;
};
void PrintTo(const OverflowCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class QueueOverflow : public SessionTest, public ::testing::WithParamInterface<OverflowCase> {};

// Lets one queue allocation fail and follows the result: the oldest frames go, the new frame is
// still queued, and the next receive reports the loss.
TEST_P(QueueOverflow, DiscardsTenPercentPerHundredFromTheOldestEnd) {
    const auto& p = GetParam();
    BeginOk();
    // Queued frames carry their number in the context byte.
    for (size_t i = 0; i < p.queued; ++i)
        ASSERT_TRUE(sim.Send(client, Frame::Data(1, 3, 0, {1}, static_cast<uint8_t>(i))));
    // All frames must be queued before the failure is armed; otherwise it would hit one of them
    // instead of the extra frame sent below.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == p.queued; }));
    zrbrivet::detail::InjectQueueAllocationFailures(1);
    ASSERT_TRUE(sim.Send(client, Frame::Data(2, 3, 0, {1})));
    // The added 1 is the frame whose allocation failed at first. For 250 queued this gives 250 -
    // 20 + 1 = 231.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == p.queued - p.discarded + 1; }));
    zrDataFrame data;
    // The loss is reported as one failed receive ahead of the frames that are left.
    EXPECT_FALSE(session.RecvFrame(&data, true));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "receive failed:  rx queue full (memory allocation failed). " +
                                              std::to_string(p.discarded) + " frames discarded from queue. ");
    EXPECT_EQ(code, 10u);
    // The report was given once, so receiving now goes on with the surviving frames.
    ASSERT_TRUE(session.RecvFrame(&data, true));
    unsigned char context = 0;
    data.GetContext(&context);
    // Frames were numbered from 0, so with 20 discarded the first one left carries 20. At most 250
    // are queued, which keeps the numbers unique in one byte.
    EXPECT_EQ(context, static_cast<uint8_t>(p.discarded));  // the oldest survivor
}

// 99 holds no full hundred and loses nothing; 250 holds two and loses 2 x 10 = 20.
INSTANTIATE_TEST_SUITE_P(Cases, QueueOverflow,
                         ::testing::Values(OverflowCase{"NinetyNineQueued", 99, 0},
                                           OverflowCase{"TwoHundredFiftyQueued", 250, 20}),
                         [](const ::testing::TestParamInfo<OverflowCase>& tc) { return std::string(tc.param.name); });

// ---- session commands and their contexts ---------------------------------------------------

TEST_F(SessionTest, SessionCommandsCountContextsAndWrap) {
    // Sends 257 commands, one more than a byte can number, so the last one must carry the same
    // context as the first.
    BeginOk();
    sim.SetHandler(2, 0x7C, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
    // Drops the commands sent while beginning, so that entry 0 is the first counted command.
    sim.ClearRecord();
    zrRespFrame resp;
    for (int i = 0; i < 257; ++i)
        ASSERT_TRUE(SessionProbe::ServerCommand(session, 0x7C, nullptr, 0, &resp)) << StatusText(session);
    const auto rec = sim.Record();
    ASSERT_EQ(rec.size(), 257u);
    // The starting context is read and not assumed; only the steps of one from there are checked.
    const uint8_t first = rec[0].frame.body[1];
    for (size_t i = 0; i < rec.size(); ++i) EXPECT_EQ(rec[i].frame.body[1], static_cast<uint8_t>(first + i)) << i;
    // Begin's own commands never take a context from the counter.
    sim.ClearRecord();
    ASSERT_TRUE(session.EndSession(true));
    BeginOk();
    for (auto& r : sim.Record()) EXPECT_EQ(r.frame.body[1], 0);
    ASSERT_TRUE(SessionProbe::ServerCommand(session, 0x7C, nullptr, 0, &resp));
    // The counter belongs to the session object: after an end and a new begin it goes on at first
    // + 257, reduced to one byte.
    EXPECT_EQ(sim.Record().back().frame.body[1], static_cast<uint8_t>(first + 257));
}

// The same command refused with two codes. Code 6 has a text of its own in front of the command
// name, while for 18 the message starts with the name.
TEST_F(SessionTest, RefusedSessionCommandNamesTheCommand) {
    BeginOk();
    sim.SetBehaviour(2, 0x7C, {Behaviour::ReturnCode, 0, 6});
    zrRespFrame resp;
    EXPECT_FALSE(SessionProbe::ServerCommand(session, 0x7C, nullptr, 0, &resp));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "invalid parameter(s): CMD_TEST failed: ");
    EXPECT_EQ(code, 6u);
    sim.SetBehaviour(2, 0x7C, {Behaviour::ReturnCode, 0, 18});
    EXPECT_FALSE(SessionProbe::ServerCommand(session, 0x7C, nullptr, 0, &resp));
    EXPECT_EQ(StatusText(session, &code), "CMD_TEST failed: ");
    EXPECT_EQ(code, 18u);
}

// Four threads send through one session at once. A context given out twice would leave fewer than
// 256 different values in the record.
TEST_F(SessionTest, ConcurrentCommandsNeverShareAContext) {
    BeginOk();
    sim.SetHandler(2, 0x7C, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
    sim.ClearRecord();
    session.SetTimeout(5000);
    constexpr int kThreads = 4, kEach = 64;  // 256 commands: every context exactly once
    // Counted atomically and checked after the joins, because a fatal assertion inside a thread
    // would only leave that thread's function.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            zrRespFrame resp;
            for (int i = 0; i < kEach; ++i)
                if (!SessionProbe::ServerCommand(session, 0x7C, nullptr, 0, &resp)) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    std::map<int, int> seen;
    for (auto& r : sim.Record()) ++seen[r.frame.body[1]];
    // 256 commands with 256 different contexts means that each value was used exactly once.
    EXPECT_EQ(seen.size(), 256u);
}

TEST_F(SessionTest, SetOnRxFailsAtOnceWhileTheRegistrationLockIsHeld) {
    // Takes the lock that SetOnRx needs. A blocking attempt would hang here, as this same thread
    // holds it.
    std::unique_lock<std::mutex> held = SessionProbe::HoldRegistrations(session);
    EXPECT_FALSE(session.SetOnRx(nullptr, 3));
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "unavailable: Cannot register the callback; mutex lock failed. ");
    EXPECT_EQ(code, 14u);
    held.unlock();
    // The same call succeeds once the lock is free, so the refusal came from the lock and not from
    // the arguments.
    EXPECT_TRUE(session.SetOnRx(nullptr, 3));
}

TEST_F(SessionTest, OutstandingCountFollowsCommandsAndResponses) {
    BeginOk();
    // Leaves 0x7C unanswered, so each one sent stays in the outstanding count.
    sim.SetBehaviour(2, 0x7C, {Behaviour::NoAnswer, 0, 0});
    zrCmdFrame cmd;
    cmd.SetCmdID(0x7C);
    ASSERT_TRUE(session.SendFrame(&cmd, Node(zrNode::Server, 0)));
    ASSERT_TRUE(session.SendFrame(&cmd, Node(zrNode::Server, 0)));
    EXPECT_EQ(SessionProbe::Outstanding(session), 2u);
    // The third command raises the count and its response lowers it again, so it ends at 2 and not
    // 3.
    cmd.SetCmdID(0x7E);  // answered
    ASSERT_TRUE(session.SendFrame(&cmd, Node(zrNode::Server, 0)));
    // The queued response shows that the receive thread has handled it; checking the count earlier
    // could race with that thread.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    EXPECT_EQ(SessionProbe::Outstanding(session), 2u);
}

// A listener that never accepts, with its backlog full: connection attempts get no answer.
TEST_F(SessionTest, ConnectThatIsNeverAnsweredTimesOut) {
    namespace net = brivetsim::net;
    ASSERT_TRUE(net::Startup());
    uint16_t port = 0;
    // Port 0 lets the system choose a free port, which comes back through the last argument.
    const net::Handle listener = net::Listen("127.0.0.1", 0, &port);
    ASSERT_NE(listener, net::kInvalid);
    std::vector<std::thread> fillers;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<net::Handle> conns(80, net::kInvalid);
    for (size_t i = 0; i < conns.size(); ++i)
        fillers.emplace_back([&, i] { conns[i] = net::Connect("127.0.0.1", port); });
    // Connects beyond the backlog stay pending; give the backlog time to fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    session.SetTimeout(100);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, port));
    const auto waited = std::chrono::steady_clock::now() - t0;
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    EXPECT_FALSE(session.SessionActive());
    // The lower limit lies a little under the 100 ms time-out to allow for coarse timers.
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    // Must come before the joins, because threads whose connects are still pending would otherwise
    // keep them waiting.
    net::Close(listener);  // pending connects now fail
    for (auto& f : fillers) f.join();
    for (auto h : conns)
        if (h != net::kInvalid) net::Close(h);
    net::Cleanup();
}

// ---- the receive thread's wake-up ----------------------------------------------------------

// A session object whose wake-up (what ends the receive thread's wait at once)
// could not be created: BeginSession creates it again, and fails cleanly when
// that fails too, instead of starting a receive thread that cannot wait.
TEST_F(SessionTest, BeginFailsWhenTheWakeUpCannotBeCreated) {
    namespace platform = zrbrivet::platform;
    platform::InjectWakerFailures(2, 10055);  // the constructor's and BeginSession's
    // The first injected failure is used up here. The constructor does not report it, so the
    // object exists without a wake-up.
    zrBrivet local;
    EXPECT_FALSE(local.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port()));
    // Clears the injection so that no failure is left for the second attempt or for later tests.
    platform::InjectWakerFailures(0, 0);
    unsigned int code = 0;
    // The injected error number has to appear in the message, while the status code is the general
    // 999999.
    EXPECT_EQ(StatusText(local, &code), "Unable to create the receive thread's wake-up: error 10055");
    EXPECT_EQ(code, 999999u);
    EXPECT_FALSE(local.SessionActive());
    EXPECT_FALSE(SessionProbe::ReceiverRunning(local));
    EXPECT_TRUE(sim.WaitForClients(0, zrtest::kEventWaitMs));  // the connection was closed again

    // With a wake-up to be had, the same object begins, works and ends promptly.
    ASSERT_TRUE(local.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port())) << StatusText(local);
    EXPECT_TRUE(SessionProbe::WakerReady(local));
    zrRespFrame resp;
    sim.SetHandler(2, 0x7C, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
    EXPECT_TRUE(SessionProbe::ServerCommand(local, 0x7C, nullptr, 0, &resp)) << StatusText(local);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(local.EndSession(true));
    // Woken, the receive thread does not wait for its next poll to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

// ---- lifecycle races -----------------------------------------------------------------------

// The receive thread ends the session when the server closes the connection;
// callers end, restart and destroy the session at the same moment.
TEST_F(SessionTest, LifecycleRacesWithTheReceiveThread) {
    // Repeats the races 20 times, since a single round may meet only one order of events.
    for (int round = 0; round < 20; ++round) {
        // EndSession against the receive thread's own end.
        BeginOk();
        std::thread closer([&, c = client] { sim.CloseClient(c); });
        // Alternates the argument between rounds, true in even ones, so both ways of ending meet
        // the race.
        session.EndSession(round % 2 == 0);
        closer.join();
        // Either side may end the session first, so the test waits for the result without caring
        // who won.
        ASSERT_TRUE(Eventually([&] { return !session.SessionActive(); }));

        // BeginSession while the previous session's thread is ending it.
        BeginOk();
        sim.CloseClient(client);
        bool begun = false;
        // A begin may fail while the old session is still being ended, so it is tried again for up
        // to five seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!begun && std::chrono::steady_clock::now() < until) begun = Begin();
        ASSERT_TRUE(begun) << StatusText(session);
        // The loop began the session without BeginOk, so the client number is taken over here for
        // the close further down.
        client = sim.LastClient();

        // The destructor against the receive thread.
        auto local = std::make_unique<zrBrivet>();
        ASSERT_TRUE(local->BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port()));
        const int localClient = sim.LastClient();
        std::thread killer([&] { sim.CloseClient(localClient); });
        local.reset();
        // Joined within the round because the thread refers to localClient by reference.
        killer.join();

        // Senders and receivers while the session goes away under them.
        std::atomic<bool> run{true};
        // The results of sending and receiving are ignored: failures are expected once the session
        // is gone. What counts is that both loops can still be stopped and joined.
        std::thread sender([&] {
            zrMiscFrame f;
            while (run) session.SendFrame(&f, Node(zrNode::Client, 1));
        });
        std::thread receiver([&] {
            zrFrame f;
            while (run) session.RecvFrame(&f, true);
        });
        sim.CloseClient(client);
        session.EndSession(true);
        // Cleared only after the session has ended, so both threads keep calling into it during
        // the whole teardown.
        run = false;
        sender.join();
        receiver.join();
        EXPECT_FALSE(session.SessionActive());
    }
    // After all rounds the simulator must count no clients, which shows that each connection was
    // closed, those of the destroyed objects included.
    EXPECT_TRUE(sim.WaitForClients(0, zrtest::kEventWaitMs));
}

}  // namespace
}  // namespace sessiontest
