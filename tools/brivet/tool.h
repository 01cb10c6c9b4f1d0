#pragma once
// What every brivet subcommand shares: the global options, one session per
// run with its channel look-up, and the error reporting with the exit codes of
// cli.h.
#include "cli.h"
#include "frame_text.h"

#include <zrbrivet/zrbrivet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// "host:port", with an IPv6 address in brackets: "[::1]:7000".
std::string HostPort(const std::string& host, unsigned port);
// A fixed text field of the device up to its first NUL.
std::string TextField(std::string text);
// "0x0000ABCD".
std::string Hex32(uint64_t v);
// ": No such file or directory": the system's text for an error number, in the
// form that follows "cannot read FILE"; empty for 0.
std::string SystemReason(int error);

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
    // One command to a device service (node type, channel 0) that the tool sends
    // itself, answered by the first response with its command id and context from
    // any sender; the response data go to *answer. On failure it prints "what"
    // with the status and, for a return code of the device, hint(code) in
    // brackets when that is not empty; *code is the exit code.
    bool Command(unsigned char service, unsigned char id, const std::vector<uint8_t>& data, const std::string& what,
                 std::vector<uint8_t>* answer, int* code,
                 const std::function<std::string(unsigned int)>& hint = nullptr);

    // The stop request that the subcommand watches from now on (may be null): it
    // ends its own wait on it, where before a stop request ended the program.
    const StopFlag* WatchStop() {
        if (m_io.stopWatched) m_io.stopWatched->store(true);
        return m_io.stop;
    }

    zrBrivet& Session() { return m_session; }
    Io& io() { return m_io; }
    const Global& global() const { return m_global; }

private:
    // Why the server at host:port is no Brivet server (": it began with ..."),
    // empty when nothing shows that; detail is the library's text of the failed start.
    std::string NotBrivet(const std::string& detail) const;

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
