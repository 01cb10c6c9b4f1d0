#pragma once
// What the session object owns: its identity from the session's start, the
// lifecycle, and the parts that do the work (frame queue, transmitter,
// receiver, notifications). Shared by the session's sources in core, channels
// and services. Not part of the public interface.

#include <zrbrivet/session.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/frame_queue.h"
#include "core/outcome.h"
#include "core/receiver.h"
#include "core/transmitter.h"
#include "platform/net.h"

namespace zrbrivet::detail {

// The lifecycle lock: recursive for the callers' threads (a failing send inside
// BeginSession ends the session on the same thread), and with a way in for the
// receive thread that gives up when it is told to stop and goes before any
// caller that is still waiting (so it cannot be starved).
class LifeLock {
public:
    void lock() {
        std::unique_lock<std::mutex> l(m_mutex);
        const auto me = std::this_thread::get_id();
        if (m_depth != 0 && m_owner == me) {
            ++m_depth;
            return;
        }
        m_cv.wait(l, [&] { return m_depth == 0 && !m_receiverWaiting; });
        m_owner = me;
        m_depth = 1;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (--m_depth == 0) m_owner = std::thread::id();
        }
        m_cv.notify_all();
    }
    // For the receive thread: false when stop became true while it waited.
    bool LockUnlessStopped(const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_receiverWaiting = true;
        m_cv.wait(l, [&] { return m_depth == 0 || stop.load(); });
        m_receiverWaiting = false;
        if (stop) {
            l.unlock();
            m_cv.notify_all();
            return false;
        }
        m_owner = std::this_thread::get_id();
        m_depth = 1;
        return true;
    }
    // Call after setting the stop flag, so a waiting receive thread sees it.
    void NotifyStop() {
        { std::lock_guard<std::mutex> l(m_mutex); }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_owner;
    int m_depth = 0;
    bool m_receiverWaiting = false;
};

// The receive notifications: callbacks registered by (node type, node id,
// frame type), each run on a thread of its own for a frame the queue took.
class Notifications : public FrameObserver {
public:
    // False when the registration lock is busy (the caller may try again).
    bool Register(unsigned char nodeType, unsigned char nodeId, zrRxCallback callback, unsigned char frameType);
    void Clear();
    const char* OnFrame(const unsigned char* frame, size_t length) noexcept override;

private:
    friend struct SessionProbe;
    std::mutex m_mutex;
    std::map<uint32_t, zrRxCallback> m_registrations;
    std::atomic<bool> m_any{false};
};

struct SessionState {
    SessionState();

    // Fixed for the whole life of a session; written only while no receive thread runs.
    std::atomic<unsigned char> source{0};
    std::atomic<unsigned char> clientId{0};
    std::atomic<unsigned int> timeout{500};
    std::string deviceName, deviceSerial, deviceVersion;
    int32_t enumCursor = -1;
    std::vector<zrChannelInfo> channels;

    // Lifecycle: held by BeginSession, EndSession, the destructor, the channel
    // enumeration and the receive thread when it ends the session itself.
    LifeLock life;
    std::atomic<platform::Socket> socket{platform::kInvalidSocket};
    std::atomic<uint64_t> generation{0};  // advanced by every session start
    bool netStarted = false;

    FrameQueue queue;
    Transmitter transmitter;
    Receiver receiver;
    Notifications notifications;

    // Number of clock-setting commands waiting for their response: while any
    // waits, every response wait of the session is longer by kSlowWaitMs.
    std::atomic<unsigned int> slowWaits{0};

    // The session's own status: serialises its writes by concurrent callers.
    std::mutex statusWriteMutex;
    // True while the status is the plain success written by SetStatus(0, ""):
    // another plain success then has nothing to write and skips the lock.
    std::atomic<bool> statusPlainOk{false};

    // Kept by the schedule service for as long as the session object lives
    // (it watches the receive thread's frames for schedule ends).
    std::once_flag scheduleBookMade;
    std::shared_ptr<void> scheduleBook;

    bool Active() const { return socket.load() != platform::kInvalidSocket; }
    // No frame can arrive any more: no session, or its connection lost.
    bool Ended() const { return !Active() || receiver.ConnectionLost(); }
    // How long a caller waits for a frame: the time-out, longer while a slow command runs.
    unsigned int WaitTimeout() const;
};

// The extra wait of a clock-setting command (the device sets its clock slowly).
constexpr unsigned int kSlowWaitMs = 1700;

// The session's state from the library's other sources.
struct SessionAccess {
    static SessionState& State(zrBrivet& s) { return *s.m_state; }
    static void SetStatus(zrBrivet& s, unsigned int code, const std::string& text) { s.SetStatus(code, text); }
    static bool Report(zrBrivet& s, const Outcome& outcome) { return s.Report(outcome); }
    static void CopyStatus(zrBrivet& s, const zrBrivetLibObject& from) {
        std::lock_guard<std::mutex> lock(s.m_state->statusWriteMutex);
        s.m_state->statusPlainOk = false;
        s.CopyLastOpStatus(from);
    }
    static void EndAfterSendError(zrBrivet& s, uint64_t generation) { s.EndAfterSendError(generation); }
    // The context counter of session and service commands (held through SessionContexts()).
    static std::atomic<unsigned char>& ContextCounter() { return zrBrivet::m_UID; }
};

}  // namespace zrbrivet::detail
