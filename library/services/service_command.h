#pragma once
// One command to a service of the device (server, scheduler, program and
// responder services) and the wait for its response, in the variants those
// services need: a shared context, a looser response match, a longer wait.
// Internal to the library.

#include <cstddef>

#include <zrbrivet/frame.h>
#include <zrbrivet/session.h>

namespace zrbrivet::detail {

struct ServiceCommand {
    unsigned char dest = 0;
    unsigned char destChannel = 0;
    unsigned char id = 0;
    const unsigned char* data = nullptr;
    size_t length = 0;
    // The command's name for the failure text "CMD_<name> failed: ".
    const char* name = "";
    // The context; negative takes the next one of the session class.
    int context = -1;
    // Match flags of the response wait (2: any source, 4: any source channel).
    unsigned char flags = 0;
    // 2: command id and context; 1: the command id alone.
    size_t matchLength = 2;
    // Waits longer for the response while the device sets its clock.
    bool slow = false;
};

// Sends the command and takes its response into *response. On a refusal the
// session's status is the return code with "CMD_<name> failed: " and the
// receive thread's pending report; any other failure leaves the status of
// the send or the wait.
bool RunServiceCommand(zrBrivet& session, const ServiceCommand& command, zrRespFrame* response);

// The response data, at most max bytes; returns how many were copied.
size_t ResponseData(const zrRespFrame& response, unsigned char* out, size_t max);

}  // namespace zrbrivet::detail

namespace zrbrivet::detail {
// The first n bytes of response data into out; a shorter response is refused
// (status 7 in the session) rather than read as zeros.
bool TakeResponseData(zrBrivet& session, const zrRespFrame& response, unsigned char* out, size_t n,
                      const char* name);
}  // namespace zrbrivet::detail
