// A first session: connect and register, run one command, take one frame, end.
#include <zrbrivet/zrbrivet.h>

#include <cstdio>
#include <cstdlib>

// Says which call failed and why; the exit code.
int Fail(const char* what, const zrBrivetLibObject& object) {
    char text[127];
    object.GetLastOpStatus(nullptr, text);
    std::printf("%s failed: %s\n", what, text);
    return 1;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 7000);
    zrBrivet session;
    if (!session.BeginSession(host, "brivet", "brivet", zrNode::Client, port)) return Fail("BeginSession", session);
    uint64_t now = 0;
    if (!session.GetTime(&now)) return Fail("GetTime", session);  // one command to the server, one response back
    std::printf("device clock: %llu\n", static_cast<unsigned long long>(now));
    zrDataFrame frame;  // the oldest data frame; waits up to the session time-out (500 ms)
    if (!session.RecvFrame(&frame, false))
        return Fail("RecvFrame (a data frame from the device within 500 ms; brivet-sim sends some with --traffic)",
                    session);
    unsigned char channel = 0;
    frame.GetSrcChannel(&channel);
    std::printf("data frame from channel %u\n", channel);
    return session.EndSession(true) ? 0 : Fail("EndSession", session);
}
