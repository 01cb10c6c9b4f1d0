// brivet-demo: one session with a Brivet device server, step by step.
#include <zrbrivet/zrbrivet.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Atomic, so the count stays whole even when OnData runs on a thread other than the one that
// prints it.
std::atomic<int> g_dataNotifications{0};
void OnData() { ++g_dataNotifications; }

// Builds text such as 5 "Server registration failed" from the object's last status. Call it
// directly after the operation it reports on, before another call on the same object can replace
// that status.
std::string Status(const zrBrivetLibObject& o) {
    unsigned int code = 0;
    // GetLastOpStatus gets no buffer size, so this array must hold the longest text it writes,
    // terminator included.
    char text[127];
    o.GetLastOpStatus(&code, text);
    // Texts of refused commands end with a separator and the receive thread's
    // text, which is often empty: "Server registration failed: ".
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == ':')) t.pop_back();
    return std::to_string(code) + " \"" + t + "\"";
}

// One command transaction to the server: send, then wait for the response with the same id and context.
bool Transaction(zrBrivet& session, unsigned char id, unsigned char context, zrRespFrame* resp) {
    // The same node is the destination of the command and the sender from which the response is
    // expected.
    zrBrivetNode server;
    server.SetNodeType(zrNode::Server);
    server.SetNodeId(0);
    zrCmdFrame cmd;
    cmd.SetCmdID(id);
    cmd.SetContext(context);
    std::printf("  -> command 0x%02X, context %u\n", id, context);
    if (!session.SendFrame(&cmd, server)) {
        std::printf("     send failed: %s\n", Status(session).c_str());
        return false;
    }
    // The context tells apart answers to the same command: main sends 0x03 twice, with contexts 1
    // and 3, and a late answer to the first must not pass for the second.
    unsigned char match[2] = {id, context};
    if (!session.RecvFrame(resp, server, match, 2, false)) {
        std::printf("     no response: %s\n", Status(session).c_str());
        return false;
    }
    unsigned int code = 0;
    resp->GetReturnCode(&code);
    // Null means that the library's table has no text for this code.
    const char* text = zrBrivetLibObject::StatusTableText(code);
    std::printf("  <- response, return code %u (%s)\n", code, text ? text : "device code");
    // True means that a response arrived, not that the command succeeded; a refusal is printed
    // above and still ends here.
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", user = "brivet";
    unsigned port = 7000;
    CLI::App app{"brivet-demo: one session with a Brivet device server, step by step", "brivet-demo"};
    app.allow_windows_style_options(false);
    app.footer("The password comes from BRIVET_PASSWORD (brivet-sim's \"brivet\" when it is not set).");
    app.add_option("--host", host, "device address or host name")->capture_default_str();
    // The range check is what lets the cast to unsigned short in BeginSession keep the value.
    app.add_option("--port", port, "device port")->capture_default_str()->check(CLI::Range(1, 65535));
    app.add_option("--user", user, "user name")->capture_default_str();
    // CLI11 also throws for --help; app.exit prints the text and returns 0 for that case, so help
    // ends with 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, as brivet's do.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // Never from the command line, where every user of the machine can read it.
    const char* fromEnvironment = std::getenv("BRIVET_PASSWORD");
    // The default applies when the variable is missing; one that is set is used as it stands.
    const std::string password = fromEnvironment ? fromEnvironment : "brivet";

    zrBrivet session;
    session.SetTimeout(1000);
    std::printf("1. BeginSession with %s:%u as user \"%s\"\n", host.c_str(), port, user.c_str());
    if (!session.BeginSession(host, user, password, zrNode::Client, static_cast<unsigned short>(port))) {
        std::printf("   failed: %s\n", Status(session).c_str());
        return 1;
    }
    std::printf("   session active, status %s\n", Status(session).c_str());

    // Registered before the transactions, so the count can also include data frames that arrive
    // while those wait, and may differ from the number read in step 4.
    session.SetOnRx(OnData, zrFrame::Data);
    std::printf("2. Registered a notification for data frames\n");

    std::printf("3. Command transactions\n");
    zrRespFrame resp;
    if (Transaction(session, 0x03, 1, &resp)) {
        unsigned char data[7168];
        size_t got = 0;
        resp.GetRespData(data, sizeof data, &got);
        // The fixed part is 64 bytes: name at 0, version at 20, serial at 28, channel count at 48.
        // The precisions in the format stop at the field widths, since a full field has no
        // terminator.
        if (got >= 64) {
            std::printf("     device \"%.20s\", version \"%.8s\", serial \"%.20s\", %u channels\n",
                        reinterpret_cast<char*>(data), reinterpret_cast<char*>(data + 20),
                        reinterpret_cast<char*>(data + 28), data[48]);
            // Channel records are 80 bytes each and follow the fixed part. The second condition
            // stops at the last complete record: with 200 bytes, channel 0 ends at 144 and is
            // printed, while channel 1 would end at 224 and is not.
            for (unsigned i = 0; i < data[48] && 64 + 80 * (i + 1) <= got; ++i)
                std::printf("       channel %u: \"%.20s\"\n", data[64 + 80 * i + 74],
                            reinterpret_cast<char*>(data + 64 + 80 * i));
        }
    }
    // The results are ignored on purpose of the flow: Transaction has printed the outcome, and the
    // session goes on after a refusal.
    Transaction(session, 0x7E, 2, &resp);
    Transaction(session, 0x03, 3, &resp);

    std::printf("4. Receiving unsolicited data frames\n");
    session.SetTimeout(2000);
    for (int i = 0; i < 5; ++i) {
        zrDataFrame data;
        // The first failed wait ends the step, so a silent device costs one timeout, not five.
        if (!session.RecvFrame(&data, false)) {
            std::printf("   no frame: %s\n", Status(session).c_str());
            break;
        }
        unsigned char channel = 0, payload[8] = {};
        unsigned short len = 0;
        data.GetSrcChannel(&channel);
        data.GetDataLength(&len);
        // GetPayload gets no buffer size, so the length is checked against the eight bytes first.
        if (len <= sizeof payload) data.GetPayload(payload);
        std::printf("   data frame from channel %u, %u bytes:", channel, len);
        for (unsigned k = 0; k < len && k < sizeof payload; ++k) std::printf(" %02X", payload[k]);
        std::printf("\n");
    }
    std::printf("   notifications started so far: %d\n", g_dataNotifications.load());

    std::printf("5. EndSession\n");
    const bool ended = session.EndSession(true);
    std::printf("   %s, status %s, active %s\n", ended ? "ended" : "failed", Status(session).c_str(),
                session.SessionActive() ? "yes" : "no");
    // The exit code reflects the session's start and end; failed transactions and missing data
    // frames do not change it.
    return ended ? 0 : 1;
}
