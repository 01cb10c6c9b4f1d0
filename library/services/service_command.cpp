#include "services/service_command.h"

#include <optional>
#include <string>

#include "core/session_state.h"

namespace zrbrivet::detail {

bool RunServiceCommand(zrBrivet& session, const ServiceCommand& c, zrRespFrame* response) {
    zrCmdFrame cmd;
    cmd.SetDest(c.dest);
    cmd.SetDestChannel(c.destChannel);
    cmd.SetCmdID(c.id);
    if (c.length != 0 && !cmd.SetCmdData(c.data, c.length)) {
        SessionAccess::SetStatus(session, zrStatus::InvalidParameter,
                                 std::string("CMD_") + c.name + " failed: command data too long");
        return false;
    }
    // A context of its own is held until this transaction has its response or
    // gives up; a given one is held by the caller for its whole exchange.
    std::optional<ContextHold> hold;
    if (c.context < 0) hold.emplace(SessionContexts(), SessionAccess::ContextCounter());
    const unsigned char context = hold ? hold->Context() : static_cast<unsigned char>(c.context);
    cmd.SetContext(context);

    const unsigned char match[2] = {c.id, context};
    SessionState& st = SessionAccess::State(session);
    if (c.slow) ++st.slowWaits;
    const bool got =
        SessionAccess::Transact(session, &cmd, response, c.dest, c.destChannel, match, c.matchLength, c.flags);
    if (c.slow) --st.slowWaits;
    if (!got) return false;
    unsigned int code = 0;
    response->GetReturnCode(&code);
    if (code != 0) {
        SessionAccess::SetStatus(session, code,
                                 std::string("CMD_") + c.name + " failed: " + SessionAccess::GetRxThreadStatus(session));
        return false;
    }
    SessionAccess::SetStatus(session, zrStatus::OK, "");
    return true;
}

size_t ResponseData(const zrRespFrame& response, unsigned char* out, size_t max) {
    size_t got = 0;
    response.GetRespData(out, max, &got);
    return got;
}

}  // namespace zrbrivet::detail

namespace zrbrivet::detail {

bool TakeResponseData(zrBrivet& session, const zrRespFrame& response, unsigned char* out, size_t n,
                      const char* name) {
    if (ResponseData(response, out, n) != n) {
        SessionAccess::SetStatus(session, zrStatus::InvalidMessage,
                                 std::string("Response to CMD_") + name + " carries fewer than " + std::to_string(n) +
                                     " data bytes: ");
        return false;
    }
    return true;
}

}  // namespace zrbrivet::detail
