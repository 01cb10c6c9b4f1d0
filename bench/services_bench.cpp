// Device-resident services against the in-process simulator:
// - AddFile of a 16 MiB file, beside the stop-and-wait bound of the same
//   connection type: one 4095-byte block per raw command/response round trip;
// - schedule completion latency: from the simulator sending the completion
//   event to the callback running.
#include <benchmark/benchmark.h>
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <sim_net.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/builder_access.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 16u << 20;
// The 16 MiB file is 4097 of these blocks and one byte more, so stop-and-wait would need 4098
// round trips.
constexpr size_t kBlock = 4095;

// One raw round trip: a 4095-byte upload block as a command frame, written on
// a plain socket, and the whole response read back. Seconds per round trip.
double RawRoundTrip(brivetsim::Simulator& sim, int rounds) {
    namespace net = brivetsim::net;
    const net::Handle h = net::Connect("127.0.0.1", sim.Port());
    if (h == net::kInvalid) return 0;
    // Without this, Nagle's algorithm could hold a write back until earlier data is acknowledged,
    // and that wait would count as round trip.
    net::SetNoDelay(h);
    brivetsim::Frame f;
    f.src = 3;
    f.dest = 0x21;
    f.type = brivetsim::kCommand;
    // 4102 bytes in all; the first four are set below and the rest keep the filler.
    f.body.assign(4 + 3 + kBlock, 0x5A);
    f.body[0] = 0x91;
    f.body[1] = 1;
    f.body[2] = f.body[3] = 0;
    // Encoded once, before the clock starts, so the rounds time the exchange and not the encoding.
    const auto wire = f.Encode();
    std::vector<uint8_t> in(64 * 1024);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        net::SendAll(h, wire.data(), wire.size());
        // The response: a header and its padded body.
        size_t have = 0, want = 8;
        // A read may bring only part of the response, so this first waits for the 8 header bytes,
        // then takes the body length from bytes 4 and 5 (high byte first) and rounds it up to a
        // multiple of four: length 5 gives 8, so want becomes 16.
        while (have < want) {
            const long n = net::Recv(h, in.data() + have, in.size() - have);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            if (have >= 8) want = 8 + ((((size_t{in[4]} << 8) | in[5]) + 3) & ~size_t{3});
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
    net::ShutdownBoth(h);
    net::Close(h);
    return s;
}

void BM_AddFile16MiB(benchmark::State& state) {
    brivetsim::Simulator sim;
    sim.Start();

    const auto dir = std::filesystem::temp_directory_path() / "zr_services_bench";
    std::filesystem::create_directories(dir);
    {
        std::vector<char> content(kFileSize);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the session uploads it.
        std::ofstream(dir / "big.bin", std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    zrBrivet session;
    if (!session.BeginSession("127.0.0.1", "brivet", "brivet", 3, sim.Port())) {
        state.SkipWithError("no session");
        return;
    }
    zrFile file;
    file.SetName("big.bin");
    file.SetPath(dir.string());
    double seconds = 0, rttSum = 0;
    for (auto _ : state) {
        // The bound is measured beside every upload: the machine's load changes both alike.
        state.PauseTiming();
        // Adds the mean of 1000 round trips, so dividing the sum by the iterations later gives the
        // mean over the run.
        rttSum += RawRoundTrip(sim, 1000);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        if (!session.AddFile(&file, 1)) {
            state.SkipWithError("AddFile failed");
            break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double rtt = rttSum / double(state.iterations());
    // One block per round trip: at 50 us this is 4095 / 50e-6 / 1e6 = 81.9 MB/s. Both rates use
    // 1e6 bytes, so their ratio compares like with like; above 1, AddFile beats stop-and-wait.
    const double boundMBs = kBlock / rtt / 1e6;
    const double mbs = double(kFileSize) * double(state.iterations()) / seconds / 1e6;
    state.counters["MB/s"] = mbs;
    state.counters["bound_MB/s"] = boundMBs;
    state.counters["raw_rtt_us"] = rtt * 1e6;
    state.counters["ratio"] = mbs / boundMBs;
    session.EndSession(true);
    sim.Stop();
    std::filesystem::remove_all(dir);
}

// Completed takes no arguments, so it shares its result with the benchmark through these globals;
// g_m guards g_called and g_calledAt.
std::mutex g_m;
std::condition_variable g_cv;
bool g_called = false;
Clock::time_point g_calledAt;
void Completed() {
    // Read before taking the lock, so that waiting for g_m does not add to the latency.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_m);
    g_calledAt = now;
    g_called = true;
    g_cv.notify_all();
}

// Each iteration starts a schedule, has the simulator send the completion event for it, and sleeps
// until Completed has stored its time.
void BM_ScheduleCompletionLatency(benchmark::State& state) {
    brivetsim::Simulator sim;
    sim.Start();
    zrBrivet session;
    if (!session.BeginSession("127.0.0.1", "brivet", "brivet", 3, sim.Port())) {
        state.SkipWithError("no session");
        return;
    }
    const int client = sim.LastClient();
    // A schedule that sends nothing and never ends by itself: only our event ends it.
    zrSchedule schedule;
    schedule.SetIterations(0);
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        if (!session.StartSchedule(&schedule, Completed)) {
            state.SkipWithError("StartSchedule failed");
            break;
        }
        // The id is known only once the schedule has started; it ends the event body, high byte
        // first, so 0x0102 goes out as 0, 0, 1, 2.
        const uint32_t id = zrbrivet::detail::BuilderAccess::ScheduleId(schedule);
        brivetsim::Frame ev;
        ev.src = 0x10;
        ev.dest = brivetsim::kDestClient;
        ev.destChannel = static_cast<uint8_t>(client);
        ev.type = brivetsim::kEvent;
        ev.body = {4, 0, 0, 0, 0, 0, 0, 0, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        {
            // Must come before the send: a flag left true by the previous iteration would end the
            // wait at once with an old time, and clearing it after the send could wipe out the new
            // callback's signal.
            std::lock_guard<std::mutex> lock(g_m);
            g_called = false;
        }
        state.ResumeTiming();
        const auto sent = Clock::now();
        sim.Send(client, ev);
        std::unique_lock<std::mutex> lock(g_m);
        // The callback may run before this wait begins; the predicate then finds the flag set and
        // returns without sleeping.
        g_cv.wait(lock, [] { return g_called; });
        // Uses the time the callback stored, so this thread's own wake-up is not counted.
        latencies.push_back(std::chrono::duration<double, std::micro>(g_calledAt - sent).count());
        lock.unlock();
        state.PauseTiming();
        session.FlushQueue();
        session.KillSchedules();
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With 2000 sorted samples the median is index 1000 and p99 index 1980, which leaves 19
        // larger values; a single sample gives index 0 for both.
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
    session.EndSession(true);
    sim.Stop();
}

}  // namespace

// Real time is used because much of the work is done by other threads or spent waiting, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_AddFile16MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ScheduleCompletionLatency)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK_MAIN();
