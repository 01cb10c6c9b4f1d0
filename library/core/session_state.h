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
// Small frames (bus messages of a few bytes, short responses) are kept inside
// the entry, so that they cost no allocation of their own.
struct QueuedFrame {
    static constexpr size_t kInline = 40;
    uint8_t type = 0, src = 0, srcChannel = 0;
    uint8_t head[4] = {};  // first body bytes, so that a walk rarely reads the frame itself
    uint32_t length = 0;
    unsigned char inlineBytes[kInline];
    std::unique_ptr<unsigned char[]> heap;
    const unsigned char* Bytes() const { return heap ? heap.get() : inlineBytes; }
};

// The frame queue: a ring of entries that grows by doubling and never shrinks,
// so that a steady stream of small frames allocates nothing.
class FrameRing {
public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    QueuedFrame& operator[](size_t i) { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }
    void push_back(QueuedFrame&& f) {
        if (m_size == m_slots.size()) Grow();
        (*this)[m_size] = std::move(f);
        ++m_size;
    }
    // Removes entry i, moving the shorter side of the ring over it.
    void erase(size_t i) {
        if (i < m_size / 2) {
            for (size_t k = i; k > 0; --k) (*this)[k] = std::move((*this)[k - 1]);
            (*this)[0].heap.reset();
            m_head = (m_head + 1) & (m_slots.size() - 1);
        } else {
            for (size_t k = i; k + 1 < m_size; ++k) (*this)[k] = std::move((*this)[k + 1]);
            (*this)[m_size - 1].heap.reset();
        }
        --m_size;
    }
    void pop_front(size_t n) {
        for (size_t k = 0; k < n; ++k) (*this)[k].heap.reset();
        m_head = (m_head + n) & (m_slots.size() - 1);
        m_size -= n;
    }
    void pop_back(size_t n) {
        for (size_t k = 0; k < n; ++k) (*this)[m_size - 1 - k].heap.reset();
        m_size -= n;
    }
    // Empties the ring and gives its memory back.
    void clear() {
        std::vector<QueuedFrame>().swap(m_slots);
        m_head = m_size = 0;
    }

private:
    void Grow() {
        std::vector<QueuedFrame> bigger(m_slots.empty() ? 64 : m_slots.size() * 2);
        for (size_t k = 0; k < m_size; ++k) bigger[k] = std::move((*this)[k]);
        m_slots.swap(bigger);
        m_head = 0;
    }
    std::vector<QueuedFrame> m_slots;  // a power of two in size
    size_t m_head = 0, m_size = 0;
};

// What a waiting caller wants; the receive thread hands a matching frame
// straight into the caller's object and wakes only that caller.
// Lowers a count that never goes below zero.
inline void DecrementIfPositive(std::atomic<uint32_t>& count) {
    uint32_t now = count.load();
    while (now != 0 && !count.compare_exchange_weak(now, now - 1)) {
    }
}

// A one-shot wake-up for one sleeping thread. (std::binary_semaphore's timed
// wait is no use here: libstdc++ spins on sched_yield and then sleeps in growing
// slices before it blocks, which with many waiters on two cores costs more than
// the work itself.)
class WakeSignal {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_set = true;
        }
        m_cv.notify_one();
    }
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_until(lock, deadline, [&] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// How the write of one frame ended. Handed: another sender's write took the
// frame along (only for a caller that then waits for its response).
enum class SendResult : std::uint8_t { Sent, Handed, NotActive, TimedOut, NoBuffers, Lost };

// The frame a caller wants: GetNextFrame's type, sender, flags and leading body bytes.
struct Wanted {
    uint8_t type = 0, src = 0, srcChannel = 0, flags = 0;
    const unsigned char* match = nullptr;
    size_t matchLength = 0;
};

struct Waiter {
    Wanted want;
    zrFrame* out = nullptr;
    // The rest is read and written under the queue lock.
    // On the waiter list (self is its place there).
    bool listed = false;
    std::list<std::shared_ptr<Waiter>>::iterator self;
    // The receive thread has copied a frame into *out and taken the waiter off the list.
    bool claimed = false;
    // The caller's command was left to another sender's write and that write
    // failed: the writer left how and why here (and took the waiter off the list).
    SendResult sendFailure = SendResult::Sent;
    int sendError = 0;
    // The session ended, or its connection was lost, while the caller waited:
    // no frame can come any more (taken off the list by whoever saw it end).
    bool ended = false;
    // Set once the frame is in place. The waiter sleeps on this rather than on a
    // condition of the queue lock: waking it then costs one wake-up, and it does
    // not queue up behind the receive thread for the lock.
    WakeSignal ready;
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

// What the receive thread does after the queue lock for one frame it delivered.
struct RxOutcome {
    uint8_t src, srcChannel, type;
    bool notify, overflow, lost;
    uint64_t discarded;
};

struct SessionState {
    // Fixed for the whole life of a session; written only while no receive thread runs.
    std::atomic<unsigned char> source{0};
    std::atomic<unsigned char> clientId{0};
    std::atomic<unsigned int> timeout{500};
    std::string deviceName, deviceSerial, deviceVersion;
    int32_t enumCursor = -1;
    std::vector<zrChannelInfo> channels;

    // Lifecycle: held by BeginSession, EndSession, the destructor and the receive
    // thread when it ends the session itself.
    LifeLock life;
    std::atomic<platform::Socket> socket{platform::kInvalidSocket};
    std::atomic<uint64_t> generation{0};  // advanced by every session start
    std::atomic<bool> stop{false};
    // The receive thread has seen the connection end: nothing more can arrive,
    // even while the session waits to be ended (BeginSession may hold it).
    std::atomic<bool> connectionLost{false};
    std::thread rxThread;
    std::atomic<bool> rxRunning{false};
    bool rxSelfEnded = false;  // the thread ended the session; join it before anything else
    // The receive thread's read buffer: taken by the first BeginSession and kept
    // for the object's life, so that the thread itself allocates nothing to start.
    std::unique_ptr<unsigned char[]> rxBuffer;
    std::unique_ptr<platform::Waker> waker;
    bool netStarted = false;

    // Whole frames only: one sender at a time; the socket is closed under it.
    std::mutex sendMutex;
    // Frames left by callers that found another sender writing; that sender (the
    // active writer) sends them in one write before it lets go of the socket, so
    // that several callers' commands cost one send instead of one each.
    struct PendingFrame {
        size_t end;  // offset just past the frame in pendingBytes
        bool command;
        std::shared_ptr<Waiter> owner;  // woken if the frame cannot be sent
    };
    std::mutex pendingMutex;
    bool writerActive = false;  // someone will send what is pending
    // Set by the active writer once it has done its share (or the connection
    // stalled): later callers write their frames themselves, so the writer's
    // own caller is not kept writing for others without end.
    bool pendingClosed = false;
    std::vector<unsigned char> pendingBytes;
    std::vector<PendingFrame> pendingFrames;

    // Commands sent whose responses have not arrived. Raised by senders without
    // the queue lock (before their bytes go out); lowered by the receive thread.
    std::atomic<uint32_t> outstanding{0};
    // Queue lock: queue, waiters, discard flag.
    std::mutex queueMutex;
    FrameRing queue;
    std::atomic<size_t> queueSize{0};
    std::list<std::shared_ptr<Waiter>> waiters;  // shared: woken after the lock is released
    bool discardNext = false;
    uint64_t overflowPercent = 10;
    bool discardOldest = true;

    // Serialises writes of the session's own status by concurrent callers.
    std::mutex statusWriteMutex;
    // True while the status is the plain success written by SetStatus(0, ""):
    // another plain success then has nothing to write and skips the lock.
    std::atomic<bool> statusPlainOk{false};

    // Status text lock: the receive thread's error reports. They are kept in
    // fixed space, so that the thread never needs memory to report (it may be
    // reporting that memory ran out); what does not fit is cut, as a status
    // text is cut to 126 characters anyway.
    std::mutex statusMutex;
    static constexpr size_t kRxTextCapacity = 512;
    char rxText[kRxTextCapacity] = {};
    size_t rxLength = 0;
    std::atomic<bool> rxStatusSet{false};
    // Frames too big for a frame buffer, read past and dropped since the last
    // report: counted rather than reported one by one. The report is a notice
    // that fails no wait for a response (see GetNextFrame).
    uint64_t oversizedDropped = 0;
    size_t oversizedLastLength = 0;
    std::atomic<bool> rxNoticeSet{false};

    // Registration lock: notification callbacks by (node type, node id, frame type).
    std::mutex regMutex;
    std::map<uint32_t, zrRxCallback> registrations;
    std::atomic<bool> anyRegistration{false};

    // Schedule lock: copies of the schedules started on the device and not yet
    // ended, oldest first. Lives as long as the session object.
    std::mutex scheduleMutex;
    std::list<zrSchedule> activeSchedules;
    // A schedule can end before StartSchedule has kept its copy. Each start in
    // flight has a record here, from before its command goes out until it is
    // answered: the completions of unknown ids that arrive meanwhile, which are
    // the only ones that can belong to it.
    std::list<std::deque<uint32_t>> startsInFlight;

    // Number of clock-setting commands waiting for their response: while any
    // waits, every response wait of the session is longer by kSlowWaitMs.
    std::atomic<unsigned int> slowWaits{0};
};

// The extra wait of a clock-setting command (the device sets its clock slowly).
constexpr unsigned int kSlowWaitMs = 1700;

// The schedule-completion step of the receive thread, run on every received
// frame before it is queued: an event 4 names a schedule that has ended.
void CompleteSchedule(SessionState& st, const unsigned char* frame, size_t length);

// The contexts that the transactions of one issuing class are waiting with. A
// context counter wraps after 256 commands; a caller that is still waiting when
// its context comes round again must not share it with a new command, or the two
// could take each other's responses. Acquire advances the class's counter past
// contexts in use (the plain next value whenever it is free, so a lone caller
// sees 1, 2, ... 255, 0, 1); only when all 256 are in use is one shared.
class ContextsInUse {
public:
    unsigned char Acquire(std::atomic<unsigned char>& counter) {
        for (int i = 0; i < 256; ++i) {
            const unsigned char c = static_cast<unsigned char>(counter.fetch_add(1) + 1);
            unsigned int idle = 0;
            if (m_users[c].compare_exchange_strong(idle, 1)) return c;
        }
        const unsigned char c = static_cast<unsigned char>(counter.fetch_add(1) + 1);
        ++m_users[c];
        return c;
    }
    void Release(unsigned char context) { --m_users[context]; }

private:
    std::atomic<unsigned int> m_users[256] = {};
};

// Holds a context for one transaction.
class ContextHold {
public:
    ContextHold(ContextsInUse& set, std::atomic<unsigned char>& counter) : m_set(set), m_context(set.Acquire(counter)) {}
    ~ContextHold() { m_set.Release(m_context); }
    ContextHold(const ContextHold&) = delete;
    ContextHold& operator=(const ContextHold&) = delete;
    unsigned char Context() const { return m_context; }

private:
    ContextsInUse& m_set;
    unsigned char m_context;
};

// Session and service commands (zrBrivet::m_UID), channel commands
// (zrChannel::m_UID) and USDT registrations (zrUSDT::m_UID).
ContextsInUse& SessionContexts();
ContextsInUse& ChannelContexts();
ContextsInUse& UsdtContexts();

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
    static bool Transact(zrBrivet& s, zrCmdFrame* cmd, zrRespFrame* resp, unsigned char src, unsigned char srcCh,
                         const unsigned char* match, size_t n, unsigned char flags) {
        return s.Transact(cmd, resp, src, srcCh, match, n, flags);
    }
    static void SetStatus(zrBrivet& s, unsigned int code, const std::string& text) { s.SetStatus(code, text); }
    static void CopyStatus(zrBrivet& s, const zrBrivetLibObject& from) {
        std::lock_guard<std::mutex> lock(s.m_state->statusWriteMutex);
        s.m_state->statusPlainOk = false;
        s.CopyLastOpStatus(from);
    }
    // The context counter of session and service commands (held through SessionContexts()).
    static std::atomic<unsigned char>& ContextCounter() { return zrBrivet::m_UID; }
};

// Test hook: the next n copies of received frames into the queue fail as if
// memory were exhausted.
void InjectQueueAllocationFailures(unsigned int n);

}  // namespace zrbrivet::detail
