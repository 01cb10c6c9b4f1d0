// The device clock and a transmit schedule: read and set the clock, then let
// the device send three messages on its own and wait for the schedule's end.
#include <zrbrivet/zrbrivet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<bool> g_ended{false};
// Runs on a thread of its own when the device reports that the schedule ended.
void OnScheduleEnd() { g_ended = true; }

int Fail(const char* step, const zrBrivetLibObject& object) {
    unsigned int code = 0;
    char text[127];
    object.GetLastOpStatus(&code, text);
    std::printf("%s failed: status %u \"%s\"\n", step, code, text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 7000);
    zrBrivet session;
    session.SetTimeout(2000);
    if (!session.BeginSession(host, "brivet", "brivet", zrNode::Client, port)) return Fail("BeginSession", session);

    // The clock is a 64-bit count; the int64_t overloads scale it by 100000.
    uint64_t before = 0;
    if (!session.GetTime(&before)) return Fail("GetTime", session);
    const uint64_t set = 42ull << 32;
    if (!session.SetTime(set)) return Fail("SetTime", session);
    uint64_t after = 0;
    if (!session.GetTime(&after)) return Fail("GetTime", session);
    std::printf("clock was %llu, set to %llu, reads %llu\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(set), static_cast<unsigned long long>(after));
    if (after < set) {
        std::printf("the clock reads less than it was set to\n");
        return 1;
    }

    zrChannel channel;
    if (!session.GetFirstChannel(&channel)) return Fail("GetFirstChannel", session);
    // The schedule's transmissions come back to this session as its own sends do: with loopback on.
    if (!channel.EnableLoopback(true)) return Fail("EnableLoopback", channel);

    // One entry: after 10 units, three times, every 20 units (the device gives the unit).
    const unsigned char payload[6] = {0x07, 0xE0, 0x02, 0x3E, 0x00, 0x00};
    zrDataFrame message;
    message.SetHeaderLength(2);
    message.SetDataLength(4);
    message.SetPayload(payload);
    zrScheduleEntry entry;
    entry.SetDelay(10);
    entry.SetCount(3);
    entry.SetInterval(20);
    if (!entry.SetChannel(channel)) return Fail("SetChannel", entry);
    entry.SetMsgFrame(message);
    zrSchedule schedule;
    schedule.SetIterations(1);
    if (!schedule.AddEntry(entry)) return Fail("AddEntry", schedule);
    if (!session.StartSchedule(&schedule, OnScheduleEnd)) return Fail("StartSchedule", session);
    std::printf("schedule started\n");

    // The device's transmissions come back as data frames from the channel; the
    // match (header length 2, header bits 0, data length 4) passes over other traffic.
    for (int i = 0; i < 3; ++i) {
        zrDataFrame frame;
        unsigned char lengths[4] = {2, 0, 0, 4};
        if (!session.RecvFrame(&frame, channel, lengths, sizeof lengths, false))
            return Fail("RecvFrame (the schedule's next transmission, looped back)", session);
        unsigned char got[sizeof payload] = {};
        frame.GetPayload(got);
        std::printf("transmission %d:", i + 1);
        for (unsigned char b : got) std::printf(" %02X", b);
        std::printf("\n");
    }
    for (int i = 0; i < 200 && !g_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("schedule ended: %s, still kept: %s\n", g_ended ? "yes" : "no",
                session.ScheduleActive(&schedule) ? "yes" : "no");
    if (!g_ended || session.ScheduleActive(&schedule)) {
        std::printf("waited 2 s for the device to report the schedule's end\n");
        return 1;
    }
    return session.EndSession(true) ? 0 : Fail("EndSession", session);
}
