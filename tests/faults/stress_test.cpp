// Concurrency stress on one session object (run under the thread sanitizer in CI).
#include "session_fixture.h"

#include <session_probe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace sessiontest {
namespace {

using brivetsim::Behaviour;
using zrbrivet::detail::SessionProbe;

constexpr uint8_t kCmd = 0x7C;

// Each response carries the command's context and a number the command sent, so
// a response handed to the wrong caller is seen.
brivetsim::Reply Echo(brivetsim::Simulator&, const brivetsim::Request& r) {
    brivetsim::Reply reply;
    reply.data.assign(r.Data(), r.Data() + r.DataSize());
    return reply;
}

uint32_t Tag(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Runs one command; *answeredTag gets the number its response carries.
bool EchoCommand(zrBrivet& session, uint32_t tag, bool* mismatch, uint32_t* answeredTag = nullptr) {
    const unsigned char data[4] = {static_cast<unsigned char>(tag >> 24), static_cast<unsigned char>(tag >> 16),
                                   static_cast<unsigned char>(tag >> 8), static_cast<unsigned char>(tag)};
    zrRespFrame resp;
    if (!SessionProbe::ServerCommand(session, kCmd, data, sizeof data, &resp)) return false;
    unsigned char back[4] = {};
    size_t got = 0;
    resp.GetRespData(back, sizeof back, &got);
    if (got != 4 || std::memcmp(back, data, 4) != 0) *mismatch = true;
    if (answeredTag) *answeredTag = Tag(back);
    return true;
}

// A channel's status is the outcome of its own operation. One thread's channel
// commands time out (the device never answers them) while two other threads keep
// failing session calls with a status of their own: every failed channel command
// must report its own time-out, never the other threads' failure.
TEST_F(SessionTest, ChannelReportsItsOwnFailureWhileAnotherThreadFails) {
    constexpr uint8_t kLoopbackOn = 0x45;
    sim.SetBehaviour(zrNode::Channel, kLoopbackOn, {Behaviour::NoAnswer, 0, 0});
    BeginOk();
    session.SetTimeout(2);
    zrChannel channel;
    ASSERT_TRUE(session.GetFirstChannel(&channel)) << StatusText(session);
    std::atomic<bool> done{false};
    auto fail = [&] {
        const zrBrivetNode server = Node(zrNode::Server, 0);
        while (!done) session.SendFrame(nullptr, server);  // status 6, again and again
    };
    std::thread others[2] = {std::thread(fail), std::thread(fail)};
    constexpr int kCommands = 500;
    int timedOut = 0;
    std::map<std::string, int> foreign;
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_FALSE(channel.EnableLoopback(true));
        unsigned int code = 0;
        const std::string text = StatusText(channel, &code);
        if (code == zrStatus::TimedOut) ++timedOut;
        else ++foreign[std::to_string(code) + " " + text];
    }
    done = true;
    for (auto& t : others) t.join();
    EXPECT_EQ(timedOut, kCommands);
    for (const auto& [status, count] : foreign) ADD_FAILURE() << count << " x another thread's status: " << status;
}

// 100,000 transactions from eight threads, each matched to its own response.
TEST_F(SessionTest, HundredThousandTransactionsEachGetTheirOwnResponse) {
    sim.SetHandler(2, kCmd, Echo);
    BeginOk();
    session.SetTimeout(10000);
    constexpr int kThreads = 8, kEach = 12500;
    std::atomic<int> failures{0}, mismatches{0};
    std::mutex firstMutex;
    std::string firstFailure;
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                bool mismatch = false;
                if (!EchoCommand(session, static_cast<uint32_t>(t) << 24 | static_cast<uint32_t>(i), &mismatch)) {
                    unsigned int code = 0;
                    const std::string text = StatusText(session, &code);
                    std::lock_guard<std::mutex> lock(firstMutex);
                    if (failures++ == 0) firstFailure = std::to_string(code) + " " + text;
                }
                if (mismatch) ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    std::printf("%d transactions in %lld ms\n", kThreads * kEach,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start).count()));
    EXPECT_EQ(failures, 0) << "first failure: " << firstFailure;
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(session.QueueSize(), 0u);
    EXPECT_TRUE(session.SessionActive());
    sim.ClearRecord();
}

// Commands and plain frames from eight threads at once: commands may go out
// with another thread's write. Every frame must reach the server whole, once,
// and in the order its thread sent it; every command gets its own response.
TEST_F(SessionTest, CommandsAndPlainFramesFromManyThreadsArriveWholeAndInOrder) {
    sim.SetHandler(2, kCmd, Echo);
    BeginOk();
    session.SetTimeout(10000);
    sim.ClearRecord();
    constexpr int kThreads = 8, kEach = 300;
    std::atomic<int> failures{0}, mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            zrMiscFrame misc;
            for (int i = 0; i < kEach; ++i) {
                bool mismatch = false;
                if (!EchoCommand(session, static_cast<uint32_t>(t) << 24 | static_cast<uint32_t>(i), &mismatch))
                    ++failures;
                if (mismatch) ++mismatches;
                // Sizes differ per frame, so a torn frame shows as bad bytes.
                std::vector<unsigned char> body(static_cast<size_t>(3 + (i * 53 + t * 700) % 3000),
                                                static_cast<unsigned char>(0x20 + t));
                body[0] = static_cast<unsigned char>(t);
                body[1] = static_cast<unsigned char>(i >> 8);
                body[2] = static_cast<unsigned char>(i);
                misc.SetData(body.data(), body.size());
                if (!session.SendFrame(&misc, Node(zrNode::Client, static_cast<unsigned char>(t)))) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    ASSERT_TRUE(sim.WaitForRecord(size_t{2} * kThreads * kEach, 30000));
    // Per thread: command 0, frame 0, command 1, frame 1, ...
    int next[kThreads] = {};
    for (const auto& r : sim.Record()) {
        int t = 0, i = 0;
        const auto& b = r.frame.body;
        if (r.frame.type == brivetsim::kCommand) {
            ASSERT_EQ(b.size(), 8u);
            t = b[4];
            i = b[6] << 8 | b[7];
            EXPECT_EQ(next[t] % 2, 0) << "thread " << t << ": command out of turn";
        } else {
            ASSERT_EQ(r.frame.type, brivetsim::kMisc);
            ASSERT_GE(b.size(), 3u);
            t = b[0];
            i = b[1] << 8 | b[2];
            EXPECT_EQ(next[t] % 2, 1) << "thread " << t << ": frame out of turn";
            EXPECT_TRUE(std::all_of(b.begin() + 3, b.end(), [&](uint8_t x) { return x == 0x20 + t; }))
                << "thread " << t << " frame " << i << " torn";
        }
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t] / 2) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], 2 * kEach) << "thread " << t;
}

// A command left to another thread's write learns of that write's failure at
// once, with the same error, instead of waiting out its time-out.
TEST_F(SessionTest, CommandLeftToAnotherWriterGetsThatWritersError) {
    sim.SetHandler(2, kCmd, Echo);
    BeginOk();
    session.SetTimeout(20000);
    // Every thread below ends with the same failure; its status is read under
    // the session's status lock, as the library's own readers do.
    auto status = [&](unsigned int* code) {
        const auto lock = SessionProbe::HoldStatusWrites(session);
        return StatusText(session, code);
    };
    auto pending = [&] { return SessionProbe::Pending(session); };
    // Holding the send lock keeps the first sender at the socket's door, so the
    // commands that follow are left to it.
    std::unique_lock<std::mutex> door = SessionProbe::HoldSendLock(session);
    unsigned int writerCode = 0;
    std::string writerText;
    std::thread writer([&] {
        zrMiscFrame f;
        const unsigned char body[4] = {1, 2, 3, 4};
        f.SetData(body, sizeof body);
        EXPECT_FALSE(session.SendFrame(&f, Node(zrNode::Client, 1)));
        writerText = status(&writerCode);
    });
    ASSERT_TRUE(Eventually([&] { return pending().first; }));
    constexpr int kCommands = 3;
    std::vector<unsigned int> codes(kCommands);
    std::vector<std::string> texts(kCommands);
    std::vector<std::thread> commands;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kCommands; ++c)
        commands.emplace_back([&, c] {
            bool mismatch = false;
            EXPECT_FALSE(EchoCommand(session, static_cast<uint32_t>(c), &mismatch));
            texts[static_cast<size_t>(c)] = status(&codes[static_cast<size_t>(c)]);
        });
    const bool allLeft = Eventually([&] { return pending().second == size_t{kCommands}; });
    // The connection breaks before the writer gets to it.
    zrbrivet::platform::Shutdown(SessionProbe::State(session).socket.load());
    door.unlock();
    writer.join();
    for (auto& th : commands) th.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(allLeft);
    // The writer finds the connection broken, or already closed by the receive
    // thread, which saw it break too; the commands learn the same, unless the
    // receive thread saw the break first: then it woke them with its report.
    const bool lost = writerCode > 10000 && writerText == "TCP/IP session lost ";
    const bool closed = writerCode == zrStatus::LibraryFailure && writerText == "Session not active.";
    // The status is the session's, one for all threads: a command that the
    // receive thread woke may write its failure after the writer's and before
    // the writer reads it (seen once under the thread sanitizer).
    const bool overwritten = writerCode == zrStatus::ReceiveFailed &&
                             writerText.rfind("receive failed: Session not active. ", 0) == 0;
    EXPECT_TRUE(lost || closed || overwritten) << writerCode << " " << writerText;
    for (int c = 0; c < kCommands; ++c) {
        const auto i = static_cast<size_t>(c);
        const bool writers = codes[i] == writerCode && texts[i] == writerText;
        const bool receivers = codes[i] == zrStatus::ReceiveFailed &&
                               texts[i].rfind("receive failed: Session not active. ", 0) == 0;
        EXPECT_TRUE(writers || receivers) << "command " << c << ": " << codes[i] << " " << texts[i];
    }
    // Nowhere near the 20 s the commands would otherwise have waited.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_FALSE(session.SessionActive());
    EXPECT_EQ(pending(), std::make_pair(false, size_t{0}));
    // The object serves a new session as before.
    session.SetTimeout(2000);
    ASSERT_TRUE(Begin()) << StatusText(session);
    bool mismatch = false;
    EXPECT_TRUE(EchoCommand(session, 7, &mismatch)) << StatusText(session);
    EXPECT_FALSE(mismatch);
}

// When the server stops reading, the caller that writes for the others gives up
// with its own time-out and hands back what it held: it is not kept writing for
// callers that go on sending commands.
TEST_F(SessionTest, WriterStuckOnAFullConnectionIsNotKeptWritingForOthers) {
    sim.SetHandler(2, kCmd, Echo);
    BeginOk();
    sim.SetReading(client, false);
    session.SetTimeout(50);
    zrMiscFrame big;
    std::vector<unsigned char> payload(7000, 0xAB);
    ASSERT_TRUE(big.SetData(payload.data(), payload.size()));
    const zrBrivetNode other = Node(zrNode::Client, 1);
    for (int sent = 0, full = 0; full < 5 && sent < 100000; ++sent) {
        if (session.SendFrame(&big, other)) full = 0;
        else ++full;
    }
    constexpr int kTimeoutMs = 300;
    session.SetTimeout(kTimeoutMs);
    auto pending = [&] { return SessionProbe::Pending(session); };
    // The timed sender takes the writer's part while the send lock is held here,
    // so the commands below are left to it; what is timed is its own call from
    // the moment it may write, not how long it waits its turn behind others.
    std::unique_lock<std::mutex> door = SessionProbe::HoldSendLock(session);
    bool sent = false;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration took{};
    std::thread writer([&] {
        sent = session.SendFrame(&big, other);
        took = std::chrono::steady_clock::now() - start;
    });
    ASSERT_TRUE(Eventually([&] { return pending().first; }));
    std::atomic<bool> stop{false};
    std::atomic<int> commands{0};
    std::vector<std::thread> senders;
    for (int c = 0; c < 3; ++c)
        senders.emplace_back([&, c] {
            for (uint32_t i = 0; !stop; ++i) {
                bool mismatch = false;
                EchoCommand(session, static_cast<uint32_t>(c) << 24 | i, &mismatch);
                ++commands;
            }
        });
    const bool handedOver = Eventually([&] { return pending().second >= 3; });
    start = std::chrono::steady_clock::now();
    door.unlock();
    // The others keep sending for a while longer than the writer should take.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(8 * kTimeoutMs));
    stop = true;
    for (auto& th : senders) th.join();
    writer.join();
    ASSERT_TRUE(handedOver);
    // A write that went through at once found room after all: nothing to show.
    if (sent && took < std::chrono::milliseconds(kTimeoutMs)) GTEST_SKIP() << "the connection was not full";
    std::printf("writer gave up after %lld ms; %d commands meanwhile\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                commands.load());
    // Its own time-out, plus at most one more for what it had taken on.
    EXPECT_LT(took, std::chrono::milliseconds(5 * kTimeoutMs));
    EXPECT_TRUE(session.SessionActive());
    sim.SetReading(client, true);
}

std::atomic<int> g_callbacks{0};
void CountCallback() { ++g_callbacks; }

// Transactions, receives, registrations, flushes and session ends from many
// threads on one object, while the server sends bus traffic and drops the
// connection now and then. Nothing may crash, hang or race; afterwards the
// object begins a clean session.
//
// A command that gave up leaves its response to arrive later and stay queued;
// once the 8-bit context has wrapped, a later command with the same context
// takes it (responses are matched by sender, command id and context only). So a
// response with another command's number is allowed only when that command
// failed or itself took a stale response (its own then arrived to be taken later);
// any other would be a response handed to the wrong caller.
TEST_F(SessionTest, EverythingAtOnceWithLostConnections) {
    sim.SetHandler(2, kCmd, Echo);
    sim.SetTraffic(1);
    BeginOk();
    session.SetTimeout(100);
    std::atomic<bool> stop{false};
    std::atomic<int> okCommands{0}, received{0}, begins{0};
    std::mutex tagsMutex;
    std::set<uint32_t> failedTags;
    std::vector<uint32_t> foreignTags;
    std::set<uint32_t> displacedTags;  // commands that took another's response
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; !stop; ++i) {
                bool mismatch = false;
                uint32_t answered = 0;
                const uint32_t tag = static_cast<uint32_t>(t) << 24 | i;
                const bool ok = EchoCommand(session, tag, &mismatch, &answered);
                if (!ok) std::this_thread::sleep_for(std::chrono::microseconds(200));  // no hot spin between sessions
                std::lock_guard<std::mutex> lock(tagsMutex);
                if (!ok) failedTags.insert(tag);
                else ++okCommands;
                if (mismatch) {
                    foreignTags.push_back(answered);
                    displacedTags.insert(tag);
                }
            }
        });
    threads.emplace_back([&] {
        zrDataFrame f;
        while (!stop)
            if (session.RecvFrame(&f, false)) ++received;
    });
    threads.emplace_back([&] {
        while (!stop) {
            session.SetOnRx(CountCallback, zrFrame::Data);
            session.SetOnRx(nullptr, zrFrame::Data, Node(zrNode::Channel, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {  // ends sessions and begins them again
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            session.EndSession(false);
            if (session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, sim.Port())) ++begins;
            session.FlushQueue();
        }
    });
    threads.emplace_back([&] {  // the server drops the connection
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(45));
            sim.CloseClient(sim.LastClient(), true);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& th : threads) th.join();
    sim.SetTraffic(0);
    for (uint32_t t : foreignTags)
        EXPECT_TRUE(failedTags.count(t) == 1 || displacedTags.count(t) == 1) << "response of a command still waiting: " << t;
    std::printf("%d commands answered, %zu failed, %zu stale responses taken after a context wrap, %d frames "
                "received, %d sessions begun\n",
                okCommands.load(), failedTags.size(), foreignTags.size(), received.load(), begins.load());
    EXPECT_GT(okCommands, 0);
    EXPECT_GT(begins, 0);

    session.EndSession(true);
    session.SetTimeout(2000);
    ASSERT_TRUE(Begin()) << StatusText(session);
    bool mismatch = false;
    EXPECT_TRUE(EchoCommand(session, 42, &mismatch)) << StatusText(session);
    EXPECT_FALSE(mismatch);
    // Wait out the notification threads still running the counter callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace sessiontest
