#pragma once
// `brivet dump`: the frames a session receives, one line each, as candump
// shows a CAN bus.
//
//   (  12.345678)  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00     a data frame
//   (  12.350000)  ch2  event 1 (Bus off)  [2]  00 01                an event, with its data
//                  text  hello                                       a text frame
//
// The time in brackets is the frame's device timestamp (a microsecond count,
// see FormatDeviceTime); text frames carry none. Data frames also go to the
// log in candump's log format, stamped with the host's clock when the frame
// was taken from the queue (events and texts have no log form). The log holds
// classic CAN frames only; data frames without that form are counted instead.
#include "frame_text.h"

#include <zrbrivet/zrbrivet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace brivet {

// Writes the line of each frame that belongs to the dump.
class FrameFormatter {
public:
    // channels: the dumped channel numbers (data and event frames from others are
    // left out); log may be null.
    FrameFormatter(const std::vector<unsigned>& channels, std::ostream& out, std::ostream* log);
    void SetEventNames(unsigned channel, std::map<unsigned, std::string> names);

    enum class Kind { Skipped, Data, Event, Text };
    Kind Write(const zrFrame& frame, std::chrono::system_clock::time_point received);
    Kind Write(const zrFrame& frame) { return Write(frame, std::chrono::system_clock::now()); }

    // Data frames that the log has no line for (see LogForm), by reason.
    uint64_t LeftOutOfLog(LogSkip why) const { return m_leftOut[static_cast<size_t>(why)]; }
    // "3 frames not in the log (...): 1 without identifier, 2 with more than 8 data bytes"; empty when none.
    std::string LeftOutSummary() const;

private:
    const std::string* Name(unsigned char source, unsigned char channel) const;

    std::map<unsigned, std::string> m_names;  // channel -> padded "chN"
    std::map<unsigned, std::string> m_logNames;
    std::map<unsigned, std::map<unsigned, std::string>> m_events;
    std::ostream& m_out;
    std::ostream* m_log;
    zrDataFrame m_data;
    zrEventFrame m_event;
    zrTextFrame m_text;
    BusMessage m_message;
    std::string m_line;
    uint64_t m_leftOut[4] = {};
};

struct DumpOptions {
    uint64_t count = 0;        // stop after this many lines (0: no limit)
    uint32_t durationMs = 0;   // stop after this time (0: no limit)
    bool events = false;       // switch on every event of the channels and show them
    unsigned int commandTimeoutMs = 1000;  // restored on the session afterwards
    unsigned int pollMs = 100;  // longest wait for one frame before the stop conditions are checked again
};

struct DumpResult {
    uint64_t data = 0, events = 0, texts = 0;
    bool ok = true;
    std::string failed;         // the operation that failed
    unsigned int code = 0;      // its status
    std::string text;
};

// Opens every channel (CMD_INIT 0, so that the device sends the session the
// channel's traffic; with events also every event and the event names), then
// writes frames until the count or duration is reached or *stop turns true.
DumpResult RunDump(zrBrivet& session, const std::vector<zrChannel*>& channels, const DumpOptions& options,
                   FrameFormatter& formatter, const std::atomic<bool>* stop);

}  // namespace brivet
