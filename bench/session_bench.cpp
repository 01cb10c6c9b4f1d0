// Session throughput and latency against the in-process simulator, each beside
// a baseline of the same bytes over the same loopback in the same run.
#include <benchmark/benchmark.h>
#include <brivetsim/simulator.h>
#include <sim_net.h>
#include <zrbrivet/zrbrivet.h>

#include <session_probe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = brivetsim::net;
using zrbrivet::detail::SessionProbe;

brivetsim::Simulator* g_sim = nullptr;
constexpr unsigned char kCmd = 0x7C;  // answered by the simulator with return code 0
constexpr size_t kStreamFrames = 1000000;

bool WaitClients(size_t n) { return g_sim->WaitForClients(n, 5000); }

// ---- baselines: a raw client over the simulator's own socket layer -------------------------

std::vector<uint8_t> CommandBytes(uint8_t context) {
    return {3, 0, 2, 0, 0, 4, 1, 0, kCmd, context, 0, 0};
}

bool ReadExactly(net::Handle s, uint8_t* p, size_t n) {
    while (n > 0) {
        const long r = net::Recv(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A receive thread's loop: reads 64 KB chunks until the connection ends and
// hands every whole frame (its bytes and length) to onFrame.
template <typename OnFrame>
void ReadFrames(net::Handle sock, OnFrame onFrame) {
    std::vector<uint8_t> buf(64 * 1024);
    size_t have = 0;
    for (;;) {
        const long n = net::Recv(sock, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        size_t off = 0;
        while (have - off >= 8) {
            const size_t len = 8 + (((size_t{buf[off + 4]} << 8 | buf[off + 5]) + 3) & ~size_t{3});
            if (have - off < len) break;
            onFrame(buf.data() + off, len);
            off += len;
        }
        std::memmove(buf.data(), buf.data() + off, have - off);
        have -= off;
    }
}

// A no-delay connection to the simulator with a thread of its own reading it
// (run gets the socket); the thread ends when the destructor shuts the
// connection down. Its owner declares it last, so that the thread has ended
// before anything it uses goes.
class ReadingConnection {
public:
    explicit ReadingConnection(std::function<void(net::Handle)> run)
        : m_sock(net::Connect("127.0.0.1", g_sim->Port())) {
        net::SetNoDelay(m_sock);
        m_thread = std::thread(std::move(run), m_sock);
    }
    ~ReadingConnection() {
        net::ShutdownBoth(m_sock);
        m_thread.join();
        net::Close(m_sock);
    }
    ReadingConnection(const ReadingConnection&) = delete;
    ReadingConnection& operator=(const ReadingConnection&) = delete;
    net::Handle Socket() const { return m_sock; }

private:
    net::Handle m_sock;
    std::thread m_thread;
};

// A receive thread that reads large chunks, cuts frames out and queues copies
// for a consumer that waits on a condition variable: the architecture's bound.
class ThreadQueueClient {
public:
    net::Handle Socket() const { return m_conn.Socket(); }
    std::vector<uint8_t> Take() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_queue.empty() || m_closed; });
        if (m_queue.empty()) return {};
        auto f = std::move(m_queue.front());
        m_queue.pop_front();
        return f;
    }

private:
    void Run(net::Handle sock) {
        ReadFrames(sock, [this](const uint8_t* bytes, size_t len) {
            std::vector<uint8_t> f(bytes, bytes + len);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(std::move(f));
            }
            m_cv.notify_one();
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::vector<uint8_t>> m_queue;
    bool m_closed = false;
    ReadingConnection m_conn{[this](net::Handle sock) { Run(sock); }};
};

// The same receive thread shared by several callers on one connection: each
// caller sends under a lock and sleeps on a slot of its own, which the receive
// thread fills by the response's context and signals. What one connection with
// a receive thread can reach here, without anything else a session does.
class SharedClient {
public:
    explicit SharedClient(bool combine) : m_combine(combine) {}
    bool Transact(uint8_t context) {
        Slot& slot = m_slots[context];
        {
            std::lock_guard<std::mutex> lock(slot.m);
            slot.done = false;
        }
        const auto cmd = CommandBytes(context);
        if (!(m_combine ? SendCombined(cmd) : SendAlone(cmd))) return false;
        std::unique_lock<std::mutex> lock(slot.m);
        return slot.cv.wait_for(lock, std::chrono::seconds(5), [&] { return slot.done; });
    }

private:
    bool SendAlone(const std::vector<uint8_t>& cmd) {
        std::lock_guard<std::mutex> lock(m_send);
        return net::SendAll(m_conn.Socket(), cmd.data(), cmd.size());
    }
    // Leaves the frame to a caller already writing, or writes it and whatever
    // the others leave meanwhile.
    bool SendCombined(const std::vector<uint8_t>& cmd) {
        {
            std::lock_guard<std::mutex> lock(m_pendMutex);
            m_pending.insert(m_pending.end(), cmd.begin(), cmd.end());
            if (m_sending) return true;
            m_sending = true;
        }
        std::vector<uint8_t> out;
        bool ok = true;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_pendMutex);
                if (m_pending.empty()) {
                    m_sending = false;
                    return ok;
                }
                out.swap(m_pending);
                m_pending.clear();
            }
            ok = net::SendAll(m_conn.Socket(), out.data(), out.size()) && ok;
            out.clear();
        }
    }
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    void Run(net::Handle sock) {
        ReadFrames(sock, [this](const uint8_t* f, size_t) {
            Slot& slot = m_slots[f[9]];
            {
                std::lock_guard<std::mutex> lock(slot.m);
                slot.done = true;
            }
            slot.cv.notify_one();
        });
    }

    const bool m_combine;
    std::mutex m_send;
    std::mutex m_pendMutex;
    std::vector<uint8_t> m_pending;
    bool m_sending = false;
    Slot m_slots[256];
    ReadingConnection m_conn{[this](net::Handle sock) { Run(sock); }};
};

// ---- sessions ----------------------------------------------------------------------------------

std::unique_ptr<zrBrivet> NewSession(benchmark::State& state) {
    auto s = std::make_unique<zrBrivet>();
    s->SetTimeout(5000);
    if (!s->BeginSession("127.0.0.1", "brivet", "brivet", 3, g_sim->Port())) {
        state.SkipWithError("BeginSession failed");
        return nullptr;
    }
    // The no-delay option, as a caller would set it through the server options.
    zrbrivet::platform::SetNoDelay(SessionProbe::State(*s).socket.load(), true);
    return s;
}

bool SessionRoundTrip(zrBrivet& s) {
    zrRespFrame resp;
    return SessionProbe::ServerCommand(s, kCmd, nullptr, 0, &resp, "BENCH");
}

// The machine is shared, so its load drifts: every comparison below runs the
// baseline and the session in alternating batches inside one benchmark and
// reports both figures and their ratio from the same stretch of time.

using Clock = std::chrono::steady_clock;
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- 1. command round trip -------------------------------------------------------------------------

void BM_RoundTrip(benchmark::State& state) {
    constexpr int kBatch = 200;
    const net::Handle raw = net::Connect("127.0.0.1", g_sim->Port());
    net::SetNoDelay(raw);
    ThreadQueueClient bound;
    auto s = NewSession(state);
    if (!s) return;
    double rawUs = 0, boundUs = 0, sessionUs = 0;
    uint8_t context = 0, resp[16];
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const auto cmd = CommandBytes(++context);
            net::SendAll(raw, cmd.data(), cmd.size());
            if (!ReadExactly(raw, resp, sizeof resp)) state.SkipWithError("read failed");
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const auto cmd = CommandBytes(++context);
            net::SendAll(bound.Socket(), cmd.data(), cmd.size());
            if (bound.Take().size() != 16) state.SkipWithError("bad response");
        }
        auto t2 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!SessionRoundTrip(*s)) state.SkipWithError("transaction failed");
        auto t3 = Clock::now();
        rawUs += Us(t1 - t0);
        boundUs += Us(t2 - t1);
        sessionUs += Us(t3 - t2);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["raw_us"] = rawUs / n;
    state.counters["bound_us"] = boundUs / n;
    state.counters["session_us"] = sessionUs / n;
    state.counters["session/bound"] = sessionUs / boundUs;
    state.counters["session-raw_us"] = (sessionUs - rawUs) / n;
    net::Close(raw);
    s->EndSession(true);
    WaitClients(0);
}

// ---- 5. the same with 10,000 stale responses queued ----------------------------------------------

void BM_StaleQueue(benchmark::State& state) {
    constexpr int kBatch = 200;
    auto empty = NewSession(state);
    auto stale = NewSession(state);
    if (!empty || !stale) return;
    // Stale responses: same sender, another command id, contexts nobody waits for.
    zrCmdFrame cmd;
    cmd.SetCmdID(0x7B);
    zrBrivetNode server;
    server.SetNodeType(2);
    for (int i = 0; i < 10000; ++i) stale->SendFrame(&cmd, server);
    while (stale->QueueSize() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double emptyUs = 0, staleUs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!SessionRoundTrip(*empty)) state.SkipWithError("transaction failed");
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!SessionRoundTrip(*stale)) state.SkipWithError("transaction failed");
        auto t2 = Clock::now();
        emptyUs += Us(t1 - t0);
        staleUs += Us(t2 - t1);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["empty_us"] = emptyUs / n;
    state.counters["stale_us"] = staleUs / n;
    state.counters["stale/empty"] = staleUs / emptyUs;
    state.counters["queued"] = static_cast<double>(stale->QueueSize());
    empty->EndSession(true);
    stale->EndSession(true);
    WaitClients(0);
}

// ---- 2. streaming ---------------------------------------------------------------------------------

void BM_Stream(benchmark::State& state) {
    ThreadQueueClient bound;
    WaitClients(1);
    const int boundClient = g_sim->LastClient();
    auto s = NewSession(state);
    if (!s) return;
    const int sessionClient = g_sim->LastClient();
    uint32_t nextBound = 0, nextSession = 0;
    size_t errors = 0;
    double boundUs = 0, sessionUs = 0;
    zrDataFrame data;
    unsigned char payload[4];
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::thread sender([&, first = nextBound] { g_sim->SendSequence(boundClient, 1, first, kStreamFrames); });
        for (size_t i = 0; i < kStreamFrames; ++i, ++nextBound) {
            const auto f = bound.Take();
            const uint32_t v = (uint32_t{f[24]} << 24) | (uint32_t{f[25]} << 16) | (uint32_t{f[26]} << 8) | f[27];
            if (v != nextBound) ++errors;
        }
        sender.join();
        auto t1 = Clock::now();
        std::thread sender2([&, first = nextSession] { g_sim->SendSequence(sessionClient, 1, first, kStreamFrames); });
        for (size_t i = 0; i < kStreamFrames; ++i, ++nextSession) {
            if (!s->RecvFrame(&data, false)) {
                ++errors;
                continue;
            }
            data.GetPayload(payload);
            const uint32_t v = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                               (uint32_t{payload[2]} << 8) | payload[3];
            if (v != nextSession) ++errors;
        }
        sender2.join();
        auto t2 = Clock::now();
        boundUs += Us(t1 - t0);
        sessionUs += Us(t2 - t1);
    }
    const double n = static_cast<double>(state.iterations()) * kStreamFrames;
    state.counters["bound_fps"] = n / (boundUs / 1e6);
    state.counters["session_fps"] = n / (sessionUs / 1e6);
    state.counters["session/bound"] = boundUs / sessionUs;
    state.counters["lost_or_reordered"] = static_cast<double>(errors);
    s->EndSession(true);
    WaitClients(0);
}

// ---- 3. several threads on one session --------------------------------------------------------------

// Transactions per second with n threads on one session for about ms milliseconds.
// Transactions per second of n threads, each running transact(thread, k) for its
// k-th transaction, for about ms milliseconds; failed ones are counted.
template <typename Transact>
double RateOf(int threads, int ms, std::atomic<int>* failures, Transact transact) {
    std::atomic<bool> run{true};
    std::atomic<long> done{0};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            long mine = 0;
            while (run) {
                if (!transact(t, mine)) ++*failures;
                ++mine;
            }
            done += mine;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    run = false;
    for (auto& th : pool) th.join();
    return static_cast<double>(done) / (Us(Clock::now() - t0) / 1e6);
}

double TransactionRate(zrBrivet& s, int threads, int ms, std::atomic<int>* failures) {
    return RateOf(threads, ms, failures, [&](int, long) { return SessionRoundTrip(s); });
}

// The machine's own scaling, for comparison: n threads, each with a connection
// of its own doing blocking ping-pongs (no shared socket, no receive thread).
double RawRate(int threads, int ms) {
    std::atomic<bool> run{true};
    std::atomic<long> done{0};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            const net::Handle raw = net::Connect("127.0.0.1", g_sim->Port());
            net::SetNoDelay(raw);
            uint8_t context = 0, resp[16];
            long mine = 0;
            while (run) {
                const auto cmd = CommandBytes(++context);
                net::SendAll(raw, cmd.data(), cmd.size());
                if (!ReadExactly(raw, resp, sizeof resp)) break;
                ++mine;
            }
            net::ShutdownBoth(raw);
            net::Close(raw);
            done += mine;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    run = false;
    for (auto& th : pool) th.join();
    return static_cast<double>(done) / (Us(Clock::now() - t0) / 1e6);
}

// n threads on one shared connection, each with contexts of its own.
double SharedRate(SharedClient& c, int threads, int ms, std::atomic<int>* failures) {
    // Thread t uses contexts t, t + 8, t + 16, ...: never one of another thread.
    return RateOf(threads, ms, failures,
                  [&](int t, long k) { return c.Transact(static_cast<uint8_t>(t + 8 * (k % 32))); });
}

// Argument 0: one write per frame; 1: frames of waiting callers combined.
void BM_SharedConnection(benchmark::State& state) {
    SharedClient c(state.range(0) != 0);
    std::atomic<int> failures{0};
    double one = 0, eight = 0;
    for (auto _ : state) {
        one += SharedRate(c, 1, 250, &failures);
        eight += SharedRate(c, 8, 250, &failures);
    }
    state.counters["1_thread_per_s"] = one / static_cast<double>(state.iterations());
    state.counters["8_threads_per_s"] = eight / static_cast<double>(state.iterations());
    state.counters["8/1"] = eight / one;
    state.counters["failures"] = failures.load();
    WaitClients(0);
}

void BM_Transactions(benchmark::State& state) {
    auto s = NewSession(state);
    if (!s) return;
    std::atomic<int> failures{0};
    double one = 0, eight = 0;
    for (auto _ : state) {
        one += TransactionRate(*s, 1, 250, &failures);
        eight += TransactionRate(*s, 8, 250, &failures);
    }
    state.counters["1_thread_per_s"] = one / static_cast<double>(state.iterations());
    state.counters["8_threads_per_s"] = eight / static_cast<double>(state.iterations());
    state.counters["8/1"] = eight / one;
    state.counters["failures"] = failures.load();
    s->EndSession(true);
    WaitClients(0);
}

void BM_RawConnections(benchmark::State& state) {
    double one = 0, eight = 0;
    for (auto _ : state) {
        one += RawRate(1, 250);
        eight += RawRate(8, 250);
    }
    state.counters["1_thread_per_s"] = one / static_cast<double>(state.iterations());
    state.counters["8_threads_per_s"] = eight / static_cast<double>(state.iterations());
    state.counters["8/1"] = eight / one;
    WaitClients(0);
}

// Eight threads three ways in turns within each iteration: on one session, on
// eight raw connections, and on one bare connection with a receive thread and
// combined writes (what one connection can do without the rest of a session).
void BM_EightThreads(benchmark::State& state) {
    auto s = NewSession(state);
    if (!s) return;
    SharedClient bare(true);
    std::atomic<int> failures{0};
    double session = 0, raw = 0, shared = 0;
    for (auto _ : state) {
        session += TransactionRate(*s, 8, 250, &failures);
        raw += RawRate(8, 250);
        shared += SharedRate(bare, 8, 250, &failures);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["session_per_s"] = session / n;
    state.counters["raw_per_s"] = raw / n;
    state.counters["bare_per_s"] = shared / n;
    state.counters["session/raw"] = session / raw;
    state.counters["bare/raw"] = shared / raw;
    state.counters["session/bare"] = session / shared;
    state.counters["failures"] = failures.load();
    s->EndSession(true);
    WaitClients(0);
}

// ---- 4. begin and end ---------------------------------------------------------------------------------

void BM_BeginEndCycle(benchmark::State& state) {
    zrBrivet s;
    for (auto _ : state) {
        if (!s.BeginSession("127.0.0.1", "brivet", "brivet", 3, g_sim->Port())) state.SkipWithError("begin failed");
        s.EndSession(true);
    }
    WaitClients(0);
}

void BM_EndSessionAlone(benchmark::State& state) {
    zrBrivet s;
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.BeginSession("127.0.0.1", "brivet", "brivet", 3, g_sim->Port())) state.SkipWithError("begin failed");
        state.ResumeTiming();
        s.EndSession(true);
    }
    WaitClients(0);
}

BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_StaleQueue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Transactions)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_SharedConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_RawConnections)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_EightThreads)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_BeginEndCycle)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EndSessionAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps every run's real time per iteration and its rate, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const double perIterUs = r.GetAdjustedRealTime() * Multiplier(r.time_unit);
            m_us[r.benchmark_name()] = perIterUs;
            for (const auto& [k, v] : r.counters) m_counters[Base(r.benchmark_name()) + "." + k] = v;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // By the name up to its first '/' and, for thread runs, the thread count.
    double Us(const std::string& n, const std::string& suffix = "") const { return Find(m_us, n, suffix); }
    double Counter(const std::string& bench, const std::string& name) const {
        auto it = m_counters.find(bench + "." + name);
        return it == m_counters.end() ? 0 : it->second;
    }

private:
    // The name with its arguments, without the run's settings: "BM_X/1/iterations:4" gives "BM_X/1".
    static std::string Base(const std::string& name) {
        size_t end = name.find('/');
        while (end != std::string::npos) {
            const size_t next = name.find('/', end + 1);
            const std::string part = name.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) break;
            end = next;
        }
        return name.substr(0, end);
    }
    static double Multiplier(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kNanosecond: return 1e-3;
            case benchmark::kMicrosecond: return 1;
            case benchmark::kMillisecond: return 1e3;
            default: return 1e6;
        }
    }
    static double Find(const std::map<std::string, double>& m, const std::string& n, const std::string& suffix) {
        for (const auto& [name, v] : m) {
            const bool ends = name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (name.substr(0, name.find('/')) == n && ends) return v;
        }
        return 0;
    }
    std::map<std::string, double> m_us, m_counters;
};

}  // namespace

int main(int argc, char** argv) {
    brivetsim::Simulator sim;
    sim.SetHandler(2, kCmd, [](brivetsim::Simulator&, const brivetsim::Request&) { return brivetsim::Reply{}; });
    if (!sim.Start()) {
        std::fprintf(stderr, "cannot start the simulator\n");
        return 1;
    }
    sim.SetRecording(false);
    g_sim = &sim;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto c = [&](const char* bench, const char* counter) { return reporter.Counter(bench, counter); };
    std::printf("\nFigures of this run (each beside its baseline)\n");
    std::printf("  round trip: session %.1f us, bound %.1f us, raw %.1f us; session/bound %.2f (goal <= 1.10), "
                "session - raw %.1f us (goal <= 20)\n",
                c("BM_RoundTrip", "session_us"), c("BM_RoundTrip", "bound_us"), c("BM_RoundTrip", "raw_us"),
                c("BM_RoundTrip", "session/bound"), c("BM_RoundTrip", "session-raw_us"));
    std::printf("  10,000 stale frames queued: %.1f us against %.1f us empty, %.2f x (goal <= 3)\n",
                c("BM_StaleQueue", "stale_us"), c("BM_StaleQueue", "empty_us"), c("BM_StaleQueue", "stale/empty"));
    std::printf("  streaming: session %.0f frames/s, bound %.0f frames/s; ratio %.2f (goal >= 0.8); lost or reordered %.0f\n",
                c("BM_Stream", "session_fps"), c("BM_Stream", "bound_fps"), c("BM_Stream", "session/bound"),
                c("BM_Stream", "lost_or_reordered"));
    std::printf("  eight threads, in turns: one session %.0f/s, eight raw connections %.0f/s, one bare connection "
                "%.0f/s; session/raw %.2f (goal >= 0.8), bare/raw %.2f, session/bare %.2f\n",
                c("BM_EightThreads", "session_per_s"), c("BM_EightThreads", "raw_per_s"),
                c("BM_EightThreads", "bare_per_s"), c("BM_EightThreads", "session/raw"),
                c("BM_EightThreads", "bare/raw"), c("BM_EightThreads", "session/bare"));
    std::printf("  transactions: 8 threads %.0f/s, 1 thread %.0f/s; ratio %.2f; "
                "8 raw connections against 1: %.2f\n",
                c("BM_Transactions", "8_threads_per_s"), c("BM_Transactions", "1_thread_per_s"), c("BM_Transactions", "8/1"),
                c("BM_RawConnections", "8/1"));
    std::printf("  one connection with a receive thread and nothing else, 8 threads against 1: %.2f one write per "
                "frame, %.2f frames of waiting callers combined\n",
                c("BM_SharedConnection/0", "8/1"), c("BM_SharedConnection/1", "8/1"));
    std::printf("  BeginSession + EndSession %.3f ms (goal <= 22), EndSession alone %.3f ms (goal < 2)\n",
                reporter.Us("BM_BeginEndCycle") / 1000, reporter.Us("BM_EndSessionAlone") / 1000);
    benchmark::Shutdown();
    sim.Stop();
    return 0;
}
