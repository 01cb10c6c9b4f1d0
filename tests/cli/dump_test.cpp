// brivet dump: the lines of every kind of frame, the log file, and the ends
// of a dump (count, duration, Ctrl-C).
#include "cli_fixture.h"
#include "dump.h"
#include "support/case_name.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using clitest::CliTest;
using clitest::Result;
using Bytes = std::vector<uint8_t>;

void Put32(Bytes& body, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) body[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A data frame from a channel to the client with its header length and device timestamp.
brivetsim::Frame Data(uint8_t channel, int client, uint8_t headerLength, const Bytes& payload, uint32_t timestamp) {
    brivetsim::Frame f = brivetsim::Frame::Data(channel, brivetsim::kDestClient, static_cast<uint8_t>(client), payload);
    f.body[0] = headerLength;
    const size_t data = payload.size() - headerLength;
    f.body[2] = static_cast<uint8_t>(data >> 8);
    f.body[3] = static_cast<uint8_t>(data);
    Put32(f.body, 8, timestamp);
    return f;
}

brivetsim::Frame Event(uint8_t channel, int client, uint8_t id, const Bytes& data, uint32_t timestamp) {
    brivetsim::Frame f;
    f.src = brivetsim::kDestChannel;
    f.srcChannel = channel;
    f.dest = brivetsim::kDestClient;
    f.destChannel = static_cast<uint8_t>(client);
    f.type = brivetsim::kEvent;
    f.body.assign(8 + data.size(), 0);
    f.body[0] = id;
    Put32(f.body, 4, timestamp);
    std::copy(data.begin(), data.end(), f.body.begin() + 8);
    return f;
}

brivetsim::Frame Text(int client, const std::string& text) {
    brivetsim::Frame f;
    f.src = brivetsim::kDestServer;
    f.dest = brivetsim::kDestClient;
    f.destChannel = static_cast<uint8_t>(client);
    f.type = brivetsim::kText;
    f.body.assign(text.begin(), text.end());
    f.body.push_back(0);
    return f;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Dump : public CliTest {
protected:
    // Waits until a client has sent the command (dest 1, channel, cmd): the dump has got that far.
    bool WaitForCommand(uint8_t channel, uint8_t cmd) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (!Commands(brivetsim::kDestChannel, channel, cmd).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string LogPath() const {
        return (std::filesystem::temp_directory_path() /
                ("brivet-dump-" + std::to_string(sim->Port()) + ".log")).string();
    }
};

TEST_F(Dump, EveryKindOfFrameOnItsLineAndDataFramesInTheLog) {
    const std::string log = LogPath();
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "1", "2", "--events", "--count", "6", "--log", log}); });
    // Events are switched on last, after both channels were opened.
    ASSERT_TRUE(WaitForCommand(2, 0x04));
    const int client = sim->LastClient();
    sim->Send(client, Data(2, client, 4, {0x18, 0xDA, 0xF1, 0x10, 2, 0x10, 3, 0, 0, 0, 0, 0}, 12345678));
    sim->Send(client, Data(3, client, 2, {0x07, 0xE0, 1}, 5));  // a channel not dumped
    sim->Send(client, Data(1, client, 2, {0x07, 0xE0, 2, 0x3E, 0}, 0));
    sim->Send(client, Event(2, client, 1, {0, 1}, 1500000));
    sim->Send(client, Event(3, client, 2, {}, 7));  // a channel not dumped
    sim->Send(client, Text(client, "hello"));
    // Bus traffic reaches the client because the dump opened channel 1.
    EXPECT_EQ(sim->Channels().ReceiveFromBus(1, 2, {0x07, 0xE8, 2, 0x7E, 0}), 1u);
    sim->Send(client, Data(2, client, 0, {0xAA}, 4294967295u));
    sim->Send(client, Data(2, client, 0, {0xBB}, 1));  // after the count
    dump.join();

    EXPECT_EQ(r.code, 0) << r.err;
    // The frame without identifier has no candump form: shown, but only counted for the log.
    EXPECT_EQ(r.err, "brivet: 1 frame not in the log (it holds classic CAN frames only): 1 without identifier\n");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "(  12.345678)  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00");
    EXPECT_EQ(lines[1], "(   0.000000)  ch1  7E0   [3]  02 3E 00");
    EXPECT_EQ(lines[2], "(   1.500000)  ch2  event 1 (Bus off)  [2]  00 01");
    EXPECT_EQ(lines[3], "               text  hello");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\( *\d+\.\d{6}\)  ch1  7E8   \[3\]  02 7E 00)"))) << lines[4];
    EXPECT_EQ(lines[5], "(4294.967295)  ch2  -   [1]  AA");

    std::stringstream content;
    {
        std::ifstream in(log);
        content << in.rdbuf();
    }
    const auto logged = Lines(content.str());
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    const char* expected[] = {"ch2 18DAF110#0210030000000000", "ch1 7E0#023E00", "ch1 7E8#027E00"};
    ASSERT_EQ(logged.size(), 3u) << content.str();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(logged[i], m, std::regex(R"(\((\d{10})\.\d{6}\) (.*))"))) << logged[i];
        EXPECT_EQ(m[2].str(), expected[i]);
        // Stamped with the host's clock when taken.
        EXPECT_LE(std::abs(std::stoll(m[1].str()) - now), 60) << logged[i];
    }
}

TEST_F(Dump, LogToStandardOutputReplacesTheDisplay) {
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "1", "--count", "4", "--log", "-"}); });
    ASSERT_TRUE(WaitForCommand(1, 0x01));
    const int client = sim->LastClient();
    sim->Send(client, Data(1, client, 2, {0x07, 0xE0, 2, 0x3E, 0}, 0));
    sim->Send(client, Data(1, client, 4, {0, 0, 0x07, 0xE8, 0x11}, 0));
    sim->Send(client, Data(1, client, 2, {0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0));
    sim->Send(client, Data(1, client, 1, {0x12, 0x55}, 0));
    dump.join();
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\(\d{10}\.\d{6}\) ch1 7E0#023E00)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\(\d{10}\.\d{6}\) ch1 000007E8#11)"))) << lines[1];
    EXPECT_EQ(r.err, "brivet: 2 frames not in the log (it holds classic CAN frames only): 1 with a header that is no "
                     "11- or 29-bit CAN identifier, 1 with more than 8 data bytes\n");
}

TEST_F(Dump, RunsForItsDurationAndMissesNoTraffic) {
    sim->SetTraffic(1);
    const auto start = std::chrono::steady_clock::now();
    const Result r = Brivet({"dump", "1", "--duration", "400"});
    const auto took = std::chrono::steady_clock::now() - start;
    sim->SetTraffic(0);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(5));
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 10u);
    // The simulator's traffic counts up in the four data bytes: nothing is left out.
    uint32_t previous = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m,
                                     std::regex(R"(\( *\d+\.\d{6}\)  ch1  -   \[4\]  ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}))")))
            << lines[i];
        const uint32_t counter = static_cast<uint32_t>(std::stoul(m[1].str() + m[2].str() + m[3].str() + m[4].str(), nullptr, 16));
        if (i > 0) {
            EXPECT_EQ(counter, previous + 1) << lines[i];
        }
        previous = counter;
    }
}

// A busy bus is taken in batches: bursts of thousands of frames with gaps
// between them come out whole, in order, and the count ends the dump exactly.
TEST_F(Dump, TakesBurstsWholeAndInOrder) {
    constexpr uint32_t kBurst = 2000, kBursts = 3;
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "1", "--count", std::to_string(kBurst * kBursts)}); });
    ASSERT_TRUE(WaitForCommand(1, 0x01));
    const int client = sim->LastClient();
    for (uint32_t b = 0; b < kBursts; ++b) {
        // The last burst runs 10 frames past the count: those are not shown.
        EXPECT_TRUE(sim->SendSequence(client, 1, b * kBurst, kBurst + (b + 1 == kBursts ? 10 : 0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    dump.join();
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), size_t{kBurst * kBursts});
    for (uint32_t i = 0; i < lines.size(); ++i) {
        char bytes[16];
        std::snprintf(bytes, sizeof bytes, "%02X %02X %02X %02X", i >> 24, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
        ASSERT_NE(lines[i].find(std::string("ch1  -   [4]  ") + bytes), std::string::npos) << "line " << i << ": " << lines[i];
    }
}

TEST_F(Dump, EndsWhenInterrupted) {
    brivet::StopFlag stop;
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "3"}, "brivet", &stop); });
    ASSERT_TRUE(WaitForCommand(3, 0x01));
    const int client = sim->LastClient();
    sim->Send(client, Data(3, client, 2, {0x01, 0x23, 0x11}, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    dump.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "(   0.000001)  ch3  123   [1]  11\n");
}

TEST_F(Dump, ALostConnectionEndsTheDumpWithItsStatus) {
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "1"}); });
    ASSERT_TRUE(WaitForCommand(1, 0x01));
    const int client = sim->LastClient();
    // Two frames, then the end: the frames were received before it and are shown.
    Bytes bytes = Data(1, client, 2, {0x07, 0xE0, 0x01}, 1).Encode();
    const Bytes second = Data(1, client, 2, {0x07, 0xE0, 0x02}, 2).Encode();
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_TRUE(sim->SendRaw(client, bytes));
    sim->CloseClient(client);
    dump.join();
    EXPECT_EQ(r.code, 1);
    // The connection may end while the dump still opens the channel (its first
    // command is answered before the rest go out) or once it receives. A report
    // that the connection closed, seen while the session still looked active,
    // is shown on a line of its own before the end.
    const auto errors = Lines(r.err);
    ASSERT_FALSE(errors.empty());
    const bool receiving = errors.back().rfind("brivet: receiving: status 10: ", 0) == 0;
    const bool opening = errors.back().rfind("brivet: ch1: opening the channel: status 10: ", 0) == 0;
    ASSERT_TRUE(receiving || opening) << r.err;
    if (receiving) {
        EXPECT_EQ(r.out, "(   0.000001)  ch1  7E0   [1]  01\n(   0.000002)  ch1  7E0   [1]  02\n");
    }
}

// The library's one-time receive report (a frame it dropped) is shown on
// stderr and the dump goes on: the frames that arrived with and behind the
// dropped one are shown, and only the count ends the dump.
struct ReportCase {
    const char* name;
    Bytes dropped;       // the wire bytes of the frame the library drops
    const char* report;  // part of its report
};
void PrintTo(const ReportCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class DumpReport : public Dump, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(DumpReport, IsShownAndTheDumpGoesOn) {
    const auto& p = GetParam();
    Result r;
    std::thread dump([&] { r = Brivet({"dump", "1", "--count", "3"}); });
    ASSERT_TRUE(WaitForCommand(1, 0x01));
    const int client = sim->LastClient();
    // All in one write, so that the frames behind the dropped one are queued when its report is taken.
    Bytes bytes = Data(1, client, 2, {0x07, 0xE0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 1).Encode();
    Bytes dropped = p.dropped;
    dropped[3] = static_cast<uint8_t>(client);
    bytes.insert(bytes.end(), dropped.begin(), dropped.end());
    for (uint8_t n : {0x0B, 0x0C}) {
        const Bytes f = Data(1, client, 2, {0x07, 0xE0, n}, n).Encode();
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(sim->SendRaw(client, bytes));
    dump.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "(   0.000001)  ch1  7E0   [8]  01 02 03 04 05 06 07 08\n"
              "(   0.000011)  ch1  7E0   [1]  0B\n"
              "(   0.000012)  ch1  7E0   [1]  0C\n");
    EXPECT_EQ(r.err.rfind("brivet: receiving: status 10: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(p.report), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(the dump goes on)\n"), std::string::npos) << r.err;
}

Bytes OversizedFrame() {
    Bytes b = {1, 1, 3, 0, 0x1C, 0x11, 3, 0};  // 7185 data bytes: more than a frame buffer holds
    b.resize(8 + 7188, 0xEE);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpReport,
    ::testing::Values(ReportCase{"Oversized", OversizedFrame(), "Frame with data length 7185 exceeds"},
                      // A data frame of one body byte: its fields would be the previous frame's.
                      ReportCase{"DataFrameShorterThanItsFields", {1, 1, 3, 0, 0, 1, 3, 0, 0x11, 0, 0, 0},
                                 "need 16 body bytes in a body of 1"},
                      // Three data bytes that claim 6000.
                      ReportCase{"DataBeyondItsBody",
                                 {1, 1, 3, 0, 0, 19, 3, 0, 0, 0, 0x17, 0x70, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0x11, 0x11, 0x11, 0},
                                 "need 6016 body bytes in a body of 19"}),
    [](const ::testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

TEST(FrameFormatter, PadsChannelNamesToTheWidestAndSkipsOtherSources) {
    std::ostringstream out, log;
    brivet::FrameFormatter formatter({2, 10}, out, &log);
    const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1715000000123456LL));
    struct Case {
        unsigned char source, channel;
        bool shown;
    };
    const Case cases[] = {{zrNode::Channel, 2, true}, {zrNode::Channel, 10, true}, {zrNode::Channel, 3, false},
                          {zrNode::USDT, 2, false}};
    for (const Case& c : cases) {
        zrDataFrame frame;
        std::string error;
        ASSERT_TRUE(brivet::MessageToFrame({{0x07, 0xE0}, {0x11}, {}}, &frame, &error));
        frame.SetSrc(c.source);
        frame.SetSrcChannel(c.channel);
        EXPECT_EQ(formatter.Write(frame, at), c.shown ? brivet::FrameFormatter::Kind::Data
                                                      : brivet::FrameFormatter::Kind::Skipped);
    }
    EXPECT_EQ(out.str(), "(   0.000000)  ch2   7E0   [1]  11\n(   0.000000)  ch10  7E0   [1]  11\n");
    EXPECT_EQ(log.str(), "(1715000000.123456) ch2 7E0#11\n(1715000000.123456) ch10 7E0#11\n");
}

}  // namespace
