#pragma once
// The requests to stop that a long-running subcommand (dump, busload,
// schedule --wait, play, gen) ends on cleanly, its output and log complete:
// Ctrl-C, SIGTERM and SIGHUP on POSIX systems (`timeout 2 brivet dump 1`, a
// closed terminal); Ctrl-C, Ctrl-Break and closing the console on Windows.
// On POSIX systems a second signal of the same kind ends the program at once.
// Every other wait (connecting, a command's answer, usdt's reply) is ended by
// the first request at once, as the signal ends any program: until a
// subcommand watches the requests itself, none is held back.
// One implementation per platform (platform/posix, platform/win32).
#include "stop_flag.h"

#include <atomic>

namespace brivet::signals {

// From now on a stop request sets *stop once *watched is true (a subcommand
// looks at *stop itself, or has registered a wake with it); while *watched is
// false it ends the program as the request's default does (in a shell: exit
// 130 after Ctrl-C, 143 after SIGTERM). Both must outlive the program's run.
// The flag is set on a thread of the program (never in a signal handler), so
// that its wakes may take locks.
void OnStopRequest(StopFlag* stop, const std::atomic<bool>* watched);

}  // namespace brivet::signals
