#include "services/bus_output.h"

#include <utility>

namespace brivetsim::services {

void BusOutput::Transmit(int client, uint8_t channel, char origin, std::vector<uint8_t> body, uint8_t type) {
    const uint32_t stamp = static_cast<uint32_t>(m_clock.Now());
    Simulator::BusFrame b;
    b.client = client;
    b.channel = channel;
    b.origin = origin;
    b.body = body;
    m_record.Add(std::move(b), body.size() + sizeof b);
    if (type == kData) {
        // A data frame goes on the bus: its owner hears it as its own sends (with
        // loopback on), the channel's other listeners and its ECUs as bus traffic.
        Frame::StampData(body, stamp);
        m_sim.DeviceTransmitted(client, channel, body);
        return;
    }
    m_sim.Deliver(client, Frame::FromChannel(channel, kDestClient, static_cast<uint8_t>(client), type, std::move(body)));
}

}  // namespace brivetsim::services
