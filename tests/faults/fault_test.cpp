// The fault matrix: what the network and the server can do wrong, each case with
// its documented status, every frame that the server sent whole still queued,
// and the same session object beginning the next session afterwards.
#include "session_fixture.h"
#include "../support/case_name.h"

#include "core/transaction.h"

#include <session_probe.h>

#include <brivetsim/channels.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

// operator new for the whole program, replaced so that a case can make the
// allocations of one thread fail: every one while armed, or those of at least
// a given size.
namespace failing {
std::atomic<std::thread::id> g_thread{};
std::atomic<size_t> g_minSize{0};
std::atomic<unsigned long> g_failed{0};
void Start(std::thread::id thread, size_t minSize) {
    g_failed = 0;
    g_minSize = minSize;
    g_thread = thread;
}
void Stop() { g_thread = std::thread::id(); }
unsigned long Failed() { return g_failed; }
bool Fails(size_t n) {
    if (g_thread.load(std::memory_order_relaxed) != std::this_thread::get_id() || n < g_minSize) return false;
    ++g_failed;
    return true;
}
void* Allocate(size_t n) { return std::malloc(n == 0 ? 1 : n); }
// Out of line, so that the compiler does not take the free() of memory from
// operator new for a mismatch.
[[gnu::noinline]] void Release(void* p) { std::free(p); }
}  // namespace failing

void* operator new(std::size_t n) {
    void* p = failing::Fails(n) ? nullptr : failing::Allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return failing::Fails(n) ? nullptr : failing::Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { failing::Release(p); }
void operator delete[](void* p) noexcept { failing::Release(p); }
void operator delete(void* p, std::size_t) noexcept { failing::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { failing::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failing::Release(p); }

namespace sessiontest {
namespace {

using brivetsim::Behaviour;
using brivetsim::Frame;
using zrbrivet::detail::SessionProbe;

constexpr uint8_t kCmd = 0x7C;
const std::string kClosed = "recv(): connection has been closed. ";

class Faults : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        sim.SetHandler(2, kCmd, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
    }
    bool Command() {
        zrRespFrame resp;
        return SessionProbe::ServerCommand(session, kCmd, nullptr, 0, &resp);
    }
    // After any fault: the same object begins a new session with a server that
    // behaves, and runs a command in it.
    void ExpectReusable() {
        if (session.SessionActive()) {
            EXPECT_TRUE(session.EndSession(true));
        }
        session.FlushQueue();
        session.SetTimeout(2000);
        brivetsim::Simulator good;
        ASSERT_TRUE(good.Start());
        good.SetHandler(2, kCmd, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
        ASSERT_TRUE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, good.Port())) << StatusText(session);
        EXPECT_EQ(SessionProbe::State(session).channels.size(), good.Config().channels.size());
        EXPECT_TRUE(Command()) << StatusText(session);
        EXPECT_TRUE(session.EndSession(true));
        good.Stop();
    }
    static Frame DataFrame(uint8_t n) { return Frame::Data(1, 3, 1, {n, 1, 2, 3, 4}); }
};

// A port on which nothing listens: bound, then closed again.
uint16_t DeadPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(Faults, ConnectionRefused) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, DeadPort()));
    unsigned int code = 0;
    const std::string text = StatusText(session, &code);
    EXPECT_EQ(code, 999999u);
    EXPECT_TRUE(text == "Connect failed: socket pending error found" || text == "Unable to connect to the server") << text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_FALSE(session.SessionActive());
    ExpectReusable();
}

// A listening socket whose accept queue is full: the kernel drops further
// connection requests, so a connect to it neither completes nor fails.
class UnansweredListener {
public:
    UnansweredListener() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_listener, 0), 0);
        socklen_t len = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(c, F_SETFL, O_NONBLOCK);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~UnansweredListener() { Close(); }
    uint16_t Port() const { return m_port; }
    void Close() {
        for (int c : m_fillers) close(c);
        m_fillers.clear();
        if (m_listener >= 0) close(m_listener);
        m_listener = -1;
    }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

TEST_F(Faults, NothingAnswersTheConnect) {
    UnansweredListener listener;
    session.SetTimeout(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, listener.Port()));
    const auto took = std::chrono::steady_clock::now() - start;
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(session.SessionActive());
    listener.Close();
    ExpectReusable();
}

// The server closes the connection at a stage of BeginSession.
struct CloseStage {
    const char* name;
    uint8_t command;  // the command on whose arrival the server closes
    bool midFrame;    // first writes part of a frame
};
void PrintTo(const CloseStage& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class CloseDuringBegin : public Faults, public ::testing::WithParamInterface<CloseStage> {};

TEST_P(CloseDuringBegin, FailsWithTheClosureAndLeavesTheObjectIdle) {
    const auto& p = GetParam();
    sim.SetHandler(2, p.command, [p](brivetsim::Simulator& s, const brivetsim::Request& r) {
        s.CloseClient(r.client, p.midFrame);
        return brivetsim::Reply{};
    });
    session.SetTimeout(400);
    EXPECT_FALSE(Begin());
    unsigned int code = 0;
    const std::string text = StatusText(session, &code);
    // The closure is reported as a receive failure (10) with the receive thread's
    // text, whether it is seen before the wait for the response or during it.
    EXPECT_EQ(code, 10u);
    EXPECT_NE(text.find(kClosed), std::string::npos) << text;
    EXPECT_FALSE(session.SessionActive());
    EXPECT_EQ(SessionProbe::State(session).channels.size(), 0u);
    ExpectReusable();
}

INSTANTIATE_TEST_SUITE_P(Stages, CloseDuringBegin,
                         ::testing::Values(CloseStage{"OnRegistration", 0x50, false},
                                           CloseStage{"InRegistrationResponse", 0x50, true},
                                           CloseStage{"OnConfigurationRequest", 0x03, false},
                                           CloseStage{"InConfigurationResponse", 0x03, true}),
                         [](const ::testing::TestParamInfo<CloseStage>& i) { return std::string(i.param.name); });

// A server that accepts and closes before the client has said anything.
TEST_F(Faults, CloseRightAfterAccept) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([&] {
        int c = accept(listener, nullptr, nullptr);
        if (c >= 0) close(c);
    });
    session.SetTimeout(400);
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, ntohs(a.sin_port)));
    server.join();
    close(listener);
    unsigned int code = 0;
    const std::string text = StatusText(session, &code);
    // Seen by the receive thread as a closure or a reset (10 as above), or by the
    // registration's send.
    const bool byReceive = code == 10 && (text.find(kClosed) != std::string::npos ||
                                          text.find("recv() error: 10054.") != std::string::npos);
    const bool bySend = code > 10000 && text == "TCP/IP session lost ";
    EXPECT_TRUE(byReceive || bySend) << code << " " << text;
    EXPECT_FALSE(session.SessionActive());
    ExpectReusable();
}

// Whole frames before a closure in the middle of a frame stay queued; the part is not.
TEST_F(Faults, CloseInTheMiddleOfAFrameKeepsTheWholeFrames) {
    BeginOk();
    for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(sim.Send(client, DataFrame(i)));
    ASSERT_TRUE(sim.CloseClient(client, true));
    ASSERT_TRUE(Eventually([&] { return !session.SessionActive(); }));
    EXPECT_EQ(session.QueueSize(), 5u);
    zrDataFrame f;
    unsigned int code = 0;
    EXPECT_FALSE(session.RecvFrame(&f, true));
    EXPECT_EQ(StatusText(session, &code), "receive failed: " + kClosed);
    for (uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(session.RecvFrame(&f, true)) << StatusText(session);
        std::vector<unsigned char> b(zrFrame::kBufferSize);
        f.GetPayload(b.data());
        EXPECT_EQ(b[0], i);
    }
    ExpectReusable();
}

TEST_F(Faults, ServerThatStopsReadingTimesTheSendOut) {
    BeginOk();
    session.SetTimeout(50);
    sim.SetReading(client, false);
    zrMiscFrame big;
    std::vector<unsigned char> payload(7000, 0x5A);
    ASSERT_TRUE(big.SetData(payload.data(), payload.size()));
    int sent = 0;
    while (session.SendFrame(&big, Node(zrNode::Client, 1)) && sent < 100000) ++sent;
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    EXPECT_TRUE(session.SessionActive());
    // A command fails with the same status, whether its send or its wait runs out.
    EXPECT_FALSE(Command());
    EXPECT_EQ(StatusText(session, &code), "timed out");
    sim.SetReading(client, true);
    ExpectReusable();
}

// Responses that come late, twice, or from the wrong sender or context.
struct ResponseCase {
    const char* name;
    Behaviour behaviour;
    bool duplicate;
    bool commandSucceeds;
    size_t staleQueued;  // frames the server sent that stay queued for nobody
};
void PrintTo(const ResponseCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class Responses : public Faults, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(Responses, AreMatchedByContextAndNoneIsLost) {
    const auto& p = GetParam();
    BeginOk();
    session.SetTimeout(200);
    sim.SetBehaviour(2, kCmd, p.behaviour);
    if (p.duplicate) {
        sim.SetHandler(2, kCmd, [](brivetsim::Simulator& s, const brivetsim::Request& r) {
            s.Send(r.client, Frame::Response(2, 0, r.frame.src, r.frame.srcChannel, kCmd, r.Context(), 0, {}));
            return brivetsim::Reply{};
        });
    }
    EXPECT_EQ(Command(), p.commandSucceeds);
    unsigned int code = 0;
    StatusText(session, &code);
    EXPECT_EQ(code, p.commandSucceeds ? 0u : 13u);
    // The next command (another context) is answered normally and takes only its own response.
    sim.ClearBehaviours();
    sim.SetHandler(2, kCmd, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
    EXPECT_TRUE(Command()) << StatusText(session);
    EXPECT_TRUE(Eventually([&] { return session.QueueSize() == p.staleQueued; }, 30000)) << session.QueueSize();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(session.QueueSize(), p.staleQueued);
    ExpectReusable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Responses,
    ::testing::Values(ResponseCase{"Late", {Behaviour::Late, 400, 0}, false, false, 1},
                      ResponseCase{"Duplicate", {}, true, true, 1},
                      ResponseCase{"WrongContext", {Behaviour::WrongContext, 0, 0}, false, false, 1},
                      ResponseCase{"WrongSource", {Behaviour::WrongSource, 0, 0}, false, false, 1}),
    [](const ::testing::TestParamInfo<ResponseCase>& i) { return std::string(i.param.name); });

// Frames too big for a frame buffer are read past and reported; a truncated one
// at the end of the stream is never queued. The whole frames around them are.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;  // sent between two whole data frames
    bool close;                  // the server closes after the bytes (the second frame is not sent)
    const char* report;          // part of the receive thread's report
};
void PrintTo(const MalformedCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

std::vector<uint8_t> Header(uint16_t length, size_t bodyBytes) {
    std::vector<uint8_t> b = {1, 1, 3, 1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 3, 0};
    b.resize(8 + bodyBytes, 0xEE);
    return b;
}

// A data frame of bodyBytes body bytes whose fields announce h header, d data
// and e extra bytes (fields beyond the body are not sent); the rest is 0x11.
std::vector<uint8_t> DataClaiming(size_t bodyBytes, uint8_t h, uint16_t d, uint8_t e) {
    const size_t padded = (bodyBytes + 3) & ~size_t{3};
    std::vector<uint8_t> b(8 + std::max<size_t>(padded, 16), 0x11);
    const uint8_t head[8] = {1, 1, 3, 1, static_cast<uint8_t>(bodyBytes >> 8), static_cast<uint8_t>(bodyBytes), 3, 0};
    std::copy(head, head + 8, b.begin());
    const uint8_t fields[5] = {h, 0, static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d), e};
    std::copy(fields, fields + 5, b.begin() + 8);
    b.resize(8 + padded);
    for (size_t i = 8 + bodyBytes; i < b.size(); ++i) b[i] = 0x22;
    return b;
}

class Malformed : public Faults, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, KeepTheStreamInStep) {
    const auto& p = GetParam();
    BeginOk();
    ASSERT_TRUE(sim.Send(client, DataFrame(1)));
    ASSERT_TRUE(sim.SendRaw(client, p.bytes));
    if (p.close) ASSERT_TRUE(sim.CloseClient(client));
    else ASSERT_TRUE(sim.Send(client, DataFrame(2)));
    const size_t whole = p.close ? 1 : 2;
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == whole && (!p.close || !session.SessionActive()); }));
    zrDataFrame f;
    unsigned int code = 0;
    EXPECT_FALSE(session.RecvFrame(&f, true));
    EXPECT_NE(StatusText(session, &code).find(p.report), std::string::npos);
    EXPECT_EQ(code, 10u);
    for (uint8_t i = 1; i <= whole; ++i) {
        ASSERT_TRUE(session.RecvFrame(&f, true)) << StatusText(session);
        std::vector<unsigned char> b(zrFrame::kBufferSize);
        f.GetPayload(b.data());
        EXPECT_EQ(b[0], i);
    }
    EXPECT_EQ(session.QueueSize(), 0u);
    ExpectReusable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(MalformedCase{"LargestDataLength", Header(0xFFFF, 0x10000), false, "data length 65535 exceeds"},
                      MalformedCase{"OneBeyondTheBuffer", Header(7185, 7188), false, "data length 7185 exceeds"},
                      MalformedCase{"OversizedCutByClose", Header(9000, 100), true, "data length 9000 exceeds"},
                      MalformedCase{"TruncatedBody", Header(40, 12), true, "connection has been closed"},
                      MalformedCase{"TruncatedHeader", {1, 1, 3}, true, "connection has been closed"},
                      // Data frames whose lengths exceed their body: their getters would read
                      // what the frame before them left behind.
                      MalformedCase{"DataFrameOfOneByte", DataClaiming(1, 0, 0, 0), false,
                                    "Data frame whose lengths need 16 body bytes in a body of 1; dropped"},
                      MalformedCase{"DataFrameWithoutItsFields", DataClaiming(15, 0, 0, 0), false,
                                    "need 16 body bytes in a body of 15"},
                      MalformedCase{"DataBeyondTheBody", DataClaiming(19, 0, 6000, 0), false,
                                    "need 6016 body bytes in a body of 19"},
                      MalformedCase{"HeaderBeyondTheBody", DataClaiming(16, 255, 0, 0), false,
                                    "need 271 body bytes in a body of 16"},
                      MalformedCase{"ExtraOneBeyondTheBody", DataClaiming(26, 2, 8, 1), false,
                                    "need 27 body bytes in a body of 26"},
                      MalformedCase{"LengthsBeyondTheBufferInAFullBody", DataClaiming(7184, 255, 0xFFFF, 255),
                                    false, "need 66061 body bytes in a body of 7184"}),
    [](const ::testing::TestParamInfo<MalformedCase>& i) { return std::string(i.param.name); });

// Unsolicited frames pour in while commands run: every command gets its own
// response and every data frame is queued.
TEST_F(Faults, FloodOfUnsolicitedFramesWhileCommandsRun) {
    BeginOk();
    session.SetTimeout(5000);
    constexpr size_t kFlood = 20000;
    constexpr int kCommands = 300;
    std::atomic<bool> floodOk{false};
    std::thread flood([&] { floodOk = sim.SendRepeated(client, DataFrame(7), kFlood); });
    int failed = 0;
    for (int i = 0; i < kCommands; ++i)
        if (!Command()) ++failed;
    flood.join();
    EXPECT_TRUE(floodOk);
    EXPECT_EQ(failed, 0) << StatusText(session);
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == kFlood; }, 10000)) << session.QueueSize();
    zrDataFrame f;
    size_t taken = 0;
    while (session.RecvFrame(&f, true)) ++taken;
    EXPECT_EQ(taken, kFlood);
    ExpectReusable();
}

// ---- signals ----------------------------------------------------------------------------

// A handler that does nothing, installed without SA_RESTART: a system call that
// the signal interrupts returns EINTR instead of going on by itself. It stays
// installed for the rest of the program, so that no late signal finds the
// default action (which ends the process).
void IgnoreSignal(int) {}
void InstallInterruptingHandler() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = IgnoreSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        return sigaction(SIGUSR1, &sa, nullptr) == 0;
    }();
    ASSERT_TRUE(installed);
}

// Sends SIGUSR1 to one thread every `every`, from `every` on, until stopped or
// for five seconds at most.
class SignalStorm {
public:
    SignalStorm(pthread_t target, std::chrono::milliseconds every) {
        m_thread = std::thread([this, target, every] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stop && std::chrono::steady_clock::now() < end) {
                if (m_cv.wait_for(lock, every, [&] { return m_stop; })) break;
                if (pthread_kill(target, SIGUSR1) == 0) ++m_sent;
            }
        });
    }
    ~SignalStorm() { Stop(); }
    int Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
        return m_sent;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    int m_sent = 0;
    std::thread m_thread;
};

class Interrupted : public Faults {
protected:
    void SetUp() override {
        Faults::SetUp();
        InstallInterruptingHandler();
    }
};

// The connect wait, interrupted again and again, still runs to its time-out.
TEST_F(Interrupted, ConnectWaitGoesOnForTheRestOfItsTime) {
    UnansweredListener listener;
    session.SetTimeout(600);
    SignalStorm storm(pthread_self(), std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "brivet", "brivet", kSource, listener.Port()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(storm.Stop(), 0);
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    EXPECT_GE(took, std::chrono::milliseconds(580));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(session.SessionActive());
    listener.Close();
    ExpectReusable();
}

// A send waiting for room ends at its own deadline, however often it is interrupted.
TEST_F(Interrupted, SendWaitEndsAtItsDeadline) {
    BeginOk();
    session.SetTimeout(300);
    sim.SetReading(client, false);
    zrMiscFrame big;
    std::vector<unsigned char> payload(7000, 0x5A);
    ASSERT_TRUE(big.SetData(payload.data(), payload.size()));
    SignalStorm storm(pthread_self(), std::chrono::milliseconds(10));
    std::chrono::steady_clock::duration took{};
    bool sent = true;
    for (int i = 0; sent && i < 100000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sent = session.SendFrame(&big, Node(zrNode::Client, 1));
        took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_GT(storm.Stop(), 0);
    ASSERT_FALSE(sent);
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_EQ(code, 13u);
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(session.SessionActive());
    sim.SetReading(client, true);
    ExpectReusable();
}

// The receive thread and a caller waiting for a frame, both under a storm of
// signals: every frame is queued, nothing is reported, the wait ends on time.
TEST_F(Interrupted, ReceivingGoesOnUnderSignals) {
    BeginOk();
    session.SetTimeout(300);
    size_t frames = 0;
    {
        SignalStorm atReceiver(SessionProbe::ReceiverHandle(session), std::chrono::milliseconds(1));
        // Batches of frames and a command each, for a fifth of a second.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(sim.SendRepeated(client, DataFrame(7), 100));
            frames += 100;
            ASSERT_TRUE(Command()) << StatusText(session);
        }
        EXPECT_TRUE(Eventually([&] { return session.QueueSize() == frames; }, 30000)) << session.QueueSize();
        EXPECT_GT(atReceiver.Stop(), 10);
    }
    SignalStorm atCaller(pthread_self(), std::chrono::milliseconds(10));
    zrEventFrame none;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.RecvFrame(&none, false));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(atCaller.Stop(), 0);
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "timed out");
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    zrDataFrame f;
    size_t taken = 0;
    while (session.RecvFrame(&f, true)) ++taken;
    EXPECT_EQ(taken, frames);
    EXPECT_TRUE(session.SessionActive());
    ExpectReusable();
}

// ---- memory running out ---------------------------------------------------------------

class OutOfMemory : public Faults {
protected:
    void TearDown() override {
        failing::Stop();
        Faults::TearDown();
    }
};

std::atomic<int> g_notified{0};
void CountNotification() { ++g_notified; }

// While every allocation of the receive thread fails, it drops the frames it
// cannot queue and reports them, hands a frame to a caller already waiting for
// it (which needs no memory), and notices the closed connection; it never ends
// the process. With memory back, it queues again.
TEST_F(OutOfMemory, ReceiveThreadDropsReportsAndGoesOn) {
    BeginOk();
    session.SetTimeout(3000);
    ASSERT_TRUE(session.SetOnRx(&CountNotification, zrFrame::Data));
    zrDataFrame handed;
    bool handedOk = false;
    std::jthread waiter([&] { handedOk = session.RecvFrame(&handed, Node(zrNode::Channel, 2), 0, false); });
    ASSERT_TRUE(Eventually([&] { return SessionProbe::Waiters(session) == 1; }));
    failing::Start(SessionProbe::ReceiverId(session), 0);
    constexpr int kDropped = 3;
    for (int i = 0; i < kDropped; ++i)
        ASSERT_TRUE(sim.Send(client, Frame::Data(1, 3, 1, std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i)))));
    // Frames are taken in order: once the waiter has its frame, the three are behind.
    ASSERT_TRUE(sim.Send(client, Frame::Data(2, 3, 1, {0xAB})));
    waiter.join();
    EXPECT_TRUE(handedOk) << StatusText(session);
    std::vector<unsigned char> payload(zrFrame::kBufferSize);
    handed.GetPayload(payload.data());
    EXPECT_EQ(payload[0], 0xAB);
    EXPECT_GE(failing::Failed(), 2u * kDropped);  // each copied, room made, copied again
    failing::Stop();

    ASSERT_TRUE(sim.Send(client, DataFrame(9)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; })) << session.QueueSize();
    const std::string report = SessionProbe::TakeReport(session);
    std::string once = " rx queue full (memory allocation failed). 0 frames discarded from queue. Received frame dropped. ";
    std::string all;
    for (int i = 0; i < kDropped; ++i) all += once;
    EXPECT_EQ(report, all);
    zrDataFrame f;
    ASSERT_TRUE(session.RecvFrame(&f, true)) << StatusText(session);
    f.GetPayload(payload.data());
    EXPECT_EQ(payload[0], 9);
    EXPECT_TRUE(Command()) << StatusText(session);

    // The closed connection, seen while memory is short.
    failing::Start(SessionProbe::ReceiverId(session), 0);
    ASSERT_TRUE(sim.CloseClient(client));
    ASSERT_TRUE(Eventually([&] { return !session.SessionActive(); }));
    failing::Stop();
    unsigned int code = 0;
    EXPECT_FALSE(session.RecvFrame(&f, true));
    EXPECT_EQ(StatusText(session, &code), "receive failed: Session not active. " + kClosed);
    EXPECT_EQ(code, 10u);
    ExpectReusable();
}

// The receive thread's buffer is taken before the thread starts: without it
// BeginSession fails as when the thread cannot be started, and leaves nothing open.
TEST_F(OutOfMemory, BeginFailsWhenTheReceiveBufferCannotBeHad) {
    failing::Start(std::this_thread::get_id(), 64 * 1024);
    EXPECT_FALSE(Begin());
    failing::Stop();
    EXPECT_GT(failing::Failed(), 0u);
    unsigned int code = 0;
    EXPECT_EQ(StatusText(session, &code), "unknown error: Thread run error.");
    EXPECT_EQ(code, 1u);
    EXPECT_FALSE(session.SessionActive());
    EXPECT_FALSE(SessionProbe::ReceiverRunning(session));
    EXPECT_TRUE(sim.WaitForClients(0, 30000));
    ExpectReusable();
}

// A command still waiting when the 8-bit context comes round again keeps its
// context to itself: with a plain counter the 256th command after it would carry
// the same context and either could take the other's response.
TEST(Contexts, OneStillWaitedForIsNotHandedOutAgain) {
    zrbrivet::detail::ContextsInUse inUse;
    std::atomic<unsigned char> counter{0};
    const unsigned char held = inUse.Acquire(counter);
    EXPECT_EQ(held, 1);
    std::vector<int> seen(256, 0);
    for (int i = 0; i < 600; ++i) {
        const unsigned char c = inUse.Acquire(counter);
        EXPECT_NE(c, held) << "after " << i << " commands";
        ++seen[c];
        inUse.Release(c);
    }
    EXPECT_EQ(seen[held], 0);
    inUse.Release(held);
    // Free again: the counter's plain sequence goes on.
    const unsigned char next = static_cast<unsigned char>(counter.load() + 1);
    EXPECT_EQ(inUse.Acquire(counter), next);
}

TEST(Contexts, ALoneCallerSeesThePlainSequence) {
    zrbrivet::detail::ContextsInUse inUse;
    std::atomic<unsigned char> counter{0};
    for (int i = 1; i <= 600; ++i) {
        const unsigned char c = inUse.Acquire(counter);
        ASSERT_EQ(c, static_cast<unsigned char>(i));
        inUse.Release(c);
    }
}

TEST(Contexts, AllInUseShareRatherThanBlock) {
    zrbrivet::detail::ContextsInUse inUse;
    std::atomic<unsigned char> counter{0};
    std::vector<int> seen(256, 0);
    for (int i = 0; i < 256; ++i) ++seen[inUse.Acquire(counter)];
    for (int n : seen) EXPECT_EQ(n, 1);
    inUse.Acquire(counter);  // the 257th in flight: shares one, does not loop or block
}

// A transaction still waiting when its class's 8-bit context counter has gone
// round: the 300 commands issued meanwhile to the same node never carry its
// context, each takes its own response, and the waiting one takes only the
// response sent for it at the end. With a plain counter the 256th command
// shares its context and one of the two takes the other's response.
struct Parties {
    zrBrivet& session;
    zrChannel heldChannel, channel;  // both channel 1
    zrUSDT heldUsdt, usdt;           // both on channel 1
};

struct WrapCase {
    const char* name;
    uint8_t dest, cmd;
    // Runs the held command (i < 0) or the i-th command of the burst.
    bool (*run)(Parties&, int i);
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class ContextWrap : public Faults, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(ContextWrap, AWaitingTransactionKeepsItsContextToItself) {
    const WrapCase& p = GetParam();
    BeginOk();
    session.SetTimeout(3000);
    Parties parties{session, {}, {}, {}, {}};
    ASSERT_TRUE(session.GetFirstChannel(&parties.heldChannel)) << StatusText(session);
    ASSERT_TRUE(session.GetFirstChannel(&parties.channel));
    ASSERT_TRUE(parties.heldUsdt.SetDataLink(parties.heldChannel));
    ASSERT_TRUE(parties.usdt.SetDataLink(parties.channel));
    auto commandsSince = [&](size_t mark) {
        std::vector<brivetsim::Received> out;
        const auto all = sim.Record();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].frame.type == brivetsim::kCommand && all[i].frame.dest == p.dest &&
                all[i].frame.body.size() >= 4 && all[i].frame.body[0] == p.cmd)
                out.push_back(all[i]);
        return out;
    };

    sim.SetBehaviour(p.dest, p.cmd, Behaviour{Behaviour::NoAnswer, 0, 0});
    const size_t mark = sim.Record().size();
    std::atomic<bool> heldDone{false};
    bool heldOk = false;
    std::thread held([&] {
        heldOk = p.run(parties, -1);
        heldDone = true;
    });
    ASSERT_TRUE(Eventually([&] { return !commandsSince(mark).empty(); })) << "the held command was not sent";
    // The server handles one connection's frames in order: once this command is
    // answered, the held one has been passed over.
    ASSERT_TRUE(Command()) << StatusText(session);
    sim.ClearBehaviours();
    const brivetsim::Received heldFrame = commandsSince(mark).front();
    const uint8_t heldContext = heldFrame.frame.body[1];

    constexpr int kBurst = 300;
    int failed = 0;
    for (int i = 0; i < kBurst; ++i)
        if (!p.run(parties, i)) ++failed;
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(heldDone) << "the held command took a response sent for another";
    const auto sent = commandsSince(mark);
    ASSERT_EQ(sent.size(), size_t{kBurst} + 1);
    int sharing = 0;
    for (size_t i = 1; i < sent.size(); ++i)
        if (sent[i].frame.body[1] == heldContext) ++sharing;
    EXPECT_EQ(sharing, 0) << "commands sent with the held command's context " << int{heldContext};

    // Its own response, at last; eight data bytes serve every case.
    const brivetsim::Frame& f = heldFrame.frame;
    ASSERT_TRUE(sim.Send(client, brivetsim::Frame::Response(f.dest, f.destChannel, f.src, f.srcChannel, p.cmd,
                                                             heldContext, 0, std::vector<uint8_t>(8, 0))));
    held.join();
    EXPECT_TRUE(heldOk);
    EXPECT_TRUE(Eventually([&] { return session.QueueSize() == 0; })) << session.QueueSize();
    ExpectReusable();
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ContextWrap,
    ::testing::Values(
        WrapCase{"ChannelInit", brivetsim::kDestChannel, brivetsim::kCmdInit,
                 [](Parties& s, int i) {
                     return i < 0 ? s.heldChannel.Init(0xEE) : s.channel.Init(static_cast<unsigned char>(i & 0x7F));
                 }},
        WrapCase{"UsdtRegistration", brivetsim::kDestUSDT, brivetsim::kCmdUsdtRegister,
                 [](Parties& s, int i) { return i < 0 ? s.heldUsdt.SetActive(true) : s.usdt.SetActive(i % 2 == 0); }},
        WrapCase{"ServiceCommand", brivetsim::kDestServer, 0x06,
                 [](Parties& s, int) {
                     uint64_t time = 0;
                     return s.session.GetTime(&time);
                 }}),
    [](const ::testing::TestParamInfo<WrapCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sessiontest
