// Terminal access on POSIX systems: isatty and termios.
#include "terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace brivet::terminal {

namespace {

volatile std::sig_atomic_t g_promptInterrupted = 0;

extern "C" void OnPromptInterrupt(int) { g_promptInterrupted = 1; }

}  // namespace

bool IsTerminal(Stream stream) {
    const int fd = stream == Stream::In ? STDIN_FILENO : stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    return isatty(fd) == 1;
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
    if (!IsTerminal(Stream::In)) return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    // Ctrl-C must get the read back: a handler without SA_RESTART while it waits.
    g_promptInterrupted = 0;
    struct sigaction onInterrupt{}, previous{};
    onInterrupt.sa_handler = OnPromptInterrupt;
    sigemptyset(&onInterrupt.sa_mask);
    onInterrupt.sa_flags = 0;
    sigaction(SIGINT, &onInterrupt, &previous);
    // The prompt comes when the terminal is ready for the password and for Ctrl-C.
    std::cerr << prompt << std::flush;
    std::string got;
    bool ok = false;
    while (!g_promptInterrupted) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n') {
                ok = true;
                break;
            }
            got += c;
        } else if (n == 0) {
            ok = !got.empty();  // end of input ends the line as getline does
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    sigaction(SIGINT, &previous, nullptr);
    if (g_promptInterrupted) {
        // Ended as Ctrl-C ends a program, with the terminal as it was.
        std::cerr << "\n" << std::flush;
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return false;
    }
    if (ok) *line = got;
    return ok;
}

}  // namespace brivet::terminal
