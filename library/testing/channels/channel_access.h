#pragma once
// Test access to the channel: loading a record without enumerating, the
// owning session and the context counters. Seen only by the static test build.

#include <zrbrivet/channel.h>
#include <zrbrivet/session.h>

namespace zrbrivet::detail {

struct ChannelAccess {
    static void Load(zrChannel& channel, const zrChannelInfo& info, zrBrivet* session) {
        channel.SetChannelInfo(info, session);
    }
    static bool GetBrivet(const zrChannel& channel, zrBrivet** session) { return channel.GetBrivet(session); }
    // The next channel command takes value + 1.
    static void SetContextCounter(unsigned char value) { zrChannel::m_UID = value; }
    static unsigned char ContextCounter() { return zrChannel::m_UID; }
};

}  // namespace zrbrivet::detail
