// `brivet socketcand` as a client sees it, against an in-process simulator:
// frames flow while a command waits for the device, frames carry the
// device's time stamps, an idle client's threads stay in their waits, a lost
// device and the stop request end the clients.
#include "socketcand.h"
#include "socketcand_server.h"

#include "support/case_name.h"
#include "support/eventually.h"
#include "support/wait.h"

#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>
#include <sim_net.h>

#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sc = brivet::socketcand;
using Bytes = std::vector<uint8_t>;

// The output of the server's thread, read by the test's.
class LockedText : public std::streambuf {
public:
    std::string Text() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    int overflow(int c) override {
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

// A socketcand client on a loopback socket.
class Client {
public:
    explicit Client(uint16_t port) : m_sock(brivetsim::net::Connect("127.0.0.1", port)) {}
    ~Client() { Close(); }
    bool Ok() const { return m_sock != brivetsim::net::kInvalid; }
    void Close() {
        if (m_sock != brivetsim::net::kInvalid) brivetsim::net::Close(m_sock);
        m_sock = brivetsim::net::kInvalid;
    }
    void Send(const std::string& text) { ASSERT_TRUE(brivetsim::net::SendAll(m_sock, text.data(), text.size())); }
    // The next element with its brackets ("< ok >"); "" when none comes within
    // ms, "closed" when the server closed the connection.
    std::string Next(int ms = zrtest::kEventWaitMs) {
        for (;;) {
            std::string element, error;
            const auto r = m_reader.Next(&element, &error);
            if (r == sc::ElementReader::Result::Element) return "<" + element + ">";
            if (r == sc::ElementReader::Result::Error) return "bad: " + error;
            if (brivetsim::net::WaitReadable(m_sock, ms) != 1) return "";
            char buffer[512];
            const long n = brivetsim::net::Recv(m_sock, buffer, sizeof buffer);
            if (n <= 0) return "closed";
            m_reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
        }
    }
    // Sends the elements and expects "< ok >" for each.
    void Expect(const std::string& element, const std::string& answer) {
        Send(element);
        EXPECT_EQ(Next(), answer) << element;
    }

private:
    brivetsim::net::Handle m_sock;
    sc::ElementReader m_reader;
};

// A data frame from a node of the channel with the header, data and time stamp.
brivetsim::Frame DataFrame(uint8_t source, const Bytes& header, const Bytes& data, uint32_t timestamp,
                           uint8_t channel = 1) {
    Bytes payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    brivetsim::Frame f = brivetsim::Frame::Data(channel, brivetsim::kDestClient, 0, payload);
    f.src = source;
    f.body[0] = static_cast<uint8_t>(header.size());
    f.body[1] = header.size() == 4 ? 29 : 11;
    f.body[2] = 0;
    f.body[3] = static_cast<uint8_t>(data.size());
    brivetsim::Frame::StampData(f.body, timestamp);
    return f;
}

class SocketcandServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(brivetsim::net::Startup());
        ASSERT_TRUE(sim.Start());
        probe.onWait = [this](unsigned client, brivet::SocketcandProbe::Side side, unsigned timeoutMs) {
            std::lock_guard<std::mutex> lock(m_probeMutex);
            ++m_waits[{client, side}];
            if (timeoutMs != zrWaitForever) ++m_timedWaits;
        };
        args.listen = "127.0.0.1:0";
        args.probe = &probe;
        device.host = "127.0.0.1";
        device.port = sim.Port();
        device.user = "brivet";
        device.timeout = 5000;
        io.stop = &stop;
        m_server = std::async(std::launch::async, [this] { return brivet::RunSocketcand(io, device, args); });
        ASSERT_TRUE(zrtest::Eventually([&] { return out.Text().find('\n') != std::string::npos; })) << err.Text();
        const std::string line = out.Text();
        const size_t colon = line.find("127.0.0.1:");
        ASSERT_NE(colon, std::string::npos) << line;
        port = static_cast<uint16_t>(std::stoi(line.substr(colon + 10)));
    }
    void TearDown() override {
        stop = true;
        if (m_server.valid()) {
            ASSERT_EQ(m_server.wait_for(std::chrono::milliseconds(zrtest::kEventWaitMs)), std::future_status::ready)
                << "the bridge did not end on its stop";
            EXPECT_EQ(m_server.get(), 0) << err.Text();
        }
        sim.Stop();
        brivetsim::net::Cleanup();
    }

    // Opens ch1 on a new client; the simulator's id of its session in *session.
    void Open(Client& c, int* session) {
        ASSERT_TRUE(c.Ok());
        ASSERT_EQ(c.Next(), "< hi >");
        c.Expect("< open ch1 >", "< ok >");
        *session = sim.LastClient();
    }

    size_t Waits(unsigned client, brivet::SocketcandProbe::Side side) {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        return m_waits[{client, side}];
    }
    size_t TimedWaits() {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        return m_timedWaits;
    }

    brivetsim::Simulator sim;
    LockedText out, err;
    std::ostream outStream{&out}, errStream{&err};
    brivet::Io io{outStream, errStream, [](const std::string&, std::string* p) {
                      *p = "brivet";
                      return true;
                  }};
    brivet::StopFlag stop;
    brivet::SocketcandArgs args;
    brivet::SocketcandDevice device;
    brivet::SocketcandProbe probe;
    uint16_t port = 0;

private:
    std::future<int> m_server;
    std::mutex m_probeMutex;
    std::map<std::pair<unsigned, brivet::SocketcandProbe::Side>, size_t> m_waits;
    size_t m_timedWaits = 0;
};

// A command that waits for the device: the simulator holds its answer until
// the test has seen the client's frames arrive meanwhile.
struct InFlightCase {
    const char* name;
    std::vector<std::string> setup;  // after open, each answered "< ok >"
    std::string command;             // answered by nothing when it succeeds
    uint8_t dest, cmd;               // the device command it waits for
    uint8_t source;                  // the received frame's sender
    const char* arrives;             // the client's element for it
};
void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class FramesDuringCommand : public SocketcandServer, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(FramesDuringCommand, ArriveBeforeTheCommandEnds) {
    const InFlightCase& c = GetParam();
    // The gate outlives the test: the handler serves the same command when the
    // client ends (withdrawing its registration), without waiting then.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
    };
    const auto gate = std::make_shared<Gate>();
    sim.SetHandler(c.dest, c.cmd, [gate](brivetsim::Simulator& s, const brivetsim::Request& req) {
        {
            std::unique_lock<std::mutex> lock(gate->m);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait_for(lock, std::chrono::milliseconds(zrtest::kEventWaitMs), [&] { return gate->released; });
        }
        return s.Channels().Handle(req);
    });
    Client client(port);
    int session = 0;
    Open(client, &session);
    for (const std::string& e : c.setup) client.Expect(e, "< ok >");
    client.Send(c.command);
    {
        std::unique_lock<std::mutex> lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::milliseconds(zrtest::kEventWaitMs),
                                      [&] { return gate->entered; }));
    }
    ASSERT_TRUE(sim.Deliver(session, DataFrame(c.source, {0x07, 0xE8}, {0x62, 0xF1, 0x90}, 2500000)));
    const std::string got = client.Next();
    {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->released = true;
        gate->cv.notify_all();
    }
    EXPECT_EQ(got, c.arrives);
    // The command went through: nothing but the echo follows.
    client.Expect("< echo >", "< echo >");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FramesDuringCommand,
    ::testing::Values(InFlightCase{"bcm_subscribe", {}, "< subscribe 0 0 7E8 >", brivetsim::kDestChannel,
                                   brivetsim::kCmdAddFilter, 1, "< frame 7E8 2.500000 62F190 >"},
                      InFlightCase{"isotp_conf", {"< isotpmode >"}, "< isotpconf 7E0 7E8 0 0 0 >",
                                   brivetsim::kDestUSDT, brivetsim::kCmdUsdtRegister, brivetsim::kDestUSDT,
                                   "< pdu 2.500000 62F190 >"}),
    zrtest::CaseName());

// The "< frame >" time is the data frame's device time stamp, a microsecond
// count, as seconds.microseconds.
struct StampCase {
    const char* name;
    Bytes header;
    uint32_t timestamp;
    const char* element;
};

class DeviceTime : public SocketcandServer {};

TEST_F(DeviceTime, StampsFramesInRawMode) {
    const StampCase cases[] = {
        {"zero", {0x07, 0xE8}, 0, "< frame 7E8 0.000000 0102 >"},
        {"one_us", {0x07, 0xE8}, 1, "< frame 7E8 0.000001 0102 >"},
        {"under_a_second", {0x07, 0xE8}, 999999, "< frame 7E8 0.999999 0102 >"},
        {"a_second", {0x07, 0xE8}, 1000000, "< frame 7E8 1.000000 0102 >"},
        {"29_bit", {0x18, 0xDA, 0xF1, 0x10}, 0x12345678, "< frame 18DAF110 305.419896 0102 >"},
        {"29_bit_7E8", {0x00, 0x00, 0x07, 0xE8}, 0x12345678, "< frame 000007E8 305.419896 0102 >"},
        {"counter_end", {0x07, 0xE8}, 0xFFFFFFFFu, "< frame 7E8 4294.967295 0102 >"},
    };
    Client client(port);
    int session = 0;
    Open(client, &session);
    client.Expect("< rawmode >", "< ok >");
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Deliver(session, DataFrame(1, c.header, {0x01, 0x02}, c.timestamp)));
        EXPECT_EQ(client.Next(), c.element);
    }
}

// An idle client's command side waits without a time limit and does not wake
// while another client works.
TEST_F(SocketcandServer, IdleClientDoesNotWake) {
    Client idle(port);
    int session = 0;
    Open(idle, &session);
    idle.Expect("< rawmode >", "< ok >");
    using Side = brivet::SocketcandProbe::Side;
    // Client 1 is the idle one: its command side is in its wait once the answer is out.
    ASSERT_TRUE(zrtest::Eventually([&] { return Waits(1, Side::Socket) >= 3; }));
    const size_t socketWaits = Waits(1, Side::Socket);

    Client busy(port);
    ASSERT_TRUE(busy.Ok());
    ASSERT_EQ(busy.Next(), "< hi >");
    busy.Expect("< open ch2 >", "< ok >");
    const int busySession = sim.LastClient();
    busy.Expect("< rawmode >", "< ok >");
    for (int i = 0; i < 200; ++i) busy.Expect("< echo >", "< echo >");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sim.Deliver(busySession, DataFrame(1, {0x07, 0xE8}, {0x01}, 0, 2)));
        ASSERT_EQ(busy.Next(), "< frame 7E8 0.000000 01 >");
    }
    EXPECT_EQ(Waits(1, Side::Socket), socketWaits);
    EXPECT_EQ(TimedWaits(), 0u) << "a client's thread waited with a time limit";
}

// A lost device ends the client with an error; the bridge serves on.
TEST_F(SocketcandServer, LostDeviceEndsTheClient) {
    Client client(port);
    int session = 0;
    Open(client, &session);
    ASSERT_TRUE(sim.CloseClient(session));
    EXPECT_EQ(client.Next(), "< error the device session ended >");
    EXPECT_EQ(client.Next(), "closed");
    Client next(port);
    int other = 0;
    Open(next, &other);
}

// The stop request ends the bridge with its clients in every state: waiting
// for commands, in raw mode with frames queued, and halfway through an element.
TEST_F(SocketcandServer, StopEndsTheBridgeAndItsClients) {
    Client idle(port), raw(port), partial(port);
    int session = 0;
    Open(idle, &session);
    Open(raw, &session);
    raw.Expect("< rawmode >", "< ok >");
    ASSERT_TRUE(sim.Deliver(session, DataFrame(1, {0x07, 0xE8}, {0x01}, 0)));
    ASSERT_EQ(partial.Next(), "< hi >");
    partial.Send("< open c");
    // TearDown sets the stop and expects the bridge to end with exit code 0.
}

}  // namespace
