#pragma once
// The session's frame queue: the frames the receive thread has read and nobody
// has taken yet, the callers waiting for a frame, and the receive thread's
// reports for the next receive. Internal; not installed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zrbrivet/frame.h>
#include <zrbrivet/wait.h>

#include "core/outcome.h"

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

// A ring of entries that grows by doubling and never shrinks, so that a steady
// stream of small frames allocates nothing.
class FrameRing {
public:
    size_t size() const { return m_size; }
    QueuedFrame& operator[](size_t i) { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }
    void push_back(QueuedFrame&& f);
    // Removes entry i, moving the shorter side of the ring over it.
    void erase(size_t i);
    void pop_front(size_t n);
    void pop_back(size_t n);
    // Empties the ring and gives its memory back.
    void clear();

private:
    void Grow();
    std::vector<QueuedFrame> m_slots;  // a power of two in size
    size_t m_head = 0, m_size = 0;
};

// Which fields of a frame a receive lets be any value. A receive of any type
// never takes a response (those belong to their commands).
enum class Match : uint8_t { Exact = 0, AnyType = 1, AnySource = 2, AnySourceChannel = 4 };
constexpr Match operator|(Match a, Match b) {
    return static_cast<Match>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool Has(Match set, Match flag) { return (static_cast<uint8_t>(set) & static_cast<uint8_t>(flag)) != 0; }

// The frame a caller wants: type, sender, match flags and leading body bytes.
struct Wanted {
    uint8_t type = 0, src = 0, srcChannel = 0;
    Match flags = Match::Exact;
    const unsigned char* match = nullptr;
    size_t matchLength = 0;
};

// A one-shot wake-up for one sleeping thread. (std::binary_semaphore's timed
// wait is no use here: libstdc++ spins on sched_yield and then sleeps in growing
// slices before it blocks, which with many waiters on two cores costs more than
// the work itself.)
class WakeSignal {
public:
    void Set();
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    void Wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// A caller waiting for one frame. The receive thread hands a matching frame
// straight into the caller's object and wakes only that caller.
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
    // A consumer's wait (FrameQueue::Wait): a report of the receive thread
    // wakes it (reported), and its stop can take it off the list (stopped).
    bool wakeOnReport = false;
    // Not 0: the consumer waits until this many frames are queued and takes
    // none itself (claimed then means that they are).
    size_t gather = 0;
    bool reported = false;
    bool stopped = false;
    // Set once the outcome is in place. The waiter sleeps on this rather than
    // on a condition of the queue lock: waking it then costs one wake-up, and it
    // does not queue up behind the receive thread for the lock.
    WakeSignal ready;
};

class FrameQueue;

// The shared part of a zrWaitStop: whether it was stopped, and the wait it
// would cut short. Lock order: this mutex before the queue's.
struct StopState {
    std::mutex mutex;
    bool stopped = false;
    FrameQueue* queue = nullptr;
    std::shared_ptr<Waiter> waiter;
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }
};

class FrameQueue {
public:
    // ended: true when no frame can arrive any more (no session, or its
    // connection lost); asked under the queue lock before a caller waits.
    explicit FrameQueue(std::function<bool()> ended);

    // ---- the receive thread
    // Hands the frame to the caller waiting for it, or queues a copy. False
    // when the frame was dropped: the late response of a caller that gave up,
    // or a frame that found no memory (reported).
    bool Deliver(const unsigned char* bytes, size_t length);
    // Wakes every waiting caller to fail: its frame cannot come any more. A
    // caller that would wait later finds the session ended under the same lock.
    // The listener is told, once a session.
    void WakeEnded();
    // Hands a pending report to the listener, if one is set (the receive
    // thread, after each read's frames).
    void TellListenerReports();

    // ---- the listener (zrBrivet::SetListener)
    void SetListener(zrFrameListener* listener);
    // A new session: its end is told to the listener again.
    void SessionBegins();
    // Appends a report (texts and numbers) for the next receive; allocates nothing.
    template <typename... Pieces>
    void Report(const Pieces&... pieces) {
        {
            std::lock_guard<std::mutex> lock(m_reportMutex);
            (Put(pieces), ...);
            m_reportSet = true;
        }
        WakeForReport();
    }
    // Counts a frame too big for a frame buffer, dropped; allocates nothing.
    void NoteOversized(size_t dataLength);
    // Counts a data frame whose fields announce more bytes (needs) than its
    // body holds (dataLength), dropped; allocates nothing.
    void NoteMalformed(size_t dataLength, size_t needs);

    // ---- commands in flight, whose responses have not arrived
    // Raised by senders before their bytes go out; lowered when a response arrives.
    void CommandSent() { ++m_outstanding; }
    void CommandNotSent();
    // A new or ended session: no command is in flight any more.
    void ForgetCommands();

    // ---- callers
    // The first queued frame that want matches, or a wait of up to timeout ms
    // for one (none with noWait). The frame goes into *out.
    Outcome Receive(zrFrame* out, const Wanted& want, bool noWait, unsigned int timeout);
    // A consumer's wait: as Receive, but the outcome is a value of its own, a
    // report of the receive thread wakes it, stop (may be null) can end it,
    // and timeout zrWaitForever waits without a limit.
    // With gather not 0 it waits until that many frames are queued (out and
    // want unused) and takes none.
    zrWaitOutcome Wait(zrFrame* out, const Wanted& want, unsigned int timeout, StopState* stop, size_t gather = 0);
    // Ends the wait of the waiter (from its stop): it returns Stopped unless its outcome is in place.
    void Cancel(const std::shared_ptr<Waiter>& waiter);
    // For a command that is being sent: a waiter for its response, to be given
    // to the transmitter (which records in it a write that failed) and then to
    // AwaitResponse.
    static std::shared_ptr<Waiter> NewWaiter(const Wanted& want, zrFrame* out);
    // *sent: false when the command turned out not to have gone out.
    Outcome AwaitResponse(const std::shared_ptr<Waiter>& waiter, unsigned int timeout, bool* sent);
    // The transmitter could not send the waiter's command: it fails with why.
    void FailWaiter(const std::shared_ptr<Waiter>& waiter, SendResult why, int error);

    // The receive thread's pending report (empty when there is none), taken.
    std::string TakeReport();
    // True while a report waits that fails the next receive.
    bool HasReport() const { return m_reportSet.load(); }
    void ClearReports();

    void Flush();
    size_t Size() const { return m_size.load(std::memory_order_relaxed); }
    size_t WaiterCount();

private:
    friend struct SessionProbe;

    // Deliver's work under the queue lock. offer: a frame no waiter takes is
    // left for the listener (true returned, *wake empty) rather than queued.
    bool DeliverLocked(const unsigned char* bytes, size_t length, bool offer, std::shared_ptr<Waiter>* wake,
                       bool* overflow, bool* lost, uint64_t* discarded);
    // Offers the frame to the listener; true when it took it.
    bool Offer(const unsigned char* bytes, size_t length);
    void TellListener(const zrWaitOutcome& outcome);
    bool TakeFirstMatch(const Wanted& want, zrFrame* out, QueuedFrame* taken);
    void List(const std::shared_ptr<Waiter>& w);
    bool QueueCopy(uint8_t type, uint8_t src, uint8_t srcChannel, const unsigned char* bytes, size_t length);
    Outcome Await(Waiter& waiter, unsigned int timeout, bool* sent);
    Outcome Ended();
    Outcome TimedOut();
    void WakeForReport();
    void Put(std::string_view text);
    void Put(long long number);

    const std::function<bool()> m_ended;

    // Listener lock: the listener, held while it is called (so that a
    // replaced listener is done once SetListener returns), and the frame it
    // is offered. Never taken under the queue lock.
    std::mutex m_listenerMutex;
    zrFrameListener* m_listener = nullptr;
    std::atomic<bool> m_listening{false};
    zrFrame m_offered;
    bool m_endTold = true;  // the current session's end was told (none has begun yet)

    // Queue lock: queue, waiters, the discard flag.
    std::mutex m_mutex;
    FrameRing m_ring;
    std::atomic<size_t> m_size{0};
    std::list<std::shared_ptr<Waiter>> m_waiters;  // shared: woken after the lock is released
    size_t m_gathering = 0;                        // listed waiters with gather set
    // The next response is the late one of a caller that gave up without a wait.
    bool m_discardNext = false;
    std::atomic<uint32_t> m_outstanding{0};

    // Report lock: the receive thread's reports, kept in fixed space so that
    // the thread never needs memory to report (it may be reporting that memory
    // ran out); what does not fit is cut, as a status text is cut anyway.
    std::mutex m_reportMutex;
    static constexpr size_t kReportCapacity = 512;
    char m_report[kReportCapacity] = {};
    size_t m_reportLength = 0;
    std::atomic<bool> m_reportSet{false};
    // Frames too big for a frame buffer, read past and dropped since the last
    // report: counted rather than reported one by one. The notice fails no
    // wait for a response.
    uint64_t m_oversizedDropped = 0;
    size_t m_oversizedLastLength = 0;
    // Data frames whose lengths exceed their body, dropped since the last report.
    uint64_t m_malformedDropped = 0;
    size_t m_malformedLastLength = 0, m_malformedLastNeeds = 0;
    std::atomic<bool> m_noticeSet{false};
};

// What the caller of a command learns when its frame did not go out.
Outcome SendFailure(SendResult result, int error, FrameQueue& queue);

// Test hook: the next n copies of received frames into the queue fail as if
// memory were exhausted.
void InjectQueueAllocationFailures(unsigned int n);

}  // namespace zrbrivet::detail
