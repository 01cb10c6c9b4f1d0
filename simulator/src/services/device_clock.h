#pragma once
// The device clock: microseconds since the simulator started, unless a client
// or a test set it; a test can also freeze it.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace brivetsim::services {

class DeviceClock {
public:
    DeviceClock();

    uint64_t Now() const;
    // Sets the time; the clock keeps running, or stays frozen, as before.
    void Set(uint64_t time);
    // Sets the time and freezes or releases the clock.
    void Set(uint64_t time, bool frozen);

private:
    mutable std::mutex m_mutex;
    // The time at m_base, advancing in microseconds unless frozen.
    std::chrono::steady_clock::time_point m_base;
    uint64_t m_atBase = 0;
    bool m_frozen = false;
};

}  // namespace brivetsim::services
