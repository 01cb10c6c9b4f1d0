// Message responders on the device's responder service.
#include <zrbrivet/channel.h>
#include <zrbrivet/session.h>

#include "core/session_state.h"
#include "services/service_command.h"


using zrbrivet::detail::RunServiceCommand;
using zrbrivet::detail::ServiceCommand;
using zrbrivet::detail::SessionAccess;

namespace {

constexpr unsigned char kCmdAdd = 0xB0;
constexpr unsigned char kCmdGet = 0xB1;
constexpr unsigned char kCmdModify = 0xB2;
constexpr unsigned char kModifyDelete = 0;
constexpr unsigned char kModifyOn = 1;
constexpr unsigned char kModifyOff = 2;
constexpr size_t kMaxCommandData = 7180;

ServiceCommand ResponderCommand(unsigned char channel, unsigned char id, const char* name) {
    ServiceCommand c;
    c.dest = zrNode::Responders;
    c.destChannel = channel;
    c.id = id;
    c.name = name;
    return c;
}

bool NoResponder(zrBrivet& s) {
    SessionAccess::SetStatus(s, zrStatus::InvalidParameter, "No responder given: ");
    return false;
}

// Deletes (handle 0: every responder of the channel) or switches a responder.
bool Modify(zrBrivet& s, unsigned char channel, const unsigned char* body, size_t length) {
    ServiceCommand c = ResponderCommand(channel, kCmdModify, "MSGRESP_MODIFY");
    c.data = body;
    c.length = length;
    zrRespFrame resp;
    return RunServiceCommand(s, c, &resp);
}

}  // namespace

// Sends the responder's image and stores the handle the device answers with. A responder reopened
// by SetReplacement passes the installed check and takes the same path, with its old handle inside
// the image.
bool zrBrivet::AddResponder(zrResponder* responder) {
    if (!responder) return NoResponder(*this);
    if (responder->IsInstalled()) {
        SetStatus(zrStatus::Unsupported, "Cannot add the same responder a second time. ");
        return false;
    }
    // The checks made while adding parts compare with the image size; this one compares with what
    // a single command can carry.
    if (responder->Length() > kMaxCommandData) {
        SetStatus(zrStatus::InvalidParameter, "Responder of " + std::to_string(responder->Length()) +
                                                  " bytes exceeds the 7180 bytes of command data: ");
        return false;
    }
    unsigned char channel = 0;
    responder->GetChannelId(&channel);
    ServiceCommand c = ResponderCommand(channel, kCmdAdd, "MSGRESP_ADD");
    c.data = responder->Buffer();
    c.length = responder->Length();
    zrRespFrame resp;
    if (!RunServiceCommand(*this, c, &resp)) return false;
    unsigned char handle = 0;
    if (!zrbrivet::detail::TakeResponseData(*this, resp, &handle, 1, "MSGRESP_ADD")) return false;
    // Both changes wait for a complete answer, so a failure leaves the object as it was and the
    // call can be repeated. When handle 5 is replaced and the answer is 9, the pair of handle and
    // old handle goes from 5 and 5 to 9 and 0, and IsInstalled becomes true.
    responder->ClearOldHandle();
    responder->SetHandle(handle);
    return true;
}

bool zrBrivet::DeleteResponder(zrResponder* responder) {
    if (!responder) return NoResponder(*this);
    unsigned char handle = 0, channel = 0;
    responder->GetHandle(&handle);
    responder->GetChannelId(&channel);
    if (handle == 0) {
        // Handle 0 on the wire deletes every responder of the channel.
        SetStatus(zrStatus::InvalidParameter, "Responder has no handle; nothing deleted: ");
        return false;
    }
    // The handle comes first, then the action. Deletion sends four bytes, while switching on or
    // off sends two.
    const unsigned char body[4] = {handle, kModifyDelete, 0, 0};
    if (!Modify(*this, channel, body, sizeof body)) return false;
    // Cleared only after the device has confirmed, because the handle is needed to try again. The
    // blocks and frames stay in the image.
    responder->SetHandle(0);
    return true;
}

bool zrBrivet::SetResponderActive(zrResponder* responder, bool active) {
    if (!responder) return NoResponder(*this);
    // Before installation only the flag in the image changes, and it travels with AddResponder. A
    // responder reopened by SetReplacement also takes this path, so the one on the device is not
    // switched.
    if (!responder->IsInstalled()) {
        responder->SetActiveFlag(active);
        SetStatus(zrStatus::OK, "");
        return true;
    }
    unsigned char handle = 0, channel = 0;
    responder->GetHandle(&handle);
    responder->GetChannelId(&channel);
    const unsigned char body[2] = {handle, active ? kModifyOn : kModifyOff};
    return Modify(*this, channel, body, sizeof body);
}

// The return value tells whether the question was answered, and *present holds the answer. When
// this returns false, *present has not been written.
bool zrBrivet::ResponderPresent(zrResponder* responder, bool* present) {
    if (!responder || !present) return NoResponder(*this);
    unsigned char handle = 0;
    responder->GetHandle(&handle);
    if (handle == 0) {
        *present = false;
        SetStatus(zrStatus::OK, "");
        return true;
    }
    const unsigned char body[4] = {handle, 0, 0, 0};
    // Asked on channel 0 whatever the responder's own channel is; the handle selects the
    // responder.
    ServiceCommand c = ResponderCommand(0, kCmdGet, "MSGRESP_GET");
    c.data = body;
    c.length = sizeof body;
    zrRespFrame resp;
    if (RunServiceCommand(*this, c, &resp)) {
        *present = true;
        return true;
    }
    // The session status alone is not enough, since InvalidParameter can also be set without an
    // answer from the device. The return code in the response shows that the device itself said
    // so.
    unsigned int code = 0;
    resp.GetReturnCode(&code);
    unsigned int status = 0;
    GetLastOpStatus(&status, nullptr);
    // The device's "invalid parameter(s)" answer means it has no such responder.
    if (status == zrStatus::InvalidParameter && code == zrStatus::InvalidParameter) {
        *present = false;
        // Replaces the failure status left by the refused command, because here the refusal is a
        // valid answer.
        SetStatus(zrStatus::OK, "");
        return true;
    }
    return false;
}

bool zrBrivet::KillResponders(zrChannel* channel) {
    unsigned char id = 0;
    // A null channel leaves id at 0, and the command then goes to destination channel 0.
    if (channel) channel->GetNodeId(&id);
    const unsigned char body[4] = {0, kModifyDelete, 0, 0};
    // No zrResponder object is touched: those that were deleted this way keep their handles and
    // still count as installed.
    return Modify(*this, id, body, sizeof body);
}
