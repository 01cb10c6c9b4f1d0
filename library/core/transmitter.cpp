#include "core/transmitter.h"

#include <algorithm>
#include <chrono>

namespace zrbrivet::detail {

namespace {
constexpr size_t kPendingLimit = 64 * 1024;  // bytes of frames that may wait for the active writer
constexpr int kWriterRounds = 4;             // writes of others' frames an active writer does at most
}  // namespace

// Writes n bytes to the socket; the caller holds the send lock. *written says
// how many went out, also when the write failed part way.
SendResult Transmitter::WriteAll(platform::Socket s, const unsigned char* p, size_t n, size_t* written, int* error) {
    *written = 0;
    if (s == platform::kInvalidSocket) return SendResult::NotActive;
    const unsigned int timeout = m_timeout;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (*written < n) {
        const long r = platform::Send(s, p + *written, n - *written, error);
        if (r > 0) {
            *written += static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || *error == platform::kWsaEWOULDBLOCK) {
            int ms = -1;
            if (timeout != 0) {
                const auto rest =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                ms = static_cast<int>(std::max<long long>(0, std::min<long long>(rest.count(), 0x7FFFFFFF)));
            }
            if (platform::WaitWritable(s, ms) != 1) return SendResult::TimedOut;
            continue;
        }
        return *error == platform::kWsaENOBUFS ? SendResult::NoBuffers : SendResult::Lost;
    }
    return SendResult::Sent;
}

// A frame left for the active writer that could not be sent: its command no
// longer counts as in flight, and its caller stops waiting for the response.
void Transmitter::FailPending(const PendingFrame& f, SendResult why, int error) {
    if (f.command) m_queue.CommandNotSent();
    m_queue.FailWaiter(f.owner, why, error);
}

Transmitter::Report Transmitter::WriteShared(const unsigned char* p, size_t n, bool command,
                                             const std::shared_ptr<Waiter>& owner) {
    Report report;
    bool writer = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        if (!m_writerActive) {
            m_writerActive = writer = true;
        } else if (owner && !m_pendingClosed && m_pendingBytes.size() + n <= kPendingLimit) {
            m_pendingBytes.insert(m_pendingBytes.end(), p, p + n);
            m_pendingFrames.push_back({m_pendingBytes.size(), command, owner});
            report.own = SendResult::Handed;
            return report;
        }
    }
    std::lock_guard<std::mutex> sendLock(m_sendMutex);
    const platform::Socket s = m_socket.load();
    size_t written = 0;
    report.own = WriteAll(s, p, n, &written, &report.error);
    if (report.own == SendResult::Lost) report.lost = true;
    if (!writer) return report;
    // Once a write has failed (the connection is gone, or its buffer stayed full
    // for a whole time-out), what is left fails with it and nothing more is taken.
    SendResult broken = report.own;
    int brokenError = report.error;
    std::vector<unsigned char> bytes;
    std::vector<PendingFrame> frames;
    for (int round = 1;; ++round) {
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            if (m_pendingFrames.empty()) {
                m_writerActive = false;
                m_pendingClosed = false;
                break;
            }
            bytes.swap(m_pendingBytes);
            frames.swap(m_pendingFrames);
            if (round >= kWriterRounds || broken != SendResult::Sent) m_pendingClosed = true;
        }
        SendResult r = broken;
        int error = brokenError;
        written = 0;
        if (r == SendResult::Sent) r = WriteAll(s, bytes.data(), bytes.size(), &written, &error);
        if (r != SendResult::Sent) {
            for (const auto& f : frames)
                if (f.end > written) FailPending(f, r, error);
            broken = r;
            brokenError = error;
            if (r == SendResult::Lost) report.lost = true;
        }
        bytes.clear();
        frames.clear();
    }
    return report;
}

Transmitter::Report Transmitter::Send(const unsigned char* bytes, size_t length, bool command,
                                      const std::shared_ptr<Waiter>& owner) {
    if (command) m_queue.CommandSent();
    const Report report = WriteShared(bytes, length, command, owner);
    if (command && report.own != SendResult::Sent && report.own != SendResult::Handed) m_queue.CommandNotSent();
    return report;
}

void Transmitter::Close() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    platform::Close(m_socket.load());
    m_socket = platform::kInvalidSocket;
}

}  // namespace zrbrivet::detail
