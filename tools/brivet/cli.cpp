// brivet: the command line (CLI11), its global options and the dispatch to
// the subcommand families (commands.h).
#include "cli.h"

#include "commands.h"
#include "frame_text.h"

#include <zrbrivet/zrbrivet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivet {

void ChannelArgument(CLI::App* sub, unsigned* channel) {
    // "1" and "ch1" alike: the output names channels ch1.
    const auto channelText = [](std::string& text) -> std::string {
        unsigned number = 0;
        if (!ParseChannelText(text, &number)) return "a channel is 1 to 255 or ch1 to ch255, not '" + text + "'";
        text = std::to_string(number);
        return {};
    };
    sub->add_option("CH", *channel, "channel: 1 to 255 or ch1 to ch255")
        ->required()
        ->transform(CLI::Validator(channelText, "CH", "channel"));
}

int Run(int argc, const char* const* argv, Io& io) {
    CLI::App app{
        "brivet: a Brivet device at the bench (manual: share/doc/zrbrivet/brivet-cli.md of the install,\n"
        "docs\\brivet-cli.md of the Windows setup)",
        "brivet"};
    app.require_subcommand(1);
    app.fallthrough();
    // The same syntax everywhere: on Windows CLI11 would read "/path" as an option.
    app.allow_windows_style_options(false);
    app.set_version_flag(
        "-V,--version",
        [] {
            std::string library;
            zrLibGetVersion(&library);
            return std::string("brivet ") + BRIVET_TOOL_VERSION + "\nlibrary " + library;
        },
        "print the tool's and the library's version");
    Global g;
    // BRIVET_HOST and BRIVET_PORT stand in for the built-in defaults (set but empty: not set).
    const auto env = [&io](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = io.environment ? io.environment(name) : std::nullopt;
        if (value && value->empty()) value.reset();
        return value;
    };
    const std::optional<std::string> envHost = env("BRIVET_HOST");
    const std::optional<std::string> envPort = env("BRIVET_PORT");
    if (envHost) g.host = *envHost;
    std::optional<unsigned> envPortNumber;
    if (envPort && envPort->size() <= 5 &&
        std::all_of(envPort->begin(), envPort->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long v = std::stoul(*envPort);
        if (v >= 1 && v <= 65535) envPortNumber = static_cast<unsigned>(v);
    }
    if (envPortNumber) g.port = *envPortNumber;
    app.add_option("--host", g.host, "device address or host name (default: BRIVET_HOST, else 127.0.0.1)")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* portOption = app.add_option("--port", g.port, "device port (default: BRIVET_PORT, else 7000)")
                           ->capture_default_str()
                           ->check(CLI::Range(1, 65535))
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--user", g.user, "user name (the password comes from BRIVET_PASSWORD or a prompt)")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--timeout", g.timeout, "wait limit for connecting and for each answer, in ms")
        ->capture_default_str()
        ->check(CLI::Range(1u, 600000u))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // The subcommands, family by family, in the order `brivet --help` lists them.
    Actions actions;
    AddDeviceCommands(app, actions);
    AddFrameCommands(app, actions);
    AddTrafficCommands(app, actions);
    AddScheduleCommands(app, actions);
    AddProgramCommands(app, actions);
    AddBridgeCommands(app, actions);

    // "-#DATA" (a message without identifier) is no option: before any "--" it
    // reaches the subcommand as "#DATA", the same message, without the need for "--".
    std::vector<std::string> words(argv, argv + argc);
    for (std::string& w : words) {
        if (w == "--") break;
        if (w.rfind("-#", 0) == 0) w.erase(0, 1);
    }
    std::vector<const char*> args;
    for (const std::string& w : words) args.push_back(w.c_str());
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& e) {
        // A word where the subcommand belongs that names none: CLI11 would only say that
        // a subcommand is required.
        const auto isSubcommand = [&](const CLI::App* sub) { return sub->parsed(); };
        const auto subs = app.get_subcommands(isSubcommand);
        const std::vector<std::string> rest = app.remaining();
        if (subs.empty() && !rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
            io.err << "brivet: unknown subcommand '" << rest.front() << "' (brivet --help lists them)\n";
            return kExitUsage;
        }
        const int code = app.exit(e, io.out, io.err);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (envPort && !envPortNumber && portOption->count() == 0) {
        io.err << "brivet: BRIVET_PORT=" << *envPort << " is not a port (1..65535)\n";
        return kExitUsage;
    }
    // The innermost subcommand given runs ("schedule stop" rather than "schedule").
    const std::function<int(Tool&)>* chosen = nullptr;
    const CLI::App* chosenApp = nullptr;
    for (auto& [sub, action] : actions) {
        if (sub->parsed() && (!chosenApp || sub->get_parent() == chosenApp)) {
            chosen = &action;
            chosenApp = sub;
        }
    }
    if (!chosen) return kExitUsage;
    Tool tool(io, g);
    return (*chosen)(tool);
}

}  // namespace brivet
