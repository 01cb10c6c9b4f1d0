// Terminal access on POSIX systems: isatty and termios.
#include "terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace brivet::terminal {

bool IsTerminal(Stream stream) {
    const int fd = stream == Stream::In ? STDIN_FILENO : stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    return isatty(fd) == 1;
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
    if (!IsTerminal(Stream::In)) return false;
    std::cerr << prompt << std::flush;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    const bool ok = static_cast<bool>(std::getline(std::cin, *line));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return ok;
}

}  // namespace brivet::terminal
