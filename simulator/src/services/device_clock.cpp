/*
 * Computes the device time as a set value plus the steady-clock time since it was set, so changes
 * to the system's wall clock do not move it; one mutex keeps value, base and frozen flag
 * consistent.
 */
#include "services/device_clock.h"

namespace brivetsim::services {

DeviceClock::DeviceClock() : m_base(std::chrono::steady_clock::now()) {}

uint64_t DeviceClock::Now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frozen) return m_atBase;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_base);
    // After Set(1000), a running clock reads 1250 when 250 microseconds have passed.
    return m_atBase + static_cast<uint64_t>(us.count());
}

void DeviceClock::Set(uint64_t time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_atBase = time;
    m_base = std::chrono::steady_clock::now();
}

void DeviceClock::Set(uint64_t time, bool frozen) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_atBase = time;
    m_base = std::chrono::steady_clock::now();
    m_frozen = frozen;
}

}  // namespace brivetsim::services
