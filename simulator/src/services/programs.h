#pragma once
// Programs the device runs from its file store, each as a client of its own.
#include <brivetsim/simulator.h>

#include <map>
#include <mutex>
#include <string>

#include "services/files.h"

namespace brivetsim::services {

class Programs {
public:
    Programs(Simulator& sim, const Files& files) : m_sim(sim), m_files(files) {}

    void Install();
    // Running programs: client id -> "name args".
    std::map<int, std::string> Running() const;

private:
    Reply Start(const Request& req);
    Reply Stop(const Request& req);

    Simulator& m_sim;
    const Files& m_files;
    mutable std::mutex m_mutex;
    std::map<int, std::string> m_running;
};

}  // namespace brivetsim::services
