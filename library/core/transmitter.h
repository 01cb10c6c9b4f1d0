#pragma once
// The session's sending side: whole frames, one writer at a time, and the
// frames that callers leave for the writer when they find one at work.
// Internal; not installed.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/frame_queue.h"
#include "core/outcome.h"
#include "platform/net.h"

namespace zrbrivet::detail {

class Transmitter {
public:
    // socket and timeout (ms, 0: no limit) are the session's; commands sent
    // are counted in queue, and a failed write is reported to the waiters there.
    Transmitter(FrameQueue& queue, std::atomic<platform::Socket>& socket, const std::atomic<unsigned int>& timeout)
        : m_queue(queue), m_socket(socket), m_timeout(timeout) {}

    struct Report {
        SendResult own = SendResult::Sent;  // the caller's own frame
        int error = 0;
        bool lost = false;  // some write found the connection lost
    };
    // Sends one whole frame; a command is counted as in flight from before its
    // bytes go out (its response can arrive before send() returns) unless it
    // fails to go out. A caller that will wait for the response (owner set)
    // and finds another sender writing leaves the frame to that sender and
    // gets Handed; should the frame then fail to go out, the writer fails the
    // owner's wait with the reason. A caller that finds nobody writing becomes
    // the writer: it sends its own frame and then what was left meanwhile.
    Report Send(const unsigned char* bytes, size_t length, bool command, const std::shared_ptr<Waiter>& owner);

    // Closes the session's socket once no write uses it, and forgets it.
    void Close();

private:
    friend struct SessionProbe;

    struct PendingFrame {
        size_t end;  // offset just past the frame in m_pendingBytes
        bool command;
        std::shared_ptr<Waiter> owner;  // told if the frame cannot be sent
    };
    SendResult WriteAll(platform::Socket s, const unsigned char* p, size_t n, size_t* written, int* error);
    Report WriteShared(const unsigned char* p, size_t n, bool command, const std::shared_ptr<Waiter>& owner);
    void FailPending(const PendingFrame& f, SendResult why, int error);

    FrameQueue& m_queue;
    std::atomic<platform::Socket>& m_socket;
    const std::atomic<unsigned int>& m_timeout;

    // Send lock: whole frames only, one writer at a time; the socket is closed under it.
    std::mutex m_sendMutex;
    // Pending lock: frames left by callers that found another sender writing;
    // that sender (the active writer) sends them in one write before it lets go
    // of the socket, so that several callers' commands cost one send.
    std::mutex m_pendingMutex;
    bool m_writerActive = false;  // someone will send what is pending
    // Set by the active writer once it has done its share (or the connection
    // stalled): later callers write their frames themselves, so the writer's
    // own caller is not kept writing for others without end.
    bool m_pendingClosed = false;
    std::vector<unsigned char> m_pendingBytes;
    std::vector<PendingFrame> m_pendingFrames;
};

}  // namespace zrbrivet::detail
