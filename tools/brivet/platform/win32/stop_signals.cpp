// Stop requests on Windows: the console's control events.
#include "stop_signals.h"

#include <windows.h>

namespace brivet::signals {

namespace {

StopFlag* g_stop = nullptr;
const std::atomic<bool>* g_watched = nullptr;

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // Nobody watches: the default handler ends the process.
            if (!g_stop || !g_watched || !g_watched->load()) return FALSE;
            // The handler runs on a thread of its own: the flag's wakes may run here.
            g_stop->store(true);
            // Closing the console ends the process when the handler returns: a
            // moment for the run to finish its output and log first.
            if (event == CTRL_CLOSE_EVENT) Sleep(500);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void OnStopRequest(StopFlag* stop, const std::atomic<bool>* watched) {
    g_stop = stop;
    g_watched = watched;
    SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace brivet::signals
