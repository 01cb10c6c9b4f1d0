#pragma once
// `brivet socketcand`: a socketcand server in front of the device. Every
// client that connects gets a session of its own with the device and opens
// one of its channels as a bus; raw mode passes frames both ways, BCM mode
// maps cyclic sends onto device schedules and receive subscriptions onto
// device filters, ISO-TP mode maps onto a transport registration with the
// channel's ISO 15765 service (docs/brivet-cli.md).
#include "cli.h"

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace brivet {

struct SocketcandArgs {
    std::string listen = "127.0.0.1:29536";  // ADDR:PORT, port 0 picks a free one
    std::string channels;                     // "ch1,ch2": the buses offered (default all)
    unsigned maxClients = 8;
    const struct SocketcandProbe* probe = nullptr;  // tests only
};

// For tests: where a client's command side begins to wait for the client's
// next bytes (timeoutMs zrWaitForever: no limit). Called on that thread. (The
// bus's frames come on the session's own receive thread.)
struct SocketcandProbe {
    enum class Side { Socket };
    std::function<void(unsigned client, Side side, unsigned timeoutMs)> onWait;
};

// The device the bridge connects each client's session to.
struct SocketcandDevice {
    std::string host;
    unsigned port = 0;
    std::string user;
    unsigned timeout = 1000;
};

// Adds the subcommand and its options to the command line.
CLI::App* AddSocketcandCommand(CLI::App& app, SocketcandArgs* args);

// Serves until *io.stop is set; the exit code.
int RunSocketcand(Io& io, const SocketcandDevice& device, const SocketcandArgs& args);

}  // namespace brivet
