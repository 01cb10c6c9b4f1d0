#pragma once
// The session's receive thread: reads the connection, cuts it into frames,
// and hands each frame to the frame queue and to the observers.
// Internal; not installed.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "core/frame_queue.h"
#include "core/outcome.h"
#include "platform/net.h"

namespace zrbrivet::detail {

// Sees every whole frame on the receive thread. It must not block, and may
// return a text (a string literal) for the next receive to report.
class FrameObserver {
public:
    virtual const char* OnFrame(const unsigned char* frame, size_t length) noexcept = 0;

protected:
    ~FrameObserver() = default;
};

class Receiver {
public:
    explicit Receiver(FrameQueue& queue);

    // An observer that sees each frame before it is queued, and one that sees
    // each frame the queue took (not one it dropped). Each slot holds one
    // observer; it may be set at any time and must outlive the receiver.
    void ObserveBeforeQueue(FrameObserver* observer) { m_before = observer; }
    void ObserveQueued(FrameObserver* observer) { m_queued = observer; }

    // Makes sure of the wake-up and the read buffer, so that the thread itself
    // allocates nothing to start; the outcome of a failure is the session's.
    Outcome Prepare();
    // Starts the thread on the socket; lost runs on it when the connection ends.
    bool Start(platform::Socket socket, std::function<void()> lost);
    bool Running() const { return m_thread.joinable(); }
    // Stops the thread (from any other thread): RequestStop, then Join.
    void RequestStop();
    void Join();
    const std::atomic<bool>& StopFlag() const { return m_stop; }
    // The thread ended the session itself: the next holder of the lifecycle
    // lock joins it before anything else.
    void MarkSelfEnded() { m_selfEnded = true; }
    void JoinIfSelfEnded();

    // The thread has seen the connection end: nothing more can arrive.
    bool ConnectionLost() const { return m_connectionLost.load(); }
    void ClearConnectionLost() { m_connectionLost = false; }

private:
    friend struct SessionProbe;

    void Run(platform::Socket s);
    void Hand(const unsigned char* frame, size_t length);

    FrameQueue& m_queue;
    std::atomic<FrameObserver*> m_before{nullptr}, m_queued{nullptr};
    std::function<void()> m_lost;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connectionLost{false};
    bool m_selfEnded = false;  // read and written under the lifecycle lock
    // The read buffer: taken by the first Prepare and kept for the object's life.
    std::unique_ptr<unsigned char[]> m_buffer;
    std::unique_ptr<platform::Waker> m_waker;
};

}  // namespace zrbrivet::detail
