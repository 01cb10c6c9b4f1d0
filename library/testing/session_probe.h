#pragma once
// Test access to the session's parts: the locks and states that tests hold or
// watch to bring about a race on purpose. Seen only by the static test build
// (zrbrivet_testing); the library's own sources never include it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/session_state.h"
#include "services/service_command.h"

namespace zrbrivet::detail {

struct SessionProbe {
    static SessionState& State(zrBrivet& s) { return SessionAccess::State(s); }

    // A command to the server, through the path that every session and service command takes.
    static bool ServerCommand(zrBrivet& s, unsigned char id, const unsigned char* data, size_t length,
                              zrRespFrame* response, const char* name = "TEST") {
        ServiceCommand c;
        c.dest = zrNode::Server;
        c.id = id;
        c.data = data;
        c.length = length;
        c.name = name;
        return RunServiceCommand(s, c, response);
    }

    // ---- the receive thread
    static bool ReceiverRunning(zrBrivet& s) { return State(s).receiver.m_thread.joinable(); }
    static std::thread::id ReceiverId(zrBrivet& s) { return State(s).receiver.m_thread.get_id(); }
    static std::thread::native_handle_type ReceiverHandle(zrBrivet& s) {
        return State(s).receiver.m_thread.native_handle();
    }
    static bool WakerReady(zrBrivet& s) {
        const auto& waker = State(s).receiver.m_waker;
        return waker && waker->Error() == 0;
    }

    // ---- the queue
    static size_t Waiters(zrBrivet& s) { return State(s).queue.WaiterCount(); }
    static std::string TakeReport(zrBrivet& s) { return State(s).queue.TakeReport(); }
    // Copies of the queued frames' bytes, oldest first.
    static std::vector<std::vector<unsigned char>> QueuedFrames(zrBrivet& s) {
        FrameQueue& q = State(s).queue;
        std::lock_guard<std::mutex> lock(q.m_mutex);
        std::vector<std::vector<unsigned char>> frames;
        for (size_t i = 0; i < q.m_ring.size(); ++i) {
            const QueuedFrame& f = q.m_ring[i];
            frames.emplace_back(f.Bytes(), f.Bytes() + f.length);
        }
        return frames;
    }
    // Commands sent whose responses have not arrived.
    static uint32_t Outstanding(zrBrivet& s) {
        FrameQueue& q = State(s).queue;
        std::lock_guard<std::mutex> lock(q.m_mutex);
        return q.m_outstanding.load();
    }

    // ---- the transmitter: whether a writer is at work, and how many frames wait for it
    static std::pair<bool, size_t> Pending(zrBrivet& s) {
        Transmitter& t = State(s).transmitter;
        std::lock_guard<std::mutex> lock(t.m_pendingMutex);
        return {t.m_writerActive, t.m_pendingFrames.size()};
    }
    static std::unique_lock<std::mutex> HoldSendLock(zrBrivet& s) {
        return std::unique_lock<std::mutex>(State(s).transmitter.m_sendMutex);
    }

    // ---- status and registrations
    static std::unique_lock<std::mutex> HoldStatusWrites(zrBrivet& s) {
        return std::unique_lock<std::mutex>(State(s).statusWriteMutex);
    }
    static std::unique_lock<std::mutex> HoldRegistrations(zrBrivet& s) {
        return std::unique_lock<std::mutex>(State(s).notifications.m_mutex);
    }
};

}  // namespace zrbrivet::detail
