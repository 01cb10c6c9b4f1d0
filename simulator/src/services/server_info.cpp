/*
 * Answers the commands that read or set the device clock and a client's own session options. Clock
 * commands go straight to the one DeviceClock that all clients share; option commands end in
 * Option, which writes one field of the sender's entry in m_options. m_mutex guards that map,
 * because commands of different clients run on different reader threads.
 */
#include "services/server_info.h"

#include "services/service.h"
#include "wire.h"

namespace brivetsim::services {

namespace {
enum : uint8_t {
    kCmdGetTime = 0x06, kCmdBcastOn = 0x09, kCmdBcastOff = 0x0A, kCmdSetTime = 0x0B,
    kCmdSetSort = 0x51, kCmdSetOpt = 0x52,
};
}  // namespace

void ServerInfo::Install() {
    On(m_sim, kDestServer, kCmdGetTime, this, &ServerInfo::GetTime);
    On(m_sim, kDestServer, kCmdSetTime, this, &ServerInfo::SetTime);
    On(m_sim, kDestServer, kCmdSetSort, this, &ServerInfo::SetSort);
    On(m_sim, kDestServer, kCmdSetOpt, this, &ServerInfo::SetOption);
    On(m_sim, kDestServer, kCmdBcastOn, this, &ServerInfo::BroadcastOn);
    On(m_sim, kDestServer, kCmdBcastOff, this, &ServerInfo::BroadcastOff);
}

// Returns a copy, so the caller needs no lock. A client that has set nothing gets the defaults,
// and no entry is made for it.
Simulator::ServerOptions ServerInfo::OptionsOf(int client) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_options.find(client);
    return it == m_options.end() ? Simulator::ServerOptions{} : it->second;
}

void ServerInfo::ForgetClient(int client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.erase(client);
}

Reply ServerInfo::GetTime(const Request&) {
    // The time goes out as two 32-bit halves, high half first: 0x100000002 is sent as 1, then 2.
    // SetTime takes the same layout.
    const uint64_t t = m_clock.Now();
    Reply r;
    wire::Append32(r.data, static_cast<uint32_t>(t >> 32));
    wire::Append32(r.data, static_cast<uint32_t>(t));
    return r;
}

Reply ServerInfo::SetTime(const Request& req) {
    if (req.DataSize() < 8) return wire::Code(wire::kInvalidLength);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    m_clock.Set((uint64_t{wire::Get32(req.Data())} << 32) | wire::Get32(req.Data() + 4));
    return Reply{};
}

Reply ServerInfo::SetSort(const Request& req) {
    if (req.DataSize() < 1) return wire::Code(wire::kInvalidLength);
    return Option(req, &Simulator::ServerOptions::sortMode, req.Data()[0]);
}

Reply ServerInfo::SetOption(const Request& req) {
    if (req.DataSize() < 1) return wire::Code(wire::kInvalidLength);
    return Option(req, &Simulator::ServerOptions::commOption, req.Data()[0]);
}

Reply ServerInfo::BroadcastOn(const Request& req) { return Option(req, &Simulator::ServerOptions::broadcast, 1); }
Reply ServerInfo::BroadcastOff(const Request& req) { return Option(req, &Simulator::ServerOptions::broadcast, 0); }

Reply ServerInfo::Option(const Request& req, int Simulator::ServerOptions::*field, int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The member pointer picks the option to write. A client's first option creates its entry with
    // defaults for the others.
    m_options[req.client].*field = value;
    return Reply{};
}

}  // namespace brivetsim::services
