/*
 * Keeps a table of started programs, without executing anything: a start request checks the file
 * store, reserves a client id and records the command line under it, and a stop request undoes
 * both.
 */
#include "services/programs.h"

#include "services/service.h"
#include "wire.h"

namespace brivetsim::services {

namespace {
enum : uint8_t { kCmdPgmStart = 0x94, kCmdPgmStop = 0x95 };
}  // namespace

void Programs::Install() {
    On(m_sim, kDestPrograms, kCmdPgmStart, this, &Programs::Start);
    On(m_sim, kDestPrograms, kCmdPgmStop, this, &Programs::Stop);
}

std::map<int, std::string> Programs::Running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

Reply Programs::Start(const Request& req) {
    // The name field takes 32 bytes and at least one byte of arguments must follow, hence 33.
    if (req.DataSize() < 33) return wire::Code(wire::kInvalidLength);
    const std::string name = wire::GetText(req.Data(), 32);
    const std::string args = wire::GetText(req.Data() + 32, req.DataSize() - 32);
    // No such file, or one that is not marked as a program.
    if (!m_files.Holds(name)) return wire::Code(wire::kNoSuchJob);
    if (!m_files.IsProgram(name)) return wire::Code(wire::kInvalidParameter);
    const int id = m_sim.ReserveClientId();
    if (id == 0) return wire::Code(wire::kBufferFull);  // every client id is in use
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running[id] = args.empty() ? name : name + " " + args;
    Reply r;
    r.data.push_back(static_cast<uint8_t>(id));
    return r;
}

Reply Programs::Stop(const Request& req) {
    if (req.DataSize() < 1) return wire::Code(wire::kInvalidLength);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry goes before the id is released. In the other order a new program could receive
        // the id and have its own entry erased here.
        if (!m_running.erase(req.Data()[0])) return wire::Code(wire::kInvalidParameter);
    }
    m_sim.ReleaseClientId(req.Data()[0]);
    return Reply{};
}

}  // namespace brivetsim::services
