/*
 * Carries a client session over TCP from connecting to cleanup. BeginSession connects, starts the
 * receive thread, then registers and reads the server's configuration through command transactions
 * whose responses that thread delivers. Beginning and ending go under the lifecycle lock, and
 * SessionCleanup is the shared way down for a failed begin, EndSession, the destructor, a failed
 * send and a connection the receive thread saw end. Receives and waits become a Wanted that the
 * frame queue matches, while registered callbacks run on detached threads.
 */
#include <zrbrivet/session.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <typeinfo>

#include "core/frame_access.h"
#include "core/session_state.h"
#include "core/transaction.h"
#include "core/wire.h"

using zrbrivet::detail::FrameAccess;
using zrbrivet::detail::Match;
using zrbrivet::detail::Outcome;
using zrbrivet::detail::SessionState;
using zrbrivet::detail::Wanted;
namespace platform = zrbrivet::platform;

std::atomic<unsigned char> zrBrivet::m_UID{0};

namespace {

constexpr size_t kConfigMax = 7168;  // configuration data read from the response
constexpr unsigned char kCmdRegister = 0x50, kCmdConfig = 0x03;

// The receive flags of the private receive: each bit lets one field be any value.
constexpr unsigned char kAnyType = static_cast<unsigned char>(Match::AnyType);
constexpr unsigned char kAnySource = static_cast<unsigned char>(Match::AnySource);
constexpr unsigned char kAnySourceChannel = static_cast<unsigned char>(Match::AnySourceChannel);

// The writes go through a volatile pointer so that the compiler must keep them; a plain memset on
// a buffer that is not read again could be removed.
void SecureZero(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

// Packs the three bytes into one map key: type 2, id 1 and frame type 6 give 0x020106. Type 0 with
// id 0 gives the general key that OnFrame falls back to.
uint32_t Key(unsigned char nodeType, unsigned char nodeId, unsigned char frameType) {
    return (uint32_t{nodeType} << 16) | (uint32_t{nodeId} << 8) | frameType;
}

}  // namespace

namespace zrbrivet::detail {

// n is not checked here: the caller must keep it within the frame's buffer.
void FrameAccess::Assign(zrFrame& f, const unsigned char* bytes, size_t n) {
    std::memcpy(f.m_buffer, bytes, n);
    f.m_frameLength = n;
}

SessionState::SessionState()
    : queue([this] { return Ended(); }), transmitter(queue, socket, timeout), receiver(queue) {
    // Attached as the observer of queued frames, so a callback's thread starts after the queue has
    // taken the frame, and a dropped frame starts none.
    receiver.ObserveQueued(&notifications);
}

// The extra time is added once, however high slowWaits counts.
unsigned int SessionState::WaitTimeout() const { return timeout + (slowWaits != 0 ? kSlowWaitMs : 0); }

// ---- notifications -----------------------------------------------------------------

bool Notifications::Register(unsigned char nodeType, unsigned char nodeId, zrRxCallback callback,
                             unsigned char frameType) {
    // Does not wait for the lock: if OnFrame or another registration holds it, this one fails and
    // SetOnRx reports Unavailable.
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // A second registration under the same key replaces the first. A null callback stays in the
    // map, but OnFrame treats it as absent and goes on to the general registration.
    m_registrations[Key(nodeType, nodeId, frameType)] = callback;
    m_any = true;
    return true;
}

// Waits for the lock, unlike Register, because a cleanup must not leave old callbacks behind.
// Threads already started for a callback are not stopped by this.
void Notifications::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registrations.clear();
    m_any = false;
}

const char* Notifications::OnFrame(const unsigned char* frame, size_t) noexcept {
    // Without a registration the receive thread gets by with this one check per frame and takes no
    // lock.
    if (!m_any) return nullptr;
    const unsigned char source = frame[0], sourceChannel = frame[1], frameType = frame[6];
    zrRxCallback callback = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        // The receive thread must not block here, so a frame that meets a held lock goes without
        // its callback; the frame itself is already with the queue.
        if (!lock.owns_lock()) return nullptr;
        // The node's own registration wins; the general one serves only when there is none.
        if (auto it = m_registrations.find(Key(source, sourceChannel, frameType));
            it != m_registrations.end() && it->second) {
            callback = it->second;
        } else if (auto general = m_registrations.find(Key(0, 0, frameType));
                   general != m_registrations.end() && general->second) {
            callback = general->second;
        }
    }
    // The thread starts after the lock is released: a callback never finds it held for its own frame.
    if (!callback) return nullptr;
    try {
        // One thread per frame: callbacks can overlap, run out of order, or still be running after
        // the session has ended. The pointer is captured by value, so the thread needs nothing of
        // this object.
        std::thread([callback] { callback(); }).detach();
    } catch (...) {
        // A notification thread that cannot be started is skipped.
    }
    return nullptr;
}

}  // namespace zrbrivet::detail

// ---- construction -------------------------------------------------------------

zrBrivet::zrBrivet() : m_state(new SessionState) {}

zrBrivet::~zrBrivet() {
    {
        // The inner block releases the lock before the delete, since the lock is part of m_state.
        // A thread that ended the session itself is joined first, as destroying a std::thread that
        // is still joinable terminates the program.
        std::lock_guard<zrbrivet::detail::LifeLock> life(m_state->life);
        m_state->receiver.JoinIfSelfEnded();
        SessionCleanup(false);
    }
    delete m_state;
}

void zrBrivet::SetStatus(unsigned int code, const std::string& text) {
    // Success with a text does not count as plain, so it is written out. A failure clears the
    // flag, which sends the next success through the lock to replace the failure's code and text.
    const bool plainOk = code == zrStatus::OK && text.empty();
    // Success after success leaves the same pair: nothing to write. Transactions
    // on several threads end this way all the time, so this takes no lock.
    if (plainOk && m_state->statusPlainOk.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_state->statusWriteMutex);
    SetLastOpStatus(code, text);
    m_state->statusPlainOk.store(plainOk, std::memory_order_release);
}

bool zrBrivet::Report(const Outcome& outcome) {
    SetStatus(outcome.code, outcome.text);
    return outcome.Ok();
}

bool zrBrivet::SessionActive() const { return m_state->Active(); }

// ---- begin and end --------------------------------------------------------------

bool zrBrivet::BeginSession(const char* host, const char* user, const char* password, unsigned char source,
                            unsigned short port) {
    // A null pointer becomes an empty string, because std::string must not be built from null.
    return BeginSession(std::string(host ? host : ""), std::string(user ? user : ""),
                        std::string(password ? password : ""), source, port);
}

bool zrBrivet::BeginSession(const std::string& host, const std::string& user, const std::string& password,
                            unsigned char source, unsigned short port) {
    SessionState& st = *m_state;
    // Held through connecting and registering, so EndSession on another thread waits until this
    // attempt has succeeded or cleaned up.
    std::lock_guard<zrbrivet::detail::LifeLock> life(st.life);
    // Must come before the Running check below: an ended but unjoined thread still counts as
    // running, and no new one would be started for this connection.
    st.receiver.JoinIfSelfEnded();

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
    // Records that a NetCleanup is owed. SessionCleanup pays it, which is why the failures from
    // here on go through it.
    st.netStarted = true;

    // A dotted IPv4 address, then an IPv6 address, then a name (resolved to IPv4).
    platform::Address addr;
    if (!platform::ParseDotted(host, &addr) && !platform::ParseIpv6(host, &addr)) {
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

    const platform::Socket s = platform::OpenTcp(addr.family);
    if (s == platform::kInvalidSocket) {
        SessionCleanup(false);
        SetStatus(zrStatus::LibraryFailure, "Unable to allocate a socket");
        return false;
    }
    st.socket = s;
    st.receiver.ClearConnectionLost();
    // Gives this connection its own number, so that a send error from an earlier one is recognised
    // as old in EndAfterSendError.
    ++st.generation;

    // Cleans up before setting the status, and returns false so that each failing step can be a
    // single return.
    auto fail = [&](unsigned int code, const char* text) {
        SessionCleanup(false);
        SetStatus(code, text);
        return false;
    };
    // Set before the connect, so that the connect returns at once and the wait below can be
    // limited by the session's timeout.
    if (!platform::SetNonBlocking(s)) return fail(zrStatus::LibraryFailure, "Unable to connect to the server");
    const int started = platform::StartConnect(s, addr, port);
    if (started != 0) {
        if (started != platform::kWsaEWOULDBLOCK) return fail(zrStatus::LibraryFailure, "Unable to connect to the server");
        const unsigned int timeout = st.timeout;
        // A timeout of 0 is passed as -1. Values above 0x7FFFFFFF are cut to it, since 0xFFFFFFFF
        // cast straight to int would come out as -1 too.
        switch (platform::WaitConnect(s, timeout == 0 ? -1 : static_cast<int>(std::min(timeout, 0x7FFFFFFFu)))) {
            case platform::ConnectWait::Error: return fail(zrStatus::LibraryFailure, "select() error after connect()");
            case platform::ConnectWait::Timeout: return fail(zrStatus::TimedOut, "");
            case platform::ConnectWait::NotSet: return fail(zrStatus::LibraryFailure, "Connect failed: FD_ISSET failed");
            // Neither result settles the connect: a socket also becomes writable when connecting
            // failed, so the pending error read below decides.
            case platform::ConnectWait::Writable:
            case platform::ConnectWait::Failed: break;
        }
        int pending = 0;
        if (!platform::PendingError(s, &pending)) return fail(zrStatus::LibraryFailure, "getsockopt failed");
        if (pending != 0) return fail(zrStatus::LibraryFailure, "Connect failed: socket pending error found");
    }

    // Has to precede Start, which uses the wake-up without checking it, and the thread, which
    // reads straight into the buffer made here.
    if (const Outcome prepared = st.receiver.Prepare(); !prepared.Ok()) return fail(prepared.code, prepared.text.c_str());

    // Frames, reports and command counts of an earlier session go before the thread starts. Later,
    // this could throw away the new connection's frames, and an old report could fail the
    // registration.
    FlushQueue();
    st.queue.ClearReports();
    st.queue.ForgetCommands();

    if (!st.receiver.Running() && !st.receiver.Start(s, [this] { EndFromReceiveThread(); }))
        return fail(zrStatus::UnknownError, "Thread run error.");
    st.source = source;

    // The status already tells which step failed, so only the cleanup is left to do and no new
    // status is written.
    if (!RegisterAndConfigure(user, password)) {
        SessionCleanup(false);
        return false;
    }
    // From here on, the session's end is told to a listener.
    st.queue.SessionBegins();
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::RegisterAndConfigure(const std::string& user, const std::string& password) {
    SessionState& st = *m_state;
    // The base for both waits: a response from the server on channel 0 whose first body byte is
    // compared. match stays null here; the copies below point it at their command's id, 0x50 and
    // then 0x03.
    const Wanted fromServer{zrFrame::Response, zrNode::Server, 0, Match::Exact, nullptr, 1};
    zrRespFrame resp;
    {
        // The user name starts at byte 0 and the password at byte 16. BeginSession has limited
        // them to 15 and 31 characters, so with the zeroed array bytes 15 and 47 remain as
        // terminators. Longer strings would run over these bounds.
        unsigned char data[48] = {};
        std::memcpy(data, user.data(), user.size());
        std::memcpy(data + 16, password.data(), password.size());
        zrCmdFrame cmd;
        cmd.SetDest(zrNode::Server);
        cmd.SetDestChannel(0);
        cmd.SetCmdID(kCmdRegister);
        cmd.SetContext(0);
        cmd.SetCmdData(data, sizeof data);
        // The command has the bytes by now, so this copy is cleared before the wait for the
        // response starts.
        SecureZero(data, sizeof data);
        Wanted want = fromServer;
        want.match = &kCmdRegister;
        const auto result = zrbrivet::detail::Transact(*this, cmd, &resp, want);
        // The password lives nowhere once it is on the wire.
        SecureZero(FrameAccess::Buffer(cmd), zrFrame::kBufferSize);
        // Looked at after the clearing, so that a failed transaction does not leave the function
        // with the command buffer still filled.
        if (!Report(result.outcome)) return false;
    }
    unsigned int code = 0;
    resp.GetReturnCode(&code);
    if (code != 0) {
        // The server's own return code becomes the status code unchanged.
        SetStatus(code, "Server registration failed: ");
        return false;
    }
    unsigned char clientId = 0;
    size_t got = 0;
    resp.GetRespData(&clientId, 1, &got);
    // A response without data leaves got at 0, and the client id is then 0 rather than a failure.
    st.clientId = got == 1 ? clientId : 0;

    zrCmdFrame cfg;
    cfg.SetDest(zrNode::Server);
    cfg.SetDestChannel(0);
    cfg.SetCmdID(kCmdConfig);
    cfg.SetContext(0);
    Wanted want = fromServer;
    want.match = &kCmdConfig;
    if (!Report(zrbrivet::detail::Transact(*this, cfg, &resp, want).outcome)) return false;
    resp.GetReturnCode(&code);
    if (code != 0) {
        SetStatus(code, "Server config retrieval failed: ");
        return false;
    }
    // The configuration is read into a buffer of its own; the decoder reads
    // fields the response did not reach as zero.
    std::unique_ptr<unsigned char[]> data(new unsigned char[kConfigMax]);
    // The buffer is not initialised, so the decoder is given got, the number of bytes read, and
    // not the buffer's size.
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
    m_state->receiver.JoinIfSelfEnded();
    SetStatus(zrStatus::OK, "");
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    SessionCleanup(false);
    // Done after the cleanup, when the receive thread has been joined and can queue nothing more.
    // Without the flush the frames stay until the next BeginSession empties the queue.
    if (flushQueue) FlushQueue();
    return true;
}

// Runs with the lifecycle lock held.
void zrBrivet::SessionCleanup(bool fromReceiveThread) {
    SessionState& st = *m_state;
    // Each stage below checks whether there is something to undo, so this also serves a begin that
    // failed halfway or a session that has already ended.
    const platform::Socket s = st.socket.load();
    if (st.receiver.Running()) {
        if (fromReceiveThread) {
            st.receiver.MarkSelfEnded();  // joined by the next caller that takes the lifecycle lock
        } else {
            // The stop flag must be set before NotifyStop. The receive thread may be waiting in
            // EndFromReceiveThread for the lock held here; woken with the flag set, it gives up
            // and can be joined. Otherwise each would wait for the other.
            st.receiver.RequestStop();
            st.life.NotifyStop();
            st.receiver.Join();
        }
    }
    st.queue.ForgetCommands();
    st.notifications.Clear();
    st.channels.clear();
    if (s != platform::kInvalidSocket) {
        // Wakes a sender that waits for the socket; then close it once no send uses it.
        platform::Shutdown(s);
        st.transmitter.Close();
    }
    // The flag is cleared with the call, so a second cleanup does not release the network start
    // twice.
    if (st.netStarted) {
        platform::NetCleanup();
        st.netStarted = false;
    }
    // Callers waiting for a frame: none can come any more, so they fail now
    // rather than at their time-out.
    st.queue.WakeEnded();
}

// generation is the one the failed send ran in. If a send fails in generation 3 and another thread
// has begun generation 4 before this gets the lock, 3 does not equal 4 and the new session stays
// up.
void zrBrivet::EndAfterSendError(uint64_t generation) {
    SessionState& st = *m_state;
    std::lock_guard<zrbrivet::detail::LifeLock> life(st.life);
    st.receiver.JoinIfSelfEnded();
    // Only the session in which the send failed is ended, not a newer one.
    if (st.generation == generation && SessionActive()) SessionCleanup(false);
}

void zrBrivet::EndFromReceiveThread() {
    SessionState& st = *m_state;
    // A caller that holds the lifecycle lock may be ending the session and
    // waiting for this thread: then it has set the stop flag and we just leave.
    if (!st.life.LockUnlessStopped(st.receiver.StopFlag())) return;
    // Passing true keeps the cleanup from joining the very thread it runs on. The lock was taken
    // by LockUnlessStopped without a guard, so it is released by hand.
    SessionCleanup(true);
    st.life.unlock();
}

// ---- receiving ---------------------------------------------------------------------

bool zrBrivet::GetNextFrame(zrFrame* frame, bool noWait, unsigned char source, unsigned char sourceChannel,
                            const unsigned char* match, size_t matchLength, unsigned char flags) {
    SessionState& st = *m_state;
    unsigned char wantedType = 0;
    // The type to wait for is the one the caller's object already holds; with the AnyType flag it
    // does not restrict the match. The callers have ruled out a null frame.
    frame->GetFrameType(&wantedType);
    const Wanted want{wantedType, source, sourceChannel, static_cast<Match>(flags), match, matchLength};
    return Report(st.queue.Receive(frame, want, noWait, st.WaitTimeout()));
}

bool zrBrivet::RecvFrame(zrFrame* frame, bool noWait) {
    if (!frame) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // An object of exactly class zrFrame accepts any type (flags 1, 2 and 4, together 7). A
    // derived class keeps its own type and accepts any sender (2 and 4, together 6).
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
    // The id is compared with the first body byte, and type and sender must match exactly, even
    // for a plain zrFrame. An id of 0 means no id, so it cannot be searched for here. Pointing at
    // the parameter works because the receive ends before this function returns.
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
    // A null match is accepted with length 0, which then compares no body bytes.
    if (!frame || (matchLength != 0 && !match)) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // No flags: a plain zrFrame is held to the type it contains, unlike in the overload above when
    // its id is 0.
    return GetNextFrame(frame, noWait, node.m_nodeType, node.m_nodeId, match, matchLength, 0);
}

zrWaitOutcome zrBrivet::WaitFrame(zrFrame* frame, unsigned int timeout, zrWaitStop* stop) {
    if (!frame) return zrWaitOutcome{zrWaitEnd::Refused, zrStatus::InvalidParameter, "no frame object"};
    const unsigned char flags = typeid(*frame) == typeid(zrFrame) ? kAnyType | kAnySource | kAnySourceChannel
                                                                   : kAnySource | kAnySourceChannel;
    unsigned char type = 0;
    frame->GetFrameType(&type);
    const Wanted want{type, 0, 0, static_cast<Match>(flags), nullptr, 0};
    // The outcome goes back to the caller as a value, and the object's status is left alone. The
    // timeout is passed as given, without the extra that WaitTimeout can add.
    return m_state->queue.Wait(frame, want, timeout, stop ? stop->m_state.get() : nullptr);
}

zrWaitOutcome zrBrivet::WaitFrame(zrFrame* frame, const zrBrivetNode& node, unsigned int timeout, zrWaitStop* stop) {
    if (node.m_nodeType == zrNode::Channel && node.m_nodeId == 0)
        return zrWaitOutcome{zrWaitEnd::Refused, zrStatus::InvalidChannel, "channel 0 sends no frames"};
    if (!frame) return zrWaitOutcome{zrWaitEnd::Refused, zrStatus::InvalidParameter, "no frame object"};
    unsigned char type = 0;
    frame->GetFrameType(&type);
    // The sender is fixed to the node in both cases; a plain zrFrame merely leaves the type open.
    const unsigned char flags = typeid(*frame) == typeid(zrFrame) ? kAnyType : 0;
    const Wanted want{type, node.m_nodeType, node.m_nodeId, static_cast<Match>(flags), nullptr, 0};
    return m_state->queue.Wait(frame, want, timeout, stop ? stop->m_state.get() : nullptr);
}

zrWaitOutcome zrBrivet::WaitQueued(size_t count, unsigned int timeout, zrWaitStop* stop) {
    // The queue's Wait reads a gather of 0 as a wait for a single frame and would then need the
    // frame object, which is null here.
    if (count == 0) return zrWaitOutcome{zrWaitEnd::Refused, zrStatus::InvalidParameter, "a count of 0 frames"};
    return m_state->queue.Wait(nullptr, Wanted{}, timeout, stop ? stop->m_state.get() : nullptr, count);
}

void zrBrivet::SetListener(zrFrameListener* listener) { m_state->queue.SetListener(listener); }

void zrBrivet::FlushQueue() { m_state->queue.Flush(); }

size_t zrBrivet::QueueSize() const { return m_state->queue.Size(); }

bool zrBrivet::SetTimeout(unsigned int milliseconds) {
    // Used by later connects and receives. With 0, BeginSession passes -1 to its connect wait.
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
    // The destination is written before the channel check, so a frame refused for channel 0 has
    // already been changed.
    frame->SetDest(node.m_nodeType);
    frame->SetDestChannel(node.m_nodeId);
    if (node.m_nodeType == zrNode::Channel && node.m_nodeId == 0) {
        SetStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    return SendFrame(frame);
}

bool zrBrivet::SendFrame(zrFrame* frame) { return Report(zrbrivet::detail::SendOne(*this, *frame)); }

// ---- notifications ---------------------------------------------------------------------

bool zrBrivet::SetOnRx(zrRxCallback callback, unsigned char frameType) {
    // A default node has type 0 and id 0, which makes the general key: the callback serves senders
    // that have no registration of their own for this frame type.
    return SetOnRx(callback, frameType, zrBrivetNode());
}

bool zrBrivet::SetOnRx(zrRxCallback callback, unsigned char frameType, const zrBrivetNode& node) {
    // SessionCleanup clears the registrations, so after a session ends, or a begin fails in its
    // cleanup, callbacks have to be registered again.
    if (!m_state->notifications.Register(node.m_nodeType, node.m_nodeId, callback, frameType)) {
        SetStatus(zrStatus::Unavailable, "Cannot register the callback; mutex lock failed. ");
        return false;
    }
    SetStatus(zrStatus::OK, "");
    return true;
}
