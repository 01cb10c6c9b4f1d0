#pragma once
// What every brivet subcommand shares: the global options, one session per
// run with its channel look-up, and the error reporting with the exit codes of
// cli.h.
#include "cli.h"
#include "frame_text.h"

#include <zrbrivet/zrbrivet.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace CLI {
class App;
}

namespace brivet {

struct Global {
    std::string host = "127.0.0.1";
    unsigned port = 7000;
    std::string user = "brivet";
    unsigned timeout = 1000;
};

// The library's text without the separator it leaves at the end of some messages.
std::string Trim(std::string text);
// A fixed text field of the device up to its first NUL.
std::string TextField(std::string text);
// "0x0000ABCD".
std::string Hex32(uint64_t v);

// Whether the channel record allows the message: a header length of its list,
// data and extra lengths within its limits. *what names what it does not allow
// ("9 data bytes (it takes 0 to 8)").
bool Carries(const zrChannel& ch, const BusMessage& m, std::string* what);

// One run: the session, its channels and the error reporting.
class Tool {
public:
    Tool(Io& io, const Global& g) : m_io(io), m_global(g) {}
    ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // Prints "brivet: what: status N: text" for the object's last status; kExitStatus.
    int Fail(const std::string& what, const zrBrivetLibObject& object);
    int Fail(const std::string& what, unsigned int code, const std::string& text);
    // Prints "brivet: text"; kExitUsage.
    int Usage(const std::string& text);
    // Prints "brivet: text"; kExitFile.
    int FileError(const std::string& text);

    // Begins the session; on failure the exit code is in *code.
    bool Open(int* code);
    // Loads the channel with this number from the session's channel records.
    bool Channel(unsigned number, zrChannel* channel, int* code);

    zrBrivet& Session() { return m_session; }
    Io& io() { return m_io; }
    const Global& global() const { return m_global; }

private:
    Io& m_io;
    const Global& m_global;
    zrBrivet m_session;
};

// The action of each subcommand; the one whose subcommand was given runs.
using Actions = std::map<CLI::App*, std::function<int(Tool&)>>;

CLI::App* AddSubcommand(CLI::App& app, const std::string& name, const std::string& description);

// A subcommand whose options fill an Args of its own: the caller adds the
// options to the subcommand returned, bound to the Args returned, and the
// action is run(tool, args), which keeps the Args alive.
template <class Args, class Run>
std::pair<CLI::App*, Args*> AddCommand(CLI::App& app, Actions& actions, const std::string& name,
                                       const std::string& description, Run run) {
    auto args = std::make_shared<Args>();
    CLI::App* sub = AddSubcommand(app, name, description);
    actions[sub] = [args, run](Tool& t) { return run(t, *args); };
    return {sub, args.get()};
}

}  // namespace brivet
