#pragma once
// The device's clock as the library estimates it, for time stamps it makes
// itself (the copies of ISO 15765 messages it sends): no device round trip per
// stamp. The offset between the device's clock and the local steady clock is
// read once when the device opens, and then follows the time stamps of the
// frames that arrive: a frame stamped later than the estimate says the device
// is ahead, so the estimate moves up at once; a lower one is taken only once the
// estimate is older than a refresh period, so that drift between the clocks
// and a slow frame do not pull it far down. Stamps are the low 32 bits of the
// device's microseconds, as in received frames.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace j2534d {

class DeviceClock {
public:
    static constexpr uint64_t kRefreshUs = 10'000'000;

    // The device's time read just now.
    void Set(uint32_t deviceNow) {
        const uint64_t local = LocalMicros();
        m_offset.store(deviceNow - static_cast<uint32_t>(local), std::memory_order_relaxed);
        m_setAt.store(local, std::memory_order_relaxed);
    }
    // A frame stamped `stamp` by the device has just arrived. One thread (the
    // receiving one) observes.
    void Observe(uint32_t stamp) {
        const uint64_t local = LocalMicros();
        const uint32_t sample = stamp - static_cast<uint32_t>(local);
        const uint32_t offset = m_offset.load(std::memory_order_relaxed);
        if (static_cast<int32_t>(sample - offset) > 0 || local - m_setAt.load(std::memory_order_relaxed) > kRefreshUs) {
            m_offset.store(sample, std::memory_order_relaxed);
            m_setAt.store(local, std::memory_order_relaxed);
        }
    }
    // The device's time now, as estimated.
    uint32_t Now() const { return static_cast<uint32_t>(LocalMicros()) + m_offset.load(std::memory_order_relaxed); }

private:
    static uint64_t LocalMicros() {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    std::atomic<uint32_t> m_offset{0};
    std::atomic<uint64_t> m_setAt{0};
};

}  // namespace j2534d
