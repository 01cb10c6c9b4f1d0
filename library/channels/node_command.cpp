/*
 * Runs one command and response exchange with a node through the session and says which step
 * failed. It also owns two separate process-wide sets of contexts in use, one for channels and one
 * for USDT, each created on first use. A failed step's session status is copied at once into the
 * caller's object, since other threads may overwrite it.
 */
#include "channels/node_command.h"

#include <mutex>

#include "core/session_state.h"

namespace zrbrivet::detail {

namespace {
// The session's status is written under its status write lock by every
// caller thread; copy it under the same lock.
void TakeSessionStatus(zrBrivet& session, StatusCopy* failure) {
    std::lock_guard<std::mutex> lock(SessionAccess::State(session).statusWriteMutex);
    failure->CopyLastOpStatus(session);
}
}  // namespace

ContextsInUse& ChannelContexts() {
    static ContextsInUse contexts;
    return contexts;
}

ContextsInUse& UsdtContexts() {
    static ContextsInUse contexts;
    return contexts;
}

NodeCommandOutcome RunNodeCommand(zrBrivet& session, unsigned char dest, unsigned char destChannel, unsigned char id,
                                  const unsigned char* body, size_t length, int context, zrRespFrame* response,
                                  StatusCopy* failure) {
    zrCmdFrame cmd;
    cmd.SetCmdID(id);
    if (length != 0) cmd.SetCmdData(body, length);  // callers keep to the command data capacity
    // A context outside 0..255, such as -1, means none: byte 1 of the frame stays 0.
    const bool withContext = context >= 0 && context <= 255;
    if (withContext) cmd.SetContext(static_cast<unsigned char>(context));

    zrBrivetNode node;
    node.SetNodeType(dest);
    node.SetNodeId(destChannel);
    if (!session.SendFrame(&cmd, node)) {
        TakeSessionStatus(session, failure);
        return NodeCommandOutcome::SendFailed;
    }
    // The second byte takes part in matching just when a context was given; otherwise a length of
    // 1 hides it.
    unsigned char match[2] = {id, static_cast<unsigned char>(withContext ? context : 0)};
    if (!session.RecvFrame(response, node, match, withContext ? 2 : 1, false)) {
        TakeSessionStatus(session, failure);
        return NodeCommandOutcome::ReceiveFailed;
    }
    return NodeCommandOutcome::Answered;
}

}  // namespace zrbrivet::detail
