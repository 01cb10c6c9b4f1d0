#pragma once
// The copies of the schedules started on the device and not yet ended, which
// answer ScheduleActive and run the completion callbacks. The book watches
// the session's received frames for the scheduler's end-of-schedule event.
// Internal to the library.

#include <zrbrivet/schedule.h>

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>

#include "core/receiver.h"

class zrBrivet;

namespace zrbrivet::detail {

struct ScheduleBook final : FrameObserver {
    // Runs on the receive thread for every received frame, before it is
    // queued: an end-of-schedule event ends the kept copy with its id.
    const char* OnFrame(const unsigned char* frame, size_t length) noexcept override;

    // A schedule started on the device: its copy, with the id the device gave
    // it and the callback to run when it ends.
    struct Kept {
        uint32_t id = 0;
        zrScheduleCallback callback = nullptr;
        zrSchedule copy;
    };
    // Schedule lock: the kept copies, oldest first.
    std::mutex scheduleMutex;
    std::list<Kept> activeSchedules;
    // A schedule can end before StartSchedule has kept its copy. Each start in
    // flight has a record here, from before its command goes out until it is
    // answered: the completions of unknown ids that arrive meanwhile, which are
    // the only ones that can belong to it.
    std::list<std::deque<uint32_t>> startsInFlight;
};

// The session's book, made (and set to watch the receive thread) on first use;
// it lives as long as the session object.
ScheduleBook& Schedules(zrBrivet& session);

// Runs a schedule's callback on a thread of its own (nothing for null).
void RunCallback(zrScheduleCallback callback);

}  // namespace zrbrivet::detail
