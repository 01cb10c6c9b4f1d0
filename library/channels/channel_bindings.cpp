// The builders that bind to a channel: a USDT registration, a schedule entry
// and a message responder take the channel's number (and the registration
// also its session).
#include <zrbrivet/channel.h>
#include <zrbrivet/responder.h>
#include <zrbrivet/schedule.h>
#include <zrbrivet/usdt.h>

#include <vector>

#include "channels/node_command.h"
#include "core/session_state.h"

using zrbrivet::detail::NodeCommandOutcome;
using zrbrivet::detail::StatusCopy;

namespace {
constexpr unsigned char kCmdUsdtRegister = 0xB0;

unsigned char NumberOf(const zrChannel& channel) {
    unsigned char number = 0;
    channel.GetNodeId(&number);
    return number;
}
}  // namespace

bool zrScheduleEntry::SetChannel(const zrChannel& channel) { return SetChannelId(NumberOf(channel)); }

bool zrResponder::SetChannel(const zrChannel& channel) { return SetChannelId(NumberOf(channel)); }

bool zrResponder::SetChannel(const zrChannel* channel) {
    if (channel == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No channel: ");
        return false;
    }
    return SetChannel(*channel);
}

bool zrUSDT::SetDataLink(const zrChannel& channel) {
    zrBrivet* session = nullptr;
    const bool bound = channel.GetBrivet(&session);
    m_session = session;
    if (!bound) {
        CopyLastOpStatus(channel);
        return false;
    }
    const unsigned char number = NumberOf(channel);
    if (number == 0) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    m_nodeId = number;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrUSDT::SetActive(bool active) {
    if (m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    std::vector<unsigned char> body(kMaxRegistrationBody, 0);
    size_t length = 4;  // the withdrawal: 00 00 00 00
    if (!active) {
        if (!m_active) {
            SetLastOpStatus(zrStatus::InvalidParameter, "");
            return false;
        }
    } else {
        if (m_active) {
            SetLastOpStatus(zrStatus::Unsupported, "zrUSDT already active");
            return false;
        }
        if (!BuildRegistration(body.data(), &length)) return false;  // status set there; nothing sent
    }
    // Held until this transaction has its response or gives up.
    const zrbrivet::detail::ContextHold hold(zrbrivet::detail::UsdtContexts(), m_UID);
    const int context = hold.Context();
    zrRespFrame response;
    StatusCopy failure;
    const NodeCommandOutcome outcome = zrbrivet::detail::RunNodeCommand(
        *m_session, zrNode::USDT, m_nodeId, kCmdUsdtRegister, body.data(), length, context, &response, &failure);
    if (outcome == NodeCommandOutcome::SendFailed) {
        CopyLastOpStatus(failure);  // a withdrawal that was not sent leaves the registration in force
        return false;
    }
    // A withdrawal that was sent ends the registration, whatever came back.
    if (!active) m_active = false;
    if (outcome == NodeCommandOutcome::ReceiveFailed) {
        CopyLastOpStatus(failure);
        return false;
    }
    unsigned int code = 0;
    response.GetReturnCode(&code);
    if (code != 0) {
        SetLastOpStatus(code, "CMD_USDT_REGISTER failed: ");
        return false;
    }
    if (active) m_active = true;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}
