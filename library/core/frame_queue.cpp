#include "core/frame_queue.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "core/frame_access.h"

namespace zrbrivet::detail {

namespace {

// When a copy cannot be allocated, this share of the queue (in percent) is
// discarded, oldest first, to make room.
constexpr uint64_t kOverflowPercent = 10;

std::atomic<unsigned int> g_failAllocations{0};

// Lowers a count that never goes below zero.
void DecrementIfPositive(std::atomic<uint32_t>& count) {
    uint32_t now = count.load();
    while (now != 0 && !count.compare_exchange_weak(now, now - 1)) {
    }
}

bool HeaderMatches(const Wanted& w, uint8_t type, uint8_t src, uint8_t srcChannel) {
    if (!Has(w.flags, Match::AnyType) && type != w.type) return false;
    if (!Has(w.flags, Match::AnySource) && src != w.src) return false;
    if (!Has(w.flags, Match::AnySourceChannel) && srcChannel != w.srcChannel) return false;
    return !(Has(w.flags, Match::AnyType) && type == zrFrame::Response);
}

bool Matches(const Wanted& w, uint8_t type, uint8_t src, uint8_t srcChannel, const unsigned char* bytes,
             size_t length) {
    if (!HeaderMatches(w, type, src, srcChannel)) return false;
    if (w.matchLength != 0) {
        if (length < zrFrame::kHeaderSize + w.matchLength) return false;
        if (std::memcmp(bytes + zrFrame::kHeaderSize, w.match, w.matchLength) != 0) return false;
    }
    return true;
}

// The same tests on a queued frame, reading its inline copy of the first body bytes first.
bool Matches(const Wanted& w, const QueuedFrame& q) {
    if (!HeaderMatches(w, q.type, q.src, q.srcChannel)) return false;
    if (w.matchLength != 0) {
        if (q.length < zrFrame::kHeaderSize + w.matchLength) return false;
        const size_t inline_ = std::min<size_t>(w.matchLength, sizeof q.head);
        if (std::memcmp(q.head, w.match, inline_) != 0) return false;
        if (w.matchLength > inline_ &&
            std::memcmp(q.Bytes() + zrFrame::kHeaderSize + inline_, w.match + inline_, w.matchLength - inline_) != 0)
            return false;
    }
    return true;
}

}  // namespace

void InjectQueueAllocationFailures(unsigned int n) { g_failAllocations = n; }

// ---- the ring -----------------------------------------------------------------------

void FrameRing::push_back(QueuedFrame&& f) {
    if (m_size == m_slots.size()) Grow();
    (*this)[m_size] = std::move(f);
    ++m_size;
}

void FrameRing::erase(size_t i) {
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

void FrameRing::pop_front(size_t n) {
    for (size_t k = 0; k < n; ++k) (*this)[k].heap.reset();
    if (n != 0) m_head = (m_head + n) & (m_slots.size() - 1);
    m_size -= n;
}

void FrameRing::pop_back(size_t n) {
    for (size_t k = 0; k < n; ++k) (*this)[m_size - 1 - k].heap.reset();
    m_size -= n;
}

void FrameRing::clear() {
    std::vector<QueuedFrame>().swap(m_slots);
    m_head = m_size = 0;
}

void FrameRing::Grow() {
    std::vector<QueuedFrame> bigger(m_slots.empty() ? 64 : m_slots.size() * 2);
    for (size_t k = 0; k < m_size; ++k) bigger[k] = std::move((*this)[k]);
    m_slots.swap(bigger);
    m_head = 0;
}

// ---- the wake-up ----------------------------------------------------------------------

void WakeSignal::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    m_cv.notify_one();
}

bool WakeSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_until(lock, deadline, [&] { return m_set; });
}

void WakeSignal::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_set; });
}

// ---- the queue ----------------------------------------------------------------------------

FrameQueue::FrameQueue(std::function<bool()> ended) : m_ended(std::move(ended)) {}

bool FrameQueue::QueueCopy(uint8_t type, uint8_t src, uint8_t srcChannel, const unsigned char* bytes,
                           size_t length) {
    unsigned int failing = g_failAllocations.load();
    while (failing != 0 && !g_failAllocations.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing != 0) return false;
    try {
        QueuedFrame q;
        q.type = type;
        q.src = src;
        q.srcChannel = srcChannel;
        q.length = static_cast<uint32_t>(length);
        std::memcpy(q.head, bytes + zrFrame::kHeaderSize, std::min(sizeof q.head, length - zrFrame::kHeaderSize));
        unsigned char* copy = q.inlineBytes;
        if (length > QueuedFrame::kInline) {
            q.heap.reset(new unsigned char[length]);
            copy = q.heap.get();
        }
        std::memcpy(copy, bytes, length);
        m_ring.push_back(std::move(q));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool FrameQueue::Deliver(const unsigned char* bytes, size_t length) {
    bool overflow = false, lost = false;
    uint64_t discarded = 0;
    std::shared_ptr<Waiter> wake;
    bool offer = m_listening.load(std::memory_order_acquire);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!DeliverLocked(bytes, length, offer, &wake, &overflow, &lost, &discarded)) return false;
        }
        if (wake || !offer) break;
        // No waiter took it: the listener's, unless it leaves the frame to the
        // queue. Then the frame goes round once more, as a waiter may have come.
        if (Offer(bytes, length)) return true;
        offer = false;
    }
    // Woken outside the lock, so that it does not wake into a held lock.
    if (wake) wake->ready.Set();
    if (overflow) {
        Report(" rx queue full (memory allocation failed). ", static_cast<long long>(discarded),
               " frames discarded from queue. ", lost ? "Received frame dropped. " : "");
    }
    return !lost;
}

bool FrameQueue::DeliverLocked(const unsigned char* bytes, size_t length, bool offer, std::shared_ptr<Waiter>* wake,
                               bool* overflow, bool* lost, uint64_t* discarded) {
    const uint8_t type = bytes[6], src = bytes[0], srcChannel = bytes[1];
    if (type == zrFrame::Response) {
        // (A response goes round once: it is never offered.)
        DecrementIfPositive(m_outstanding);
        if (m_discardNext) {
            m_discardNext = false;
            return false;
        }
    }
    // A caller already waiting for this frame gets it at once; only it is woken.
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
        Waiter& w = **it;
        if (w.gather == 0 && Matches(w.want, type, src, srcChannel, bytes, length)) {
            FrameAccess::Assign(*w.out, bytes, length);
            w.claimed = true;
            w.listed = false;
            *wake = std::move(*it);
            m_waiters.erase(it);
            return true;
        }
    }
    // Responses belong to their commands: never the listener's.
    if (offer && type != zrFrame::Response) return true;
    if (!QueueCopy(type, src, srcChannel, bytes, length)) {
        // Out of memory: the oldest tenth of the queue makes room for one more try.
        *overflow = true;
        *discarded = std::min<uint64_t>((m_ring.size() / 100) * kOverflowPercent, m_ring.size());
        m_ring.pop_front(*discarded);
        *lost = !QueueCopy(type, src, srcChannel, bytes, length);
    }
    m_size = m_ring.size();
    // A consumer gathering frames is woken once enough of them are queued.
    if (m_gathering > 0) {
        for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
            Waiter& w = **it;
            if (w.gather != 0 && m_ring.size() >= w.gather) {
                w.claimed = true;
                w.listed = false;
                --m_gathering;
                *wake = std::move(*it);
                m_waiters.erase(it);
                break;
            }
        }
    }
    return true;
}

bool FrameQueue::Offer(const unsigned char* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    if (!m_listener) return false;
    FrameAccess::Assign(m_offered, bytes, length);
    return m_listener->OnFrame(m_offered);
}

void FrameQueue::TellListener(const zrWaitOutcome& outcome) {
    // The caller holds the listener lock.
    if (m_listener) m_listener->OnEnd(outcome);
}

void FrameQueue::SetListener(zrFrameListener* listener) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listener = listener;
    m_listening.store(listener != nullptr, std::memory_order_release);
}

void FrameQueue::SessionBegins() {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_endTold = false;
}

void FrameQueue::TellListenerReports() {
    if (!m_listening.load(std::memory_order_acquire) || !(m_reportSet || m_noticeSet)) return;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    if (!m_listener) return;
    try {
        std::string text = TakeReport();
        if (!text.empty()) TellListener(zrWaitOutcome{zrWaitEnd::Report, zrStatus::ReceiveFailed, std::move(text)});
    } catch (const std::bad_alloc&) {
        // The report stays for the next receive.
    }
}

void FrameQueue::WakeEnded() {
    std::list<std::shared_ptr<Waiter>> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& w : m_waiters) {
            w->ended = true;
            w->listed = false;
        }
        ended.swap(m_waiters);
        m_gathering = 0;
    }
    for (auto& w : ended) w->ready.Set();
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    if (m_endTold) return;
    m_endTold = true;
    if (!m_listener) return;
    try {
        TellListener(zrWaitOutcome{zrWaitEnd::Lost, zrStatus::ReceiveFailed, "Session not active. " + TakeReport()});
    } catch (const std::bad_alloc&) {
        TellListener(zrWaitOutcome{zrWaitEnd::Lost, zrStatus::ReceiveFailed, std::string()});
    }
}

void FrameQueue::NoteOversized(size_t dataLength) {
    {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        ++m_oversizedDropped;
        m_oversizedLastLength = dataLength;
        m_noticeSet = true;
    }
    WakeForReport();
}

void FrameQueue::NoteMalformed(size_t dataLength, size_t needs) {
    {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        ++m_malformedDropped;
        m_malformedLastLength = dataLength;
        m_malformedLastNeeds = needs;
        m_noticeSet = true;
    }
    WakeForReport();
}

// Consumers' waits end on a report, so that it reaches them while they wait
// rather than with their next frame. Commands' waits for responses are left alone.
void FrameQueue::WakeForReport() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_waiters.begin(); it != m_waiters.end();) {
            Waiter& w = **it;
            if (!w.wakeOnReport) {
                ++it;
                continue;
            }
            w.reported = true;
            w.listed = false;
            if (w.gather != 0) --m_gathering;
            const auto next = std::next(it);
            woken.splice(woken.end(), m_waiters, it);
            it = next;
        }
    }
    for (auto& w : woken) w->ready.Set();
}

void FrameQueue::Put(std::string_view text) {
    const size_t n = std::min(text.size(), kReportCapacity - m_reportLength);
    std::memcpy(m_report + m_reportLength, text.data(), n);
    m_reportLength += n;
}

void FrameQueue::Put(long long number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    Put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

std::string FrameQueue::TakeReport() {
    if (!m_reportSet && !m_noticeSet) return std::string();
    std::lock_guard<std::mutex> lock(m_reportMutex);
    std::string text;
    if (m_oversizedDropped == 1) {
        text = "Frame with data length " + std::to_string(m_oversizedLastLength) +
               " exceeds the receive buffer; dropped. ";
    } else if (m_oversizedDropped > 1) {
        text = std::to_string(m_oversizedDropped) +
               " frames exceeding the receive buffer dropped, the last with data length " +
               std::to_string(m_oversizedLastLength) + ". ";
    }
    if (m_malformedDropped == 1) {
        text += "Data frame whose lengths need " + std::to_string(m_malformedLastNeeds) +
                " body bytes in a body of " + std::to_string(m_malformedLastLength) + "; dropped. ";
    } else if (m_malformedDropped > 1) {
        text += std::to_string(m_malformedDropped) +
                " data frames whose lengths exceed their body dropped, the last needing " +
                std::to_string(m_malformedLastNeeds) + " body bytes in a body of " +
                std::to_string(m_malformedLastLength) + ". ";
    }
    text.append(m_report, m_reportLength);
    m_oversizedDropped = 0;
    m_malformedDropped = 0;
    m_reportLength = 0;
    m_reportSet = false;
    m_noticeSet = false;
    return text;
}

void FrameQueue::ClearReports() {
    std::lock_guard<std::mutex> lock(m_reportMutex);
    m_reportLength = 0;
    m_reportSet = false;
    m_oversizedDropped = 0;
    m_malformedDropped = 0;
    m_noticeSet = false;
}

void FrameQueue::CommandNotSent() { DecrementIfPositive(m_outstanding); }

void FrameQueue::ForgetCommands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outstanding = 0;
    m_discardNext = false;
}

void FrameQueue::Flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ring.clear();
    m_size = 0;
}

size_t FrameQueue::WaiterCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiters.size();
}

// Under the queue lock: moves the first queued frame that want matches into
// *out; its heap copy goes to *taken, to be freed after the lock is released.
bool FrameQueue::TakeFirstMatch(const Wanted& want, zrFrame* out, QueuedFrame* taken) {
    for (size_t i = 0; i < m_ring.size(); ++i) {
        QueuedFrame& q = m_ring[i];
        if (Matches(want, q)) {
            FrameAccess::Assign(*out, q.Bytes(), q.length);
            taken->heap = std::move(q.heap);
            m_ring.erase(i);
            m_size = m_ring.size();
            return true;
        }
    }
    return false;
}

std::shared_ptr<Waiter> FrameQueue::NewWaiter(const Wanted& want, zrFrame* out) {
    auto w = std::make_shared<Waiter>();
    w->want = want;
    w->out = out;
    return w;
}

// Under the queue lock: puts the waiter on the waiter list.
void FrameQueue::List(const std::shared_ptr<Waiter>& w) {
    m_waiters.push_back(w);
    w->self = std::prev(m_waiters.end());
    w->listed = true;
}

Outcome FrameQueue::TimedOut() { return Outcome::Failure(zrStatus::TimedOut, TakeReport()); }

// A caller whose frame cannot come any more: status 10 and what the next receive would report.
Outcome FrameQueue::Ended() {
    if (m_ended() && Size() == 0) return Outcome::Failure(zrStatus::ReceiveFailed, "Session not active. " + TakeReport());
    if (std::string rx = TakeReport(); !rx.empty()) return Outcome::Failure(zrStatus::ReceiveFailed, rx);
    return Outcome::Failure(zrStatus::ReceiveFailed, "Session not active. ");
}

Outcome FrameQueue::Receive(zrFrame* out, const Wanted& want, bool noWait, unsigned int timeout) {
    if (m_ended() && Size() == 0) return Outcome::Failure(zrStatus::ReceiveFailed, "Session not active. " + TakeReport());
    // A report of the receive thread fails this receive, once. Dropped oversized
    // frames are only a notice: a caller waiting for its command's response is
    // not failed for them (it would leave its response behind for nobody); the
    // next receive of other frames, or the next failure, carries the notice.
    const bool wantsResponse = !Has(want.flags, Match::AnyType) && want.type == zrFrame::Response;
    if (m_reportSet || (m_noticeSet && !wantsResponse)) {
        if (std::string rx = TakeReport(); !rx.empty()) return Outcome::Failure(zrStatus::ReceiveFailed, rx);
    }
    if (noWait && Size() == 0) return TimedOut();

    QueuedFrame taken;  // freed after the lock is released
    std::unique_lock<std::mutex> lock(m_mutex);
    if (TakeFirstMatch(want, out, &taken)) return Outcome::Success();
    if (noWait) {
        lock.unlock();
        return TimedOut();
    }
    if (timeout == 0) {
        // Nobody will take the response of a command given up on: drop it when it comes.
        if (want.type == zrFrame::Response && m_outstanding > 0) m_discardNext = true;
        lock.unlock();
        return TimedOut();
    }
    if (m_ended()) {
        // Nothing queued is wanted and nothing more can arrive.
        lock.unlock();
        return Ended();
    }
    const auto waiter = NewWaiter(want, out);
    List(waiter);
    lock.unlock();
    return Await(*waiter, timeout, nullptr);
}

Outcome FrameQueue::AwaitResponse(const std::shared_ptr<Waiter>& waiter, unsigned int timeout, bool* sent) {
    *sent = true;
    // As Receive: the first matching frame already queued, or a wait for one.
    SendResult failed;
    int error;
    bool queued = false, ended = false;
    {
        QueuedFrame taken;  // freed after the lock is released
        std::lock_guard<std::mutex> lock(m_mutex);
        failed = waiter->sendFailure;
        error = waiter->sendError;
        if (failed == SendResult::Sent) {
            queued = TakeFirstMatch(waiter->want, waiter->out, &taken);
            if (!queued) {
                if (m_ended()) ended = true;
                else List(waiter);
            }
        }
    }
    if (failed != SendResult::Sent) {
        *sent = false;
        return SendFailure(failed, error, *this);
    }
    if (ended) return Ended();
    if (queued) return Outcome::Success();
    return Await(*waiter, timeout, sent);
}

void FrameQueue::FailWaiter(const std::shared_ptr<Waiter>& waiter, SendResult why, int error) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Waiter& w = *waiter;
        // A caller woken already by the end of the session keeps that outcome.
        if (!w.claimed && !w.ended) {
            // A caller not yet on the waiter list finds the reason when it would join it.
            w.sendFailure = why;
            w.sendError = error;
        }
        if (w.listed) {
            m_waiters.erase(w.self);
            w.listed = false;
            wake = true;
        }
    }
    if (wake) waiter->ready.Set();
}

Outcome FrameQueue::Await(Waiter& waiter, unsigned int timeout, bool* sent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Whoever sets the wake-up has taken the waiter off the list and left the
    // outcome in it first, and touches it no more: a woken caller reads it as it is.
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!waiter.ready.WaitUntil(deadline)) {
        // The frame may have been handed over just as the wait ran out: then it is in place.
        lock.lock();
        if (waiter.listed) {
            m_waiters.erase(waiter.self);
            waiter.listed = false;
        }
    }
    const bool got = waiter.claimed;
    const SendResult failed = waiter.sendFailure;
    const int error = waiter.sendError;
    const bool ended = waiter.ended;
    if (lock.owns_lock()) lock.unlock();
    if (got) return Outcome::Success();
    if (failed != SendResult::Sent) {
        if (sent) *sent = false;
        return SendFailure(failed, error, *this);
    }
    if (ended) return Ended();
    return TimedOut();
}

zrWaitOutcome FrameQueue::Wait(zrFrame* out, const Wanted& want, unsigned int timeout, StopState* stop,
                               size_t gather) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == zrWaitForever;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    auto reported = [](std::string text) {
        return zrWaitOutcome{zrWaitEnd::Report, zrStatus::ReceiveFailed, std::move(text)};
    };
    auto lost = [this] {
        return zrWaitOutcome{zrWaitEnd::Lost, zrStatus::ReceiveFailed, "Session not active. " + TakeReport()};
    };
    const zrWaitOutcome stopped{zrWaitEnd::Stopped, zrStatus::OK, ""};
    const zrWaitOutcome timedOut{zrWaitEnd::TimedOut, zrStatus::TimedOut, ""};
    for (;;) {
        if (stop) {
            std::lock_guard<std::mutex> lock(stop->mutex);
            if (stop->stopped) return stopped;
        }
        if (m_reportSet || m_noticeSet) {
            if (std::string rx = TakeReport(); !rx.empty()) return reported(std::move(rx));
        }
        std::shared_ptr<Waiter> waiter;
        {
            QueuedFrame taken;  // freed after the lock is released
            std::unique_lock<std::mutex> lock(m_mutex);
            if (gather != 0 ? m_ring.size() >= gather : TakeFirstMatch(want, out, &taken))
                return zrWaitOutcome{zrWaitEnd::Frame, zrStatus::OK, ""};
            if (m_ended()) {
                lock.unlock();
                return lost();
            }
            if (timeout == 0 || (!forever && Clock::now() >= deadline)) return timedOut;
            waiter = NewWaiter(want, out);
            waiter->wakeOnReport = true;
            waiter->gather = gather;
            List(waiter);
            if (gather != 0) ++m_gathering;
        }
        // A report that came between the look above and the listing would wake nobody.
        if (m_reportSet || m_noticeSet) Cancel(waiter);
        bool armed = false;
        if (stop) {
            std::lock_guard<std::mutex> lock(stop->mutex);
            if (stop->stopped) {
                Cancel(waiter);
            } else {
                stop->queue = this;
                stop->waiter = waiter;
                armed = true;
            }
        }
        bool woken = true;
        if (forever) waiter->ready.Wait();
        else woken = waiter->ready.WaitUntil(deadline);
        if (armed) {
            std::lock_guard<std::mutex> lock(stop->mutex);
            if (stop->waiter == waiter) {
                stop->waiter.reset();
                stop->queue = nullptr;
            }
        }
        bool claimed, ended, wasReported, wasStopped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!woken && waiter->listed) {
                m_waiters.erase(waiter->self);
                waiter->listed = false;
                if (waiter->gather != 0) --m_gathering;
            }
            claimed = waiter->claimed;
            ended = waiter->ended;
            wasReported = waiter->reported;
            wasStopped = waiter->stopped;
        }
        if (claimed) return zrWaitOutcome{zrWaitEnd::Frame, zrStatus::OK, ""};
        if (wasStopped) {
            // Taken off the list for a report that came as the wait began: look again.
            if (!stop || !stop->Stopped()) continue;
            return stopped;
        }
        if (ended) return lost();
        if (wasReported) continue;  // the report is taken at the top (or was, by another consumer)
        return timedOut;
    }
}

void FrameQueue::Cancel(const std::shared_ptr<Waiter>& waiter) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (waiter->listed) {
            m_waiters.erase(waiter->self);
            waiter->listed = false;
            if (waiter->gather != 0) --m_gathering;
            waiter->stopped = true;
            wake = true;
        }
    }
    if (wake) waiter->ready.Set();
}

Outcome SendFailure(SendResult result, int error, FrameQueue& queue) {
    switch (result) {
        case SendResult::NotActive: return Outcome::Failure(zrStatus::LibraryFailure, "Session not active.");
        case SendResult::TimedOut: return Outcome::Failure(zrStatus::TimedOut, queue.TakeReport());
        case SendResult::NoBuffers: return Outcome::Failure(zrStatus::BufferFull, "");
        default: return Outcome::Failure(static_cast<unsigned int>(error), "TCP/IP session lost ");
    }
}

}  // namespace zrbrivet::detail
