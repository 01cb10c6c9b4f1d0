#pragma once
// brivet: the bench engineer's command-line tool over zrbrivet. Run() is the
// whole program behind main(), with its streams and its password source given
// to it, so that tests drive it in-process.
//
// Exit codes (docs/brivet-cli.md):
//   0  done
//   1  the library or the device reported a failure; stderr has its status code and text
//   2  usage: the command line, a frame text, a schedule file's contents, no password
//   3  a local file cannot be read or written
#include "stop_flag.h"

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <istream>
#include <string>

namespace brivet {

enum ExitCode { kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitFile = 3 };

struct Io {
    std::ostream& out;
    std::ostream& err;
    // Gives the password for the prompt text; false when there is none (no
    // BRIVET_PASSWORD and no terminal to ask on).
    std::function<bool(const std::string& prompt, std::string* password)> password;
    // The environment variable's value, or none when it is not set (BRIVET_HOST
    // and BRIVET_PORT are the defaults of --host and --port). Empty: no variables.
    std::function<std::optional<std::string>(const char* name)> environment = nullptr;
    bool outIsTerminal = false;  // busload refreshes its line in place
    bool errIsTerminal = false;  // upload draws a progress bar
    // Set on Ctrl-C, SIGTERM, SIGHUP: dump, socketcand, busload, schedule --wait, play and gen end.
    const StopFlag* stop = nullptr;
    std::istream* in = nullptr;  // standard input (`play -`); none: there is none
    // Set true by a subcommand that watches *stop from then on (Tool::WatchStop);
    // until then a stop request ends the program at once.
    std::atomic<bool>* stopWatched = nullptr;
};

int Run(int argc, const char* const* argv, Io& io);

}  // namespace brivet
