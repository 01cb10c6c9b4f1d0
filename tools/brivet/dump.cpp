// The dump loop and the lines of received frames.
#include "dump.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace brivet {

namespace {

// One byte less than the buffer is offered and the buffer starts zeroed, so the text ends in a
// zero byte even when it fills the space. Trailing blanks and colons are cut so that the text can
// stand inside a longer message.
std::string StatusText(const zrBrivetLibObject& object, unsigned int* code) {
    char text[128] = {};
    object.GetLastOpStatus(code, text, sizeof text - 1);
    std::string s = text;
    while (!s.empty() && (s.back() == ' ' || s.back() == ':')) s.pop_back();
    return s;
}

// Pass filters of one header test each, everything else blocked: the device
// sends only what may pass. The status text of a refusal, after which the
// device's filtering is off again (the host filters alone); empty when done.
std::string DeviceFilters(zrChannel& channel, const std::vector<HeaderTest>& tests) {
    unsigned int code = 0;
    for (const HeaderTest& t : tests) {
        // The size of the pattern is used for the mask too, so each test must bring a mask at
        // least as long as its pattern.
        zrFilterblock block;
        zrFilter filter;
        if (!block.SetByteOffset(0) || !block.SetDataType(0) || !block.SetOperator(0) ||
            !block.SetValues(static_cast<unsigned short>(t.pattern.size()), t.pattern.data(), t.mask.data()) ||
            !filter.AddFilterblock(block) || !filter.SetAction(1) || !filter.SetActive(true))
            return StatusText(block, &code);
        if (!channel.AddFilter(&filter)) {
            // The status is fetched before the filter mode is reset, since it describes the last
            // operation and the reset is another one. Fetching it also fills in code for the line
            // returned.
            std::string text = StatusText(channel, &code);
            channel.SetFilterMode(0);
            return "status " + std::to_string(code) + ": " + text;
        }
    }
    // Mode 1 applies the filters, default action 0 blocks what none passes.
    if (!channel.SetDefaultFilterAction(0) || !channel.SetFilterMode(1)) {
        std::string text = StatusText(channel, &code);
        channel.SetFilterMode(0);
        return "status " + std::to_string(code) + ": " + text;
    }
    return {};
}

}  // namespace

// The letters differ by case, a from A, and anything else, longer texts included, gives no mode.
std::optional<TimeMode> TimeModeOf(std::string_view letter) {
    if (letter == "H") return TimeMode::Device;
    if (letter == "a") return TimeMode::Absolute;
    if (letter == "A") return TimeMode::AbsoluteDate;
    if (letter == "d") return TimeMode::Delta;
    if (letter == "z") return TimeMode::Zero;
    return std::nullopt;
}

namespace {

// The bracketed time of a line (see FormatLineTime), appended to out.
void AppendLineTime(std::string& out, TimeMode mode, uint32_t deviceTimestamp,
                    std::chrono::system_clock::time_point received, std::chrono::system_clock::time_point previous,
                    std::chrono::system_clock::time_point first) {
    using std::chrono::microseconds;
    // The host's clock can be set back between two frames. A negative span is shown as 0, because
    // as an unsigned number it would turn into a huge one.
    const auto us = [](std::chrono::system_clock::duration d) {
        const long long n = std::chrono::duration_cast<microseconds>(d).count();
        return n < 0 ? 0ull : static_cast<unsigned long long>(n);
    };
    char text[64];
    switch (mode) {
        // Only this mode uses the device's own timestamp; the others work with the host's receive
        // time.
        case TimeMode::Device: AppendDeviceTime(out, deviceTimestamp); return;
        case TimeMode::Absolute: {
            const unsigned long long n = us(received.time_since_epoch());
            // Seconds and microseconds are padded to fixed widths so that lines align, for example
            // (1700000000.123456).
            std::snprintf(text, sizeof text, "(%010llu.%06llu)", n / 1000000, n % 1000000);
            break;
        }
        case TimeMode::AbsoluteDate: {
            const unsigned long long n = us(received.time_since_epoch());
            const std::time_t seconds = static_cast<std::time_t>(n / 1000000);
            char date[32] = "";
            // Local time, not UTC. If the conversion fails, the date stays empty and only the
            // fraction is shown.
            if (const std::tm* local = std::localtime(&seconds))
                std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", local);
            std::snprintf(text, sizeof text, "(%s.%06llu)", date, n % 1000000);
            break;
        }
        case TimeMode::Delta:
        case TimeMode::Zero: {
            // The two modes differ only in the reference time. A frame 1.5 s after it shows
            // (001.500000); from 1000 s on the field grows wider and nothing is cut off.
            const unsigned long long n = us(received - (mode == TimeMode::Delta ? previous : first));
            std::snprintf(text, sizeof text, "(%03llu.%06llu)", n / 1000000, n % 1000000);
            break;
        }
        default: return;
    }
    out += text;
}

}  // namespace

std::string FormatLineTime(TimeMode mode, uint32_t deviceTimestamp, std::chrono::system_clock::time_point received,
                           std::chrono::system_clock::time_point previous, std::chrono::system_clock::time_point first) {
    std::string text;
    // The work is in AppendLineTime, so that the formatter can append to a line buffer it keeps
    // while other callers get a string.
    AppendLineTime(text, mode, deviceTimestamp, received, previous, first);
    return text;
}

FrameFormatter::FrameFormatter(const std::vector<unsigned>& channels, std::ostream& out, std::ostream* log)
    : m_out(out), m_log(log) {
    // The names shown are made with the width of the longest one, so that the columns line up; the
    // names for the log are kept plain. The keys of m_names also decide which channels are shown
    // at all, see Name.
    size_t width = 0;
    for (unsigned c : channels) width = std::max(width, ChannelName(c).size());
    for (unsigned c : channels) {
        m_names[c] = ChannelName(c, width);
        m_logNames[c] = ChannelName(c);
    }
}

void FrameFormatter::SetEventNames(unsigned channel, std::map<unsigned, std::string> names) {
    m_events[channel] = std::move(names);
}

// There is one filter per channel: a second one for the same channel replaces the first.
void FrameFormatter::SetFilter(const ChannelFilter& filter) { m_filters[filter.channel] = filter; }

void FrameFormatter::StartLine(uint32_t deviceTimestamp, std::chrono::system_clock::time_point received) {
    // The first line is its own reference, so Delta and Zero both begin at 0.
    if (!m_first) m_first = m_previous = received;
    m_line.clear();
    AppendLineTime(m_line, m_time, deviceTimestamp, received, *m_previous, *m_first);
    // Write calls this only for frames that passed the filters, so a delta is the time since the
    // last data or event line shown, not since the last frame on the bus.
    m_previous = received;
}

void FrameFormatter::Show() {
    // The whole line goes out in one write, its newline included.
    m_out.write(m_line.data(), static_cast<std::streamsize>(m_line.size()));
    if (m_flush) m_out.flush();
}

void FrameFormatter::Flush() {
    // The log is flushed before the display, the same order in which Write hands out the lines.
    if (m_log) m_log->flush();
    m_out.flush();
}

// Null for a frame that does not come from a channel, or comes from one this dump was not asked
// for; Write skips both.
const std::string* FrameFormatter::Name(unsigned char source, unsigned char channel) const {
    if (source != zrNode::Channel) return nullptr;
    const auto it = m_names.find(channel);
    return it == m_names.end() ? nullptr : &it->second;
}

// The kind returned tells RunDump what to count. Skipped means that nothing was shown and nothing
// logged.
FrameFormatter::Kind FrameFormatter::Write(const zrFrame& frame, std::chrono::system_clock::time_point received) {
    unsigned char type = 0, source = 0, channel = 0;
    frame.GetFrameType(&type);
    frame.GetSrc(&source);
    frame.GetSrcChannel(&channel);
    switch (type) {
        case zrFrame::Data: {
            const std::string* name = Name(source, channel);
            if (!name) return Kind::Skipped;
            m_data = frame;
            if (!MessageFromFrame(m_data, &m_message)) return Kind::Skipped;
            // The filter is applied here whether or not the device filters too, so the output is
            // the same when the device refused its filters. It comes before the log, so a blocked
            // frame is in neither place.
            if (const auto f = m_filters.find(channel); f != m_filters.end() && !Passes(f->second, m_message.header))
                return Kind::Skipped;
            unsigned int timestamp = 0;
            m_data.GetTimestamp(&timestamp);
            // The log's line goes first, so that no line is ever shown that the log has not been given.
            if (m_log) {
                if (const LogSkip why = LogForm(m_message); why != LogSkip::None) {
                    // A frame the log format cannot hold is counted under its reason and still
                    // shown below.
                    ++m_leftOut[static_cast<size_t>(why)];
                } else {
                    const auto us =
                        std::chrono::duration_cast<std::chrono::microseconds>(received.time_since_epoch()).count();
                    m_logLine.clear();
                    AppendLogLine(m_logLine, us / 1000000, static_cast<uint32_t>(us % 1000000), m_logNames[channel],
                                  m_message);
                    m_logLine += '\n';
                    m_log->write(m_logLine.data(), static_cast<std::streamsize>(m_logLine.size()));
                    if (m_flushLog) m_log->flush();
                }
            }
            StartLine(timestamp, received);
            AppendDisplayLine(m_line, *name, m_message);
            m_line += '\n';
            Show();
            return Kind::Data;
        }
        case zrFrame::Event: {
            const std::string* name = Name(source, channel);
            if (!name) return Kind::Skipped;
            m_event = frame;
            unsigned char id = 0;
            unsigned int timestamp = 0;
            m_event.GetEventId(&id);
            // A filter without an event selection lets the channel's events pass.
            if (const auto f = m_filters.find(channel); f != m_filters.end() && f->second.events &&
                                                         !EventSelected(*f->second.events, id))
                return Kind::Skipped;
            m_event.GetTimestamp(&timestamp);
            std::vector<uint8_t> data(zrFrame::kMaxBody);
            size_t got = 0;
            m_event.GetData(data.data(), data.size(), &got);
            // The buffer is made for the largest body and then cut to what arrived. got starts at
            // 0, so when nothing is reported as copied the line ends without a length and bytes.
            data.resize(got);
            StartLine(timestamp, received);
            m_line += "  " + *name + "  event " + std::to_string(id);
            // The meaning is an extra: an event whose id has no known name is shown with its
            // number alone.
            if (const auto names = m_events.find(channel); names != m_events.end()) {
                if (const auto meaning = names->second.find(id); meaning != names->second.end())
                    m_line += " (" + meaning->second + ")";
            }
            if (!data.empty()) m_line += "  [" + std::to_string(data.size()) + "]  " + HexText(data, " ");
            m_line += '\n';
            Show();
            return Kind::Event;
        }
        case zrFrame::Text: {
            m_text = frame;
            std::string text;
            m_text.GetData(&text);
            // The text ends at its first zero byte; what follows is padding as far as the line is
            // concerned.
            text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            const auto epoch = std::chrono::system_clock::time_point{};
            // A text gets blanks in place of a time, as many as a time in the current mode takes:
            // 12 for Delta, the length of (000.000000). StartLine is not called, so texts do not
            // disturb the deltas.
            m_line = std::string(FormatLineTime(m_time, 0, epoch, epoch, epoch).size(), ' ') + "  text  " + text + '\n';
            Show();
            return Kind::Text;
        }
        default: return Kind::Skipped;
    }
}

// Empty when no frame was left out. With 3 frames without identifier and 1 with long data it
// starts with "4 frames" and ends with "3 without identifier, 1 with more than 8 data bytes".
std::string FrameFormatter::LeftOutSummary() const {
    const std::pair<LogSkip, const char*> reasons[] = {
        {LogSkip::NoIdentifier, "without identifier"},
        {LogSkip::NotCanIdentifier, "with a header that is no 11- or 29-bit CAN identifier"},
        {LogSkip::LongData, "with more than 8 data bytes"}};
    uint64_t total = 0;
    std::string parts;
    for (const auto& [why, text] : reasons) {
        const uint64_t n = LeftOutOfLog(why);
        if (n == 0) continue;
        total += n;
        parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + text;
    }
    if (total == 0) return {};
    return std::to_string(total) + (total == 1 ? " frame" : " frames") +
           " not in the log (it holds classic CAN frames only): " + parts;
}

// Each channel is set up in turn, and the first failure there ends the dump before any frame is
// taken. The loop then runs until a stop request, the count, the duration or the end of the
// session.
DumpResult RunDump(zrBrivet& session, const std::vector<zrChannel*>& channels, const DumpOptions& options,
                   FrameFormatter& formatter, const StopFlag* stop) {
    DumpResult result;
    // The status is read from the object whose call failed, so the one that reported the failure
    // must be passed.
    auto fail = [&](const std::string& what, const zrBrivetLibObject& object) {
        result.ok = false;
        result.failed = what;
        result.text = StatusText(object, &result.code);
        return result;
    };
    for (zrChannel* channel : channels) {
        unsigned char number = 0;
        channel->GetNodeId(&number);
        const std::string name = ChannelName(number);
        const auto filter = std::find_if(options.filters.begin(), options.filters.end(),
                                         [&](const ChannelFilter& f) { return f.channel == number; });
        const ChannelFilter* f = filter == options.filters.end() ? nullptr : &*filter;
        // The formatter gets the filter in any case; what the device takes later only reduces the
        // traffic.
        if (f) formatter.SetFilter(*f);
        if (!channel->Init(0)) return fail(name + ": opening the channel", *channel);
        const bool someEvents = f && f->events && *f->events != 0;
        // A full mask is treated like the option for all events, so one call replaces switching on
        // each type.
        const bool allEvents = options.events || (someEvents && *f->events == 0xFFFFFFFFu);
        if (allEvents || someEvents) {
            std::map<unsigned, std::string> names;
            std::vector<zrEventType> types;
            zrEventType type;
            for (bool more = channel->GetFirstEventType(&type); more; more = channel->GetNextEventType(&type)) {
                std::string meaning = type.GetMeaning();
                meaning.resize(meaning.find('\0') == std::string::npos ? meaning.size() : meaning.find('\0'));
                names[type.GetId()] = meaning;
                // type is filled anew by each step of the iteration, so a copy is kept for
                // switching the events on afterwards.
                types.push_back(type);
            }
            formatter.SetEventNames(number, std::move(names));
            if (allEvents) {
                if (!channel->ReportAllEvents(true)) return fail(name + ": switching events on", *channel);
            } else {
                // Only types the device lists are switched on; a selected number it does not list
                // is passed over without an error.
                for (const zrEventType& t : types) {
                    if (EventSelected(*f->events, t.GetId()) && !channel->ReportEventType(t, true))
                        return fail(name + ": switching event " + std::to_string(t.GetId()) + " on", *channel);
                }
            }
        }
        if (f) {
            // Without a result here the filter has no form for the device, and the formatter alone
            // applies it.
            if (const auto tests = DeviceTests(*f)) {
                if (const std::string refused = DeviceFilters(*channel, *tests); !refused.empty())
                    result.notes.push_back(name + ": the device took not all filters (" + refused +
                                           "); they apply on the host");
            }
        }
    }

    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(options.durationMs);
    // The stop request ends a wait in progress.
    zrWaitStop waitStop;
    // Declared after waitStop and therefore destroyed before it, since the function it is given
    // refers to waitStop.
    StopFlag::Watch wake;
    if (stop) wake = stop->OnSet([&waitStop] { waitStop.Stop(); });
    zrFrame frame;
    const auto counted = [&] {
        // Skipped frames do not count, so -n style limits mean lines shown, whether data, events
        // or texts.
        return options.count != 0 && result.data + result.events + result.texts >= options.count;
    };
    const auto take = [&](const zrFrame& f) {
        switch (formatter.Write(f)) {
            case FrameFormatter::Kind::Data: ++result.data; break;
            case FrameFormatter::Kind::Event: ++result.events; break;
            case FrameFormatter::Kind::Text: ++result.texts; break;
            case FrameFormatter::Kind::Skipped: break;
        }
    };
    // Frames are taken as long as some are queued. When the queue runs empty
    // after some were taken, what was shown goes to the files and the dump
    // gathers the next ones: its wait ends once kGatherFrames are queued or
    // kGatherMs have passed, so that a busy bus wakes it once per batch rather
    // than once per frame. When a gathering finds nothing, the dump waits for
    // the next frame without a limit (until the duration ends, or the stop request).
    constexpr size_t kGatherFrames = 64;
    constexpr unsigned int kGatherMs = 10;
    // Wait blocks for a frame, Drain takes what is queued without waiting, and Gather flushes and
    // lets a batch build up. After a burst of three frames the way is Wait, Drain until empty,
    // Gather, Drain, and back to Wait if that finds nothing.
    enum class Next { Wait, Drain, Gather };
    Next next = Next::Wait;
    // Whether a frame came since the last time the queue was found empty; it decides between
    // Gather and Wait.
    bool took = false;
    for (;;) {
        if (stop && stop->load()) break;
        if (counted()) break;
        unsigned int wait = zrWaitForever;
        if (options.durationMs != 0) {
            const auto now = clock::now();
            if (now >= end) break;
            // The conversion cuts off fractions, so 0.4 ms left would become a wait of 0 and the
            // loop would spin until the end. The added one makes it 1 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            // The limit stays one below zrWaitForever, so that a very long duration is not taken
            // for a wait without end.
            wait = static_cast<unsigned int>(std::min<long long>(left, zrWaitForever - 1));
        }
        if (next == Next::Gather) {
            formatter.Flush();
            // The gathering never outlasts the duration: with 3 ms left it waits 3 ms instead of
            // 10.
            const zrWaitOutcome g = session.WaitQueued(kGatherFrames, std::min(kGatherMs, wait), &waitStop);
            if (g.end == zrWaitEnd::Stopped) break;
            if (g.end == zrWaitEnd::Report && options.onReport) options.onReport(g.text);
            next = Next::Drain;  // frames, a time-out or a lost session: the next receive finds out
            continue;
        }
        const zrWaitOutcome o = session.WaitFrame(&frame, next == Next::Drain ? 0 : wait, &waitStop);
        if (o.Got()) {
            take(frame);
            took = true;
            next = Next::Drain;
            continue;
        }
        if (o.end == zrWaitEnd::TimedOut) {
            // Only an empty queue after frames leads to a gathering. A time-out in Wait, or in a
            // Drain that took nothing, goes back to Wait, where the duration is checked again.
            next = next == Next::Drain && took ? Next::Gather : Next::Wait;
            took = false;
            continue;
        }
        if (o.end == zrWaitEnd::Stopped) break;
        if (o.end == zrWaitEnd::Report) {
            // The library's one-time report of something it dropped: the
            // session goes on, and so does the dump (with the frames queued behind it).
            if (options.onReport) options.onReport(o.text);
            // next and took stay as they are, so draining goes on where the report interrupted it.
            continue;
        }
        // The session has ended: the frames it had received before are still
        // queued and belong to the dump.
        while (!counted() && session.WaitFrame(&frame, 0).Got()) take(frame);
        result.ok = false;
        result.failed = "receiving";
        result.code = o.code;
        result.text = o.text;
        while (!result.text.empty() && (result.text.back() == ' ' || result.text.back() == ':'))
            result.text.pop_back();
        break;
    }
    // Lines written since the last gathering may still be buffered, and each way out of the loop
    // passes here.
    formatter.Flush();
    // Commands the caller sends after the dump run under this time limit.
    session.SetTimeout(options.commandTimeoutMs);
    return result;
}

}  // namespace brivet
