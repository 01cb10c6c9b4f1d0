/*
 * Lets one object stop a wait: Stop() sets a flag in the shared state and cancels the waiter
 * registered there, both under the state's mutex.
 */
#include <zrbrivet/wait.h>

#include "core/frame_queue.h"

using zrbrivet::detail::StopState;

zrWaitStop::zrWaitStop() : m_state(std::make_shared<StopState>()) {}

zrWaitStop::~zrWaitStop() = default;

void zrWaitStop::Stop() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopped = true;
    // The flag outlives this cancel until Reset().
    if (m_state->queue && m_state->waiter) m_state->queue->Cancel(m_state->waiter);
}

void zrWaitStop::Reset() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopped = false;
}

bool zrWaitStop::Stopped() const { return m_state->Stopped(); }
