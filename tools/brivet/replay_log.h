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

// The longest line read: the longest frame a channel may carry, written with
// a dot between bytes, fits with room to spare.
constexpr size_t kMaxLogLine = 32768;

// Reads a log one line at a time, so that its memory stays the same whatever
// the log's size, and a pipe's lines come as they are written.
class ReplayReader {
public:
    explicit ReplayReader(std::istream& in);
    enum class Next { Frame, End, Error };
    // The next frame line. Error: *error says why ("line 12: ..."): a line
    // that begins with '(' and is no log line, a line longer than kMaxLogLine,
    // or a read that failed.
    Next Read(LoggedFrame* frame, std::string* error);
    uint64_t remoteFrames = 0, errorFrames = 0;  // lines left out so far
    bool readFailed = false;  // the Error was a read that failed, not a line

private:
    std::istream& m_in;
    std::string m_line;  // kMaxLogLine + 1 bytes, taken once
    size_t m_number = 0;
};

struct ReplayLog {
    std::vector<LoggedFrame> frames;
    uint64_t remote = 0, error = 0;  // lines left out
};

// Reads a whole log; false with *error ("line 12: ...") at the first line
// that begins with '(' and is no log line.
bool ReadReplayLog(std::istream& in, ReplayLog* log, std::string* error);

}  // namespace brivet
