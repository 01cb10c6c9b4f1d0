#pragma once
// candump's log format as `brivet play` reads it, from any writer (`brivet
// dump --log`, `candump -l`, python-can's CanutilsLogWriter and can.logger):
//
//   (1715000000.123456) can0 7E0#0210030000000000
//
// Lines that do not begin with '(' are ignored, as canplayer ignores them.
// The frame takes ID#DATA as `send` does (frame_text.h), so three digits are
// an 11-bit identifier and eight a 29-bit one; "ID##F DATA" (CAN FD) keeps its
// data. Remote frames ("ID#R") and error frames (an eight-digit identifier
// with the error flag 20000000) have no Brivet form: they are counted, not
// played.
#include "frame_text.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace brivet {

struct LoggedFrame {
    int64_t timeUs = 0;      // the line's time in microseconds
    std::string interface;   // "ch1", "can0"
    BusMessage message;
    size_t line = 0;         // line number in the file, from 1
};

struct ReplayLog {
    std::vector<LoggedFrame> frames;
    uint64_t remote = 0, error = 0;  // lines left out
};

// Reads a whole log; false with *error ("line 12: ...") at the first line
// that begins with '(' and is no log line.
bool ReadReplayLog(std::istream& in, ReplayLog* log, std::string* error);

}  // namespace brivet
