// The device-resident services of the simulated device: the transmit
// scheduler, the message responders, the file store and its programs, and the
// server's clock and options. Each piece keeps its own state and lock
// (services/); the simulator owns them here and answers its public calls
// about them.
#include <brivetsim/simulator.h>

#include "services/bus_output.h"
#include "services/device_clock.h"
#include "services/files.h"
#include "services/programs.h"
#include "services/responders.h"
#include "services/schedules.h"
#include "services/server_info.h"

namespace brivetsim {

struct Simulator::Services {
    explicit Services(Simulator& sim)
        : bus(sim, clock), schedules(sim, clock, bus), responders(sim, bus), files(sim), programs(sim, files),
          server(sim, clock) {}

    // In the order of their dependencies: the schedules' threads use the
    // clock and the bus output, and are joined before those go.
    services::DeviceClock clock;
    services::BusOutput bus;
    services::Schedules schedules;
    services::Responders responders;
    services::Files files;
    services::Programs programs;
    services::ServerInfo server;
};

void Simulator::InstallServiceHandlers() {
    m_services = std::make_shared<Services>(*this);
    m_services->schedules.Install();
    m_services->responders.Install();
    m_services->files.Install();
    m_services->programs.Install();
    m_services->server.Install();
}

void Simulator::StartServices() { m_services->schedules.Start(); }

void Simulator::StopServices() { m_services->schedules.Stop(); }

void Simulator::SetServicesRecording(bool on) { m_services->bus.SetRecording(on); }

void Simulator::ForgetServicesOf(int client) {
    m_services->schedules.ForgetClient(client);
    m_services->responders.ForgetClient(client);
    m_services->server.ForgetClient(client);
}

void Simulator::OnBusData(int, const Frame& frame) { m_services->responders.OnBusMessage(frame.destChannel, frame.body); }

void Simulator::InjectBusFrame(uint8_t channel, const std::vector<uint8_t>& payload) {
    m_services->responders.OnBusMessage(channel, Frame::Data(channel, 0, 0, payload).body);
}

std::vector<Simulator::BusFrame> Simulator::BusRecord() const { return m_services->bus.Record(); }

void Simulator::ClearBusRecord() { m_services->bus.Clear(); }

bool Simulator::WaitForBusRecord(size_t n, int ms) const { return m_services->bus.WaitFor(n, ms); }

void Simulator::SetDeviceTime(uint64_t time, bool frozen) { m_services->clock.Set(time, frozen); }

uint64_t Simulator::DeviceTime() const { return m_services->clock.Now(); }

Simulator::ServerOptions Simulator::OptionsOf(int client) const { return m_services->server.OptionsOf(client); }

std::map<std::string, std::vector<uint8_t>> Simulator::Files() const { return m_services->files.Contents(); }

std::map<int, std::string> Simulator::Programs() const { return m_services->programs.Running(); }

size_t Simulator::ScheduleCount() const { return m_services->schedules.Count(); }

size_t Simulator::ResponderCount() const { return m_services->responders.Count(); }

}  // namespace brivetsim
