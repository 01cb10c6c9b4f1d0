// Stop requests on POSIX systems: SIGINT, SIGTERM and SIGHUP. The handler only
// writes a byte to a pipe; a thread that reads the pipe sets the flag, whose
// wakes take locks that a signal handler must not.
#include "stop_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace brivet::signals {

namespace {

StopFlag* g_stop = nullptr;
const std::atomic<bool>* g_watched = nullptr;
int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signal) {
    if (g_stop && g_watched && g_watched->load() && g_pipe[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        // A full pipe holds a request already.
        [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
        errno = saved;
        return;
    }
    // Nobody watches: the signal's default action (SA_RESETHAND restored it),
    // delivered as soon as the handler returns.
    raise(signal);
}

void SetFlags() {
    char byte = 0;
    for (;;) {
        const ssize_t n = read(g_pipe[0], &byte, 1);
        if (n == 1) {
            g_stop->store(true);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

void OnStopRequest(StopFlag* stop, const std::atomic<bool>* watched) {
    g_stop = stop;
    g_watched = watched;
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
    } else {
        fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
        // Blocked in read for the rest of the program; it holds nothing.
        std::thread(SetFlags).detach();
    }
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on: the waits are woken through the flag.
    // A second request of the same kind ends the program at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace brivet::signals
