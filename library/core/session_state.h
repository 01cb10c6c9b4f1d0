#pragma once
// The session's inner state, shared by the session core and the channel and
// service sources of the library. Not part of the public interface.

#include <zrbrivet/schedule.h>
#include <zrbrivet/session.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/frame_access.h"
#include "platform/net.h"

namespace zrbrivet::detail {

// A queued frame: its exact bytes and the header fields the match walks read.
struct QueuedFrame {
    uint8_t type = 0, src = 0, srcChannel = 0;
    uint8_t head[4] = {};  // first body bytes, so that a walk rarely reads the frame itself
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> bytes;
};

// What a waiting caller wants; the receive thread hands a matching frame
// straight into the caller's object and wakes only that caller.
struct Waiter {
    uint8_t type = 0, src = 0, srcChannel = 0, flags = 0;
    const unsigned char* match = nullptr;
    size_t matchLength = 0;
    zrFrame* out = nullptr;
    bool done = false;
    std::condition_variable cv;
};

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

struct SessionState {
    // Fixed for the whole life of a session; written only while no receive thread runs.
    std::atomic<unsigned char> source{0};
    std::atomic<unsigned char> clientId{0};
    std::atomic<unsigned int> timeout{500};
    std::string deviceName, deviceSerial, deviceVersion;
    unsigned char channelCount = 0;
    int32_t enumCursor = -1;
    std::unique_ptr<unsigned char[]> configData;
    size_t configLength = 0;
    std::vector<zrChannelInfo> channels;

    // Lifecycle: held by BeginSession, EndSession, the destructor and the receive
    // thread when it ends the session itself.
    LifeLock life;
    std::atomic<platform::Socket> socket{platform::kInvalidSocket};
    std::atomic<uint64_t> generation{0};  // advanced by every session start
    std::atomic<bool> stop{false};
    std::thread rxThread;
    std::atomic<bool> rxRunning{false};
    bool rxSelfEnded = false;  // the thread ended the session; join it before anything else
    std::unique_ptr<platform::Waker> waker;
    bool netStarted = false;

    // Whole frames only: one sender at a time; the socket is closed under it.
    std::mutex sendMutex;

    // Queue lock: queue, waiters, outstanding count, discard flag.
    std::mutex queueMutex;
    std::deque<QueuedFrame> queue;
    std::atomic<size_t> queueSize{0};
    std::list<std::shared_ptr<Waiter>> waiters;  // shared: woken after the lock is released
    uint32_t outstanding = 0;
    bool discardNext = false;
    uint64_t overflowPercent = 10;
    bool discardOldest = true;

    // Serialises writes of the session's own status by concurrent callers.
    std::mutex statusWriteMutex;
    bool statusOk = false;  // the status is 0 "OK" (set through SetStatus)

    // Status text lock: the receive thread's error reports.
    std::mutex statusMutex;
    std::string rxStatus;
    std::atomic<bool> rxStatusSet{false};

    // Registration lock: notification callbacks by (node type, node id, frame type).
    std::mutex regMutex;
    std::map<uint32_t, zrRxCallback> registrations;
    std::atomic<bool> anyRegistration{false};

    // Schedule lock: copies of the schedules started on the device and not yet
    // ended, oldest first. Lives as long as the session object.
    std::mutex scheduleMutex;
    std::list<zrSchedule> activeSchedules;
    // A schedule can end before StartSchedule has kept its copy: while starts
    // are in flight, completions of unknown ids are remembered for them.
    unsigned int startsInFlight = 0;
    std::deque<uint32_t> unclaimedCompletions;

    // Number of clock-setting commands waiting for their response: while any
    // waits, every response wait of the session is longer by kSlowWaitMs.
    std::atomic<unsigned int> slowWaits{0};
};

// The extra wait of a clock-setting command (the device sets its clock slowly).
constexpr unsigned int kSlowWaitMs = 1700;

// The schedule-completion step of the receive thread, run on every received
// frame before it is queued: an event 4 names a schedule that has ended.
void CompleteSchedule(SessionState& st, const unsigned char* frame, size_t length);

// The session's state from the library's other sources.
struct SessionAccess {
    static SessionState& State(zrBrivet& s) { return *s.m_state; }
    static bool SendFrame(zrBrivet& s, zrFrame* f) { return s.SendFrame(f); }
    static bool GetNextFrame(zrBrivet& s, zrFrame* f, bool noWait, unsigned char src, unsigned char srcCh,
                             const unsigned char* match, size_t n, unsigned char flags) {
        return s.GetNextFrame(f, noWait, src, srcCh, match, n, flags);
    }
    static std::string GetRxThreadStatus(zrBrivet& s) { return s.GetRxThreadStatus(); }
    static bool RunCommand(zrBrivet& s, unsigned char dest, unsigned char destCh, unsigned char id,
                           const unsigned char* data, size_t n, zrRespFrame* resp, const char* name) {
        return s.RunCommand(dest, destCh, id, data, n, resp, name);
    }
    static void SetStatus(zrBrivet& s, unsigned int code, const std::string& text) { s.SetStatus(code, text); }
    static void CopyStatus(zrBrivet& s, const zrBrivetLibObject& from) {
        std::lock_guard<std::mutex> lock(s.m_state->statusWriteMutex);
        s.CopyLastOpStatus(from);
    }
    // The next context of session and service commands.
    static unsigned char NextContext() { return static_cast<unsigned char>(zrBrivet::m_UID.fetch_add(1) + 1); }
};

// Test hook: the next n copies of received frames into the queue fail as if
// memory were exhausted.
void InjectQueueAllocationFailures(unsigned int n);

}  // namespace zrbrivet::detail
