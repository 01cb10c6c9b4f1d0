// Channels: list the device's channels with their limits and header lengths,
// show the preset speeds of the first one and pick the fastest, then send a
// data frame with transmit loopback on and take the looped copy back.
#include <zrbrivet/zrbrivet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the object's last status after a failed step and gives the exit code.
int Fail(const char* step, const zrBrivetLibObject& object) {
    unsigned int code = 0;
    char text[127];
    object.GetLastOpStatus(&code, text);
    std::printf("%s failed: status %u \"%s\"\n", step, code, text);
    return 1;
}

// The text of a fixed-width field without its zero padding.
std::string Trimmed(const std::string& text) { return text.substr(0, std::strlen(text.c_str())); }

}  // namespace

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 7000);
    zrBrivet session;
    session.SetTimeout(2000);
    if (!session.BeginSession(host, "brivet", "brivet", zrNode::Client, port)) return Fail("BeginSession", session);

    // Every channel record of the session, until status 14 ("unavailable") ends the list.
    int channels = 0;
    for (zrChannel ch; channels == 0 ? session.GetFirstChannel(&ch) : session.GetNextChannel(&ch); ++channels) {
        unsigned char number = 0;
        unsigned short dataMax = 0;
        std::string name;
        ch.GetNodeId(&number);
        ch.GetName(&name);
        ch.GetDataMaxLen(&dataMax);
        std::printf("channel %u \"%s\": up to %u data bytes, header lengths", number, Trimmed(name).c_str(), dataMax);
        size_t length = 0;
        for (bool more = ch.GetFirstValidHeaderLength(&length); more; more = ch.GetNextValidHeaderLength(&length))
            std::printf(" %zu", length);
        std::printf("\n");
    }
    unsigned int code = 0;
    session.GetLastOpStatus(&code, nullptr);
    if (channels == 0 || code != zrStatus::Unavailable) return Fail("channel enumeration", session);

    zrChannel channel;
    if (!session.GetFirstChannel(&channel)) return Fail("GetFirstChannel", session);

    // Preset speeds: each is a preset id with the IOCtl data the device keeps for it.
    zrChannelSpeed speed, fastest;
    for (bool more = channel.GetFirstPresetSpeed(&speed); more; more = channel.GetNextPresetSpeed(&speed)) {
        unsigned char data[4] = {};
        size_t got = 0;
        speed.GetIOCtlData(data, sizeof data, &got);
        std::printf("preset speed:");
        for (size_t i = 0; i < got; ++i) std::printf(" %02X", data[i]);
        std::printf("\n");
        fastest = speed;
    }
    if (!channel.SetSpeed(fastest)) return Fail("SetSpeed", channel);
    zrChannelSpeed now;
    if (!channel.GetSpeed(&now)) return Fail("GetSpeed", channel);
    std::printf("speed in force is the last preset: %s\n", now == fastest ? "yes" : "no");
    if (now != fastest) {
        std::printf("the device did not take the last preset speed\n");
        return 1;
    }

    // A data frame with a 4-byte bus header (the identifier) and 8 data bytes.
    if (!channel.EnableLoopback(true)) return Fail("EnableLoopback", channel);
    const unsigned char payload[12] = {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x10, 0x03, 0, 0, 0, 0, 0};
    zrDataFrame out;
    if (!out.SetHeaderLength(4) || !out.SetDataLength(8) || !out.SetPayload(payload)) return Fail("building", out);
    if (!session.SendFrame(&out, channel)) return Fail("SendFrame", session);

    // Other traffic of the channel may be queued before the copy: take the first data
    // frame from this channel whose body starts like ours (header length 4, header
    // bits 0, data length 8).
    zrDataFrame in;
    unsigned char lengths[4] = {4, 0, 0, 8};
    if (!session.RecvFrame(&in, channel, lengths, sizeof lengths, false))
        return Fail("RecvFrame (the looped-back copy of the frame sent)", session);
    unsigned char got[sizeof payload] = {};
    unsigned char headerLength = 0;
    unsigned short dataLength = 0;
    in.GetHeaderLength(&headerLength);
    in.GetDataLength(&dataLength);
    if (headerLength != 4 || dataLength != 8) {
        std::printf("the copy has a %u-byte header and %u data bytes, not 4 and 8\n", unsigned{headerLength},
                    unsigned{dataLength});
        return 1;
    }
    in.GetPayload(got);
    unsigned int timestamp = 0;
    in.GetTimestamp(&timestamp);
    std::printf("looped back at %u:", timestamp);
    for (unsigned char b : got) std::printf(" %02X", b);
    std::printf("\n");
    if (std::memcmp(got, payload, sizeof payload) != 0) {
        std::printf("the copy differs from the frame sent\n");
        return 1;
    }

    channel.EnableLoopback(false);
    return session.EndSession(true) ? 0 : Fail("EndSession", session);
}
