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
    // Key by key, without echo, and Ctrl-C as a key: the console would otherwise
    // hand it to a handler thread and leave the read waiting.
    const DWORD raw = saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    if (!SetConsoleMode(in, raw)) return false;
    std::cerr << prompt << std::flush;
    std::string got;
    bool ok = false, interrupted = false;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        if (!ReadConsoleA(in, &c, 1, &n, nullptr) || n == 0) break;
        if (c == '\x03') {
            interrupted = true;
            break;
        }
        if (c == '\r' || c == '\n') {
            ok = true;
            break;
        }
        if (c == '\b') {
            if (!got.empty()) got.pop_back();
            continue;
        }
        got += c;
    }
    SetConsoleMode(in, saved);
    std::cerr << "\n" << std::flush;
    // Ended as Ctrl-C ends a console program, with the console as it was.
    if (interrupted) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    if (ok) *line = got;
    return ok;
}

}  // namespace brivet::terminal
