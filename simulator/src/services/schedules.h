#pragma once
// The transmit scheduler: schedules that clients start, each run by a thread
// of its own until it ends, is killed or the device stops.
//
// Choices where the protocol leaves the meaning to the device:
// - schedule times are milliseconds; an entry with count 0 sends nothing; a
//   schedule with iterations 0 runs until it is stopped; an entry sends at
//   delay, delay + interval, ...; an iteration lasts until every entry has
//   had its count of intervals (the longest delay + count x interval, at
//   least 1 ms) and the next one starts then, so that a message of count 1
//   repeats every delay + interval;
// - CMD_SCHED_MSG_REPLACE: the selector is the entry's index (0 = first);
//   option and value are kept but change nothing.
#include <brivetsim/simulator.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "services/bus_output.h"
#include "services/device_clock.h"

namespace brivetsim::services {

class Schedules {
public:
    Schedules(Simulator& sim, const DeviceClock& clock, BusOutput& bus) : m_sim(sim), m_clock(clock), m_bus(bus) {}
    ~Schedules();
    Schedules(const Schedules&) = delete;
    Schedules& operator=(const Schedules&) = delete;

    void Install();
    // Takes schedules again after Stop.
    void Start();
    // Cancels every schedule and joins its thread; new ones are refused until Start.
    void Stop();
    size_t Count() const;
    // Stops every schedule of a client that has gone; none of them sends again.
    void ForgetClient(int client);

private:
    struct Schedule;
    // Parses a schedule image: false when it is not one.
    static bool Parse(const uint8_t* p, size_t n, Schedule* s);
    // Milliseconds from one iteration's start to the next one's (0 for no transmissions).
    static uint64_t IterationLength(const Schedule& s);
    Reply Transmit(const Request& req);
    Reply Kill(const Request& req);
    Reply Replace(const Request& req);
    Reply Init(const Request& req);
    void Run(std::shared_ptr<Schedule> s);
    void TellEnded(int client, uint32_t id);

    Simulator& m_sim;
    const DeviceClock& m_clock;
    BusOutput& m_bus;
    mutable std::mutex m_mutex;
    std::condition_variable m_cancelled;  // wakes schedule threads when they are cancelled
    bool m_stopping = false;
    uint32_t m_nextId = 1;
    std::map<uint32_t, std::shared_ptr<Schedule>> m_running;
    std::vector<std::shared_ptr<Schedule>> m_ended;  // threads to join
};

}  // namespace brivetsim::services
