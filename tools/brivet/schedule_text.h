#pragma once
// Transmit schedule files for `brivet schedule`: one instruction a line,
//
//   # a comment (also after an entry)
//   iterations 3                           how often the device runs the list (default 1)
//   critical                               sets the schedule's critical flag
//   ch1 DELAY COUNT INTERVAL ID#DATA       one message: channel, first delay, number of
//                                          transmissions, time between them, the message
//
// Numbers are decimal or 0x hex; times are in the device's units (milliseconds
// on brivet-sim).
#include "frame_text.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace brivet {

struct ScheduleEntryText {
    unsigned channel = 0;
    uint32_t delay = 0, count = 0, interval = 0;
    BusMessage message;
    bool operator==(const ScheduleEntryText&) const = default;
};

struct ScheduleText {
    uint32_t iterations = 1;
    bool critical = false;
    std::vector<ScheduleEntryText> entries;
};

// Reads a whole schedule file; false with *error as "line N: what" (or a
// whole-file complaint such as a missing entry).
bool ParseSchedule(std::istream& in, ScheduleText* schedule, std::string* error);

}  // namespace brivet
