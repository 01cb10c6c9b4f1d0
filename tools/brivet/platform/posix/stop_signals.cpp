// Stop requests on POSIX systems: SIGINT, SIGTERM and SIGHUP.
#include "stop_signals.h"

#include <signal.h>

namespace brivet::signals {

namespace {

std::atomic<bool>* g_stop = nullptr;
const std::atomic<bool>* g_watched = nullptr;

extern "C" void OnSignal(int signal) {
    if (g_stop && g_watched && g_watched->load()) {
        g_stop->store(true);
        return;
    }
    // Nobody watches: the signal's default action (SA_RESETHAND restored it),
    // delivered as soon as the handler returns.
    raise(signal);
}

}  // namespace

void OnStopRequest(std::atomic<bool>* stop, const std::atomic<bool>* watched) {
    g_stop = stop;
    g_watched = watched;
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on: the waits check the flag on their own.
    // A second request of the same kind ends the program at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace brivet::signals
