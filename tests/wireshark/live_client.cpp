// A short, fixed session for the dissector's live capture: registration and
// configuration, a refused channel command, a data frame that the simulated
// ECU answers, an ISO 15765 registration and one transport exchange.
// Prints each step; exits 1 at the first step that fails.
#include <zrbrivet/zrbrivet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Status(const zrBrivetLibObject& o) {
    unsigned int code = 0;
    char text[127] = {};
    o.GetLastOpStatus(&code, text);
    return std::to_string(code) + " \"" + text + "\"";
}

int Fail(const char* step, const zrBrivetLibObject& o) {
    std::fprintf(stderr, "live client: %s failed: %s\n", step, Status(o).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wireshark_live_client PORT\n");
        return 2;
    }
    const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
    zrBrivet session;
    session.SetTimeout(2000);
    if (!session.BeginSession("127.0.0.1", "brivet", "brivet", 3, port)) return Fail("BeginSession", session);
    std::printf("session begun\n");

    zrChannel channel;
    if (!session.GetFirstChannel(&channel)) return Fail("GetFirstChannel", session);

    // CMD_CARD_SET_SPEED with a preset the channel lacks: refused with code 6.
    zrCmdFrame speed;
    speed.SetCmdID(0x40);
    speed.SetContext(9);
    const unsigned char preset = 9;
    speed.SetCmdData(&preset, 1);
    if (!session.SendFrame(&speed, channel)) return Fail("send CMD_CARD_SET_SPEED", session);
    zrRespFrame refused;
    unsigned char match[2] = {0x40, 9};
    if (!session.RecvFrame(&refused, channel, match, 2, false)) return Fail("CMD_CARD_SET_SPEED response", session);
    std::printf("set speed answered\n");

    // A diagnostic request on the bus and the ECU's answer.
    zrDataFrame request;
    const unsigned char raw[] = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, 0x03};
    request.SetHeaderLength(4);
    request.SetDataLength(3);
    request.SetPayload(raw);
    if (!session.SendFrame(&request, channel)) return Fail("send data frame", session);
    zrDataFrame answer;
    if (!session.RecvFrame(&answer, channel, 0, false)) return Fail("ECU answer", session);
    std::printf("ECU answered on the bus\n");

    // ISO 15765: register 000007E0 and read the VIN (bit 31 marks the 29-bit identifiers).
    zrUSDT usdt;
    if (!usdt.SetDataLink(channel) || !usdt.SetIdBlock(0, 0x800007E0u, 0x800007E8u, 0))
        return Fail("USDT set-up", usdt);
    if (!usdt.SetActive(true)) return Fail("USDT registration", usdt);
    zrUSDTFrame vin;
    const unsigned char readVin[] = {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};
    vin.SetHeaderLength(4);
    vin.SetDataLength(3);
    vin.SetPayload(readVin);
    if (!session.SendFrame(&vin, channel)) return Fail("send transport message", session);
    zrUSDTFrame vinAnswer;
    if (!session.RecvFrame(&vinAnswer, channel)) return Fail("transport answer", session);
    std::printf("ECU answered over ISO 15765\n");

    if (!session.EndSession(true)) return Fail("EndSession", session);
    std::printf("session ended\n");
    return 0;
}
