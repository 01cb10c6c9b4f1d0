// brivet: the command-line tool; the program itself is brivet::Run (cli.cpp).
#include "cli.h"
#include "stop_flag.h"
#include "stop_signals.h"
#include "terminal.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

brivet::StopFlag g_stop;
std::atomic<bool> g_stopWatched{false};

// BRIVET_PASSWORD, or a prompt with echo off when standard input is a terminal.
bool Password(const std::string& prompt, std::string* password) {
    if (const char* env = std::getenv("BRIVET_PASSWORD")) {
        *password = env;
        return true;
    }
    return brivet::terminal::ReadHiddenLine(prompt, password);
}

}  // namespace

int main(int argc, char** argv) {
    brivet::signals::OnStopRequest(&g_stop, &g_stopWatched);
    brivet::Io io{std::cout, std::cerr, Password};
    io.outIsTerminal = brivet::terminal::IsTerminal(brivet::terminal::Stream::Out);
    io.errIsTerminal = brivet::terminal::IsTerminal(brivet::terminal::Stream::Err);
    io.stop = &g_stop;
    io.in = &std::cin;
    io.stopWatched = &g_stopWatched;
    io.environment = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    return brivet::Run(argc, argv, io);
}
