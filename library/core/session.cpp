#include <zrbrivet/session.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <string_view>
#include <typeinfo>

#include "core/session_state.h"
#include "core/wire.h"

using zrbrivet::detail::FrameAccess;
using zrbrivet::detail::QueuedFrame;
using zrbrivet::detail::SendResult;
using zrbrivet::detail::SessionState;
using zrbrivet::detail::Waiter;
using zrbrivet::detail::Wanted;
namespace platform = zrbrivet::platform;

std::atomic<unsigned char> zrBrivet::m_UID{0};

namespace {

constexpr size_t kReadChunk = 64 * 1024;       // the receive thread reads up to this much at once
constexpr size_t kConfigMax = 7168;            // configuration data kept per session
constexpr int kStopPollMs = 100;               // longest wait before the stop flag is looked at
constexpr auto kStartWait = std::chrono::milliseconds(20);
constexpr unsigned char kCmdRegister = 0x50, kCmdConfig = 0x03;

std::atomic<unsigned int> g_failAllocations{0};

void SecureZero(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

// The receive flags: each bit lets one field of the frame be any value. A
// receive of any type never takes a response (those belong to their commands).
constexpr unsigned char kAnyType = 1, kAnySource = 2, kAnySourceChannel = 4;

bool HeaderMatches(const Wanted& w, uint8_t type, uint8_t src, uint8_t srcChannel) {
    if (!(w.flags & kAnyType) && type != w.type) return false;
    if (!(w.flags & kAnySource) && src != w.src) return false;
    if (!(w.flags & kAnySourceChannel) && srcChannel != w.srcChannel) return false;
    return !((w.flags & kAnyType) && type == zrFrame::Response);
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

// Under the queue lock: moves the first queued frame that want matches into
// *out; its heap copy goes to *taken, to be freed after the lock is released.
bool TakeFirstMatch(SessionState& st, const Wanted& want, zrFrame* out, QueuedFrame* taken) {
    for (size_t i = 0; i < st.queue.size(); ++i) {
        QueuedFrame& q = st.queue[i];
        if (Matches(want, q)) {
            FrameAccess::Assign(*out, q.Bytes(), q.length);
            taken->heap = std::move(q.heap);
            st.queue.erase(i);
            st.queueSize = st.queue.size();
            return true;
        }
    }
    return false;
}

std::shared_ptr<Waiter> NewWaiter(const Wanted& want, zrFrame* out) {
    auto w = std::make_shared<Waiter>();
    w->want = want;
    w->out = out;
    return w;
}

// Under the queue lock: puts the waiter on the waiter list.
void ListWaiter(SessionState& st, const std::shared_ptr<Waiter>& w) {
    st.waiters.push_back(w);
    w->self = std::prev(st.waiters.end());
    w->listed = true;
}

// How long a caller waits for a frame: the session's time-out, longer while a slow command runs.
unsigned int WaitTimeout(const SessionState& st) {
    return st.timeout + (st.slowWaits != 0 ? zrbrivet::detail::kSlowWaitMs : 0);
}

// Pieces of a receive thread report, written into the report's fixed space.
void PutRx(SessionState& st, std::string_view text) {
    const size_t n = std::min(text.size(), SessionState::kRxTextCapacity - st.rxLength);
    std::memcpy(st.rxText + st.rxLength, text.data(), n);
    st.rxLength += n;
}
void PutRx(SessionState& st, long long number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    PutRx(st, std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Appends one report of the receive thread (texts and numbers) for the next
// receive; allocates nothing.
template <typename... Pieces>
void ReportRx(SessionState& st, const Pieces&... pieces) {
    std::lock_guard<std::mutex> lock(st.statusMutex);
    (PutRx(st, pieces), ...);
    st.rxStatusSet = true;
}

// Takes every waiting caller off the list and wakes it to fail: its frame cannot
// come any more. A caller that would list itself later finds the session ended
// under the same lock (socket closed or connection lost) and does not wait.
void WakeEndedWaiters(SessionState& st) {
    std::list<std::shared_ptr<Waiter>> ended;
    {
        std::lock_guard<std::mutex> lock(st.queueMutex);
        for (auto& w : st.waiters) {
            w->ended = true;
            w->listed = false;
        }
        ended.swap(st.waiters);
    }
    for (auto& w : ended) w->ready.Set();
}

// Counts a frame too big for a frame buffer, dropped; allocates nothing.
void NoteOversized(SessionState& st, size_t dataLength) {
    std::lock_guard<std::mutex> lock(st.statusMutex);
    ++st.oversizedDropped;
    st.oversizedLastLength = dataLength;
    st.rxNoticeSet = true;
}

uint32_t Key(unsigned char nodeType, unsigned char nodeId, unsigned char frameType) {
    return (uint32_t{nodeType} << 16) | (uint32_t{nodeId} << 8) | frameType;
}


}  // namespace

namespace zrbrivet::detail {

void FrameAccess::Assign(zrFrame& f, const unsigned char* bytes, size_t n) {
    std::memcpy(f.m_buffer, bytes, n);
    f.m_frameLength = n;
}

void InjectQueueAllocationFailures(unsigned int n) { g_failAllocations = n; }

ContextsInUse& SessionContexts() {
    static ContextsInUse contexts;
    return contexts;
}

}  // namespace zrbrivet::detail

// ---- construction -------------------------------------------------------------

zrBrivet::zrBrivet() : m_state(new SessionState) { m_state->waker = std::make_unique<platform::Waker>(); }

zrBrivet::~zrBrivet() {
    {
        std::lock_guard<zrbrivet::detail::LifeLock> life(m_state->life);
        JoinEndedReceiveThread();
        SessionCleanup(false);
    }
    delete m_state;
}

void zrBrivet::SetStatus(unsigned int code, const std::string& text) {
    const bool plainOk = code == zrStatus::OK && text.empty();
    // Success after success leaves the same pair: nothing to write. Transactions
    // on several threads end this way all the time, so this takes no lock.
    if (plainOk && m_state->statusPlainOk.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_state->statusWriteMutex);
    SetLastOpStatus(code, text);
    m_state->statusPlainOk.store(plainOk, std::memory_order_release);
}

bool zrBrivet::SessionActive() const { return m_state->socket.load() != platform::kInvalidSocket; }

// ---- begin and end --------------------------------------------------------------

bool zrBrivet::BeginSession(const char* host, const char* user, const char* password, unsigned char source,
                            unsigned short port) {
    return BeginSession(std::string(host ? host : ""), std::string(user ? user : ""),
                        std::string(password ? password : ""), source, port);
}

bool zrBrivet::BeginSession(const std::string& host, const std::string& user, const std::string& password,
                            unsigned char source, unsigned short port) {
    SessionState& st = *m_state;
    std::lock_guard<zrbrivet::detail::LifeLock> life(st.life);
    JoinEndedReceiveThread();

    if (SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session already active");
        return false;
    }
    // The registration fields are 16 and 32 bytes with their terminators: a
    // longer credential would have to be cut, and a cut one is a different one.
    if (user.size() > 15) {
        SetStatus(zrStatus::InvalidParameter, "User name longer than 15 characters");
        return false;
    }
    if (password.size() > 31) {
        SetStatus(zrStatus::InvalidParameter, "Password longer than 31 characters");
        return false;
    }
    if (!platform::NetStartup()) {
        SetStatus(zrStatus::UnknownError, "Unable to initiate WinSock services");
        return false;
    }
    st.netStarted = true;

    uint32_t addr = 0;
    if (!platform::ParseDotted(host, &addr)) {
        switch (platform::ResolveName(host, &addr)) {
            case platform::Resolve::Ok: break;
            case platform::Resolve::NoResult:
                SessionCleanup(false);
                SetStatus(zrStatus::InvalidParameter, "Invalid IP hostname or address ");
                return false;
            case platform::Resolve::NotInet:
                SessionCleanup(false);
                SetStatus(zrStatus::Unsupported, "Resolved address type is not AF_INET. ");
                return false;
            case platform::Resolve::BadLength:
                SessionCleanup(false);
                SetStatus(zrStatus::Unsupported, "Resolved address length is not 4");
                return false;
        }
    }

    const platform::Socket s = platform::OpenTcp();
    if (s == platform::kInvalidSocket) {
        SessionCleanup(false);
        SetStatus(zrStatus::LibraryFailure, "Unable to allocate a socket");
        return false;
    }
    st.socket = s;
    st.connectionLost = false;
    ++st.generation;

    auto fail = [&](unsigned int code, const char* text) {
        SessionCleanup(false);
        SetStatus(code, text);
        return false;
    };
    if (!platform::SetNonBlocking(s)) return fail(zrStatus::LibraryFailure, "Unable to connect to the server");
    const int started = platform::StartConnect(s, addr, port);
    if (started != 0) {
        if (started != platform::kWsaEWOULDBLOCK) return fail(zrStatus::LibraryFailure, "Unable to connect to the server");
        const unsigned int timeout = st.timeout;
        switch (platform::WaitConnect(s, timeout == 0 ? -1 : static_cast<int>(std::min(timeout, 0x7FFFFFFFu)))) {
            case platform::ConnectWait::Error: return fail(zrStatus::LibraryFailure, "select() error after connect()");
            case platform::ConnectWait::Timeout: return fail(zrStatus::TimedOut, "");
            case platform::ConnectWait::NotSet: return fail(zrStatus::LibraryFailure, "Connect failed: FD_ISSET failed");
            case platform::ConnectWait::Writable:
            case platform::ConnectWait::Failed: break;
        }
        int pending = 0;
        if (!platform::PendingError(s, &pending)) return fail(zrStatus::LibraryFailure, "getsockopt failed");
        if (pending != 0) return fail(zrStatus::LibraryFailure, "Connect failed: socket pending error found");
    }

    // The receive thread's wake-up: without one its wait could not be ended at
    // once (and on some systems would fail at once, every time). One that could
    // not be created with the object is created again here.
    if (!st.waker->Ok()) {
        std::unique_ptr<platform::Waker> fresh(new (std::nothrow) platform::Waker);
        if (fresh) st.waker = std::move(fresh);
    }
    if (!st.waker->Ok()) {
        const std::string text =
            "Unable to create the receive thread's wake-up: error " + std::to_string(st.waker->Error());
        return fail(zrStatus::LibraryFailure, text.c_str());
    }

    FlushQueue();
    {
        std::lock_guard<std::mutex> lock(st.statusMutex);
        st.rxLength = 0;
        st.rxStatusSet = false;
        st.oversizedDropped = 0;
        st.rxNoticeSet = false;
    }

    if (!st.rxThread.joinable()) {
        // Everything the thread needs is taken here, where a lack of memory fails
        // the start; the thread itself allocates nothing to begin reading.
        if (!st.rxBuffer) st.rxBuffer.reset(new (std::nothrow) unsigned char[kReadChunk]);
        if (!st.rxBuffer) return fail(zrStatus::UnknownError, "Thread run error.");
        st.stop = false;
        st.waker->Drain();
        try {
            // Shared with the thread: it may start only after this call has given up waiting.
            auto running = std::make_shared<std::promise<void>>();
            auto runningFuture = running->get_future();
            st.rxThread = std::thread([this, running] {
                running->set_value();
                ReceiveThread();
            });
            // The thread raises its own priority first thing; give it the time to start.
            runningFuture.wait_for(kStartWait);
        } catch (...) {
            return fail(zrStatus::UnknownError, "Thread run error.");
        }
    }
    st.source = source;

    if (!RegisterAndConfigure(user, password)) {
        SessionCleanup(false);
        return false;
    }
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::RegisterAndConfigure(const std::string& user, const std::string& password) {
    SessionState& st = *m_state;
    {
        unsigned char data[48] = {};
        std::memcpy(data, user.data(), user.size());
        std::memcpy(data + 16, password.data(), password.size());
        zrCmdFrame cmd;
        cmd.SetDest(zrNode::Server);
        cmd.SetDestChannel(0);
        cmd.SetCmdID(kCmdRegister);
        cmd.SetContext(0);
        cmd.SetCmdData(data, sizeof data);
        SecureZero(data, sizeof data);
        const bool sent = SendFrame(&cmd);
        // The password lives nowhere once it is on the wire.
        SecureZero(FrameAccess::Buffer(cmd), zrFrame::kBufferSize);
        if (!sent) return false;
    }
    zrRespFrame resp;
    unsigned char id = kCmdRegister;
    if (!GetNextFrame(&resp, false, zrNode::Server, 0, &id, 1, 0)) return false;
    unsigned int code = 0;
    resp.GetReturnCode(&code);
    if (code != 0) {
        SetStatus(code, "Server registration failed: ");
        return false;
    }
    unsigned char clientId = 0;
    size_t got = 0;
    resp.GetRespData(&clientId, 1, &got);
    st.clientId = got == 1 ? clientId : 0;

    zrCmdFrame cfg;
    cfg.SetDest(zrNode::Server);
    cfg.SetDestChannel(0);
    cfg.SetCmdID(kCmdConfig);
    cfg.SetContext(0);
    if (!SendFrame(&cfg)) return false;
    id = kCmdConfig;
    if (!GetNextFrame(&resp, false, zrNode::Server, 0, &id, 1, 0)) return false;
    resp.GetReturnCode(&code);
    if (code != 0) {
        SetStatus(code, "Server config retrieval failed: ");
        return false;
    }
    // The configuration is read into a buffer of its own; the decoder reads
    // fields the response did not reach as zero.
    std::unique_ptr<unsigned char[]> data(new unsigned char[kConfigMax]);
    resp.GetRespData(data.get(), kConfigMax, &got);
    zrbrivet::wire::Configuration config = zrbrivet::wire::DecodeConfiguration(data.get(), got);
    st.deviceName = std::move(config.name);
    st.deviceVersion = std::move(config.version);
    st.deviceSerial = std::move(config.serial);
    st.channels = std::move(config.channels);
    return true;
}

bool zrBrivet::EndSession(bool flushQueue) {
    std::lock_guard<zrbrivet::detail::LifeLock> life(m_state->life);
    JoinEndedReceiveThread();
    SetStatus(zrStatus::OK, "");
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    SessionCleanup(false);
    if (flushQueue) FlushQueue();
    return true;
}

void zrBrivet::JoinEndedReceiveThread() {
    SessionState& st = *m_state;
    if (st.rxSelfEnded && st.rxThread.joinable()) st.rxThread.join();
    st.rxSelfEnded = false;
}

// Runs with the lifecycle lock held.
void zrBrivet::SessionCleanup(bool fromReceiveThread) {
    SessionState& st = *m_state;
    const platform::Socket s = st.socket.load();
    if (st.rxThread.joinable()) {
        if (fromReceiveThread) {
            st.rxSelfEnded = true;  // joined by the next caller that takes the lifecycle lock
        } else {
            st.stop = true;
            st.waker->Wake();
            st.life.NotifyStop();
            st.rxThread.join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(st.queueMutex);
        st.outstanding = 0;
        st.discardNext = false;
    }
    {
        std::lock_guard<std::mutex> lock(st.regMutex);
        st.registrations.clear();
        st.anyRegistration = false;
    }
    st.channels.clear();
    if (s != platform::kInvalidSocket) {
        // Wakes a sender that waits for the socket; then close it once no send uses it.
        platform::Shutdown(s);
        std::lock_guard<std::mutex> lock(st.sendMutex);
        platform::Close(s);
        st.socket = platform::kInvalidSocket;
    }
    if (st.netStarted) {
        platform::NetCleanup();
        st.netStarted = false;
    }
    // Callers waiting for a frame: none can come any more, so they fail now
    // rather than at their time-out.
    WakeEndedWaiters(st);
}

void zrBrivet::EndAfterSendError(uint64_t generation) {
    SessionState& st = *m_state;
    std::lock_guard<zrbrivet::detail::LifeLock> life(st.life);
    JoinEndedReceiveThread();
    // Only the session in which the send failed is ended, not a newer one.
    if (st.generation == generation && SessionActive()) SessionCleanup(false);
}

// ---- receive thread ---------------------------------------------------------------

std::string zrBrivet::GetRxThreadStatus() {
    SessionState& st = *m_state;
    if (!st.rxStatusSet && !st.rxNoticeSet) return std::string();
    std::lock_guard<std::mutex> lock(st.statusMutex);
    std::string text;
    if (st.oversizedDropped == 1) {
        text = "Frame with data length " + std::to_string(st.oversizedLastLength) +
               " exceeds the receive buffer; dropped. ";
    } else if (st.oversizedDropped > 1) {
        text = std::to_string(st.oversizedDropped) +
               " frames exceeding the receive buffer dropped, the last with data length " +
               std::to_string(st.oversizedLastLength) + ". ";
    }
    text.append(st.rxText, st.rxLength);
    st.oversizedDropped = 0;
    st.rxLength = 0;
    st.rxStatusSet = false;
    st.rxNoticeSet = false;
    return text;
}

void zrBrivet::ReceiveThread() {
    SessionState& st = *m_state;
    platform::RaiseCurrentThreadPriority();
    const platform::Socket s = st.socket.load();
    // Nothing on this thread may throw for lack of memory: what cannot be
    // queued is dropped and reported, and reports need no memory.
    unsigned char* const buf = st.rxBuffer.get();
    size_t have = 0;  // bytes in buf
    size_t skip = 0;  // bytes of a dropped frame still to pass over
    for (;;) {
        if (st.stop) return;
        int error = 0;
        const long n = platform::Recv(s, buf + have, kReadChunk - have, &error);
        if (n == 0) {
            if (st.stop) return;
            ReportRx(st, "recv(): connection has been closed. ");
            break;
        }
        if (n < 0) {
            if (error == platform::kWsaEWOULDBLOCK || error == platform::kWsaEINTR) {
                const int w = platform::WaitReadable(s, *st.waker, kStopPollMs);
                if (w == platform::kWoken) st.waker->Drain();
                continue;
            }
            if (st.stop) return;
            ReportRx(st, "recv() error: ", static_cast<long long>(error), ".");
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
            const size_t dataLength = zrbrivet::wire::Be16(h + 4);
            const size_t padded = (dataLength + 3) & ~size_t{3};
            if (padded > zrFrame::kMaxBody) {
                // Too big for a frame buffer: pass over its bytes, keep the stream in step.
                NoteOversized(st, dataLength);
                skip = zrFrame::kHeaderSize + padded;
                continue;
            }
            if (have - off < zrFrame::kHeaderSize + padded) break;
            Deliver(h, zrFrame::kHeaderSize + padded);
            off += zrFrame::kHeaderSize + padded;
        }
        if (off != 0) {
            std::memmove(buf, buf + off, have - off);
            have -= off;
        }
        if (drained && !st.stop) {
            if (platform::WaitReadable(s, *st.waker, kStopPollMs) == platform::kWoken) st.waker->Drain();
        }
    }
    // Nothing more will arrive: callers waiting for a frame fail now, also
    // while the session cannot be ended yet (a BeginSession holds it).
    st.connectionLost = true;
    WakeEndedWaiters(st);
    EndFromReceiveThread();
}

void zrBrivet::EndFromReceiveThread() {
    SessionState& st = *m_state;
    // A caller that holds the lifecycle lock may be ending the session and
    // waiting for this thread: then it has set the stop flag and we just leave.
    if (!st.life.LockUnlessStopped(st.stop)) return;
    SessionCleanup(true);
    st.life.unlock();
}

void zrBrivet::Deliver(const unsigned char* bytes, size_t length) {
    SessionState& st = *m_state;
    const uint8_t type = bytes[6], src = bytes[0], srcChannel = bytes[1];
    if (type == zrFrame::Event) {
        try {
            zrbrivet::detail::CompleteSchedule(st, bytes, length);
        } catch (const std::bad_alloc&) {
            // The end of a schedule whose start is still being answered could not be kept.
            ReportRx(st, "Schedule completion lost (memory allocation failed). ");
        }
    }
    bool overflow = false, lost = false;
    uint64_t discarded = 0;
    std::shared_ptr<Waiter> wake;
    {
        std::lock_guard<std::mutex> lock(st.queueMutex);
        if (type == zrFrame::Response) {
            if (st.discardNext) {
                zrbrivet::detail::DecrementIfPositive(st.outstanding);
                st.discardNext = false;
                return;
            }
            zrbrivet::detail::DecrementIfPositive(st.outstanding);
        }
        // A caller already waiting for this frame gets it at once; only it is woken.
        for (auto it = st.waiters.begin(); it != st.waiters.end(); ++it) {
            Waiter& w = **it;
            if (Matches(w.want, type, src, srcChannel, bytes, length)) {
                FrameAccess::Assign(*w.out, bytes, length);
                w.claimed = true;
                w.listed = false;
                wake = std::move(*it);
                st.waiters.erase(it);
                break;
            }
        }
        for (int attempt = 0; attempt < 2 && !wake; ++attempt) {
            try {
                unsigned int pending = g_failAllocations.load();
                while (pending != 0 && !g_failAllocations.compare_exchange_weak(pending, pending - 1)) {
                }
                if (pending != 0) throw std::bad_alloc();
                QueuedFrame q;
                q.type = type;
                q.src = src;
                q.srcChannel = srcChannel;
                q.length = static_cast<uint32_t>(length);
                std::memcpy(q.head, bytes + zrFrame::kHeaderSize,
                            std::min(sizeof q.head, length - zrFrame::kHeaderSize));
                unsigned char* copy = q.inlineBytes;
                if (length > QueuedFrame::kInline) {
                    q.heap.reset(new unsigned char[length]);
                    copy = q.heap.get();
                }
                std::memcpy(copy, bytes, length);
                st.queue.push_back(std::move(q));
                break;
            } catch (const std::bad_alloc&) {
                if (attempt == 1) {
                    lost = true;  // even after making room: this frame is dropped
                    break;
                }
                overflow = true;
                discarded = (st.queue.size() / 100) * st.overflowPercent;
                discarded = std::min<uint64_t>(discarded, st.queue.size());
                if (st.discardOldest) st.queue.pop_front(discarded);
                else st.queue.pop_back(discarded);
            }
        }
        st.queueSize = st.queue.size();
    }
    // Woken outside the lock, so that it does not wake into a held lock.
    if (wake) wake->ready.Set();
    if (overflow) {
        ReportRx(st, " rx queue full (memory allocation failed). ", static_cast<long long>(discarded),
                 " frames discarded from queue. ", lost ? "Received frame dropped. " : "");
    }
    if (!lost) NotifyOnRx(src, srcChannel, type);
}

// ---- queue ----------------------------------------------------------------------------

bool zrBrivet::SessionEnded() const { return !SessionActive() || m_state->connectionLost; }

bool zrBrivet::GetNextFrame(zrFrame* frame, bool noWait, unsigned char source, unsigned char sourceChannel,
                            const unsigned char* match, size_t matchLength, unsigned char flags) {
    SessionState& st = *m_state;
    if (SessionEnded() && st.queueSize == 0) {
        SetStatus(zrStatus::ReceiveFailed, "Session not active. " + GetRxThreadStatus());
        return false;
    }
    unsigned char wantedType = 0;
    frame->GetFrameType(&wantedType);
    // A report of the receive thread fails this receive, once. Dropped oversized
    // frames are only a notice: a caller waiting for its command's response is
    // not failed for them (it would leave its response behind for nobody); the
    // next receive of other frames, or the next failure, carries the notice.
    const bool wantsResponse = !(flags & kAnyType) && wantedType == zrFrame::Response;
    if (st.rxStatusSet || (st.rxNoticeSet && !wantsResponse)) {
        if (std::string rx = GetRxThreadStatus(); !rx.empty()) {
            SetStatus(zrStatus::ReceiveFailed, rx);
            return false;
        }
    }
    if (noWait && st.queueSize == 0) {
        SetStatus(zrStatus::TimedOut, GetRxThreadStatus());
        return false;
    }
    const Wanted want{wantedType, source, sourceChannel, flags, match, matchLength};
    const unsigned int timeout = WaitTimeout(st);

    QueuedFrame taken;  // freed after the lock is released
    std::unique_lock<std::mutex> lock(st.queueMutex);
    if (TakeFirstMatch(st, want, frame, &taken)) {
        lock.unlock();
        SetStatus(zrStatus::OK, "");
        return true;
    }
    if (noWait) {
        lock.unlock();
        SetStatus(zrStatus::TimedOut, GetRxThreadStatus());
        return false;
    }
    if (timeout == 0) {
        // Nobody will take the response of a command given up on: drop it when it comes.
        if (wantedType == zrFrame::Response && st.outstanding > 0) st.discardNext = true;
        lock.unlock();
        SetStatus(zrStatus::TimedOut, GetRxThreadStatus());
        return false;
    }
    if (SessionEnded()) {
        // Nothing queued is wanted and nothing more can arrive.
        lock.unlock();
        return FailSessionEnded();
    }
    const auto waiter = NewWaiter(want, frame);
    ListWaiter(st, waiter);
    lock.unlock();
    return AwaitFrame(*waiter, timeout);
}

bool zrBrivet::FailSessionEnded() {
    if (SessionEnded() && m_state->queueSize == 0) {
        SetStatus(zrStatus::ReceiveFailed, "Session not active. " + GetRxThreadStatus());
    } else if (std::string rx = GetRxThreadStatus(); !rx.empty()) {
        SetStatus(zrStatus::ReceiveFailed, rx);
    } else {
        SetStatus(zrStatus::ReceiveFailed, "Session not active. ");
    }
    return false;
}

bool zrBrivet::AwaitFrame(Waiter& waiter, unsigned int timeout) {
    SessionState& st = *m_state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Whoever sets the wake-up has taken the waiter off the list and left the
    // outcome in it first, and touches it no more: a woken caller reads it as it is.
    std::unique_lock<std::mutex> lock(st.queueMutex, std::defer_lock);
    if (!waiter.ready.WaitUntil(deadline)) {
        // The frame may have been handed over just as the wait ran out: then it is in place.
        lock.lock();
        if (waiter.listed) {
            st.waiters.erase(waiter.self);
            waiter.listed = false;
        }
    }
    const bool got = waiter.claimed;
    const SendResult failed = waiter.sendFailure;
    const int error = waiter.sendError;
    const bool ended = waiter.ended;
    if (lock.owns_lock()) lock.unlock();
    if (got) {
        SetStatus(zrStatus::OK, "");
        return true;
    }
    if (failed != SendResult::Sent) return FailSend(failed, error);
    if (ended) return FailSessionEnded();
    SetStatus(zrStatus::TimedOut, GetRxThreadStatus());
    return false;
}

bool zrBrivet::RecvFrame(zrFrame* frame, bool noWait) {
    if (!frame) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    const unsigned char flags = typeid(*frame) == typeid(zrFrame) ? kAnyType | kAnySource | kAnySourceChannel
                                                                   : kAnySource | kAnySourceChannel;
    return GetNextFrame(frame, noWait, 0, 0, nullptr, 0, flags);
}

bool zrBrivet::RecvFrame(zrFrame* frame, const zrBrivetNode& node, unsigned char id, bool noWait) {
    if (node.m_nodeType == zrNode::Channel && node.m_nodeId == 0) {
        SetStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (!frame) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    if (id != 0) return GetNextFrame(frame, noWait, node.m_nodeType, node.m_nodeId, &id, 1, 0);
    const unsigned char flags = typeid(*frame) == typeid(zrFrame) ? kAnyType : 0;
    return GetNextFrame(frame, noWait, node.m_nodeType, node.m_nodeId, nullptr, 0, flags);
}

bool zrBrivet::RecvFrame(zrFrame* frame, const zrBrivetNode& node, unsigned char* match, unsigned char matchLength,
                         bool noWait) {
    if (node.m_nodeType == zrNode::Channel && node.m_nodeId == 0) {
        SetStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (!frame || (matchLength != 0 && !match)) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    return GetNextFrame(frame, noWait, node.m_nodeType, node.m_nodeId, match, matchLength, 0);
}

void zrBrivet::FlushQueue() {
    SessionState& st = *m_state;
    std::lock_guard<std::mutex> lock(st.queueMutex);
    st.queue.clear();
    st.queueSize = 0;
}

size_t zrBrivet::QueueSize() const { return m_state->queueSize.load(std::memory_order_relaxed); }

bool zrBrivet::SetTimeout(unsigned int milliseconds) {
    m_state->timeout = milliseconds;
    SetStatus(zrStatus::OK, "");
    return true;
}

// ---- sending -----------------------------------------------------------------------

bool zrBrivet::SendFrame(zrFrame* frame, const zrBrivetNode& node) {
    if (!frame) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    frame->SetDest(node.m_nodeType);
    frame->SetDestChannel(node.m_nodeId);
    if (node.m_nodeType == zrNode::Channel && node.m_nodeId == 0) {
        SetStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    return SendFrame(frame);
}

namespace {

constexpr size_t kPendingLimit = 64 * 1024;  // bytes of frames that may wait for the active writer
constexpr int kWriterRounds = 4;             // writes of others' frames an active writer does at most

// Writes n bytes to the socket; the caller holds the send lock. *written says
// how many went out, also when the write failed part way.
SendResult WriteAll(SessionState& st, platform::Socket s, const unsigned char* p, size_t n, size_t* written,
                    int* error) {
    *written = 0;
    if (s == platform::kInvalidSocket) return SendResult::NotActive;
    const unsigned int timeout = st.timeout;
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
// longer counts as outstanding, and its caller stops waiting for the response.
void FailPending(SessionState& st, const SessionState::PendingFrame& f, SendResult why, int error) {
    if (f.command) zrbrivet::detail::DecrementIfPositive(st.outstanding);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(st.queueMutex);
        Waiter& w = *f.owner;
        // A caller woken already by the end of the session keeps that outcome.
        if (!w.claimed && !w.ended) {
            // A caller not yet on the waiter list finds the reason when it would join it.
            w.sendFailure = why;
            w.sendError = error;
        }
        if (w.listed) {
            st.waiters.erase(w.self);
            w.listed = false;
            wake = true;
        }
    }
    if (wake) f.owner->ready.Set();
}

struct WriteReport {
    SendResult own = SendResult::Sent;  // the caller's own frame
    int error = 0;
    bool lost = false;  // some write found the connection lost
};

// Sends one whole frame. A caller that will wait for its response (owner set)
// and finds another sender writing leaves the frame to that sender and returns
// Handed; if the frame then cannot be sent, the writer wakes the owner with the
// reason. A caller that finds nobody writing becomes the writer: it sends its
// own frame and then everything left meanwhile, in as few writes as it can.
WriteReport WriteShared(SessionState& st, const unsigned char* p, size_t n, bool command,
                        const std::shared_ptr<Waiter>& owner) {
    WriteReport report;
    bool writer = false;
    {
        std::lock_guard<std::mutex> lock(st.pendingMutex);
        if (!st.writerActive) {
            st.writerActive = writer = true;
        } else if (owner && !st.pendingClosed && st.pendingBytes.size() + n <= kPendingLimit) {
            st.pendingBytes.insert(st.pendingBytes.end(), p, p + n);
            st.pendingFrames.push_back({st.pendingBytes.size(), command, owner});
            report.own = SendResult::Handed;
            return report;
        }
    }
    std::lock_guard<std::mutex> sendLock(st.sendMutex);
    const platform::Socket s = st.socket.load();
    size_t written = 0;
    report.own = WriteAll(st, s, p, n, &written, &report.error);
    if (report.own == SendResult::Lost) report.lost = true;
    if (!writer) return report;
    // Once a write has failed (the connection is gone, or its buffer stayed full
    // for a whole time-out), what is left fails with it and nothing more is taken.
    SendResult broken = report.own;
    int brokenError = report.error;
    std::vector<unsigned char> bytes;
    std::vector<SessionState::PendingFrame> frames;
    for (int round = 1;; ++round) {
        {
            std::lock_guard<std::mutex> lock(st.pendingMutex);
            if (st.pendingFrames.empty()) {
                st.writerActive = false;
                st.pendingClosed = false;
                break;
            }
            bytes.swap(st.pendingBytes);
            frames.swap(st.pendingFrames);
            if (round >= kWriterRounds || broken != SendResult::Sent) st.pendingClosed = true;
        }
        SendResult r = broken;
        int error = brokenError;
        written = 0;
        if (r == SendResult::Sent) r = WriteAll(st, s, bytes.data(), bytes.size(), &written, &error);
        if (r != SendResult::Sent) {
            for (const auto& f : frames)
                if (f.end > written) FailPending(st, f, r, error);
            broken = r;
            brokenError = error;
            if (r == SendResult::Lost) report.lost = true;
        }
        bytes.clear();
        frames.clear();
    }
    return report;
}

// WriteShared, with a command counted as outstanding from before its bytes go
// out (the response can arrive before send() returns) unless it fails to go out.
WriteReport WriteOut(SessionState& st, const unsigned char* p, size_t n, bool command,
                     const std::shared_ptr<Waiter>& owner) {
    if (command) ++st.outstanding;
    const WriteReport report = WriteShared(st, p, n, command, owner);
    if (command && report.own != SendResult::Sent && report.own != SendResult::Handed)
        zrbrivet::detail::DecrementIfPositive(st.outstanding);
    return report;
}

}  // namespace

bool zrBrivet::FailSend(SendResult result, int error) {
    switch (result) {
        case SendResult::NotActive: SetStatus(zrStatus::LibraryFailure, "Session not active."); break;
        case SendResult::TimedOut: SetStatus(zrStatus::TimedOut, GetRxThreadStatus()); break;
        case SendResult::NoBuffers: SetStatus(zrStatus::BufferFull, ""); break;
        default: SetStatus(static_cast<unsigned int>(error), "TCP/IP session lost "); break;
    }
    return false;
}

bool zrBrivet::SendFrame(zrFrame* frame) {
    SessionState& st = *m_state;
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    frame->SetSrc(st.source);
    frame->SetSrcChannel(st.clientId);
    unsigned char type = 0;
    frame->GetFrameType(&type);
    const bool command = type == zrFrame::Command;
    const uint64_t generation = st.generation;
    const WriteReport report =
        WriteOut(st, FrameAccess::Buffer(*frame), FrameAccess::Length(*frame), command, nullptr);
    if (report.lost) EndAfterSendError(generation);
    if (report.own != SendResult::Sent) return FailSend(report.own, report.error);
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::RunCommand(unsigned char dest, unsigned char destChannel, unsigned char id, const unsigned char* data,
                          size_t length, zrRespFrame* response, const char* name) {
    zrCmdFrame cmd;
    cmd.SetDest(dest);
    cmd.SetDestChannel(destChannel);
    cmd.SetCmdID(id);
    if (length != 0 && !cmd.SetCmdData(data, length)) {
        SetStatus(zrStatus::InvalidParameter, std::string("CMD_") + name + " failed: command data too long");
        return false;
    }
    // Held until this transaction has its response or gives up.
    const zrbrivet::detail::ContextHold hold(zrbrivet::detail::SessionContexts(), m_UID);
    const unsigned char context = hold.Context();
    cmd.SetContext(context);
    const unsigned char match[2] = {id, context};
    if (!Transact(&cmd, response, dest, destChannel, match, 2, 0)) return false;
    unsigned int code = 0;
    response->GetReturnCode(&code);
    if (code != 0) {
        SetStatus(code, std::string("CMD_") + name + " failed: " + GetRxThreadStatus());
        return false;
    }
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::Transact(zrCmdFrame* cmd, zrRespFrame* response, unsigned char source, unsigned char sourceChannel,
                        const unsigned char* match, size_t matchLength, unsigned char flags) {
    SessionState& st = *m_state;
    // Without a wait, with the session gone or with receive errors to report,
    // the send and the wait run one after the other.
    if (st.timeout == 0 || st.rxStatusSet || !SessionActive()) {
        if (!SendFrame(cmd)) return false;
        return GetNextFrame(response, false, source, sourceChannel, match, matchLength, flags);
    }
    // Otherwise the command may go out with another caller's write; if that
    // write fails, the writer leaves the reason in the waiter (and wakes it once
    // it is on the waiter list).
    cmd->SetSrc(st.source);
    cmd->SetSrcChannel(st.clientId);
    const uint64_t generation = st.generation;
    const unsigned int timeout = WaitTimeout(st);
    const Wanted want{zrFrame::Response, source, sourceChannel, flags, match, matchLength};
    const auto waiter = NewWaiter(want, response);
    const WriteReport report = WriteOut(st, FrameAccess::Buffer(*cmd), FrameAccess::Length(*cmd), true, waiter);
    if (report.lost) EndAfterSendError(generation);
    if (report.own != SendResult::Sent && report.own != SendResult::Handed) return FailSend(report.own, report.error);
    // Then as GetNextFrame: the first matching frame already queued, or a wait for one.
    SendResult failed;
    int error;
    bool queued = false, ended = false;
    {
        QueuedFrame taken;  // freed after the lock is released
        std::lock_guard<std::mutex> lock(st.queueMutex);
        failed = waiter->sendFailure;
        error = waiter->sendError;
        if (failed == SendResult::Sent) {
            queued = TakeFirstMatch(st, want, response, &taken);
            if (!queued) {
                if (SessionEnded()) ended = true;
                else ListWaiter(st, waiter);
            }
        }
    }
    if (failed != SendResult::Sent) return FailSend(failed, error);
    if (ended) return FailSessionEnded();
    if (queued) {
        SetStatus(zrStatus::OK, "");
        return true;
    }
    return AwaitFrame(*waiter, timeout);
}

// ---- notifications ---------------------------------------------------------------------

bool zrBrivet::SetOnRx(zrRxCallback callback, unsigned char frameType) { return SetOnRx(0, 0, callback, frameType); }

bool zrBrivet::SetOnRx(zrRxCallback callback, unsigned char frameType, const zrBrivetNode& node) {
    return SetOnRx(node.m_nodeType, node.m_nodeId, callback, frameType);
}

bool zrBrivet::SetOnRx(unsigned char nodeType, unsigned char nodeId, zrRxCallback callback, unsigned char frameType) {
    SessionState& st = *m_state;
    std::unique_lock<std::mutex> lock(st.regMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        SetStatus(zrStatus::Unavailable, "Cannot register the callback; mutex lock failed. ");
        return false;
    }
    st.registrations[Key(nodeType, nodeId, frameType)] = callback;
    st.anyRegistration = true;
    lock.unlock();
    SetStatus(zrStatus::OK, "");
    return true;
}

void zrBrivet::NotifyOnRx(unsigned char source, unsigned char sourceChannel, unsigned char frameType) {
    SessionState& st = *m_state;
    if (!st.anyRegistration) return;
    zrRxCallback callback = nullptr;
    {
        std::unique_lock<std::mutex> lock(st.regMutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        // The node's own registration wins; the general one serves only when there is none.
        if (auto it = st.registrations.find(Key(source, sourceChannel, frameType));
            it != st.registrations.end() && it->second) {
            callback = it->second;
        } else if (auto general = st.registrations.find(Key(0, 0, frameType));
                   general != st.registrations.end() && general->second) {
            callback = general->second;
        }
    }
    // The thread starts after the lock is released: a callback never finds it held for its own frame.
    if (!callback) return;
    try {
        std::thread([callback] { callback(); }).detach();
    } catch (...) {
        // A notification thread that cannot be started is skipped.
    }
}
