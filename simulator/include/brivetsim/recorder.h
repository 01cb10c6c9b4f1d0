#pragma once
// A list that the simulator's threads append to while a test reads it and
// waits for it to grow: the frames it received, the frames it put on the bus.
// It keeps its first maxItems items and maxBytes bytes (as Add weighs them)
// and counts the items it left out; a recorder that is off keeps nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace brivetsim {

template <class T>
class Recorder {
public:
    Recorder(size_t maxItems, size_t maxBytes) : m_maxItems(maxItems), m_maxBytes(maxBytes) {}

    // Keeps the item unless the recorder is off or full; bytes is what it weighs.
    void Add(T item, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_on) return;
            if (m_items.size() >= m_maxItems || m_bytes + bytes > m_maxBytes) {
                ++m_left;
                return;
            }
            m_bytes += bytes;
            m_items.push_back(std::move(item));
        }
        m_changed.notify_all();
    }
    void SetOn(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_on = on;
    }
    bool On() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_on;
    }
    std::vector<T> Items() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    // Items that were not kept because the recorder was full.
    size_t LeftOut() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_left;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
        m_bytes = 0;
        m_left = 0;
    }
    // Whether it holds n items or more within ms milliseconds.
    bool WaitFor(size_t n, int ms) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_items.size() >= n; });
    }

private:
    const size_t m_maxItems, m_maxBytes;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
    size_t m_bytes = 0, m_left = 0;
    bool m_on = true;
};

}  // namespace brivetsim
