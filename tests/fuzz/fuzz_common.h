#pragma once
// Shared pieces of the session fuzz targets: one simulator and one session object
// for the whole run (so every input also begins a session on a used object).
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fuzzing {

// A broken expectation: libFuzzer records the input that caused it.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline std::string StatusText(const zrBrivetLibObject& o, unsigned int* code = nullptr) {
    char text[127];
    unsigned int c = 0;
    o.GetLastOpStatus(&c, text);
    if (code) *code = c;
    return text;
}

template <typename Pred>
bool Within(int ms, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct Rig {
    brivetsim::Simulator sim;
    zrBrivet session;
    Rig() {
        if (!sim.Start()) Fail("simulator cannot listen");
        session.SetTimeout(5000);
    }
    bool Begin() { return session.BeginSession("127.0.0.1", "brivet", "brivet", 3, sim.Port()); }
};

inline Rig& TheRig() {
    static Rig* rig = new Rig;  // lives for the whole process
    return *rig;
}

}  // namespace fuzzing
