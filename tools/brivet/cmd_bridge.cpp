// brivet socketcand: the device behind a socketcand server (socketcand_server.h).
#include "commands.h"
#include "socketcand_server.h"
#include "tool.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace brivet {

void AddBridgeCommands(CLI::App& app, Actions& actions) {
    auto args = std::make_shared<SocketcandArgs>();
    auto* socketcand = AddSocketcandCommand(app, args.get());
    actions[socketcand] = [args](Tool& t) {
        const Global& d = t.global();
        return RunSocketcand(t.io(), {d.host, d.port, d.user, d.timeout}, *args);
    };
}

}  // namespace brivet
