/*
 * Translates a ServiceCommand into the Command that RunCommand sends and waits for, lets
 * SessionAccess::Report turn the outcome into the session's status, and copies data out of the
 * response for the callers.
 */
#include "services/service_command.h"

#include <string>

#include "core/session_state.h"
#include "core/transaction.h"

namespace zrbrivet::detail {

bool RunServiceCommand(zrBrivet& session, const ServiceCommand& c, zrRespFrame* response) {
    Command command;
    command.dest = c.dest;
    command.destChannel = c.destChannel;
    command.id = c.id;
    command.data = c.data;
    command.length = c.length;
    command.name = c.name;
    // A negative context hands over the shared context source and its counter. A value from 0 up
    // is used as given, which lets several commands share one context.
    if (c.context < 0) {
        command.contexts = &SessionContexts();
        command.counter = &SessionAccess::ContextCounter();
    } else {
        command.context = static_cast<unsigned char>(c.context);
    }
    command.matchLength = c.matchLength;
    command.flags = static_cast<Match>(c.flags);
    command.slow = c.slow;
    return SessionAccess::Report(session, RunCommand(session, command, response).outcome);
}

size_t ResponseData(const zrRespFrame& response, unsigned char* out, size_t max) {
    // Starts at 0, so a response that reports no count is treated as empty.
    size_t got = 0;
    response.GetRespData(out, max, &got);
    return got;
}

}  // namespace zrbrivet::detail

namespace zrbrivet::detail {

bool TakeResponseData(zrBrivet& session, const zrRespFrame& response, unsigned char* out, size_t n,
                      const char* name) {
    // On failure out may already hold the bytes that did arrive, so callers must not use it after
    // false.
    if (ResponseData(response, out, n) != n) {
        SessionAccess::SetStatus(session, zrStatus::InvalidMessage,
                                 std::string("Response to CMD_") + name + " carries fewer than " + std::to_string(n) +
                                     " data bytes: ");
        return false;
    }
    return true;
}

}  // namespace zrbrivet::detail
