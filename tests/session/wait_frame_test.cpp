// The waiting receive: its outcomes as values, its stop, and that it leaves
// the session's status to the callers of the other operations.
#include "session_fixture.h"
#include "support/wait.h"

#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Outcomes print by name in failure messages.
inline void PrintTo(zrWaitEnd end, std::ostream* os) {
    static const char* const kNames[] = {"Frame", "TimedOut", "Stopped", "Lost", "Report", "Refused"};
    const auto i = static_cast<size_t>(end);
    *os << (i < std::size(kNames) ? kNames[i] : "?");
}

namespace sessiontest {
namespace {

using brivetsim::Frame;
using zrtest::kEventWaitMs;

// A data frame of the channel with one data byte, to this session.
Frame DataFrom(uint8_t channel, uint8_t byte) { return Frame::Data(channel, 3, 0, {byte}); }

uint8_t FirstByte(const zrDataFrame& f) {
    unsigned char payload[zrDataFrame::kMaxPayload] = {};
    f.GetPayload(payload);
    return payload[0];
}

class WaitFrameTest : public SessionTest {
protected:
    // Sets a status no wait may overwrite: the failure of a receive from an empty queue.
    void MarkStatus() {
        zrDataFrame none;
        ASSERT_FALSE(session.RecvFrame(&none, true));
        session.GetLastOpStatus(&markCode, markText, sizeof markText - 1);
        ASSERT_NE(markCode, 0u);
    }
    void ExpectStatusKept() {
        unsigned int code = 0;
        char text[128] = {};
        session.GetLastOpStatus(&code, text, sizeof text - 1);
        EXPECT_EQ(code, markCode);
        EXPECT_STREQ(text, markText);
    }
    // Waits past reports (a lost connection may be reported first) for the next other outcome.
    zrWaitOutcome PastReports(zrFrame* frame, unsigned int timeout, zrWaitStop* stop = nullptr) {
        zrWaitOutcome o;
        for (int i = 0; i < 100; ++i) {
            o = session.WaitFrame(frame, timeout, stop);
            if (o.end != zrWaitEnd::Report) break;
        }
        return o;
    }
    unsigned int markCode = 0;
    char markText[128] = {};
};

TEST_F(WaitFrameTest, QueuedFrameIsTakenWithoutWaiting) {
    BeginOk();
    MarkStatus();
    ASSERT_TRUE(sim.Send(client, DataFrom(2, 0x41)));
    ASSERT_TRUE(zrtest::Eventually([&] { return session.QueueSize() == 1; }));
    zrDataFrame f;
    const zrWaitOutcome o = session.WaitFrame(&f, 0);
    ASSERT_EQ(o.end, zrWaitEnd::Frame) << o.text;
    EXPECT_TRUE(o.Got());
    EXPECT_EQ(FirstByte(f), 0x41);
    ExpectStatusKept();
}

TEST_F(WaitFrameTest, NothingWithinTheTimeOutIsTimedOutAndKeepsTheStatus) {
    BeginOk();
    MarkStatus();
    zrDataFrame f;
    for (unsigned int timeout : {0u, 1u, 20u}) {
        const zrWaitOutcome o = session.WaitFrame(&f, timeout);
        EXPECT_EQ(o.end, zrWaitEnd::TimedOut) << timeout;
        EXPECT_EQ(o.code, zrStatus::TimedOut) << timeout;
    }
    ExpectStatusKept();
}

TEST_F(WaitFrameTest, WaitWithoutLimitGetsTheFrameThatComesLater) {
    BeginOk();
    auto waiting = std::async(std::launch::async, [&] {
        zrDataFrame f;
        const zrWaitOutcome o = session.WaitFrame(&f, zrWaitForever);
        return std::make_pair(o.end, FirstByte(f));
    });
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 0x5A)));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    const auto [end, byte] = waiting.get();
    EXPECT_EQ(end, zrWaitEnd::Frame);
    EXPECT_EQ(byte, 0x5A);
}

// The stop ends a wait in progress or one that has not begun yet, and every
// later wait with it until it is reset.
TEST_F(WaitFrameTest, StopEndsTheWaitAndLaterOnesUntilReset) {
    BeginOk();
    zrWaitStop stop;
    auto waiting = std::async(std::launch::async, [&] {
        zrDataFrame f;
        return session.WaitFrame(&f, zrWaitForever, &stop).end;
    });
    stop.Stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), zrWaitEnd::Stopped);
    EXPECT_TRUE(stop.Stopped());

    ASSERT_TRUE(sim.Send(client, DataFrom(2, 0x01)));
    ASSERT_TRUE(zrtest::Eventually([&] { return session.QueueSize() == 1; }));
    zrDataFrame f;
    EXPECT_EQ(session.WaitFrame(&f, zrWaitForever, &stop).end, zrWaitEnd::Stopped);
    EXPECT_EQ(session.QueueSize(), 1u) << "a stopped wait takes no frame";
    stop.Reset();
    EXPECT_FALSE(stop.Stopped());
    EXPECT_EQ(session.WaitFrame(&f, zrWaitForever, &stop).end, zrWaitEnd::Frame);
    EXPECT_EQ(session.WaitFrame(&f, 0, &stop).end, zrWaitEnd::TimedOut);
}

// Many rounds of a stop racing a wait: each round ends, none hangs.
TEST_F(WaitFrameTest, StopRacingTheWaitAlwaysEndsIt) {
    BeginOk();
    for (int round = 0; round < 200; ++round) {
        zrWaitStop stop;
        std::thread stopper([&] { stop.Stop(); });
        zrDataFrame f;
        EXPECT_EQ(session.WaitFrame(&f, zrWaitForever, &stop).end, zrWaitEnd::Stopped) << round;
        stopper.join();
    }
}

TEST_F(WaitFrameTest, LostConnectionEndsAWaitWithoutLimit) {
    BeginOk();
    MarkStatus();
    auto waiting = std::async(std::launch::async, [&] {
        zrDataFrame f;
        return PastReports(&f, zrWaitForever);
    });
    ASSERT_TRUE(sim.CloseClient(client));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    const zrWaitOutcome o = waiting.get();
    EXPECT_EQ(o.end, zrWaitEnd::Lost) << o.text;
    EXPECT_EQ(o.code, zrStatus::ReceiveFailed);
    zrDataFrame f;
    EXPECT_EQ(PastReports(&f, 0).end, zrWaitEnd::Lost) << "nothing can come any more";
    ExpectStatusKept();
}

TEST_F(WaitFrameTest, NoSessionIsLost) {
    zrDataFrame f;
    EXPECT_EQ(session.WaitFrame(&f, zrWaitForever).end, zrWaitEnd::Lost);
}

// A frame the receive thread drops is reported to the consumer that is
// waiting, without a frame to wake it; the next frame is taken as usual.
TEST_F(WaitFrameTest, ReportWakesTheWaitingConsumer) {
    BeginOk();
    auto waiting = std::async(std::launch::async, [&] {
        zrDataFrame f;
        return session.WaitFrame(&f, zrWaitForever);
    });
    // A data frame whose header length (200) passes its 16-byte body.
    std::vector<uint8_t> raw = {1, 2, 3, 0, 0, 16, 3, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(sim.SendRaw(client, raw));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    const zrWaitOutcome o = waiting.get();
    EXPECT_EQ(o.end, zrWaitEnd::Report);
    EXPECT_NE(o.text.find("dropped"), std::string::npos) << o.text;
    ASSERT_TRUE(sim.Send(client, DataFrom(2, 0x77)));
    zrDataFrame f;
    const zrWaitOutcome next = session.WaitFrame(&f, static_cast<unsigned int>(kEventWaitMs));
    EXPECT_EQ(next.end, zrWaitEnd::Frame) << next.text;
    EXPECT_EQ(FirstByte(f), 0x77);
}

TEST_F(WaitFrameTest, NodeWaitTakesOnlyThatNodesFrames) {
    BeginOk();
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 0x10)));
    ASSERT_TRUE(sim.Send(client, DataFrom(2, 0x20)));
    ASSERT_TRUE(zrtest::Eventually([&] { return session.QueueSize() == 2; }));
    zrDataFrame f;
    ASSERT_EQ(session.WaitFrame(&f, Node(zrNode::Channel, 2), 0).end, zrWaitEnd::Frame);
    EXPECT_EQ(FirstByte(f), 0x20);
    EXPECT_EQ(session.WaitFrame(&f, Node(zrNode::Channel, 2), 0).end, zrWaitEnd::TimedOut);
    ASSERT_EQ(session.WaitFrame(&f, Node(zrNode::Channel, 1), 0).end, zrWaitEnd::Frame);
    EXPECT_EQ(FirstByte(f), 0x10);
}

TEST_F(WaitFrameTest, ArgumentsAreRefusedWithTheirStatus) {
    BeginOk();
    MarkStatus();
    zrDataFrame f;
    const zrWaitOutcome noFrame = session.WaitFrame(nullptr, 0);
    EXPECT_EQ(noFrame.end, zrWaitEnd::Refused);
    EXPECT_EQ(noFrame.code, zrStatus::InvalidParameter);
    const zrWaitOutcome channel0 = session.WaitFrame(&f, Node(zrNode::Channel, 0), 0);
    EXPECT_EQ(channel0.end, zrWaitEnd::Refused);
    EXPECT_EQ(channel0.code, zrStatus::InvalidChannel);
    ExpectStatusKept();
}


// A gathering wait ends once enough frames are queued, and leaves them queued.
TEST_F(WaitFrameTest, QueuedWaitEndsWhenTheBatchIsThereAndTakesNothing) {
    BeginOk();
    MarkStatus();
    auto waiting = std::async(std::launch::async, [&] { return session.WaitQueued(3, zrWaitForever).end; });
    for (uint8_t b : {1, 2, 3}) ASSERT_TRUE(sim.Send(client, DataFrom(1, b)));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), zrWaitEnd::Frame);
    EXPECT_EQ(session.QueueSize(), 3u);
    EXPECT_EQ(session.WaitQueued(3, 0).end, zrWaitEnd::Frame) << "already there";
    zrDataFrame f;
    for (uint8_t b : {1, 2, 3}) {
        ASSERT_EQ(session.WaitFrame(&f, 0).end, zrWaitEnd::Frame);
        EXPECT_EQ(FirstByte(f), b);
    }
    ExpectStatusKept();
}

TEST_F(WaitFrameTest, QueuedWaitShortOfTheBatchTimesOut) {
    BeginOk();
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 9)));
    ASSERT_TRUE(zrtest::Eventually([&] { return session.QueueSize() == 1; }));
    EXPECT_EQ(session.WaitQueued(2, 0).end, zrWaitEnd::TimedOut);
    EXPECT_EQ(session.WaitQueued(2, 20).end, zrWaitEnd::TimedOut);
    EXPECT_EQ(session.QueueSize(), 1u);
    EXPECT_EQ(session.WaitQueued(0, 0).end, zrWaitEnd::Refused);
}

// A consumer waiting for a frame gets it, even while another gathers: the
// gathering one counts only what stays queued.
TEST_F(WaitFrameTest, QueuedWaitLeavesFramesToAFrameWait) {
    BeginOk();
    zrWaitStop stop;
    auto gathering = std::async(std::launch::async, [&] { return session.WaitQueued(1, zrWaitForever, &stop).end; });
    zrDataFrame f;
    auto taking = std::async(std::launch::async, [&] { return session.WaitFrame(&f, zrWaitForever).end; });
    ASSERT_TRUE(sim.Send(client, DataFrom(2, 0x42)));
    ASSERT_EQ(taking.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    ASSERT_EQ(taking.get(), zrWaitEnd::Frame);
    EXPECT_EQ(FirstByte(f), 0x42);
    stop.Stop();
    ASSERT_EQ(gathering.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    // Either the frame was handed to the frame wait (the gathering one is stopped),
    // or it was queued first and ended the gathering wait before the frame wait took it.
    const zrWaitEnd end = gathering.get();
    EXPECT_TRUE(end == zrWaitEnd::Stopped || end == zrWaitEnd::Frame);
}

TEST_F(WaitFrameTest, QueuedWaitEndsOnStopAndOnALostConnection) {
    BeginOk();
    zrWaitStop stop;
    auto stopped = std::async(std::launch::async, [&] { return session.WaitQueued(5, zrWaitForever, &stop).end; });
    stop.Stop();
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), zrWaitEnd::Stopped);
    auto lost = std::async(std::launch::async, [&] {
        zrWaitOutcome o;
        for (int i = 0; i < 100; ++i) {
            o = session.WaitQueued(5, zrWaitForever);
            if (o.end != zrWaitEnd::Report) break;
        }
        return o.end;
    });
    ASSERT_TRUE(sim.CloseClient(client));
    ASSERT_EQ(lost.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready);
    EXPECT_EQ(lost.get(), zrWaitEnd::Lost);
}

// ---- the listener: frames taken on the receive thread

// Keeps what it is given; takes the frames take accepts.
class Recorder final : public zrFrameListener {
public:
    std::function<bool(uint8_t channel)> take = [](uint8_t) { return true; };

    bool OnFrame(const zrFrame& frame) override {
        unsigned char type = 0, channel = 0;
        frame.GetFrameType(&type);
        frame.GetSrcChannel(&channel);
        uint8_t byte = 0;
        if (type == zrFrame::Data) {
            zrDataFrame data;
            data = frame;
            byte = FirstByte(data);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!take(channel)) return false;
        m_frames.emplace_back(channel, byte);
        return true;
    }
    void OnEnd(const zrWaitOutcome& outcome) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ends.push_back(outcome);
    }
    std::vector<std::pair<uint8_t, uint8_t>> Frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<zrWaitOutcome> Ends() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends;
    }
    size_t LostCount() const {
        size_t n = 0;
        for (const zrWaitOutcome& o : Ends()) n += o.end == zrWaitEnd::Lost;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<uint8_t, uint8_t>> m_frames;  // channel, first data byte
    std::vector<zrWaitOutcome> m_ends;
};

class ListenerTest : public WaitFrameTest {
protected:
    void TearDown() override {
        session.SetListener(nullptr);
        WaitFrameTest::TearDown();
    }
    Recorder recorder;
};

using Taken = std::vector<std::pair<uint8_t, uint8_t>>;

TEST_F(ListenerTest, TakesFramesInOrderWithoutQueueingThemOrTouchingTheStatus) {
    BeginOk();
    MarkStatus();
    session.SetListener(&recorder);
    for (uint8_t b = 1; b <= 5; ++b) ASSERT_TRUE(sim.Send(client, DataFrom(b % 2 + 1, b)));
    ASSERT_TRUE(Eventually([&] { return recorder.Frames().size() == 5; }));
    EXPECT_EQ(recorder.Frames(), (Taken{{2, 1}, {1, 2}, {2, 3}, {1, 4}, {2, 5}}));
    EXPECT_EQ(session.QueueSize(), 0u);
    ExpectStatusKept();

    // Without the listener, frames are queued again.
    session.SetListener(nullptr);
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 0x66)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    EXPECT_EQ(recorder.Frames().size(), 5u);
}

TEST_F(ListenerTest, WhatItLeavesIsQueuedForTheReceives) {
    BeginOk();
    recorder.take = [](uint8_t channel) { return channel == 2; };
    session.SetListener(&recorder);
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 0x10)));
    ASSERT_TRUE(sim.Send(client, DataFrom(2, 0x20)));
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 0x11)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 2 && recorder.Frames().size() == 1; }));
    EXPECT_EQ(recorder.Frames(), (Taken{{2, 0x20}}));
    zrDataFrame f;
    ASSERT_EQ(session.WaitFrame(&f, 0).end, zrWaitEnd::Frame);
    EXPECT_EQ(FirstByte(f), 0x10);
    ASSERT_EQ(session.WaitFrame(&f, 0).end, zrWaitEnd::Frame);
    EXPECT_EQ(FirstByte(f), 0x11);
}

// A receive that is waiting gets its frame before the listener is asked, and
// commands get their responses while the listener takes everything else.
TEST_F(ListenerTest, WaitingReceivesAndCommandsComeFirst) {
    BeginOk();
    session.SetListener(&recorder);
    auto waiting = std::async(std::launch::async, [&] {
        zrDataFrame f;
        const zrWaitOutcome o = session.WaitFrame(&f, Node(zrNode::Channel, 1), zrWaitForever);
        return std::make_pair(o.end, FirstByte(f));
    });
    // Frames go to the listener until the wait is listed; the next one is the wait's.
    ASSERT_TRUE(Eventually([&] {
        if (waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        return sim.Send(client, DataFrom(1, 0x31)) && false;
    }));
    const auto [end, byte] = waiting.get();
    EXPECT_EQ(end, zrWaitEnd::Frame);
    EXPECT_EQ(byte, 0x31);

    // The listener takes every frame it is offered: a response offered to it would never reach its command.
    zrChannel channel;
    ASSERT_TRUE(session.GetFirstChannel(&channel)) << StatusText(session);
    EXPECT_TRUE(channel.Init(0)) << StatusText(channel);
}

TEST_F(ListenerTest, ReportsGoToTheListenerAndNotToTheNextReceive) {
    BeginOk();
    session.SetListener(&recorder);
    std::vector<uint8_t> raw = {1, 2, 3, 0, 0, 16, 3, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(sim.SendRaw(client, raw));
    ASSERT_TRUE(Eventually([&] { return !recorder.Ends().empty(); }));
    const zrWaitOutcome report = recorder.Ends().front();
    EXPECT_EQ(report.end, zrWaitEnd::Report);
    EXPECT_EQ(report.code, zrStatus::ReceiveFailed);
    EXPECT_NE(report.text.find("dropped"), std::string::npos) << report.text;
    session.SetListener(nullptr);
    zrDataFrame f;
    EXPECT_EQ(session.WaitFrame(&f, 0).end, zrWaitEnd::TimedOut) << "the report was the listener's";
}

// The end of each session is told once, whether the connection was lost or
// the session ended, and only after the session had begun.
TEST_F(ListenerTest, EachSessionsEndIsToldOnce) {
    session.SetListener(&recorder);
    ASSERT_FALSE(Begin("brivet", "not the password"));
    EXPECT_EQ(recorder.LostCount(), 0u) << "no session began";

    BeginOk();
    ASSERT_TRUE(sim.CloseClient(client));
    ASSERT_TRUE(Eventually([&] { return recorder.LostCount() == 1; }));
    const zrWaitOutcome lost = recorder.Ends().back();
    EXPECT_EQ(lost.code, zrStatus::ReceiveFailed);
    EXPECT_NE(lost.text.find("Session not active"), std::string::npos) << lost.text;

    BeginOk();
    EXPECT_EQ(recorder.LostCount(), 1u);
    ASSERT_TRUE(sim.Send(client, DataFrom(1, 0x42)));
    ASSERT_TRUE(Eventually([&] { return !recorder.Frames().empty(); })) << "the listener stays over sessions";
    session.EndSession(true);
    EXPECT_EQ(recorder.LostCount(), 2u) << "told before EndSession returned";
    session.EndSession(true);
    EXPECT_EQ(recorder.LostCount(), 2u);
}

}  // namespace
}  // namespace sessiontest
