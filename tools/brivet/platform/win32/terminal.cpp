// Terminal access on Windows: the console's modes.
#include "terminal.h"

#include <windows.h>

#include <iostream>

namespace brivet::terminal {

namespace {

HANDLE Handle(Stream stream) {
    return GetStdHandle(stream == Stream::In ? STD_INPUT_HANDLE
                        : stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(Stream stream) {
    DWORD mode = 0;
    const HANDLE h = Handle(stream);
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
    const HANDLE in = Handle(Stream::In);
    DWORD saved = 0;
    if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &saved)) return false;
    std::cerr << prompt << std::flush;
    if (!SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return false;
    const bool ok = static_cast<bool>(std::getline(std::cin, *line));
    SetConsoleMode(in, saved);
    std::cerr << "\n";
    if (ok && !line->empty() && line->back() == '\r') line->pop_back();
    return ok;
}

}  // namespace brivet::terminal
