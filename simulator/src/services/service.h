#pragma once
// What the device-resident services share: their destinations, the channel
// check and the way each piece puts its commands in the simulator's table.
#include <brivetsim/simulator.h>

#include <cstdint>

namespace brivetsim::services {

enum : uint8_t { kDestScheduler = 0x10, kDestPrograms = 0x21, kDestResponders = 0x26 };

// Whether the device description has a channel with this number.
inline bool KnownChannel(const Simulator& sim, uint8_t channel) {
    for (const auto& c : sim.Config().channels)
        if (c.number == channel) return true;
    return false;
}

// Answers (dest, cmd) with a member function of a service piece.
template <class Piece>
void On(Simulator& sim, uint8_t dest, uint8_t cmd, Piece* piece, Reply (Piece::*fn)(const Request&)) {
    sim.SetHandler(dest, cmd, [piece, fn](Simulator&, const Request& req) { return (piece->*fn)(req); });
}

}  // namespace brivetsim::services
