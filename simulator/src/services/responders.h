#pragma once
// The message responders: each answers the bus messages on its channel that
// match all of its filter blocks with its response frames.
//
// Choices where the protocol leaves the meaning to the device:
// - filter blocks test the message payload (the data frame body from offset
//   16) at their byte offset; operator 0 compares under the mask, 1 equal,
//   2 not equal; all blocks of a responder must match; responders see every
//   data frame a client sends to their channel and every injected frame;
// - KillResponders on channel 0 deletes every responder of the client.
#include <brivetsim/simulator.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "services/bus_output.h"

namespace brivetsim::services {

class Responders {
public:
    Responders(Simulator& sim, BusOutput& bus) : m_sim(sim), m_bus(bus) {}

    void Install();
    // A data frame body on a channel: the active responders it matches answer it.
    void OnBusMessage(uint8_t channel, const std::vector<uint8_t>& body);
    size_t Count() const;
    // Deletes every responder of a client that has gone.
    void ForgetClient(int client);

private:
    struct Block {
        uint16_t offset = 0;
        uint8_t type = 0, op = 0;
        std::vector<uint8_t> pattern, mask;
        bool Matches(const std::vector<uint8_t>& payload) const;
    };
    struct Responder {
        uint8_t handle = 0, channel = 0, action = 0;
        uint16_t actionValue = 0;
        int client = 0;
        bool active = true;
        std::vector<Block> blocks;
        std::vector<Frame> responses;
    };
    // Parses a responder image: false when it is not one.
    static bool Parse(const uint8_t* p, size_t n, Responder* r, uint8_t* oldHandle);
    Reply Add(const Request& req);
    Reply Get(const Request& req);
    Reply Modify(const Request& req);

    Simulator& m_sim;
    BusOutput& m_bus;
    mutable std::mutex m_mutex;
    std::map<uint8_t, Responder> m_responders;  // by handle
};

}  // namespace brivetsim::services
