// One client of the simulator never hurts another: client ids are never given
// twice at once, what a client sets up on the device ends with it, a client
// that stops reading loses only its own traffic, filter handles stay unique,
// and recording stays within its bounds.
#include <brivetsim/channels.h>
#include <brivetsim/recorder.h>
#include <brivetsim/simulator.h>

#include "sim_client.h"
#include "support/case_name.h"
#include "support/eventually.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using brivetsim::Frame;
using brivetsim::Simulator;
using simtest::BusMessage;
using simtest::Client;
using simtest::Payload;
using zrtest::Eventually;
using zrtest::kEventWaitMs;
namespace codes = brivetsim::sim_codes;

constexpr uint32_t kBufferFull = 15;

std::vector<uint8_t> Credentials() {
    std::vector<uint8_t> d(48, 0);
    std::memcpy(d.data(), "brivet", 6);
    std::memcpy(d.data() + 16, "brivet", 6);
    return d;
}

// Connects a client and waits until the simulator counts n clients; its id.
int ConnectAs(Simulator& sim, Client& c, size_t n) {
    EXPECT_TRUE(c.Connect(sim.Port()));
    EXPECT_TRUE(sim.WaitForClients(n, kEventWaitMs));
    return sim.LastClient();
}

// Connects and closes clients one at a time until the next one gets the id
// wanted (the ids go round 1 to 255); false when none does within 300 rounds.
bool CycleTo(Simulator& sim, size_t others, int wanted, Client& out) {
    for (int round = 0; round < 300; ++round) {
        if (ConnectAs(sim, out, others + 1) == wanted) return true;
        out.Close();
        if (!sim.WaitForClients(others, kEventWaitMs)) return false;
    }
    return false;
}

// A filter that blocks everything: pass flag clear, active, no blocks.
const std::vector<uint8_t> kBlockAll = {0x02, 0, 0, 0, 0, 0, 0, 0};
// A filter that passes identifier 07E8 only.
const std::vector<uint8_t> kPass7E8 = {0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x07, 0xE8, 0xFF, 0xFF};

// ---- client ids ---------------------------------------------------------------

class ClientIds : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.Start()); }
    Simulator sim;
};

TEST_F(ClientIds, AnIdIsNeverGivenWhileItsClientIsConnected) {
    Client old, sender;
    const int oldId = ConnectAs(sim, old, 1);
    ASSERT_TRUE(old.Command(1, brivetsim::kCmdInit, {0}));
    // More newcomers than there are ids, one after the other.
    for (int round = 0; round < 300; ++round) {
        Client c;
        const int id = ConnectAs(sim, c, 2);
        ASSERT_NE(id, oldId) << "round " << round;
        c.Close();
        ASSERT_TRUE(sim.WaitForClients(1, kEventWaitMs));
    }
    // The old client still hears its channel.
    ConnectAs(sim, sender, 2);
    sender.Send(BusMessage(1, {0x01, 0x23}, {0x44}));
    const Frame got = old.Next();
    ASSERT_EQ(got.type, brivetsim::kData);
    EXPECT_EQ(Payload(got), (std::vector<uint8_t>{0x01, 0x23, 0x44}));
}

TEST_F(ClientIds, WithEveryIdInUseANewcomerIsRefusedAndTheNextGetsAFreedId) {
    std::ostringstream log;
    sim.SetLog(&log);
    std::vector<std::unique_ptr<Client>> all;
    std::set<int> ids;
    for (size_t i = 0; i < 255; ++i) {
        all.push_back(std::make_unique<Client>());
        ids.insert(ConnectAs(sim, *all.back(), i + 1));
    }
    EXPECT_EQ(ids.size(), 255u);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 255);

    // The 256th: its registration is answered with "buffer full", then the connection ends.
    Client extra(sim.Port());
    const Client::Answer refused = extra.Ask(0, brivetsim::kCmdRegister, Credentials(), brivetsim::kDestServer);
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(refused.code, kBufferFull);
    extra.Close();
    sim.SetLog(nullptr);
    EXPECT_NE(log.str().find("connection refused: all 255 client ids are in use"), std::string::npos) << log.str();
    EXPECT_EQ(sim.Clients().size(), 255u);

    // One leaves; the next newcomer gets its id and registers.
    all[99]->Close();
    ASSERT_TRUE(sim.WaitForClients(254, kEventWaitMs));
    Client next;
    EXPECT_EQ(ConnectAs(sim, next, 255), 100);
    const Client::Answer reg = next.Ask(0, brivetsim::kCmdRegister, Credentials(), brivetsim::kDestServer);
    ASSERT_TRUE(reg.answered);
    EXPECT_EQ(reg.code, 0u);
    ASSERT_EQ(reg.data.size(), 1u);
    EXPECT_EQ(reg.data[0], 100);
}

// ---- what a client set up ends with it -------------------------------------------

constexpr uint8_t kScheduler = 0x10, kResponders = 0x26;

// An endless schedule image: every 10 ms the message on its channel.
std::vector<uint8_t> EndlessSchedule(const Frame& message) {
    std::vector<uint8_t> image = {0, 0, 0, 0, 0, 0, 0, 0};  // iterations 0: until stopped
    const std::vector<uint8_t> entry = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10,  // delay 0, count 1, interval 10
                                        0, 0, message.destChannel, 0};
    image.insert(image.end(), entry.begin(), entry.end());
    image.insert(image.end(), message.body.begin(), message.body.end());
    image.resize((image.size() + 3) & ~size_t{3}, 0);
    return image;
}

// A responder on its channel that answers every message with one data frame.
std::vector<uint8_t> Responder() {
    const Frame answer = BusMessage(1, {0x07, 0xE8}, {0x01});
    std::vector<uint8_t> image = {0x02, 0, 1, 0, 0, 0, 0, 0};  // active, no blocks, one frame
    const std::vector<uint8_t> header = {0, 0, 0, 0, 0, static_cast<uint8_t>(answer.body.size()), brivetsim::kData, 0};
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), answer.body.begin(), answer.body.end());
    image.resize((image.size() + 3) & ~size_t{3}, 0);
    return image;
}

struct LeftStateCase {
    const char* name;
    // Sets up the state through the client's commands.
    std::function<void(Client&)> setUp;
    // Whether the device holds any of it for the client.
    std::function<bool(Simulator&, int)> held;
};
std::ostream& operator<<(std::ostream& out, const LeftStateCase& c) { return out << c.name; }

class ClientState : public ::testing::TestWithParam<LeftStateCase> {};

TEST_P(ClientState, EndsWithTheClient) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    Client stays, leaves;
    ConnectAs(sim, stays, 1);
    const int id = ConnectAs(sim, leaves, 2);
    GetParam().setUp(leaves);
    ASSERT_TRUE(GetParam().held(sim, id)) << "the case set nothing up";
    leaves.Close();
    ASSERT_TRUE(sim.WaitForClients(1, kEventWaitMs));
    EXPECT_FALSE(GetParam().held(sim, id));
}

bool OnAnyChannel(Simulator& sim, const std::function<bool(const brivetsim::SimChannelState&)>& f) {
    for (uint8_t ch = 1; ch <= 4; ++ch)
        if (f(sim.Channels().Snapshot(ch))) return true;
    return false;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientState,
    ::testing::Values(
        LeftStateCase{"Filters",
                      [](Client& c) {
                          ASSERT_TRUE(c.Command(1, brivetsim::kCmdAddFilter, kBlockAll));
                          ASSERT_TRUE(c.Command(1, brivetsim::kCmdSetFilterMode, {codes::kFilterModeOn}));
                          ASSERT_TRUE(c.Command(1, brivetsim::kCmdSetDefaultFilter, {codes::kDefaultBlock}));
                      },
                      [](Simulator& sim, int id) {
                          return OnAnyChannel(sim, [&](const auto& s) {
                              return s.filters.count(id) || s.filterMode.count(id) || s.defaultAction.count(id);
                          });
                      }},
        LeftStateCase{"Loopback", [](Client& c) { ASSERT_TRUE(c.Command(2, brivetsim::kCmdTxLoopOn)); },
                      [](Simulator& sim, int id) {
                          return OnAnyChannel(sim, [&](const auto& s) { return s.loopback.count(id) != 0; });
                      }},
        LeftStateCase{"Events", [](Client& c) { ASSERT_TRUE(c.Command(3, brivetsim::kCmdEventEnable, {0})); },
                      [](Simulator& sim, int id) {
                          return OnAnyChannel(sim, [&](const auto& s) { return s.enabledEvents.count(id) != 0; });
                      }},
        LeftStateCase{"TransportRegistration",
                      [](Client& c) {
                          ASSERT_TRUE(c.Command(1, brivetsim::kCmdUsdtRegister, {0x01, 0, 0, 1, 0, 0, 0x07, 0xE0},
                                                brivetsim::kDestUSDT));
                      },
                      [](Simulator& sim, int id) {
                          return OnAnyChannel(sim, [&](const auto& s) { return s.usdt.count(id) != 0; });
                      }},
        LeftStateCase{"Listening", [](Client& c) { ASSERT_TRUE(c.Command(4, brivetsim::kCmdInit, {0})); },
                      [](Simulator& sim, int id) {
                          return OnAnyChannel(sim, [&](const auto& s) { return s.listeners.count(id) != 0; });
                      }},
        LeftStateCase{"Schedule",
                      [](Client& c) {
                          ASSERT_TRUE(c.Command(0, 0x70, EndlessSchedule(BusMessage(2, {0x01, 0x23}, {0x55})),
                                                kScheduler));
                      },
                      [](Simulator& sim, int) { return sim.ScheduleCount() != 0; }},
        LeftStateCase{"Responder", [](Client& c) { ASSERT_TRUE(c.Command(1, 0xB0, Responder(), kResponders)); },
                      [](Simulator& sim, int) { return sim.ResponderCount() != 0; }},
        LeftStateCase{"ServerOptions",
                      [](Client& c) { ASSERT_TRUE(c.Command(0, 0x51, {1}, brivetsim::kDestServer)); },
                      [](Simulator& sim, int id) { return sim.OptionsOf(id).sortMode != -1; }}),
    zrtest::CaseName());

TEST(ClientStateReuse, ANewcomerWithTheIdOfAClientThatLeftInheritsNothing) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    Client sender, old;
    ConnectAs(sim, sender, 1);
    const int id = ConnectAs(sim, old, 2);
    ASSERT_TRUE(old.Command(1, brivetsim::kCmdAddFilter, kBlockAll));
    ASSERT_TRUE(old.Command(1, brivetsim::kCmdSetFilterMode, {codes::kFilterModeOn}));
    ASSERT_TRUE(old.Command(1, brivetsim::kCmdSetDefaultFilter, {codes::kDefaultBlock}));
    ASSERT_TRUE(old.Command(1, brivetsim::kCmdTxLoopOn));
    old.Close();
    ASSERT_TRUE(sim.WaitForClients(1, kEventWaitMs));

    Client fresh;
    ASSERT_TRUE(CycleTo(sim, 1, id, fresh));
    ASSERT_TRUE(fresh.Command(1, brivetsim::kCmdInit, {0}));
    sender.Send(BusMessage(1, {0x07, 0xDF}, {0x01}));
    const Frame got = fresh.Next();
    ASSERT_EQ(got.type, brivetsim::kData) << "the old client's filter still blocks";
    EXPECT_EQ(Payload(got), (std::vector<uint8_t>{0x07, 0xDF, 0x01}));
    // No loopback either: its own frame does not come back.
    fresh.Send(BusMessage(1, {0x07, 0xDF}, {0x02}));
    EXPECT_EQ(Payload(sender.Next()), (std::vector<uint8_t>{0x07, 0xDF, 0x02}));
    EXPECT_EQ(fresh.Next(300).type, 0);
}

TEST(ClientStateReuse, TheSchedulesOfAClientThatLeftStopSending) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    Client listener, owner;
    ConnectAs(sim, listener, 1);
    ConnectAs(sim, owner, 2);
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdInit, {0}));
    ASSERT_TRUE(owner.Command(0, 0x70, EndlessSchedule(BusMessage(1, {0x01, 0x23}, {0x55})), kScheduler));
    ASSERT_EQ(listener.Next().type, brivetsim::kData);
    owner.Close();
    ASSERT_TRUE(sim.WaitForClients(1, kEventWaitMs));
    EXPECT_EQ(sim.ScheduleCount(), 0u);
    // What was sent before it left may still come (a few frames); then nothing.
    for (int i = 0; i < 100 && listener.Next(300).type != 0; ++i) {
    }
    const size_t sent = sim.BusRecord().size();
    EXPECT_EQ(listener.Next(300).type, 0);
    EXPECT_EQ(sim.BusRecord().size(), sent);
}

// ---- a client that does not read ---------------------------------------------------

// Channel 1 carries messages of up to 4000 data bytes, so that a few of them fill buffers.
brivetsim::DeviceConfig BigFrames() {
    brivetsim::DeviceConfig d = brivetsim::DeviceConfig::Default();
    d.channels[0].dataMax = 4000;
    return d;
}

struct StuckCase {
    const char* name;
    bool busLoad;  // the traffic comes from the generated bus load, else from another client
};
std::ostream& operator<<(std::ostream& out, const StuckCase& c) { return out << c.name; }

class StuckClient : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckClient, LosesItsOwnFramesAndNobodyElses) {
    Simulator sim(BigFrames());
    std::ostringstream log;
    sim.SetLog(&log);
    ASSERT_TRUE(sim.Start());
    Client stuck, listener, sender, commander;
    const int stuckId = ConnectAs(sim, stuck, 1);
    ConnectAs(sim, listener, 2);
    ConnectAs(sim, sender, 3);
    ConnectAs(sim, commander, 4);
    stuck.SmallBuffers();
    for (uint8_t ch = 1; ch <= 4; ++ch) ASSERT_TRUE(stuck.Command(ch, brivetsim::kCmdInit, {0}));
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdInit, {0}));
    // From here on the stuck client never reads.

    // The listener counts what it gets, on a thread of its own.
    std::atomic<uint64_t> heard{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const Frame f = listener.Next(300);
            if (f.type == brivetsim::kData) ++heard;
        }
    });
    std::atomic<bool> trafficDone{false};
    std::thread traffic;
    if (GetParam().busLoad) {
        sim.SetBusLoad(8000);
        trafficDone = true;
    } else {
        traffic = std::thread([&] {
            const Frame big = BusMessage(1, {0x07, 0xDF}, std::vector<uint8_t>(4000, 0xA5));
            while (!stop && sender.TrySend(big)) {
            }
            trafficDone = true;
        });
    }
    // The stuck client's queue fills up and its frames are dropped.
    const bool dropping = Eventually([&] { return sim.DroppedFrames(stuckId) > 0; });
    EXPECT_TRUE(dropping) << "nothing dropped for the stuck client";
    // The listener keeps hearing the bus, and commands of others are answered.
    const uint64_t before = heard;
    EXPECT_TRUE(Eventually([&] { return heard > before + 200; })) << "the listener stopped hearing the bus";
    EXPECT_TRUE(commander.Command(2, brivetsim::kCmdInit, {0}));
    EXPECT_TRUE(Eventually([&] { return heard > before + 400; })) << "the listener stopped hearing the bus";
    EXPECT_TRUE(commander.Command(3, brivetsim::kCmdGetSpeed));
    stop = true;
    sim.SetBusLoad(0);
    if (!Eventually([&] { return trafficDone.load(); })) {
        ADD_FAILURE() << "the sender's frames are no longer read";
        sender.Shutdown();  // releases its blocked send
    }
    if (traffic.joinable()) traffic.join();
    reader.join();
    EXPECT_GT(sim.DroppedFrames(stuckId), 0u);
    stuck.Close();
    ASSERT_TRUE(sim.WaitForClients(3, kEventWaitMs));
    sim.Stop();
    sim.SetLog(nullptr);
    const std::string text = log.str();
    EXPECT_NE(text.find("client " + std::to_string(stuckId) + " does not read"), std::string::npos) << text;
    EXPECT_NE(text.find("client " + std::to_string(stuckId) + " disconnected ("), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Traffic, StuckClient,
                         ::testing::Values(StuckCase{"BusLoad", true}, StuckCase{"AnotherClientsFrames", false}),
                         zrtest::CaseName());

// ---- filter handles -------------------------------------------------------------

TEST(FilterHandles, AreUniqueOnTheChannelWhileInUseAndAFullChannelRefusesMore) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    Client a(sim.Port()), b(sim.Port());
    std::set<uint8_t> handles;
    std::vector<uint8_t> ofA;
    for (int i = 0; i < 200; ++i) {
        const Client::Answer r = a.Ask(1, brivetsim::kCmdAddFilter, kPass7E8);
        ASSERT_TRUE(r.answered && r.code == 0 && r.data.size() == 1) << i;
        handles.insert(r.data[0]);
        ofA.push_back(r.data[0]);
    }
    for (int i = 0; i < 55; ++i) {
        const Client::Answer r = b.Ask(1, brivetsim::kCmdAddFilter, kPass7E8);
        ASSERT_TRUE(r.answered && r.code == 0 && r.data.size() == 1) << i;
        handles.insert(r.data[0]);
    }
    EXPECT_EQ(handles.size(), 255u);
    EXPECT_FALSE(handles.count(0));
    // None free: refused, for both clients.
    EXPECT_EQ(a.Ask(1, brivetsim::kCmdAddFilter, kPass7E8).code, kBufferFull);
    EXPECT_EQ(b.Ask(1, brivetsim::kCmdAddFilter, kPass7E8).code, kBufferFull);
    // Another channel has its own handles.
    EXPECT_EQ(a.Ask(2, brivetsim::kCmdAddFilter, kPass7E8).code, 0u);

    // Deleting one removes that filter only; the next filter may take its handle.
    const uint8_t gone = ofA[100];
    ASSERT_TRUE(a.Command(1, brivetsim::kCmdModifyFilter, {gone, 0, 0, 0}));
    std::set<uint8_t> left;
    for (const auto& [client, filters] : sim.Channels().Snapshot(1).filters)
        for (const auto& f : filters) left.insert(f.handle);
    std::set<uint8_t> expected = handles;
    expected.erase(gone);
    EXPECT_EQ(left, expected);
    const Client::Answer again = b.Ask(1, brivetsim::kCmdAddFilter, kPass7E8);
    ASSERT_EQ(again.code, 0u);
    ASSERT_EQ(again.data.size(), 1u);
    EXPECT_EQ(again.data[0], gone);
}

// ---- recording ------------------------------------------------------------------

TEST(Recording, ARecorderKeepsItsFirstItemsWithinItsBoundsAndCountsTheRest) {
    struct Case {
        size_t maxItems, maxBytes, weight;
        size_t kept;
    };
    for (const Case& c : {Case{3, 1000, 10, 3}, Case{100, 25, 10, 2}, Case{100, 1000, 10, 10}}) {
        brivetsim::Recorder<int> r(c.maxItems, c.maxBytes);
        for (int i = 0; i < 10; ++i) r.Add(i, c.weight);
        const auto items = r.Items();
        ASSERT_EQ(items.size(), c.kept) << c.maxItems << " " << c.maxBytes;
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], static_cast<int>(i));
        EXPECT_EQ(r.LeftOut(), 10 - c.kept);
        r.Clear();
        r.Add(42, c.weight);
        EXPECT_EQ(r.Items(), std::vector<int>{42});
    }
}

TEST(Recording, OffKeepsNothingOfWhatClientsAndServicesPutOnTheBus) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    sim.SetRecording(false);
    Client listener(sim.Port()), sender(sim.Port());
    ASSERT_TRUE(listener.Command(1, brivetsim::kCmdInit, {0}));
    // A client's frame, an ECU's answer to it, and a schedule's frame.
    sender.Send(BusMessage(1, {0x07, 0xE0}, {0x02, 0x3E, 0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(listener.Next().type, brivetsim::kData);
    EXPECT_EQ(listener.Next().type, brivetsim::kData);
    ASSERT_TRUE(simtest::StartSchedule(sender, BusMessage(1, {0x01, 0x23}, {0x55})));
    EXPECT_EQ(listener.Next().type, brivetsim::kData);
    EXPECT_TRUE(sim.Record().empty());
    EXPECT_TRUE(sim.BusRecord().empty());
    const auto state = sim.Channels().Snapshot(1);
    EXPECT_TRUE(state.transmitted.empty());
    EXPECT_TRUE(state.ecuBus.empty());
    EXPECT_EQ(state.framesSent, 1u);  // the counters still count
}

}  // namespace
