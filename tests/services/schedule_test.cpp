// Transmit schedules: wire bodies, the kept copies and the completion callbacks.
#include "services/services_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace servicestest {
namespace {

// A callback has no argument: the tests count through globals.
std::atomic<int> g_calls{0};
std::atomic<bool> g_otherThread{false};
std::thread::id g_testThread;
void Count() {
    g_otherThread = std::this_thread::get_id() != g_testThread;
    ++g_calls;
}

// An entry on channel 1 with a 4-byte message.
zrScheduleEntry Entry(uint32_t delay, uint32_t count, uint32_t interval, const Bytes& payload) {
    zrScheduleEntry e;
    e.SetDelay(delay);
    e.SetCount(count);
    e.SetInterval(interval);
    EXPECT_TRUE(BuilderAccess::SetEntryChannel(e, 1));
    EXPECT_TRUE(e.SetMsgFrame(DataFrame(payload)));
    return e;
}

// The body of a data frame with 4 payload bytes and nothing else.
Bytes MessageBody(const Bytes& payload) {
    return Concat({Hex("00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00"), payload});
}

class ScheduleTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        g_calls = 0;
        g_testThread = std::this_thread::get_id();
    }
    // A schedule that ends by itself quickly, or runs until stopped (iterations 0).
    zrSchedule Schedule(uint32_t iterations, uint32_t interval = 20) {
        zrSchedule s;
        s.SetIterations(iterations);
        EXPECT_TRUE(s.AddEntry(Entry(0, 2, interval, Hex("11 22 33 44"))));
        EXPECT_TRUE(s.AddEntry(Entry(1, 1, 0, Hex("55 66 77 88"))));
        return s;
    }
    void SendCompletion(uint32_t id) {
        brivetsim::Frame ev;
        ev.src = 0x10;
        ev.dest = brivetsim::kDestClient;
        ev.destChannel = static_cast<uint8_t>(client);
        ev.type = brivetsim::kEvent;
        ev.body = {4, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                   static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        ASSERT_TRUE(sim.Send(client, ev));
    }
};

TEST_F(ScheduleTest, StartSendsTheImageAndKeepsACopy) {
    zrSchedule s = Schedule(0, 5);
    s.SetCritical(true);
    ASSERT_TRUE(session.StartSchedule(&s, Count)) << StatusOf(session).text;
    const Sent sent = Only();
    EXPECT_EQ(sent.dest, 0x10);
    EXPECT_EQ(sent.destChannel, 0);
    EXPECT_EQ(sent.id, 0x70);
    const Bytes expected = Concat({Hex("00 00 00 00 00 00 00 01"),
                                   Hex("00 00 00 00 00 00 00 02 00 00 00 05 00 00 01 00"), MessageBody(Hex("11 22 33 44")),
                                   Hex("00 00 00 01 00 00 00 01 00 00 00 00 00 00 01 00"), MessageBody(Hex("55 66 77 88"))});
    EXPECT_EQ(expected.size(), 80u);
    EXPECT_EQ(sent.data, expected);
    EXPECT_EQ(BuilderAccess::ScheduleId(s), 1u);
    EXPECT_EQ(BuilderAccess::Callback(s), &Count);
    EXPECT_TRUE(session.ScheduleActive(&s));

    // A never started object with another id is not active; one with the same id is.
    zrSchedule other;
    EXPECT_FALSE(session.ScheduleActive(&other));
    BuilderAccess::SetScheduleId(other, 1);
    EXPECT_TRUE(session.ScheduleActive(&other));
}

TEST_F(ScheduleTest, CompletionRunsTheCallbackOnceOnItsOwnThreadAndQueuesTheEvent) {
    zrSchedule s = Schedule(1);
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    ASSERT_TRUE(Eventually([&] { return g_calls.load() == 1; }));
    EXPECT_TRUE(g_otherThread.load());
    EXPECT_FALSE(session.ScheduleActive(&s));
    // The frames went out: two of the first entry, one of the second.
    ASSERT_TRUE(sim.WaitForBusRecord(3, zrtest::kEventWaitMs));
    zrEventFrame ev;
    ASSERT_TRUE(session.RecvFrame(&ev, false)) << StatusOf(session).text;
    unsigned char id = 0;
    ev.GetEventId(&id);
    EXPECT_EQ(id, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_calls.load(), 1);
}

// A schedule can end before its start has been answered to the caller: the
// completion must not be lost, nor the copy kept for ever.
TEST_F(ScheduleTest, CompletionBeforeTheStartIsAnsweredStillRunsTheCallback) {
    std::atomic<bool> early{true};
    sim.SetHandler(0x10, 0x70, [this, &early](brivetsim::Simulator& s, const brivetsim::Request&) {
        brivetsim::Reply r;
        r.data = {0, 0, 0, 7};
        if (!early.exchange(false)) return r;
        brivetsim::Frame ev;
        ev.src = 0x10;
        ev.dest = brivetsim::kDestClient;
        ev.destChannel = static_cast<uint8_t>(client);
        ev.type = brivetsim::kEvent;
        ev.body = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
        s.Send(client, ev);  // goes out before the response
        return r;
    });
    zrSchedule s = Schedule(1);
    ASSERT_TRUE(session.StartSchedule(&s, Count)) << StatusOf(session).text;
    EXPECT_EQ(BuilderAccess::ScheduleId(s), 7u);
    ASSERT_TRUE(Eventually([&] { return g_calls.load() == 1; }));
    EXPECT_FALSE(session.ScheduleActive(&s));
    // Remembered only while a start is in flight: a later schedule with that id is kept.
    SendCompletion(7);
    zrEventFrame ev;
    ASSERT_TRUE(session.RecvFrame(&ev, false));
    ASSERT_TRUE(session.RecvFrame(&ev, false));
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    EXPECT_TRUE(session.ScheduleActive(&s));
}

// A completion that arrives while one start waits for its answer can belong only
// to that start (or to another start already in flight), never to a start sent
// after it: a later schedule that the device gives the same id runs on.
TEST_F(ScheduleTest, CompletionBeforeALaterStartIsNotClaimedByIt) {
    std::mutex m;
    std::vector<uint32_t> ids = {9, 5};  // first start, then second start
    sim.SetHandler(0x10, 0x70, [&](brivetsim::Simulator&, const brivetsim::Request&) {
        std::lock_guard<std::mutex> lock(m);
        brivetsim::Reply r;
        const uint32_t id = ids.front();
        ids.erase(ids.begin());
        r.data = {0, 0, 0, static_cast<uint8_t>(id)};
        return r;
    });
    // Both starts are answered late, so that the first is still in flight when the second goes out.
    brivetsim::Behaviour late;
    late.kind = brivetsim::Behaviour::Late;
    late.delayMs = 800;
    sim.SetBehaviour(0x10, 0x70, late);
    session.SetTimeout(5000);

    zrSchedule first = Schedule(0);
    std::atomic<bool> firstStarted{false};
    std::thread starter([&] { firstStarted = session.StartSchedule(&first, nullptr); });
    ASSERT_TRUE(sim.WaitForRecord(1, zrtest::kEventWaitMs));
    // The end of a schedule 5 the session does not know, seen while the first start waits.
    SendCompletion(5);
    zrEventFrame ev;
    ASSERT_TRUE(session.RecvFrame(&ev, false)) << StatusOf(session).text;

    zrSchedule second = Schedule(0);
    const bool secondStarted = session.StartSchedule(&second, Count);
    starter.join();
    ASSERT_TRUE(firstStarted.load());
    ASSERT_TRUE(secondStarted) << StatusOf(session).text;
    ASSERT_EQ(BuilderAccess::ScheduleId(first), 9u);
    ASSERT_EQ(BuilderAccess::ScheduleId(second), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_calls.load(), 0) << "the second schedule's callback ran for an earlier completion";
    EXPECT_TRUE(session.ScheduleActive(&second));
    EXPECT_TRUE(session.ScheduleActive(&first));

    // Its own completion still ends it.
    SendCompletion(5);
    ASSERT_TRUE(Eventually([&] { return g_calls.load() == 1; }));
    EXPECT_FALSE(session.ScheduleActive(&second));
}

// A completion that arrives while two starts wait belongs to whichever is given
// its id, once: the other start, given the same id later, keeps its schedule.
TEST_F(ScheduleTest, CompletionSeenByTwoStartsIsClaimedOnce) {
    std::mutex m;
    std::vector<uint32_t> ids = {6, 6};
    sim.SetHandler(0x10, 0x70, [&](brivetsim::Simulator&, const brivetsim::Request&) {
        std::lock_guard<std::mutex> lock(m);
        brivetsim::Reply r;
        r.data = {0, 0, 0, static_cast<uint8_t>(ids.front())};
        ids.erase(ids.begin());
        return r;
    });
    brivetsim::Behaviour late;
    late.kind = brivetsim::Behaviour::Late;
    late.delayMs = 800;
    sim.SetBehaviour(0x10, 0x70, late);
    session.SetTimeout(5000);

    zrSchedule first = Schedule(0), second = Schedule(0);
    std::atomic<bool> firstStarted{false};
    std::thread starter([&] { firstStarted = session.StartSchedule(&first, Count); });
    ASSERT_TRUE(sim.WaitForRecord(1, zrtest::kEventWaitMs));
    std::atomic<bool> secondStarted{false};
    std::thread secondStarter([&] { secondStarted = session.StartSchedule(&second, Count); });
    ASSERT_TRUE(sim.WaitForRecord(2, zrtest::kEventWaitMs));
    SendCompletion(6);
    starter.join();
    secondStarter.join();
    ASSERT_TRUE(firstStarted.load());
    ASSERT_TRUE(secondStarted.load());
    // The first answer claimed the completion; the second schedule with that id runs on.
    ASSERT_TRUE(Eventually([&] { return g_calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_TRUE(session.ScheduleActive(&second));
}

TEST_F(ScheduleTest, CompletionOfAnUnknownIdStartsNothingAndIsQueued) {
    zrSchedule s = Schedule(0);
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    SendCompletion(999);
    zrEventFrame ev;
    ASSERT_TRUE(session.RecvFrame(&ev, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_TRUE(session.ScheduleActive(&s));
}

TEST_F(ScheduleTest, CompletionWithoutCallbackRemovesTheCopy) {
    zrSchedule s = Schedule(0);
    ASSERT_TRUE(session.StartSchedule(&s, nullptr));
    SendCompletion(BuilderAccess::ScheduleId(s));
    zrEventFrame ev;
    ASSERT_TRUE(session.RecvFrame(&ev, false));
    EXPECT_FALSE(session.ScheduleActive(&s));
}

struct EndCase {
    const char* name;
    bool (*end)(zrBrivet&, zrSchedule*);
    uint8_t id;
    bool bodyIsId;
};
void PrintTo(const EndCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ScheduleEndTest : public ScheduleTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ScheduleEndTest, EndsWithoutCallback) {
    zrSchedule s = Schedule(0);
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    zrSchedule second = Schedule(0);
    ASSERT_TRUE(session.StartSchedule(&second, Count));
    sim.ClearRecord();
    ASSERT_TRUE(GetParam().end(session, &s)) << StatusOf(session).text;
    const Sent sent = Only();
    EXPECT_EQ(sent.dest, 0x10);
    EXPECT_EQ(sent.id, GetParam().id);
    EXPECT_EQ(sent.data, GetParam().bodyIsId ? Hex("00 00 00 01") : Bytes{});
    EXPECT_FALSE(session.ScheduleActive(&s));
    EXPECT_EQ(session.ScheduleActive(&second), GetParam().bodyIsId);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(sim.ScheduleCount(), GetParam().bodyIsId ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScheduleEndTest,
    ::testing::Values(EndCase{"Stop", [](zrBrivet& b, zrSchedule* s) { return b.StopSchedule(s); }, 0x71, true},
                      EndCase{"Kill", [](zrBrivet& b, zrSchedule*) { return b.KillSchedules(); }, 0x01, false}),
    CaseName());

struct RefusalCase {
    const char* name;
    uint8_t id;
    uint32_t code;
    bool (*op)(zrBrivet&, zrSchedule*);
    const char* text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ScheduleRefusalTest : public ScheduleTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ScheduleRefusalTest, LeavesObjectAndListAsTheyWere) {
    zrSchedule s = Schedule(0);
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    sim.SetBehaviour(0x10, GetParam().id, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, GetParam().code});
    EXPECT_FALSE(GetParam().op(session, &s));
    EXPECT_STATUS(session, GetParam().code, GetParam().text);
    EXPECT_EQ(BuilderAccess::ScheduleId(s), 1u);
    EXPECT_EQ(BuilderAccess::Callback(s), &Count);
    EXPECT_TRUE(session.ScheduleActive(&s));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ScheduleRefusalTest,
    ::testing::Values(
        RefusalCase{"Start", 0x70, 15, [](zrBrivet& b, zrSchedule* s) { return b.StartSchedule(s, nullptr); },
                    "buffer full: CMD_SCHED_TX failed: "},
        RefusalCase{"Stop", 0x71, 16, [](zrBrivet& b, zrSchedule* s) { return b.StopSchedule(s); },
                    "no such job: CMD_SCHED_KILL_TX failed: "},
        RefusalCase{"Kill", 0x01, 1, [](zrBrivet& b, zrSchedule*) { return b.KillSchedules(); },
                    "unknown error: CMD_INIT of SD_SCHED failed: "},
        RefusalCase{"Modify", 0x72, 6,
                    [](zrBrivet& b, zrSchedule* s) { return b.ModifyScheduleEntry(s, 0, DataFrame(Hex("01 02")), 0, 0); },
                    "invalid parameter(s): CMD_SCHED_MSG_REPLACE failed: "}),
    CaseName());

TEST_F(ScheduleTest, ModifyBodyAndEffectOnTheBus) {
    zrSchedule s;
    s.SetIterations(0);
    ASSERT_TRUE(s.AddEntry(Entry(0, 1000000, 5, Hex("11 22 33 44"))));
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    ASSERT_TRUE(sim.WaitForBusRecord(1, zrtest::kEventWaitMs));
    sim.ClearRecord();
    ASSERT_TRUE(session.ModifyScheduleEntry(&s, 0, DataFrame(Hex("AA BB CC DD")), 7, 0x1234)) << StatusOf(session).text;
    const Sent sent = Only();
    EXPECT_EQ(sent.id, 0x72);
    EXPECT_EQ(sent.data, Concat({Hex("00 00 00 01 00 07 12 34"), MessageBody(Hex("AA BB CC DD"))}));
    sim.ClearBusRecord();
    ASSERT_TRUE(sim.WaitForBusRecord(1, zrtest::kEventWaitMs));
    EXPECT_EQ(sim.BusRecord()[0].body, MessageBody(Hex("AA BB CC DD")));
    EXPECT_TRUE(session.ScheduleActive(&s));
    ASSERT_TRUE(session.StopSchedule(&s));
}

// Command data holds 7180 bytes: longer images are refused before anything is sent.
TEST_F(ScheduleTest, OversizedImagesAreRefusedLocally) {
    zrSchedule big;
    // Entry: 16 + 16 + 7144 = 7176 bytes; schedule: 8 + 7176 = 7184 bytes (fits the image, not a frame).
    ASSERT_TRUE(big.AddEntry(Entry(0, 1, 0, Bytes(7144, 0x5A)))) << StatusOf(big).text;
    EXPECT_FALSE(session.StartSchedule(&big, Count));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_EQ(StatusOf(session).text, "invalid parameter(s): Schedule of 7184 bytes exceeds the 7180 bytes of command data: ");
    EXPECT_EQ(BuilderAccess::ScheduleId(big), 0u);

    zrSchedule s = Schedule(0);
    ASSERT_TRUE(session.StartSchedule(&s, Count));
    sim.ClearRecord();
    // A 7192-byte frame makes an 8 + 7184-byte body.
    EXPECT_FALSE(session.ModifyScheduleEntry(&s, 0, DataFrame(Bytes(7168, 1)), 0, 0));
    EXPECT_EQ(StatusOf(session).code, 6u);
    // The largest body that fits goes out: 8 + 16 + 7156 = 7180.
    EXPECT_TRUE(session.ModifyScheduleEntry(&s, 0, DataFrame(Bytes(7156, 1)), 0, 0)) << StatusOf(session).text;
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].data.size(), 7180u);
}

// The callback gets no session: one still running when the session object is
// destroyed finishes without touching it (checked by the sanitizer builds).
std::mutex g_gateMutex;
std::condition_variable g_gate;
bool g_entered = false, g_release = false;
std::atomic<bool> g_finished{false};
void Blocking() {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_entered = true;
    g_gate.notify_all();
    g_gate.wait(lock, [] { return g_release; });
    g_finished = true;
}

TEST(ScheduleLifetimeTest, CallbackOutlivesTheSession) {
    brivetsim::Simulator sim;
    ASSERT_TRUE(sim.Start());
    auto session = std::make_unique<zrBrivet>();
    ASSERT_TRUE(session->BeginSession("127.0.0.1", "brivet", "brivet", 3, sim.Port()));
    zrSchedule s;
    s.SetIterations(1);
    zrScheduleEntry e;
    e.SetCount(1);
    ASSERT_TRUE(BuilderAccess::SetEntryChannel(e, 2));
    ASSERT_TRUE(e.SetMsgFrame(DataFrame(Hex("01"))));
    ASSERT_TRUE(s.AddEntry(e));
    ASSERT_TRUE(session->StartSchedule(&s, Blocking));
    {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        ASSERT_TRUE(g_gate.wait_for(lock, std::chrono::milliseconds(zrtest::kEventWaitMs), [] { return g_entered; }));
    }
    session.reset();
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_release = true;
    }
    g_gate.notify_all();
    EXPECT_TRUE(Eventually([] { return g_finished.load(); }));
    sim.Stop();
}

// A simulator that was stopped and started again runs schedules as before.
TEST(SchedulerRestartTest, RestartedSimulatorStartsSchedules) {
    brivetsim::Simulator sim;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sim.Start());
        zrBrivet session;
        ASSERT_TRUE(session.BeginSession("127.0.0.1", "brivet", "brivet", 3, sim.Port()));
        zrSchedule s;
        s.SetIterations(0);
        EXPECT_TRUE(session.StartSchedule(&s, nullptr)) << StatusOf(session).text;
        session.EndSession(true);
        sim.Stop();
    }
}

}  // namespace
}  // namespace servicestest
