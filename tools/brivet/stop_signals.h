#pragma once
// The requests to stop that a long-running subcommand (dump, busload,
// schedule --wait, play, gen) ends on cleanly, its output and log complete:
// Ctrl-C, SIGTERM and SIGHUP on POSIX systems (`timeout 2 brivet dump 1`, a
// closed terminal); Ctrl-C, Ctrl-Break and closing the console on Windows.
// On POSIX systems a second signal of the same kind ends the program at once.
// One implementation per platform (platform/posix, platform/win32).
#include <atomic>

namespace brivet::signals {

// From now on a stop request sets *stop (which must outlive the program's run).
void OnStopRequest(std::atomic<bool>* stop);

}  // namespace brivet::signals
