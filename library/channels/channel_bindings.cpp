// The builders that bind to a channel: a USDT registration, a schedule entry
// and a message responder take the channel's number (and the registration
// also its session).
#include <zrbrivet/channel.h>
#include <zrbrivet/responder.h>
#include <zrbrivet/schedule.h>
#include <zrbrivet/usdt.h>

#include <vector>

#include "core/transaction.h"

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
    zrbrivet::detail::Command c;
    c.dest = zrNode::USDT;
    c.destChannel = m_nodeId;
    c.id = kCmdUsdtRegister;
    c.data = body.data();
    c.length = length;
    c.name = "USDT_REGISTER";
    c.contexts = &zrbrivet::detail::UsdtContexts();
    c.counter = &m_UID;
    c.reportOnRefusal = false;
    zrRespFrame response;
    const zrbrivet::detail::CommandResult result = zrbrivet::detail::RunCommand(*m_session, c, &response);
    // A withdrawal that was not sent leaves the registration in force; one
    // that was sent ends it, whatever came back.
    if (result.sent && !active) m_active = false;
    if (!result.outcome.Ok()) {
        SetLastOpStatus(result.outcome.code, result.outcome.text);
        return false;
    }
    if (active) m_active = true;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}
