#pragma once
// What the device's services transmit on its channels (schedule entries,
// responder answers): recorded for tests and put on the channel's bus, where
// the client whose schedule or responder sent it hears it as it hears its own
// sends (with loopback on), the channel's other listeners and ECUs as bus traffic.
#include <brivetsim/recorder.h>
#include <brivetsim/simulator.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/device_clock.h"

namespace brivetsim::services {

class BusOutput {
public:
    BusOutput(Simulator& sim, const DeviceClock& clock) : m_sim(sim), m_clock(clock) {}

    // Puts a data frame body on a channel for a client's object; origin 'S'
    // scheduler, 'R' responder. A data frame carries the time it went out by
    // the device clock; any other frame goes to the client alone.
    void Transmit(int client, uint8_t channel, char origin, std::vector<uint8_t> body, uint8_t type = kData);

    void SetRecording(bool on) { m_record.SetOn(on); }
    std::vector<Simulator::BusFrame> Record() const { return m_record.Items(); }
    void Clear() { m_record.Clear(); }
    bool WaitFor(size_t n, int ms) const { return m_record.WaitFor(n, ms); }

private:
    Simulator& m_sim;
    const DeviceClock& m_clock;
    Recorder<Simulator::BusFrame> m_record{Simulator::kRecordLimit, Simulator::kRecordBytes};
};

}  // namespace brivetsim::services
