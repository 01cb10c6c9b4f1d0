#include "services/bus_output.h"

#include <chrono>
#include <utility>

namespace brivetsim::services {

void BusOutput::Transmit(int client, uint8_t channel, char origin, std::vector<uint8_t> body, uint8_t type) {
    const uint32_t stamp = static_cast<uint32_t>(m_clock.Now());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Simulator::BusFrame b;
        b.client = client;
        b.channel = channel;
        b.origin = origin;
        b.body = body;
        m_record.push_back(std::move(b));
    }
    m_changed.notify_all();
    if (type == kData) {
        // A data frame goes on the bus: its owner hears it as its own sends (with
        // loopback on), the channel's other listeners and its ECUs as bus traffic.
        Frame::StampData(body, stamp);
        m_sim.DeviceTransmitted(client, channel, body);
        return;
    }
    m_sim.Send(client, Frame::FromChannel(channel, kDestClient, static_cast<uint8_t>(client), type, std::move(body)));
}

std::vector<Simulator::BusFrame> BusOutput::Record() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record;
}

void BusOutput::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.clear();
}

bool BusOutput::WaitFor(size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_record.size() >= n; });
}

}  // namespace brivetsim::services
