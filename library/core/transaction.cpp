#include "core/transaction.h"

#include <optional>
#include <string>

#include "core/frame_access.h"
#include "core/session_state.h"

namespace zrbrivet::detail {

unsigned char ContextsInUse::Acquire(std::atomic<unsigned char>& counter) {
    for (int i = 0; i < 256; ++i) {
        const unsigned char c = static_cast<unsigned char>(counter.fetch_add(1) + 1);
        unsigned int idle = 0;
        if (m_users[c].compare_exchange_strong(idle, 1)) return c;
    }
    const unsigned char c = static_cast<unsigned char>(counter.fetch_add(1) + 1);
    ++m_users[c];
    return c;
}

ContextsInUse& SessionContexts() {
    static ContextsInUse contexts;
    return contexts;
}

ContextsInUse& ChannelContexts() {
    static ContextsInUse contexts;
    return contexts;
}

ContextsInUse& UsdtContexts() {
    static ContextsInUse contexts;
    return contexts;
}

Outcome SendOne(zrBrivet& session, zrFrame& frame) {
    SessionState& st = SessionAccess::State(session);
    if (!st.Active()) return Outcome::Failure(zrStatus::LibraryFailure, "Session not active.");
    frame.SetSrc(st.source);
    frame.SetSrcChannel(st.clientId);
    unsigned char type = 0;
    frame.GetFrameType(&type);
    const uint64_t generation = st.generation;
    const Transmitter::Report report =
        st.transmitter.Send(FrameAccess::Buffer(frame), FrameAccess::Length(frame), type == zrFrame::Command, nullptr);
    // A lost connection ends the session the frame was sent in.
    if (report.lost) SessionAccess::EndAfterSendError(session, generation);
    if (report.own != SendResult::Sent) return SendFailure(report.own, report.error, st.queue);
    return Outcome::Success();
}

CommandResult Transact(zrBrivet& session, zrCmdFrame& command, zrRespFrame* response, const Wanted& want) {
    SessionState& st = SessionAccess::State(session);
    CommandResult result;
    // Without a wait, with the session gone or with receive errors to report,
    // the send and the wait run one after the other.
    if (st.timeout == 0 || st.queue.HasReport() || !st.Active()) {
        result.outcome = SendOne(session, command);
        if (!result.outcome.Ok()) return result;
        result.sent = true;
        result.outcome = st.queue.Receive(response, want, false, st.WaitTimeout());
        return result;
    }
    // Otherwise the command may go out with another caller's write; if that
    // write fails, the writer leaves the reason in the waiter (and wakes it once
    // it is on the waiter list).
    command.SetSrc(st.source);
    command.SetSrcChannel(st.clientId);
    const uint64_t generation = st.generation;
    const unsigned int timeout = st.WaitTimeout();
    const auto waiter = FrameQueue::NewWaiter(want, response);
    const Transmitter::Report report =
        st.transmitter.Send(FrameAccess::Buffer(command), FrameAccess::Length(command), true, waiter);
    if (report.lost) SessionAccess::EndAfterSendError(session, generation);
    if (report.own != SendResult::Sent && report.own != SendResult::Handed) {
        result.outcome = SendFailure(report.own, report.error, st.queue);
        return result;
    }
    // A handed frame that its writer could not send did not go out either.
    result.outcome = st.queue.AwaitResponse(waiter, timeout, &result.sent);
    return result;
}

CommandResult RunCommand(zrBrivet& session, const Command& c, zrRespFrame* response) {
    const std::string name = std::string("CMD_") + c.name;
    zrCmdFrame cmd;
    cmd.SetDest(c.dest);
    cmd.SetDestChannel(c.destChannel);
    cmd.SetCmdID(c.id);
    if (c.length != 0 && !cmd.SetCmdData(c.data, c.length))
        return {Outcome::Failure(zrStatus::InvalidParameter, name + " failed: command data too long"), false};
    // A context of its own is held until this transaction has its response or
    // gives up; a given one is held by the caller for its whole exchange.
    std::optional<ContextHold> hold;
    if (c.contexts) hold.emplace(*c.contexts, *c.counter);
    const unsigned char context = hold ? hold->Context() : c.context;
    cmd.SetContext(context);

    const unsigned char match[2] = {c.id, context};
    const Wanted want{zrFrame::Response, c.dest, c.destChannel, c.flags, match, c.matchLength};
    SessionState& st = SessionAccess::State(session);
    if (c.slow) ++st.slowWaits;
    CommandResult result = Transact(session, cmd, response, want);
    if (c.slow) --st.slowWaits;
    if (!result.outcome.Ok()) return result;
    unsigned int code = 0;
    response->GetReturnCode(&code);
    if (code != 0)
        result.outcome = Outcome::Failure(code, name + " failed: " + (c.reportOnRefusal ? st.queue.TakeReport() : ""));
    return result;
}

}  // namespace zrbrivet::detail
