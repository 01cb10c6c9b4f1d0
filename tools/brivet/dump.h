#pragma once
// `brivet dump`: the frames a session receives, one line each, as candump
// shows a CAN bus.
//
//   (  12.345678)  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00     a data frame
//   (  12.350000)  ch2  event 1 (Bus off)  [2]  00 01                an event, with its data
//                  text  hello                                       a text frame
//
// The time in brackets is the frame's device timestamp (a microsecond count,
// see FormatDeviceTime) or, as candump's -t chooses, the host's clock when the
// frame was taken from the queue (TimeMode); text frames carry none. Data frames also go to the
// log in candump's log format, stamped with the host's clock when the frame
// was taken from the queue (events and texts have no log form). The log holds
// classic CAN frames only; data frames without that form are counted instead.
#include "dump_filter.h"
#include "frame_text.h"
#include "stop_flag.h"

#include <zrbrivet/zrbrivet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

// The time at the start of a display line, as candump's -t letters choose.
enum class TimeMode {
    Device,        // H: the device's timestamp, "(  12.345678)" (candump -H reads the hardware's)
    Absolute,      // a: host time in seconds since 1970, "(1715000000.123456)"
    AbsoluteDate,  // A: host time with the date, local, "(2024-05-06 14:33:20.123456)"
    Delta,         // d: host time since the previous frame's, "(000.001234)"
    Zero,          // z: host time since the first frame's, "(012.345678)"
};
// The mode of a -t letter; none for another text.
std::optional<TimeMode> TimeModeOf(std::string_view letter);
// The bracketed time of a line. previous and first are the host times of the
// line before and of the first line (the time itself for the first line).
std::string FormatLineTime(TimeMode mode, uint32_t deviceTimestamp, std::chrono::system_clock::time_point received,
                           std::chrono::system_clock::time_point previous, std::chrono::system_clock::time_point first);

// Writes the line of each frame that belongs to the dump.
class FrameFormatter {
public:
    // channels: the dumped channel numbers (data and event frames from others are
    // left out); log may be null.
    FrameFormatter(const std::vector<unsigned>& channels, std::ostream& out, std::ostream* log);
    void SetEventNames(unsigned channel, std::map<unsigned, std::string> names);
    // The channel's data frames pass its ID filters (dump_filter.h), its events
    // the event mask (when it has one) before they are shown and logged.
    void SetFilter(const ChannelFilter& filter);
    void SetTimeMode(TimeMode mode) { m_time = mode; }
    // Flushes the display after every line (standard output that is no terminal
    // is otherwise buffered, and `brivet dump 1 | grep 7E8` would wait for it).
    // log: the log's lines as well, each before its display line is written
    // (a log on standard output, or a log file that must hold every line shown
    // whatever ends the program). Otherwise the dump flushes both after each
    // batch of frames (Flush).
    void SetFlushEachLine(bool on, bool log = false) {
        m_flush = on;
        m_flushLog = log;
    }

    // Hands what the log and the display hold to their files (the log first).
    void Flush();

    enum class Kind { Skipped, Data, Event, Text };
    Kind Write(const zrFrame& frame, std::chrono::system_clock::time_point received);
    Kind Write(const zrFrame& frame) { return Write(frame, std::chrono::system_clock::now()); }

    // Data frames that the log has no line for (see LogForm), by reason.
    uint64_t LeftOutOfLog(LogSkip why) const { return m_leftOut[static_cast<size_t>(why)]; }
    // "3 frames not in the log (...): 1 without identifier, 2 with more than 8 data bytes"; empty when none.
    std::string LeftOutSummary() const;

private:
    const std::string* Name(unsigned char source, unsigned char channel) const;
    // Starts m_line with the line's time.
    void StartLine(uint32_t deviceTimestamp, std::chrono::system_clock::time_point received);
    void Show();

    std::map<unsigned, std::string> m_names;  // channel -> padded "chN"
    std::map<unsigned, std::string> m_logNames;
    std::map<unsigned, std::map<unsigned, std::string>> m_events;
    std::map<unsigned, ChannelFilter> m_filters;
    TimeMode m_time = TimeMode::Device;
    bool m_flush = false, m_flushLog = false;
    std::optional<std::chrono::system_clock::time_point> m_first, m_previous;
    std::ostream& m_out;
    std::ostream* m_log;
    zrDataFrame m_data;
    zrEventFrame m_event;
    zrTextFrame m_text;
    BusMessage m_message;
    std::string m_line, m_logLine;  // reused, so that a line costs no allocation
    uint64_t m_leftOut[4] = {};
};

struct DumpOptions {
    uint64_t count = 0;        // stop after this many lines (0: no limit)
    uint32_t durationMs = 0;   // stop after this time (0: no limit)
    bool events = false;       // switch on every event of the channels and show them
    // The channels' filters (at most one per channel; channels without one take
    // everything). ID filters go to the device as far as it can run them and
    // the formatter applies them all; an event mask switches on its events.
    std::vector<ChannelFilter> filters;
    unsigned int commandTimeoutMs = 1000;  // the session's time-out for the channel commands
    // The library's one-time receive report (status 10 while the session stays
    // active, such as a frame it dropped): shown here, and the dump goes on.
    std::function<void(const std::string&)> onReport;
};

struct DumpResult {
    uint64_t data = 0, events = 0, texts = 0;
    bool ok = true;
    std::string failed;         // the operation that failed
    unsigned int code = 0;      // its status
    std::string text;
    // Remarks for stderr, such as a channel whose filters the device refused
    // (the host applies them all the same).
    std::vector<std::string> notes;
};

// Opens every channel (CMD_INIT 0, so that the device sends the session the
// channel's traffic; with events also every event and the event names, with an
// event mask its events; with ID filters the device filters that narrow the
// traffic, see DeviceTests), then
// writes frames until the count or duration is reached or *stop is set. It
// waits for frames in the session's waiting receive, which the stop request
// ends at once: an idle dump does not wake.
// A receive report of the library goes to options.onReport and the dump goes
// on; only the end of the session (a lost connection) ends it with a failure,
// after the frames queued before the end were written.
DumpResult RunDump(zrBrivet& session, const std::vector<zrChannel*>& channels, const DumpOptions& options,
                   FrameFormatter& formatter, const StopFlag* stop);

}  // namespace brivet
