// brivet dump of four channels at full load, to a log file. brivet-sim's bus
// load puts 8,000 frames per second on every channel (a 1 Mbit/s CAN bus at
// 100 % load, 32,000 frames/s in all); the dump opens the four channels and
// writes every frame as its display line (thrown away, as with > /dev/null)
// and its log line (to a file).
//
// The cost of the dump is the process CPU time of a load window with the dump
// as the client, less that of the same window with a plain client that opens
// the four channels and reads the bytes without looking at them (the
// simulator's own share), both in the same run. Counters:
//   dump_core_%  the dump's CPU time (session receive thread, formatting,
//                log file) as a share of one core over the window
//   sim_core_%   the simulator and the plain client, the same way
//   lost         frames the channels carried that are missing from the log
// The CPU clock is std::clock (process CPU time on Linux, where the figures
// are taken).
#include <benchmark/benchmark.h>
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>
#include <sim_net.h>
#include <zrbrivet/zrbrivet.h>

#include "dump.h"

// The stop request's type (a plain flag in builds before the dump could be woken by it).
#if __has_include("stop_flag.h")
#include "stop_flag.h"
using StopType = brivet::StopFlag;
#else
using StopType = std::atomic<bool>;
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kRate = 8000;  // frames per second on every channel
constexpr int kWindowMs = 2000;   // load window of one iteration
constexpr uint8_t kChannels = 4;

// Throws the display lines away, counting them.
class NullBuf : public std::streambuf {
public:
    std::atomic<uint64_t> lines{0};

protected:
    int_type overflow(int_type c) override {
        if (c == '\n') ++lines;
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i)
            if (s[i] == '\n') ++lines;
        return n;
    }
};

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

uint64_t Carried(brivetsim::Simulator& sim) {
    uint64_t n = 0;
    for (uint8_t ch = 1; ch <= kChannels; ++ch) n += sim.Channels().Snapshot(ch).framesCarried;
    return n;
}

bool Listening(brivetsim::Simulator& sim, int client) {
    for (uint8_t ch = 1; ch <= kChannels; ++ch)
        if (!sim.Channels().Snapshot(ch).listeners.count(client)) return false;
    return true;
}

// One load window: CPU seconds used and frames the channels carried.
struct Window {
    double cpu = 0, wall = 0;
    uint64_t carried = 0;
};

Window Load(brivetsim::Simulator& sim) {
    Window w;
    const uint64_t carried = Carried(sim);
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    sim.SetBusLoad(kRate);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    sim.SetBusLoad(0);
    w.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.cpu = CpuSeconds() - cpu;
    w.carried = Carried(sim) - carried;
    return w;
}

size_t LinesOf(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void BM_DumpFourChannelsAtFullLoad(benchmark::State& state) {
    brivetsim::Simulator sim;
    if (!sim.Start()) {
        state.SkipWithError("simulator did not start");
        return;
    }
    sim.SetRecording(false);
    const std::string logPath =
        (std::filesystem::temp_directory_path() / ("brivet_bus_load_" + std::to_string(sim.Port()) + ".log")).string();
    double dumpCpu = 0, simCpu = 0, wall = 0;
    uint64_t lost = 0, frames = 0;
    for (auto _ : state) {
        // The simulator's own share: a client that opens the channels and reads bytes.
        {
            const brivetsim::net::Handle s = brivetsim::net::Connect("127.0.0.1", sim.Port());
            for (uint8_t ch = 1; ch <= kChannels; ++ch) {
                const uint8_t init[16] = {3, 0, 1, ch, 0, 5, 1, 0, 0x01, ch, 0, 0, 0, 0, 0, 0};
                brivetsim::net::SendAll(s, init, sizeof init);
            }
            std::atomic<bool> done{false};
            std::thread reader([&] {
                std::vector<uint8_t> buf(64 * 1024);
                while (!done)
                    if (brivetsim::net::WaitReadable(s, 50) == 1 && brivetsim::net::Recv(s, buf.data(), buf.size()) <= 0) break;
            });
            while (!Listening(sim, sim.LastClient())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const Window base = Load(sim);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            done = true;
            reader.join();
            brivetsim::net::Close(s);
            simCpu += base.cpu;
        }
        // The dump, for the same window.
        zrBrivet session;
        session.SetTimeout(5000);
        if (!session.BeginSession("127.0.0.1", "brivet", "brivet", zrNode::Client, sim.Port())) {
            state.SkipWithError("no session");
            break;
        }
        const int client = sim.LastClient();
        // The default device's channels 1 to 4, in the order of their records.
        std::vector<std::unique_ptr<zrChannel>> owned;
        std::vector<zrChannel*> channels;
        std::vector<unsigned> numbers;
        for (unsigned n = 1; n <= kChannels; ++n) {
            owned.push_back(std::make_unique<zrChannel>());
            if (!(n == 1 ? session.GetFirstChannel(owned.back().get()) : session.GetNextChannel(owned.back().get())))
                state.SkipWithError("the device has fewer than four channels");
            channels.push_back(owned.back().get());
            numbers.push_back(n);
        }
        NullBuf null;
        std::ostream out(&null);
        std::ofstream log(logPath, std::ios::out | std::ios::trunc);
        brivet::FrameFormatter formatter(numbers, out, &log);
        StopType stop;
        brivet::DumpResult result;
        brivet::DumpOptions options;
        options.commandTimeoutMs = 5000;
        std::thread dump([&] { result = brivet::RunDump(session, channels, options, formatter, &stop); });
        while (!Listening(sim, client)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Window w = Load(sim);
        // What the channels carried is on its way; the dump takes it before it stops.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (null.lines < w.carried && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        dump.join();
        log.close();
        session.EndSession(true);
        if (!result.ok) state.SkipWithError(("dump failed: " + result.text).c_str());
        const uint64_t logged = LinesOf(logPath);
        lost += w.carried > logged ? w.carried - logged : 0;
        frames += w.carried;
        dumpCpu += w.cpu;
        wall += w.wall;
    }
    std::filesystem::remove(logPath);
    sim.Stop();
    const double iterations = static_cast<double>(state.iterations());
    simCpu /= iterations;
    dumpCpu /= iterations;
    wall /= iterations;
    state.counters["sim_core_%"] = 100.0 * simCpu / wall;
    state.counters["dump_core_%"] = 100.0 * (dumpCpu - simCpu) / wall;
    state.counters["frames/s"] = static_cast<double>(frames) / iterations / wall;
    state.counters["lost"] = static_cast<double>(lost);
}

BENCHMARK(BM_DumpFourChannelsAtFullLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
