#pragma once
// One command transaction addressed to a node of the device (a channel, or a
// channel's USDT or bus load service), shared by the channel and the USDT
// registration. Internal; not installed.

#include <cstddef>

#include <zrbrivet/frame.h>
#include <zrbrivet/session.h>
#include <zrbrivet/status.h>

namespace zrbrivet::detail {

// A copy of the session's status, taken at the moment a send or receive of
// the transaction failed, for the reporting object to take over.
class StatusCopy : public zrBrivetLibObject {
public:
    StatusCopy() = default;
    using zrBrivetLibObject::CopyLastOpStatus;
};

enum class NodeCommandOutcome { Answered, SendFailed, ReceiveFailed };

// Sends command id with length bytes of body (at most 7180) to (dest,
// destChannel) through the session's node-addressed send and waits, up to the
// session time-out, for the response from the same node whose body starts
// with id and, when context is 0..255, that context (the frame's context is
// then set to it; otherwise it stays 0 and id alone is matched). On Answered
// *response holds the answer; on a failure *failure holds the session's
// status as the failing step left it.
NodeCommandOutcome RunNodeCommand(zrBrivet& session, unsigned char dest, unsigned char destChannel, unsigned char id,
                                  const unsigned char* body, size_t length, int context, zrRespFrame* response,
                                  StatusCopy* failure);

}  // namespace zrbrivet::detail
