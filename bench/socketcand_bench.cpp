// brivet socketcand against brivet-sim's ECU, both in this process.
//
// BM_SocketcandRoundTrip: a socketcand client in raw mode on ch1 sends a
// tester present to 7E0 ("< send 7E0 3 02 3E 00 >") and waits for the
// simulated ECU's answer from 7E8 ("< frame 7E8 ... 027E00... >"); the baseline
// is the same exchange through the library's own calls (SendFrame on the
// channel, RecvFrame until the answer), with a simulator of its own so that
// neither sees the other's answers. Batches of the two alternate within each
// iteration. Counters: socketcand_us and library_us per exchange (the
// mean over the run) and their ratio.
//
// BM_IdleClients: the process CPU time over a window with eight
// socketcand clients connected, each with ch1 open in raw mode and nothing on
// the bus, less that of the same window before they connected (the
// simulator's and the bridge's own idle cost), as a share of one core.
#include <benchmark/benchmark.h>
#include <brivetsim/simulator.h>
#include <sim_net.h>
#include <zrbrivet/zrbrivet.h>

#include "cli.h"
#include "socketcand.h"
#include "socketcand_server.h"

#if __has_include("stop_flag.h")
#include "stop_flag.h"
using StopType = brivet::StopFlag;
#else
#include <atomic>
using StopType = std::atomic<bool>;
#endif

#include "process_cpu.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sc = brivet::socketcand;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 200;          // exchanges per batch
constexpr int kIdleClients = 8;
constexpr int kIdleWindowMs = 3000;  // CPU window of one iteration

class LockedText : public std::streambuf {
public:
    std::string Text() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text += static_cast<char>(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

class Client {
public:
    explicit Client(uint16_t port) : m_sock(brivetsim::net::Connect("127.0.0.1", port)) {
        if (m_sock != brivetsim::net::kInvalid) brivetsim::net::SetNoDelay(m_sock);
    }
    ~Client() {
        if (m_sock != brivetsim::net::kInvalid) brivetsim::net::Close(m_sock);
    }
    bool Send(const std::string& text) { return brivetsim::net::SendAll(m_sock, text.data(), text.size()); }
    // The next element with its brackets; "" on time-out or a closed connection.
    std::string Next(int ms = 10000) {
        for (;;) {
            std::string element, error;
            const auto r = m_reader.Next(&element, &error);
            if (r == sc::ElementReader::Result::Element) return "<" + element + ">";
            if (brivetsim::net::WaitReadable(m_sock, ms) != 1) return "";
            char buffer[1024];
            const long n = brivetsim::net::Recv(m_sock, buffer, sizeof buffer);
            if (n <= 0) return "";
            m_reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
        }
    }
    bool Answered(const std::string& element, const std::string& answer) { return Send(element) && Next() == answer; }
    // Connects ch1 in raw mode.
    bool OpenRaw() {
        return Next() == "< hi >" && Answered("< open ch1 >", "< ok >") && Answered("< rawmode >", "< ok >");
    }

private:
    brivetsim::net::Handle m_sock;
    sc::ElementReader m_reader;
};

// The simulator and the bridge, for the whole run.
struct Bridge {
    brivetsim::Simulator sim;
    brivetsim::Simulator librarySim;  // the baseline's
    LockedText out, err;
    std::ostream outStream{&out}, errStream{&err};
    brivet::Io io{outStream, errStream, [](const std::string&, std::string* p) {
                      *p = "brivet";
                      return true;
                  }};
    StopType stop;
    brivet::SocketcandArgs args;
    brivet::SocketcandDevice device;
    std::future<int> server;
    uint16_t port = 0;

    bool Start() {
        if (!brivetsim::net::Startup() || !sim.Start() || !librarySim.Start()) return false;
        sim.SetRecording(false);
        librarySim.SetRecording(false);
        args.listen = "127.0.0.1:0";
        args.maxClients = 64;
        device.host = "127.0.0.1";
        device.port = sim.Port();
        device.user = "brivet";
        device.timeout = 5000;
        io.stop = &stop;
        server = std::async(std::launch::async, [this] { return brivet::RunSocketcand(io, device, args); });
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (out.Text().find('\n') == std::string::npos) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string line = out.Text();
        const size_t at = line.find("127.0.0.1:");
        if (at == std::string::npos) return false;
        port = static_cast<uint16_t>(std::stoi(line.substr(at + 10)));
        return true;
    }
    void Stop() {
        stop = true;
        if (server.valid()) server.get();
        sim.Stop();
        librarySim.Stop();
        brivetsim::net::Cleanup();
    }
};

Bridge* g_bridge = nullptr;

// "< frame 7E8 SECONDS.USEC 027E00AAAAAAAAAA >": the positive answer (padded by the ECU).
bool IsAnswer(const std::string& element) {
    return element.rfind("< frame 7E8 ", 0) == 0 && element.find(" 027E00") != std::string::npos;
}

// The library's exchange: the request on ch1, then frames until the ECU's answer.
struct LibraryClient {
    zrBrivet session;
    zrChannel channel;
    zrDataFrame request;

    bool Start(uint16_t port) {
        session.SetTimeout(5000);
        if (!session.BeginSession("127.0.0.1", "brivet", "brivet", zrNode::Client, port)) return false;
        if (!session.GetFirstChannel(&channel) || !channel.Init(0)) return false;
        const unsigned char payload[] = {0x07, 0xE0, 0x02, 0x3E, 0x00};
        return request.SetHeaderLength(2) && request.SetDataLength(3) && request.SetPayload(payload);
    }
    bool Exchange() {
        if (!session.SendFrame(&request, channel)) return false;
        zrDataFrame frame;
        for (;;) {
            if (!session.RecvFrame(&frame, false)) return false;
            unsigned char header = 0;
            unsigned char payload[16] = {};
            unsigned short length = 0;
            frame.GetHeaderLength(&header);
            frame.GetDataLength(&length);
            if (header != 2 || length < 3) continue;
            frame.GetPayload(payload);
            if (payload[0] == 0x07 && payload[1] == 0xE8 && payload[3] == 0x7E) return true;
        }
    }
};

void BM_SocketcandRoundTrip(benchmark::State& state) {
    Bridge& b = *g_bridge;
    Client client(b.port);
    LibraryClient library;
    if (!client.OpenRaw()) {
        state.SkipWithError("the socketcand client did not open ch1 in raw mode");
        return;
    }
    if (!library.Start(b.librarySim.Port())) {
        state.SkipWithError("no library session on ch1");
        return;
    }
    const auto socketcandExchange = [&client] {
        if (!client.Send("< send 7E0 3 02 3E 00 >")) return false;
        std::string e;
        do e = client.Next();
        while (!e.empty() && !IsAnswer(e));
        return !e.empty();
    };
    // One exchange each before the clock runs: the bridge holds the first frame
    // after "rawmode" back for its quiet time (150 ms), a cost of setting the
    // connection up, not of an exchange.
    if (!socketcandExchange() || !library.Exchange()) {
        state.SkipWithError("no answer before the timed exchanges");
        return;
    }
    double socketcandSeconds = 0, librarySeconds = 0;
    long exchanges = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (!socketcandExchange()) {
                state.SkipWithError("no answer through socketcand");
                return;
            }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (!library.Exchange()) {
                state.SkipWithError("no answer through the library");
                return;
            }
        }
        auto t2 = Clock::now();
        socketcandSeconds += std::chrono::duration<double>(t1 - t0).count();
        librarySeconds += std::chrono::duration<double>(t2 - t1).count();
        exchanges += kBatch;
    }
    library.session.EndSession(true);
    const double sc_us = socketcandSeconds * 1e6 / static_cast<double>(exchanges);
    const double lib_us = librarySeconds * 1e6 / static_cast<double>(exchanges);
    state.counters["socketcand_us"] = sc_us;
    state.counters["library_us"] = lib_us;
    state.counters["socketcand/library"] = sc_us / lib_us;
}

// CPU share of one core over the window, the process as it is.
double CoreShare() {
    const double cpu = zrbench::ProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWindowMs));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return (zrbench::ProcessCpuSeconds() - cpu) / wall * 100.0;
}

void BM_IdleClients(benchmark::State& state) {
    Bridge& b = *g_bridge;
    double without = 0, with = 0;
    int windows = 0;
    for (auto _ : state) {
        without += CoreShare();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kIdleClients; ++i) {
            clients.push_back(std::make_unique<Client>(b.port));
            if (!clients.back()->OpenRaw()) {
                state.SkipWithError("a client did not open ch1");
                return;
            }
        }
        // The bridge's quiet time after rawmode has passed before the window starts.
        clients.back()->Answered("< echo >", "< echo >");
        with += CoreShare();
        clients.clear();
        ++windows;
    }
    state.counters["no_clients_core_%"] = without / windows;
    state.counters["8_idle_core_%"] = with / windows;
    state.counters["clients_core_%"] = (with - without) / windows;
}

BENCHMARK(BM_SocketcandRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_IdleClients)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bridge bridge;
    if (!bridge.Start()) {
        std::fprintf(stderr, "socketcand_bench: the bridge did not start: %s\n", bridge.err.Text().c_str());
        return 1;
    }
    g_bridge = &bridge;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bridge.Stop();
    return 0;
}
