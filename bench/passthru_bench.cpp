// The J2534 library against the zrbrivet library's own calls, on one
// in-process simulator: a request/answer exchange with a simulated ECU (tester
// present 02 3E 00 to 7E0, the answer from 7E8) through PassThruWriteMsgs and
// PassThruReadMsgs on a CAN channel, beside the same exchange through SendFrame
// and RecvFrame on a zrChannel, in alternating batches; and the CPU an open,
// idle J2534 channel costs the process.
#include <benchmark/benchmark.h>
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include "passthru.h"
#include "process_cpu.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

brivetsim::Simulator* g_sim = nullptr;

using Clock = std::chrono::steady_clock;
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

class FixedSettings : public j2534d::SettingsSource {
public:
    explicit FixedSettings(uint16_t port) : m_port(port) {}
    bool Load(j2534d::DeviceSettings* s, std::string*) override {
        s->host = "127.0.0.1";
        s->port = m_port;
        s->user = "brivet";
        s->password = "brivet";
        return true;
    }

private:
    uint16_t m_port;
};

PASSTHRU_MSG Msg(const unsigned char* data, unsigned long size) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    m.DataSize = size;
    std::memcpy(m.Data, data, size);
    return m;
}

// The J2534 side: the device open, a CAN channel on device channel 1 that
// passes 7E8.
struct J2534Side {
    j2534d::PassThru pt{std::make_unique<FixedSettings>(g_sim->Port())};
    unsigned long device = 0, channel = 0;
    bool Open() {
        if (pt.Open(nullptr, &device) != STATUS_NOERROR) return false;
        if (pt.Connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) return false;
        const unsigned char mask[] = {0, 0, 0x07, 0xFF}, pattern[] = {0, 0, 0x07, 0xE8};
        const PASSTHRU_MSG m = Msg(mask, 4), p = Msg(pattern, 4);
        unsigned long filter = 0;
        return pt.StartMsgFilter(channel, PASS_FILTER, &m, &p, nullptr, &filter) == STATUS_NOERROR;
    }
    // One request and its answer.
    bool Exchange() {
        static const unsigned char request[] = {0, 0, 0x07, 0xE0, 0x02, 0x3E, 0x00};
        const PASSTHRU_MSG m = Msg(request, sizeof request);
        unsigned long n = 1;
        if (pt.WriteMsgs(channel, &m, &n, 1000) != STATUS_NOERROR) return false;
        PASSTHRU_MSG answer{};
        n = 1;
        return pt.ReadMsgs(channel, &answer, &n, 5000) == STATUS_NOERROR && n == 1 && answer.Data[3] == 0xE8 &&
               answer.Data[5] == 0x7E;
    }
};

// The library side: a session and device channel 2, where an ECU like the one
// on channel 1 answers, so that neither side sees the other's traffic.
struct LibrarySide {
    zrBrivet session;
    zrChannel channel;
    bool Open() {
        session.SetTimeout(5000);
        if (!session.BeginSession("127.0.0.1", "brivet", "brivet", 4, g_sim->Port())) return false;
        for (bool ok = session.GetFirstChannel(&channel); ok; ok = session.GetNextChannel(&channel)) {
            unsigned char n = 0;
            channel.GetNodeId(&n);
            if (n == 2) return true;
        }
        return false;
    }
    bool Exchange() {
        static const unsigned char request[] = {0x07, 0xE0, 0x02, 0x3E, 0x00};
        zrDataFrame f;
        f.SetHeaderLength(2);
        f.SetDataLength(3);
        f.SetHeaderBits(11);
        f.SetPayload(request);
        if (!session.SendFrame(&f, channel)) return false;
        zrDataFrame answer;
        if (!session.RecvFrame(&answer, channel, 0, false)) return false;
        unsigned char payload[16] = {};
        unsigned char header = 0;
        unsigned short length = 0;
        answer.GetHeaderLength(&header);
        answer.GetDataLength(&length);
        if (size_t{header} + length > sizeof payload) return false;
        answer.GetPayload(payload);
        return payload[header - 1] == 0xE8 && payload[header + 1] == 0x7E;
    }
    ~LibrarySide() { session.EndSession(true); }
};

// ---- 1. request/answer round trip --------------------------------------------------------------

void BM_RequestAnswer(benchmark::State& state) {
    constexpr int kBatch = 100;
    J2534Side j2534;
    LibrarySide library;
    if (!j2534.Open()) return state.SkipWithError("the J2534 device did not open");
    if (!library.Open()) return state.SkipWithError("the library session did not begin");
    double j2534Us = 0, libraryUs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!j2534.Exchange()) return state.SkipWithError("a J2534 exchange failed");
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!library.Exchange()) return state.SkipWithError("a library exchange failed");
        const auto t2 = Clock::now();
        j2534Us += Us(t1 - t0);
        libraryUs += Us(t2 - t1);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["j2534_us"] = j2534Us / n;
    state.counters["library_us"] = libraryUs / n;
    state.counters["j2534/library"] = j2534Us / libraryUs;
}

// ---- 2. an open, idle channel ------------------------------------------------------------------

// The process's CPU share over a quiet window with the J2534 device open and a
// CAN channel connected (with a pass filter, nothing on the bus), beside the
// same window with the device closed: the difference is the channel's cost.
void BM_IdleChannel(benchmark::State& state) {
    constexpr auto kWindow = std::chrono::seconds(3);
    double openCpu = 0, closedCpu = 0, wall = 0;
    for (auto _ : state) {
        {
            J2534Side j2534;
            if (!j2534.Open()) return state.SkipWithError("the J2534 device did not open");
            const double cpu = zrbench::ProcessCpuSeconds();
            std::this_thread::sleep_for(kWindow);
            openCpu += zrbench::ProcessCpuSeconds() - cpu;
        }
        const double cpu = zrbench::ProcessCpuSeconds();
        std::this_thread::sleep_for(kWindow);
        closedCpu += zrbench::ProcessCpuSeconds() - cpu;
        wall += std::chrono::duration<double>(kWindow).count();
    }
    state.counters["open_pct"] = 100 * openCpu / wall;
    state.counters["closed_pct"] = 100 * closedCpu / wall;
    state.counters["channel_pct"] = 100 * (openCpu - closedCpu) / wall;
}

BENCHMARK(BM_RequestAnswer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_IdleChannel)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The default device, with a second ECU like the first on channel 2.
    brivetsim::DeviceConfig config = brivetsim::DeviceConfig::Default();
    brivetsim::EcuConfig second = config.ecus.at(0);
    second.channel = 2;
    config.ecus.push_back(second);
    brivetsim::Simulator sim(config);
    if (!sim.Start()) {
        std::fprintf(stderr, "cannot start the simulator\n");
        return 1;
    }
    sim.SetRecording(false);
    g_sim = &sim;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sim.Stop();
    return 0;
}
