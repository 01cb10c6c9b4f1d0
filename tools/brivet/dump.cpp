// The dump loop and the lines of received frames.
#include "dump.h"

#include <algorithm>

namespace brivet {

namespace {

std::string StatusText(const zrBrivetLibObject& object, unsigned int* code) {
    char text[128] = {};
    object.GetLastOpStatus(code, text, sizeof text - 1);
    return text;
}

}  // namespace

FrameFormatter::FrameFormatter(const std::vector<unsigned>& channels, std::ostream& out, std::ostream* log)
    : m_out(out), m_log(log) {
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

const std::string* FrameFormatter::Name(unsigned char source, unsigned char channel) const {
    if (source != zrNode::Channel) return nullptr;
    const auto it = m_names.find(channel);
    return it == m_names.end() ? nullptr : &it->second;
}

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
            unsigned int timestamp = 0;
            m_data.GetTimestamp(&timestamp);
            m_line = FormatDeviceTime(timestamp);
            m_line += FormatDisplayLine(*name, m_message);
            m_line += '\n';
            m_out << m_line;
            if (m_log) {
                if (const LogSkip why = LogForm(m_message); why != LogSkip::None) {
                    ++m_leftOut[static_cast<size_t>(why)];
                    return Kind::Data;
                }
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(received.time_since_epoch()).count();
                *m_log << FormatLogLine(us / 1000000, static_cast<uint32_t>(us % 1000000), m_logNames[channel], m_message)
                       << '\n';
            }
            return Kind::Data;
        }
        case zrFrame::Event: {
            const std::string* name = Name(source, channel);
            if (!name) return Kind::Skipped;
            m_event = frame;
            unsigned char id = 0;
            unsigned int timestamp = 0;
            m_event.GetEventId(&id);
            m_event.GetTimestamp(&timestamp);
            std::vector<uint8_t> data(zrFrame::kMaxBody);
            size_t got = 0;
            m_event.GetData(data.data(), data.size(), &got);
            data.resize(got);
            m_line = FormatDeviceTime(timestamp) + "  " + *name + "  event " + std::to_string(id);
            if (const auto names = m_events.find(channel); names != m_events.end()) {
                if (const auto meaning = names->second.find(id); meaning != names->second.end())
                    m_line += " (" + meaning->second + ")";
            }
            if (!data.empty()) m_line += "  [" + std::to_string(data.size()) + "]  " + HexText(data, " ");
            m_out << m_line << '\n';
            return Kind::Event;
        }
        case zrFrame::Text: {
            m_text = frame;
            std::string text;
            m_text.GetData(&text);
            text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            m_out << std::string(FormatDeviceTime(0).size(), ' ') << "  text  " << text << '\n';
            return Kind::Text;
        }
        default: return Kind::Skipped;
    }
}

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

DumpResult RunDump(zrBrivet& session, const std::vector<zrChannel*>& channels, const DumpOptions& options,
                   FrameFormatter& formatter, const std::atomic<bool>* stop) {
    DumpResult result;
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
        if (!channel->Init(0)) return fail(name + ": opening the channel", *channel);
        if (options.events) {
            std::map<unsigned, std::string> names;
            zrEventType type;
            for (bool more = channel->GetFirstEventType(&type); more; more = channel->GetNextEventType(&type)) {
                std::string meaning = type.GetMeaning();
                meaning.resize(meaning.find('\0') == std::string::npos ? meaning.size() : meaning.find('\0'));
                names[type.GetId()] = meaning;
            }
            formatter.SetEventNames(number, std::move(names));
            if (!channel->ReportAllEvents(true)) return fail(name + ": switching events on", *channel);
        }
    }

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::milliseconds(options.durationMs);
    unsigned int wait = 0;
    zrFrame frame;
    for (;;) {
        if (stop && stop->load()) break;
        if (options.count != 0 && result.data + result.events + result.texts >= options.count) break;
        unsigned int next = options.pollMs;
        if (options.durationMs != 0) {
            const auto now = clock::now();
            if (now >= end) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            next = static_cast<unsigned int>(std::min<long long>(next, left));
        }
        if (next != wait) {
            session.SetTimeout(next);
            wait = next;
        }
        if (!session.RecvFrame(&frame, false)) {
            unsigned int code = 0;
            session.GetLastOpStatus(&code, nullptr);
            if (code == zrStatus::TimedOut) continue;
            fail("receiving", session);
            session.SetTimeout(options.commandTimeoutMs);
            return result;
        }
        switch (formatter.Write(frame)) {
            case FrameFormatter::Kind::Data: ++result.data; break;
            case FrameFormatter::Kind::Event: ++result.events; break;
            case FrameFormatter::Kind::Text: ++result.texts; break;
            case FrameFormatter::Kind::Skipped: break;
        }
    }
    session.SetTimeout(options.commandTimeoutMs);
    return result;
}

}  // namespace brivet
