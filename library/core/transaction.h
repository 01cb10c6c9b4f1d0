#pragma once
// One command transaction, the only way the library sends a command: a
// context that no other caller is waiting with, the send, the wait for the
// matching response, and the outcome as a value. Session, service, channel
// and transport-registration commands all go this way. Internal; not installed.

#include <atomic>
#include <cstddef>

#include <zrbrivet/frame.h>

#include "core/frame_queue.h"
#include "core/outcome.h"

class zrBrivet;

namespace zrbrivet::detail {

// The contexts that the transactions of one issuing class are waiting with. A
// context counter wraps after 256 commands; a caller that is still waiting when
// its context comes round again must not share it with a new command, or the two
// could take each other's responses. Acquire advances the class's counter past
// contexts in use (the plain next value whenever it is free, so a lone caller
// sees 1, 2, ... 255, 0, 1); only when all 256 are in use is one shared.
class ContextsInUse {
public:
    unsigned char Acquire(std::atomic<unsigned char>& counter);
    void Release(unsigned char context) { --m_users[context]; }

private:
    std::atomic<unsigned int> m_users[256] = {};
};

// Holds a context for one transaction.
class ContextHold {
public:
    ContextHold(ContextsInUse& set, std::atomic<unsigned char>& counter) : m_set(set), m_context(set.Acquire(counter)) {}
    ~ContextHold() { m_set.Release(m_context); }
    ContextHold(const ContextHold&) = delete;
    ContextHold& operator=(const ContextHold&) = delete;
    unsigned char Context() const { return m_context; }

private:
    ContextsInUse& m_set;
    unsigned char m_context;
};

// Session and service commands (zrBrivet::m_UID), channel commands
// (zrChannel::m_UID) and transport registrations (zrUSDT::m_UID).
ContextsInUse& SessionContexts();
ContextsInUse& ChannelContexts();
ContextsInUse& UsdtContexts();

struct Command {
    unsigned char dest = 0, destChannel = 0, id = 0;
    const unsigned char* data = nullptr;
    size_t length = 0;
    // The command's name for the texts "CMD_<name> failed: ...".
    const char* name = "";
    // Where the context comes from: drawn from a class's counter and held for
    // the transaction, or (without a class) the given one.
    ContextsInUse* contexts = nullptr;
    std::atomic<unsigned char>* counter = nullptr;
    unsigned char context = 0;
    // 2: the response matches command id and context; 1: the command id alone.
    size_t matchLength = 2;
    // Match flags of the response wait (any source, any source channel).
    Match flags = Match::Exact;
    // Waits longer for the response while the device sets its clock.
    bool slow = false;
    // A refusal's text carries the receive thread's pending report.
    bool reportOnRefusal = true;
};

struct CommandResult {
    Outcome outcome;
    // The command went out (its response may still have failed to come).
    bool sent = false;
};

// Sends the command and takes its response into *response. A nonzero return
// code is a refusal: that code with "CMD_<name> failed: ".
CommandResult RunCommand(zrBrivet& session, const Command& command, zrRespFrame* response);

// The transaction of a command frame made by the caller (source fields are
// set here): the send and the wait for the response from (source,
// sourceChannel) whose body starts with match.
CommandResult Transact(zrBrivet& session, zrCmdFrame& command, zrRespFrame* response, const Wanted& want);

// Sends one frame that expects no response.
Outcome SendOne(zrBrivet& session, zrFrame& frame);

}  // namespace zrbrivet::detail
