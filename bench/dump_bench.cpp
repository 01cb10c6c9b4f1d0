// brivet dump against the simulator's fastest stream: SendSequence writes data
// frames to the session as fast as the socket takes them, and the dump formats
// every one into its display line (the stream's frames have no identifier,
// so the log counts them rather than writing a line). The baseline takes the
// same stream from the same session without formatting (RecvFrame alone).
// Counters: frames/s of each, and "lost", the frames of the stream that did
// not come out as a line (0 when the dump keeps up: the session queues what
// arrives while the dump formats, and a lost frame would end the dump with
// status 10).
#include <benchmark/benchmark.h>
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include "dump.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace {

constexpr size_t kFrames = 200000;

// Counts lines and keeps the last one; everything else is thrown away.
class CountingBuf : public std::streambuf {
public:
    size_t lines = 0;
    std::string last, current;

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) Put(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) Put(s[i]);
        return n;
    }

private:
    void Put(char c) {
        if (c == '\n') {
            ++lines;
            last.swap(current);
            current.clear();
        } else {
            current += c;
        }
    }
};

struct Bench {
    brivetsim::Simulator sim;
    zrBrivet session;
    zrChannel channel;
    int client = 0;
    uint32_t next = 0;  // the first counter of the next stream

    bool Start() {
        if (!sim.Start()) return false;
        sim.SetRecording(false);
        session.SetTimeout(5000);
        if (!session.BeginSession("127.0.0.1", "brivet", "brivet", zrNode::Client, sim.Port())) return false;
        client = sim.LastClient();
        return session.GetFirstChannel(&channel);
    }
};

Bench* g_bench = nullptr;

void BM_Dump(benchmark::State& state) {
    Bench& b = *g_bench;
    size_t lost = 0, frames = 0;
    for (auto _ : state) {
        CountingBuf display, log;
        std::ostream out(&display), logOut(&log);
        brivet::FrameFormatter formatter({1}, out, &logOut);
        brivet::DumpOptions options;
        options.count = kFrames;
        options.commandTimeoutMs = 5000;
        const uint32_t first = b.next;
        b.next += kFrames;
        std::thread sender([&] { b.sim.SendSequence(b.client, 1, first, kFrames); });
        const brivet::DumpResult r = brivet::RunDump(b.session, {&b.channel}, options, formatter, nullptr);
        sender.join();
        if (!r.ok) state.SkipWithError(("dump failed: " + r.text).c_str());
        // The last line must hold the stream's last counter: none missing, none out of order.
        const uint32_t last = first + kFrames - 1;
        char tail[16];
        std::snprintf(tail, sizeof tail, "%02X %02X %02X %02X", last >> 24, (last >> 16) & 0xFF, (last >> 8) & 0xFF,
                      last & 0xFF);
        const bool lastMatches =
            display.last.size() >= 11 && display.last.compare(display.last.size() - 11, 11, tail) == 0;
        // The stream's frames carry no identifier, so the log counts them instead of writing them.
        const size_t logged = log.lines + formatter.LeftOutOfLog(brivet::LogSkip::NoIdentifier);
        size_t missing = kFrames - std::min(kFrames, std::min(display.lines, logged));
        if (missing == 0 && !lastMatches) missing = 1;  // the right count but a wrong last frame
        lost += missing;
        frames += r.data;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
}

void BM_ReceiveOnly(benchmark::State& state) {
    Bench& b = *g_bench;
    size_t frames = 0, lost = 0;
    for (auto _ : state) {
        const uint32_t first = b.next;
        b.next += kFrames;
        std::thread sender([&] { b.sim.SendSequence(b.client, 1, first, kFrames); });
        zrDataFrame frame;
        size_t got = 0;
        while (got < kFrames && b.session.RecvFrame(&frame, false)) ++got;
        sender.join();
        frames += got;
        lost += kFrames - got;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
}

BENCHMARK(BM_ReceiveOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench bench;
    if (!bench.Start()) {
        std::fprintf(stderr, "dump_bench: no session with the simulator\n");
        return 1;
    }
    g_bench = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench.session.EndSession(true);
    bench.sim.Stop();
    return 0;
}
