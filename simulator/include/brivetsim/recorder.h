#pragma once
// A list that the simulator's threads append to while a test reads it and
// waits for it to grow: the frames it received, the frames it put on the bus.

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
    void Add(T item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_changed.notify_all();
    }
    std::vector<T> Items() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }
    // Whether it holds n items or more within ms milliseconds.
    bool WaitFor(size_t n, int ms) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_items.size() >= n; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
};

}  // namespace brivetsim
