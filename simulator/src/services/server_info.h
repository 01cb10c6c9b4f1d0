#pragma once
// The server's session-wide services: the device clock as clients read and
// set it, and the options each client sets (sort mode, broadcast, comm option).
#include <brivetsim/simulator.h>

#include <map>
#include <mutex>

#include "services/device_clock.h"

namespace brivetsim::services {

class ServerInfo {
public:
    ServerInfo(Simulator& sim, DeviceClock& clock) : m_sim(sim), m_clock(clock) {}

    void Install();
    Simulator::ServerOptions OptionsOf(int client) const;
    // A client that has gone leaves no options behind.
    void ForgetClient(int client);

private:
    Reply GetTime(const Request& req);
    Reply SetTime(const Request& req);
    Reply SetSort(const Request& req);
    Reply SetOption(const Request& req);
    Reply BroadcastOn(const Request& req);
    Reply BroadcastOff(const Request& req);
    Reply Option(const Request& req, int Simulator::ServerOptions::*field, int value);

    Simulator& m_sim;
    DeviceClock& m_clock;
    mutable std::mutex m_mutex;
    std::map<int, Simulator::ServerOptions> m_options;
};

}  // namespace brivetsim::services
