#pragma once
// The stop request of a run: a flag that turns true once (Ctrl-C, SIGTERM, a
// test) and wakes those who wait for something else meanwhile. A subcommand
// that blocks (a waiting receive, a socket read) registers a wake that ends its
// wait; one that loops looks at load() between steps.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace brivet {

class StopFlag {
public:
    StopFlag() = default;
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

    bool load() const { return m_set.load(); }
    // Sets the flag (true) and runs every registered wake on this thread, or
    // clears it (false). Not from a signal handler (see stop_signals.h).
    void store(bool set);
    StopFlag& operator=(bool set) {
        store(set);
        return *this;
    }

    // A registration of a wake; it ends with the object.
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept : m_flag(other.m_flag), m_id(other.m_id) { other.m_flag = nullptr; }
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { Release(); }

    private:
        friend class StopFlag;
        Watch(const StopFlag* flag, uint64_t id) : m_flag(flag), m_id(id) {}
        void Release();
        const StopFlag* m_flag = nullptr;
        uint64_t m_id = 0;
    };

    // Runs wake when the flag is set, at once when it is set already. wake runs
    // on the setting thread and must not block or register; once the Watch has
    // ended, wake is not running and never runs again.
    [[nodiscard]] Watch OnSet(std::function<void()> wake) const;

private:
    std::atomic<bool> m_set{false};
    mutable std::mutex m_mutex;  // the wakes, and held while they run
    mutable std::map<uint64_t, std::function<void()>> m_wakes;
    mutable uint64_t m_next = 0;
};

}  // namespace brivet
