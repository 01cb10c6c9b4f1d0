/*
 * Runs the registered wakes when the flag goes from false to true; setting it again runs none. One
 * mutex covers setting, registering and releasing, so after Release a wake is neither running nor
 * due. A wake that registers or releases a Watch would deadlock.
 */
#include "stop_flag.h"

#include <utility>

namespace brivet {

void StopFlag::store(bool set) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool was = m_set.exchange(set);
    if (!set || was) return;
    for (auto& [id, wake] : m_wakes) wake();
}

StopFlag::Watch StopFlag::OnSet(std::function<void()> wake) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested under the mutex, so a store on another thread cannot fall between this test and the
    // registration and leave the wake unrun.
    if (m_set.load()) wake();
    const uint64_t id = ++m_next;
    m_wakes.emplace(id, std::move(wake));
    return Watch(this, id);
}

StopFlag::Watch& StopFlag::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        Release();
        m_flag = other.m_flag;
        m_id = other.m_id;
        other.m_flag = nullptr;
    }
    return *this;
}

void StopFlag::Watch::Release() {
    if (!m_flag) return;
    std::lock_guard<std::mutex> lock(m_flag->m_mutex);
    m_flag->m_wakes.erase(m_id);
    m_flag = nullptr;
}

}  // namespace brivet
