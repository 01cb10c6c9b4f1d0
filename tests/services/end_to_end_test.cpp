// One session using every device-resident service against the simulator.
#include "services/services_fixture.h"

#include <filesystem>
#include <fstream>

namespace servicestest {
namespace {

// Runs one session through a schedule, a responder, a program file and the clock, in that order,
// and checks each against what the simulator sent or stored. The parts share the session and its
// receive queue, so every frame one part causes has to be read before the next part looks for its
// own. The counter here is how the schedule's callback reports back. It is atomic so that the test
// can poll it even if the callback runs on another thread.
std::atomic<int> g_done{0};
void Done() { ++g_done; }

TEST_F(ServicesTest, EndToEnd) {
    // A schedule of two entries on channels 1 and 2: its three frames arrive, its callback runs once.
    g_done = 0;
    zrSchedule schedule;
    schedule.SetIterations(1);
    zrChannel channel1, channel2, channel3;
    ASSERT_TRUE(session.GetFirstChannel(&channel1));
    ASSERT_TRUE(session.GetNextChannel(&channel2));
    ASSERT_TRUE(session.GetNextChannel(&channel3));
    // The device's transmissions come back to this session as its own sends do: with loopback on.
    for (zrChannel* ch : {&channel1, &channel2, &channel3}) ASSERT_TRUE(ch->EnableLoopback(true)) << StatusOf(*ch).text;
    // Channel 1 gets delay 10 and one frame, channel 2 gets delay 20 and two frames, which gives
    // the arrival order 1, 2, 2 checked below. The first payload byte repeats the channel number,
    // so a frame reported with the wrong source channel shows up.
    for (uint8_t channel = 1; channel <= 2; ++channel) {
        zrScheduleEntry e;
        e.SetDelay(channel * 10);
        e.SetCount(channel);
        e.SetInterval(10);
        ASSERT_TRUE(e.SetChannel(channel == 1 ? channel1 : channel2));
        ASSERT_TRUE(e.SetMsgFrame(DataFrame({channel, 0xC0, 0xDE, 0x00})));
        ASSERT_TRUE(schedule.AddEntry(e));
    }
    ASSERT_TRUE(session.StartSchedule(&schedule, Done)) << StatusOf(session).text;
    EXPECT_TRUE(session.ScheduleActive(&schedule));
    std::vector<uint8_t> channels;
    for (int i = 0; i < 3; ++i) {
        zrDataFrame f;
        ASSERT_TRUE(session.RecvFrame(&f, false)) << StatusOf(session).text;
        unsigned char ch = 0, payload[4] = {};
        f.GetSrcChannel(&ch);
        f.GetPayload(payload);
        EXPECT_EQ(payload[0], ch);
        channels.push_back(ch);
    }
    EXPECT_EQ(channels, (std::vector<uint8_t>{1, 2, 2}));
    ASSERT_TRUE(Eventually([] { return g_done.load() == 1; }));
    EXPECT_FALSE(session.ScheduleActive(&schedule));
    zrEventFrame ended;
    // The end of the schedule also puts an event frame in the queue; it is taken out here, before
    // the responder part reads.
    ASSERT_TRUE(session.RecvFrame(&ended, false));
    // The poll above stops as soon as the count reaches 1, so this pause gives a wrong second call
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_done.load(), 1);

    // A responder answers a matching frame.
    zrResponder responder;
    ASSERT_TRUE(responder.SetChannel(&channel3));
    zrFilterblock block;
    block.SetOperator(0);
    // The mask leaves the low four bits of the second byte free: 0xF7 & 0xF0 is 0xF0, so the
    // injected 7D F7 matches.
    const unsigned char pattern[2] = {0x7D, 0xF0}, mask[2] = {0xFF, 0xF0};
    ASSERT_TRUE(block.SetValues(2, pattern, mask));
    ASSERT_TRUE(responder.AddFilterblock(block));
    ASSERT_TRUE(responder.AddResponseFrame(DataFrame(Hex("7E 01 02"))));
    ASSERT_TRUE(session.AddResponder(&responder)) << StatusOf(session).text;
    sim.InjectBusFrame(3, Hex("7D F7"));
    zrDataFrame answer;
    // The first data frame read must be the answer itself, not the injected 7D F7. It reaches the
    // session because loopback was enabled on channel3 above.
    ASSERT_TRUE(session.RecvFrame(&answer, false)) << StatusOf(session).text;
    unsigned char payload[3] = {};
    answer.GetPayload(payload);
    EXPECT_EQ(Bytes(payload, payload + 3), Hex("7E 01 02"));
    bool present = false;
    ASSERT_TRUE(session.ResponderPresent(&responder, &present));
    EXPECT_TRUE(present);
    ASSERT_TRUE(session.DeleteResponder(&responder));

    // A program uploads, starts and stops.
    const auto dir = std::filesystem::temp_directory_path() / "zr_services_e2e";
    std::filesystem::create_directories(dir);
    // 9000 bytes do not fit in one upload block of 4095, so the content has to be put together
    // again from three.
    Bytes content(9000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    std::ofstream(dir / "tool.exe", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    zrFile file;
    file.SetName("tool.exe");
    file.SetPath(dir.string());
    file.SetDescription("end to end");
    ASSERT_TRUE(session.AddFile(&file, 0)) << StatusOf(session).text;
    EXPECT_EQ(sim.Files()["tool.exe"], content);
    ASSERT_TRUE(session.StartProgram(&file, "--once")) << StatusOf(session).text;
    ASSERT_EQ(sim.Programs().size(), 1u);
    EXPECT_EQ(sim.Programs().begin()->second, "tool.exe --once");
    ASSERT_TRUE(session.StopProgram(&file)) << StatusOf(session).text;
    EXPECT_TRUE(sim.Programs().empty());
    ASSERT_TRUE(session.DeleteFile(&file));
    EXPECT_TRUE(sim.Files().empty());
    std::filesystem::remove_all(dir);

    // The clock is set and read back.
    ASSERT_TRUE(session.SetTime(int64_t{123456}));
    int64_t seconds = 0;
    ASSERT_TRUE(session.GetTime(&seconds));
    // The clock may run on between the set and the read, so a window is checked and not one value.
    EXPECT_GE(seconds, 123456);
    EXPECT_LE(seconds, 123456 + 600);
}

}  // namespace
}  // namespace servicestest
