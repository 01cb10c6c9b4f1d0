#include "core/receiver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <string>

#include "core/wire.h"

namespace zrbrivet::detail {

namespace {
constexpr size_t kReadChunk = 64 * 1024;  // the thread reads up to this much at once
constexpr int kStopPollMs = 100;          // longest wait before the stop flag is looked at
constexpr auto kStartWait = std::chrono::milliseconds(20);
}  // namespace

Receiver::Receiver(FrameQueue& queue) : m_queue(queue), m_waker(new (std::nothrow) platform::Waker) {}

Outcome Receiver::Prepare() {
    // Without a wake-up the thread's wait could not be ended at once (and on
    // some systems would fail at once, every time). One that could not be
    // created with the object is created again here.
    if (!m_waker || m_waker->Error() != 0) {
        std::unique_ptr<platform::Waker> fresh(new (std::nothrow) platform::Waker);
        if (fresh) m_waker = std::move(fresh);
    }
    if (!m_waker) return Outcome::Failure(zrStatus::UnknownError, "Thread run error.");
    if (m_waker->Error() != 0) {
        return Outcome::Failure(zrStatus::LibraryFailure, "Unable to create the receive thread's wake-up: error " +
                                                              std::to_string(m_waker->Error()));
    }
    if (!m_buffer) m_buffer.reset(new (std::nothrow) unsigned char[kReadChunk]);
    if (!m_buffer) return Outcome::Failure(zrStatus::UnknownError, "Thread run error.");
    return Outcome::Success();
}

bool Receiver::Start(platform::Socket socket, std::function<void()> lost) {
    m_lost = std::move(lost);
    m_stop = false;
    m_waker->Drain();
    try {
        // Shared with the thread: it may start only after this call has given up waiting.
        auto running = std::make_shared<std::promise<void>>();
        auto runningFuture = running->get_future();
        m_thread = std::thread([this, running, socket] {
            running->set_value();
            Run(socket);
        });
        // The thread raises its own priority first thing; give it the time to start.
        runningFuture.wait_for(kStartWait);
    } catch (...) {
        return false;
    }
    return true;
}

void Receiver::RequestStop() {
    m_stop = true;
    m_waker->Wake();
}

void Receiver::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void Receiver::JoinIfSelfEnded() {
    if (m_selfEnded) Join();
    m_selfEnded = false;
}

void Receiver::Hand(const unsigned char* frame, size_t length) {
    if (FrameObserver* before = m_before.load()) {
        if (const char* report = before->OnFrame(frame, length)) m_queue.Report(report);
    }
    if (!m_queue.Deliver(frame, length)) return;
    if (FrameObserver* queued = m_queued.load()) {
        if (const char* report = queued->OnFrame(frame, length)) m_queue.Report(report);
    }
}

void Receiver::Run(platform::Socket s) {
    platform::RaiseCurrentThreadPriority();
    // Nothing on this thread may throw for lack of memory: what cannot be
    // queued is dropped and reported, and reports need no memory.
    unsigned char* const buf = m_buffer.get();
    size_t have = 0;  // bytes in buf
    size_t skip = 0;  // bytes of a dropped frame still to pass over
    for (;;) {
        if (m_stop) return;
        int error = 0;
        const long n = platform::Recv(s, buf + have, kReadChunk - have, &error);
        if (n == 0) {
            if (m_stop) return;
            m_queue.Report("recv(): connection has been closed. ");
            break;
        }
        if (n < 0) {
            if (error == platform::kWsaEWOULDBLOCK || error == platform::kWsaEINTR) {
                if (platform::WaitReadable(s, *m_waker, kStopPollMs) == platform::kWoken) m_waker->Drain();
                continue;
            }
            if (m_stop) return;
            m_queue.Report("recv() error: ", static_cast<long long>(error), ".");
            break;
        }
        // A read that did not fill the space has emptied the socket: the next one
        // would block, so wait for readiness first and save the failing read.
        const bool drained = static_cast<size_t>(n) < kReadChunk - have;
        have += static_cast<size_t>(n);
        // Take every whole frame out of the buffer.
        size_t off = 0;
        for (;;) {
            if (skip != 0) {
                const size_t d = std::min(skip, have - off);
                off += d;
                skip -= d;
                if (skip != 0) break;
                continue;
            }
            if (have - off < zrFrame::kHeaderSize) break;
            const unsigned char* h = buf + off;
            const size_t dataLength = wire::Be16(h + 4);
            const size_t padded = (dataLength + 3) & ~size_t{3};
            if (padded > zrFrame::kMaxBody) {
                // Too big for a frame buffer: pass over its bytes, keep the stream in step.
                m_queue.NoteOversized(dataLength);
                skip = zrFrame::kHeaderSize + padded;
                continue;
            }
            if (have - off < zrFrame::kHeaderSize + padded) break;
            if (wire::DataFrameOverrunsBody(h, zrFrame::kHeaderSize + padded)) {
                // Its getters would read what an earlier frame left in the
                // buffer behind it: never handed on.
                m_queue.NoteMalformed(dataLength, wire::DataFrameNeeds(h, zrFrame::kHeaderSize + padded));
                off += zrFrame::kHeaderSize + padded;
                continue;
            }
            Hand(h, zrFrame::kHeaderSize + padded);
            off += zrFrame::kHeaderSize + padded;
        }
        m_queue.TellListenerReports();
        if (off != 0) {
            std::memmove(buf, buf + off, have - off);
            have -= off;
        }
        if (drained && !m_stop) {
            if (platform::WaitReadable(s, *m_waker, kStopPollMs) == platform::kWoken) m_waker->Drain();
        }
    }
    // Nothing more will arrive: callers waiting for a frame fail now, also
    // while the session cannot be ended yet (a BeginSession holds it).
    m_connectionLost = true;
    m_queue.WakeEnded();
    m_lost();
}

}  // namespace zrbrivet::detail
