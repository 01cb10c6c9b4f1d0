// Concurrency stress on one session object (run under the thread sanitizer in CI).
#include "session_fixture.h"

#include "core/session_state.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

namespace sessiontest {
namespace {

using zrbrivet::detail::SessionAccess;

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
    if (!SessionAccess::RunCommand(session, 2, 0, kCmd, data, sizeof data, &resp, "TEST")) return false;
    unsigned char back[4] = {};
    size_t got = 0;
    resp.GetRespData(back, sizeof back, &got);
    if (got != 4 || std::memcmp(back, data, 4) != 0) *mismatch = true;
    if (answeredTag) *answeredTag = Tag(back);
    return true;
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
