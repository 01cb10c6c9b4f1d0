// The session's side of the channels: enumeration of the channel records and
// the transport messages of a channel's USDT service.
#include <zrbrivet/channel.h>
#include <zrbrivet/session.h>

#include <mutex>

#include "core/session_state.h"

using zrbrivet::detail::SessionAccess;
using zrbrivet::detail::SessionState;

// Starts the enumeration: hands out record 0 and parks the cursor there for GetNextChannel. The
// session check comes before the null check, so an inactive session reports LibraryFailure even
// for a null channel.
bool zrBrivet::GetFirstChannel(zrChannel* channel) {
    SessionState& st = SessionAccess::State(*this);
    // The records change only under the lifecycle lock (session start and end).
    std::lock_guard<zrbrivet::detail::LifeLock> life(st.life);
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    if (channel == nullptr) {
        SetStatus(zrStatus::InvalidParameter, "No channel object: ");
        return false;
    }
    // The cursor is reset before the empty check. With no records, a following GetNextChannel
    // computes index 1, finds it out of range and also reports Unavailable.
    st.enumCursor = 0;
    if (st.channels.empty()) {
        SetStatus(zrStatus::Unavailable, "");
        return false;
    }
    channel->SetChannelInfo(st.channels[0], this);
    SetStatus(zrStatus::OK, "");
    return true;
}

// Continues from the cursor, which holds the index of the record handed out last. With two
// channels, GetFirstChannel gives index 0 and this gives index 1; a further call computes 2, fails
// and leaves the cursor at 1, so repeated calls keep failing alike.
bool zrBrivet::GetNextChannel(zrChannel* channel) {
    SessionState& st = SessionAccess::State(*this);
    std::lock_guard<zrbrivet::detail::LifeLock> life(st.life);
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    if (channel == nullptr) {
        SetStatus(zrStatus::InvalidParameter, "No channel object: ");
        return false;
    }
    // The addition is done in 64 bits so that it cannot overflow the 32-bit cursor.
    const int64_t next = int64_t{st.enumCursor} + 1;
    if (static_cast<size_t>(next) < st.channels.size()) {
        st.enumCursor = static_cast<int32_t>(next);
        channel->SetChannelInfo(st.channels[static_cast<size_t>(next)], this);
        SetStatus(zrStatus::OK, "");
        return true;
    }
    SetStatus(zrStatus::Unavailable, "");
    return false;
}

// Channel number 0 counts as no channel and is refused before the frame is looked at. The caller's
// frame is readdressed in place, so its destination stays changed even if the send fails.
bool zrBrivet::SendFrame(zrUSDTFrame* frame, const zrChannel& channel) {
    unsigned char number = 0;
    channel.GetNodeId(&number);
    if (number == 0) {
        SetStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (frame == nullptr) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    frame->SetDest(zrNode::USDT);
    frame->SetDestChannel(number);
    // The cast selects the general overload, whose result and status become those of this call.
    return SendFrame(static_cast<zrFrame*>(frame));
}

bool zrBrivet::RecvFrame(zrUSDTFrame* frame, const zrChannel& channel) {
    unsigned char number = 0;
    channel.GetNodeId(&number);
    if (number == 0) {
        SetStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (frame == nullptr) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    return GetNextFrame(frame, false, zrNode::USDT, number, nullptr, 0, 0);
}
