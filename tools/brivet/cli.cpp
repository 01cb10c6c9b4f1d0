// The brivet subcommands: command line (CLI11), one session per run, output.
#include "cli.h"

#include "dump.h"
#include "frame_text.h"
#include "net_reason.h"
#include "schedule_text.h"
#include "socketcand_server.h"

#include <zrbrivet/zrbrivet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brivet {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The context of the program-service commands that the tool sends itself
// (the library keeps a started program's client id to itself).
constexpr unsigned char kProgramContext = 0xB7;
constexpr unsigned char kCmdProgramStart = 0x94;
constexpr unsigned char kCmdProgramStop = 0x95;

// Responses from the program service during an upload: one per block (and
// per description and options command), counted for the progress bar.
std::atomic<uint64_t> g_programResponses{0};
void OnProgramResponse() { ++g_programResponses; }

struct Global {
    std::string host = "127.0.0.1";
    unsigned port = 7000;
    std::string user = "brivet";
    unsigned timeout = 1000;
};

// The library's text without the separator it leaves at the end of some messages.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == ':' || text.back() == '.')) text.pop_back();
    return text;
}

std::string TextField(std::string text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

std::string Hex32(uint64_t v) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%08llX", static_cast<unsigned long long>(v));
    return s;
}

// One run: the session, its channels and the error reporting.
class Tool {
public:
    Tool(Io& io, const Global& g) : m_io(io), m_global(g) {}
    ~Tool() {
        if (m_session.SessionActive()) m_session.EndSession(true);
    }

    // Prints "brivet: what: status N: text" for the object's last status.
    int Fail(const std::string& what, const zrBrivetLibObject& object) {
        unsigned int code = 0;
        char text[128] = {};
        object.GetLastOpStatus(&code, text, sizeof text - 1);
        return Fail(what, code, text);
    }
    int Fail(const std::string& what, unsigned int code, const std::string& text) {
        m_io.err << "brivet: " << what << ": status " << code << ": " << Trim(text) << "\n";
        return kExitStatus;
    }
    int Usage(const std::string& text) {
        m_io.err << "brivet: " << text << "\n";
        return kExitUsage;
    }
    int FileError(const std::string& text) {
        m_io.err << "brivet: " << text << "\n";
        return kExitFile;
    }

    // Begins the session; on failure the exit code is in *code.
    bool Open(int* code) {
        std::string password;
        const std::string prompt = "Password for " + m_global.user + "@" + m_global.host + ":" +
                                   std::to_string(m_global.port) + ": ";
        if (!m_io.password || !m_io.password(prompt, &password)) {
            *code = Usage("no password: set BRIVET_PASSWORD or run on a terminal");
            return false;
        }
        m_session.SetTimeout(m_global.timeout);
        if (!m_session.BeginSession(m_global.host, m_global.user, password, zrNode::Client,
                                    static_cast<unsigned short>(m_global.port))) {
            unsigned int status = 0;
            char text[128] = {};
            m_session.GetLastOpStatus(&status, text, sizeof text - 1);
            std::string detail = Trim(text);
            // The library says only that the connection failed; the system knows why.
            if (status == zrStatus::LibraryFailure &&
                (detail.rfind("Connect failed", 0) == 0 || detail.rfind("Unable to connect", 0) == 0)) {
                const std::string reason = net::ConnectFailureReason(m_global.host, m_global.port, m_global.timeout);
                if (!reason.empty()) detail += " (" + reason + ")";
            }
            *code = Fail("connecting to " + m_global.host + ":" + std::to_string(m_global.port), status, detail);
            return false;
        }
        return true;
    }

    // Loads the channel with this number from the session's channel records.
    bool Channel(unsigned number, zrChannel* channel, int* code) {
        std::vector<unsigned> present;
        for (bool more = m_session.GetFirstChannel(channel); more; more = m_session.GetNextChannel(channel)) {
            unsigned char id = 0;
            channel->GetNodeId(&id);
            if (id == number) return true;
            present.push_back(id);
        }
        unsigned int status = 0;
        m_session.GetLastOpStatus(&status, nullptr);
        if (status != zrStatus::Unavailable) {
            *code = Fail("reading the channel list", m_session);
            return false;
        }
        std::string have;
        for (unsigned p : present) have += (have.empty() ? "" : " ") + ChannelName(p);
        *code = Fail(ChannelName(number), zrStatus::InvalidChannel,
                     std::string(zrBrivetLibObject::StatusTableText(zrStatus::InvalidChannel)) +
                         " (the device has " + (have.empty() ? "none" : have) + ")");
        return false;
    }

    zrBrivet& Session() { return m_session; }
    Io& io() { return m_io; }
    const Global& global() const { return m_global; }

private:
    Io& m_io;
    const Global& m_global;
    zrBrivet m_session;
};

// ---- subcommands -------------------------------------------------------------------------

int Info(Tool& t) {
    int code = 0;
    if (!t.Open(&code)) return code;
    zrBrivet& s = t.Session();
    std::string name, version, serial, library;
    unsigned char id = 0;
    if (!s.GetName(&name) || !s.GetVersion(&version) || !s.GetSerial(&serial) || !s.GetId(&id))
        return t.Fail("reading the device identity", s);
    zrLibGetVersion(&library);
    unsigned channels = 0;
    for (zrChannel ch; channels == 0 ? s.GetFirstChannel(&ch) : s.GetNextChannel(&ch);) ++channels;
    std::ostream& out = t.io().out;
    out << "device    " << TextField(name) << "\n"
        << "version   " << TextField(version) << "\n"
        << "serial    " << TextField(serial) << "\n"
        << "channels  " << channels << "\n"
        << "client    " << unsigned{id} << "\n"
        << "library   " << library << "\n";
    return kExitOk;
}

int Channels(Tool& t) {
    int code = 0;
    if (!t.Open(&code)) return code;
    zrBrivet& s = t.Session();
    zrChannel ch;
    unsigned count = 0;
    for (bool more = s.GetFirstChannel(&ch); more; more = s.GetNextChannel(&ch), ++count) {
        unsigned char number = 0, type = 0, subtype = 0, slot = 0;
        unsigned short dataMin = 0, dataMax = 0, extraMin = 0, extraMax = 0;
        std::string name, version, serial, security;
        ch.GetNodeId(&number);
        if (!ch.GetName(&name) || !ch.GetVersion(&version) || !ch.GetSerial(&serial) || !ch.GetSecurity(&security) ||
            !ch.GetType(&type) || !ch.GetSubtype(&subtype) || !ch.GetSlot(&slot) || !ch.GetDataMinLen(&dataMin) ||
            !ch.GetDataMaxLen(&dataMax) || !ch.GetExtraMinLen(&extraMin) || !ch.GetExtraMaxLen(&extraMax))
            return t.Fail(ChannelName(number), ch);
        std::string headers;
        size_t length = 0;
        for (bool h = ch.GetFirstValidHeaderLength(&length); h; h = ch.GetNextValidHeaderLength(&length))
            headers += (headers.empty() ? "" : ",") + std::to_string(length);
        t.io().out << ChannelName(number, 5) << " \"" << TextField(name) << "\"  type " << unsigned{type} << "/"
                   << unsigned{subtype} << "  slot " << unsigned{slot} << "  version \"" << TextField(version)
                   << "\"  serial \"" << TextField(serial) << "\"  security \"" << TextField(security) << "\"  data "
                   << dataMin << ".." << dataMax << "  extra " << extraMin << ".." << extraMax << "  headers "
                   << (headers.empty() ? "-" : headers) << "\n";
    }
    unsigned int status = 0;
    s.GetLastOpStatus(&status, nullptr);
    if (status != zrStatus::Unavailable) return t.Fail("reading the channel list", s);
    return kExitOk;
}

// The presets of a channel in the device's order; they are numbered from 1 in that order.
bool Presets(zrChannel& ch, std::vector<zrChannelSpeed>* presets) {
    zrChannelSpeed speed;
    for (bool more = ch.GetFirstPresetSpeed(&speed); more; more = ch.GetNextPresetSpeed(&speed)) presets->push_back(speed);
    unsigned int status = 0;
    ch.GetLastOpStatus(&status, nullptr);
    return status == zrStatus::Unavailable;
}

std::string PresetText(zrChannelSpeed& speed) {
    unsigned char data[64] = {};
    size_t got = 0;
    if (!speed.GetIOCtlData(data, sizeof data, &got)) return "(no data)";
    std::string text = HexText(data, got, "");
    if (got > 0 && got <= 8) {
        uint64_t value = 0;
        for (size_t i = 0; i < got; ++i) value = (value << 8) | data[i];
        text += "  " + std::to_string(value);
    }
    return text;
}

int Speeds(Tool& t, unsigned number) {
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    std::vector<zrChannelSpeed> presets;
    if (!Presets(ch, &presets)) return t.Fail(ChannelName(number) + ": reading the preset speeds", ch);
    zrChannelSpeed now;
    if (!ch.GetSpeed(&now)) return t.Fail(ChannelName(number) + ": reading the speed", ch);
    uint32_t setCode = 0, getCode = 0;
    ch.GetSetSpeedIOCtl(&setCode);
    ch.GetGetSpeedIOCtl(&getCode);
    t.io().out << ChannelName(number) << " preset speeds (IOCtl set " << Hex32(setCode) << ", get " << Hex32(getCode)
               << ", * in force):\n";
    for (size_t i = 0; i < presets.size(); ++i)
        t.io().out << (presets[i] == now ? "* " : "  ") << i + 1 << "  " << PresetText(presets[i]) << "\n";
    return kExitOk;
}

int Speed(Tool& t, unsigned number, std::optional<unsigned> preset) {
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    std::vector<zrChannelSpeed> presets;
    if (!Presets(ch, &presets)) return t.Fail(ChannelName(number) + ": reading the preset speeds", ch);
    const std::string name = ChannelName(number);
    if (preset) {
        if (*preset == 0 || *preset > presets.size())
            return t.Usage(name + " has no preset " + std::to_string(*preset) + " (it has 1.." +
                           std::to_string(presets.size()) + ", see `brivet speeds`)");
        if (!ch.SetSpeed(presets[*preset - 1])) return t.Fail(name + ": setting the speed", ch);
    }
    zrChannelSpeed now;
    if (!ch.GetSpeed(&now)) return t.Fail(name + ": reading the speed", ch);
    const auto it = std::find(presets.begin(), presets.end(), now);
    if (it == presets.end()) {
        t.io().out << name << " speed: no preset in force\n";
    } else {
        t.io().out << name << " speed: preset " << (it - presets.begin()) + 1 << "  " << PresetText(*it) << "\n";
    }
    return kExitOk;
}

struct DumpArgs {
    std::vector<unsigned> channels;
    uint64_t count = 0;
    uint32_t duration = 0;
    bool events = false;
    std::string log;
};

int Dump(Tool& t, const DumpArgs& a) {
    std::ofstream log;
    // "--log -": the log on standard output, in place of the display lines.
    const bool logToOut = a.log == "-";
    if (!a.log.empty() && !logToOut) {
        log.open(a.log, std::ios::out | std::ios::trunc);
        if (!log) return t.FileError("cannot write " + a.log);
    }
    int code = 0;
    if (!t.Open(&code)) return code;
    std::vector<std::unique_ptr<zrChannel>> owned;
    std::vector<zrChannel*> channels;
    for (unsigned number : a.channels) {
        owned.push_back(std::make_unique<zrChannel>());
        if (!t.Channel(number, owned.back().get(), &code)) return code;
        channels.push_back(owned.back().get());
    }
    std::ostream discard(nullptr);
    FrameFormatter formatter(a.channels, logToOut ? discard : t.io().out,
                             logToOut ? &t.io().out : (a.log.empty() ? nullptr : &log));
    DumpOptions options;
    options.count = a.count;
    options.durationMs = a.duration;
    options.events = a.events;
    options.commandTimeoutMs = t.global().timeout;
    const DumpResult r = RunDump(t.Session(), channels, options, formatter, t.io().stop);
    t.io().out.flush();
    if (log.is_open()) {
        log.close();
        if (!log) return t.FileError("writing " + a.log + " failed");
    }
    if (const std::string summary = formatter.LeftOutSummary(); !summary.empty())
        t.io().err << "brivet: " << summary << "\n";
    if (!r.ok) return t.Fail(r.failed, r.code, r.text);
    return kExitOk;
}

// "2 or 4", "1, 2 or 4".
std::string Alternatives(const std::vector<size_t>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
        text += std::to_string(values[i]);
    }
    return text;
}

// Whether the channel record allows the message: a header length of its list,
// data and extra lengths within its limits. *what names what it does not allow.
bool Carries(const zrChannel& ch, const BusMessage& m, std::string* what) {
    std::vector<size_t> headers;
    size_t length = 0;
    for (bool h = ch.GetFirstValidHeaderLength(&length); h; h = ch.GetNextValidHeaderLength(&length))
        headers.push_back(length);
    if (std::find(headers.begin(), headers.end(), m.header.size()) == headers.end()) {
        *what = m.header.empty() ? "a message without identifier" : "a " + std::to_string(m.header.size()) + "-byte identifier";
        *what += headers.empty() ? " (it takes none)" : " (it takes " + Alternatives(headers) + " bytes)";
        return false;
    }
    unsigned short dataMin = 0, dataMax = 0, extraMin = 0, extraMax = 0;
    ch.GetDataMinLen(&dataMin);
    ch.GetDataMaxLen(&dataMax);
    ch.GetExtraMinLen(&extraMin);
    ch.GetExtraMaxLen(&extraMax);
    const auto outside = [what](size_t n, unsigned short lo, unsigned short hi, const char* kind) {
        if (n >= lo && n <= hi) return false;
        *what = std::to_string(n) + " " + kind + " bytes (it takes " + std::to_string(lo) + " to " + std::to_string(hi) + ")";
        return true;
    };
    return !outside(m.data.size(), dataMin, dataMax, "data") && !outside(m.extra.size(), extraMin, extraMax, "extra");
}

int Send(Tool& t, unsigned number, const std::string& text) {
    BusMessage m;
    std::string error;
    if (!ParseFrameText(text, &m, &error)) return t.Usage("bad frame '" + text + "': " + error);
    zrDataFrame frame;
    if (!MessageToFrame(m, &frame, &error)) return t.Usage(error);
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    if (!Carries(ch, m, &error)) return t.Usage(ChannelName(number) + " cannot carry " + error);
    if (!t.Session().SendFrame(&frame, ch)) return t.Fail(ChannelName(number) + ": sending", t.Session());
    return kExitOk;
}

int Loopback(Tool& t, unsigned number, const std::string& state) {
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    if (!ch.EnableLoopback(state == "on")) return t.Fail(ChannelName(number) + ": loopback " + state, ch);
    t.io().out << ChannelName(number) << " loopback " << state << "\n";
    return kExitOk;
}

int Events(Tool& t, unsigned number, const std::string& action, const std::vector<std::string>& ids) {
    std::vector<unsigned> wanted;
    bool all = action != "list" && (ids.empty() || (ids.size() == 1 && ids[0] == "all"));
    if (action == "list" && !ids.empty()) return t.Usage("events list takes no ids");
    if (action != "list" && !all) {
        for (const std::string& id : ids) {
            uint64_t v = 0;
            if (!ParseNumber(id, 255, &v) || v == 0) return t.Usage("bad event id '" + id + "' (1..255 or all)");
            wanted.push_back(static_cast<unsigned>(v));
        }
    }
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    const std::string name = ChannelName(number);
    std::vector<zrEventType> types;
    zrEventType type;
    for (bool more = ch.GetFirstEventType(&type); more; more = ch.GetNextEventType(&type)) types.push_back(type);
    unsigned int status = 0;
    ch.GetLastOpStatus(&status, nullptr);
    if (status != zrStatus::Unavailable) return t.Fail(name + ": reading the event list", ch);
    if (action == "list") {
        for (const zrEventType& e : types)
            t.io().out << "  " << unsigned{e.GetId()} << "  " << TextField(e.GetMeaning()) << "\n";
        return kExitOk;
    }
    const bool on = action == "on";
    if (all) {
        if (!ch.ReportAllEvents(on)) return t.Fail(name + ": all events " + action, ch);
        t.io().out << name << " all events " << action << "\n";
        return kExitOk;
    }
    for (unsigned id : wanted) {
        const auto it = std::find_if(types.begin(), types.end(), [&](const zrEventType& e) { return e.GetId() == id; });
        if (it == types.end()) return t.Usage(name + " has no event " + std::to_string(id) + " (see events list)");
        if (!ch.ReportEventType(*it, on)) return t.Fail(name + ": event " + std::to_string(id) + " " + action, ch);
        t.io().out << name << " event " << id << " (" << TextField(it->GetMeaning()) << ") " << action << "\n";
    }
    return kExitOk;
}

struct FilterArgs {
    std::string action;
    std::string value;
    unsigned offset = 0;
    std::string pattern, mask;
    unsigned op = 0, type = 0, pass = 1;
    bool inactive = false;
};

int Filter(Tool& t, unsigned number, const FilterArgs& a) {
    std::string error;
    zrFilter filter;
    uint64_t value = 0;
    if (a.action == "add") {
        if (!a.value.empty()) return t.Usage("filter add takes --offset, --pattern and --mask, not a value");
        std::vector<uint8_t> pattern, mask;
        if (a.pattern.empty() || !ParseHexBytes(a.pattern, &pattern, &error) || pattern.empty())
            return t.Usage("filter add needs --pattern HEX" + (error.empty() ? "" : ": " + error));
        if (a.mask.empty()) {
            mask.assign(pattern.size(), 0xFF);
        } else if (!ParseHexBytes(a.mask, &mask, &error) || mask.size() != pattern.size()) {
            return t.Usage("--mask needs as many bytes as --pattern" + (error.empty() ? "" : ": " + error));
        }
        zrFilterblock block;
        if (!block.SetByteOffset(static_cast<unsigned short>(a.offset)) ||
            !block.SetDataType(static_cast<unsigned char>(a.type)) ||
            !block.SetOperator(static_cast<unsigned char>(a.op)) ||
            !block.SetValues(static_cast<unsigned short>(pattern.size()), pattern.data(), mask.data()) ||
            !filter.AddFilterblock(block) || !filter.SetAction(static_cast<unsigned char>(a.pass)) ||
            !filter.SetActive(!a.inactive))
            return t.Fail("building the filter", block);
    } else if (!ParseNumber(a.value, 255, &value)) {
        return t.Usage("filter " + a.action + " needs a number 0..255");
    }
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    const std::string name = ChannelName(number);
    if (a.action == "add") {
        if (!ch.AddFilter(&filter)) return t.Fail(name + ": adding the filter", ch);
        t.io().out << name << " filter added\n";
    } else if (a.action == "mode") {
        if (!ch.SetFilterMode(static_cast<unsigned char>(value))) return t.Fail(name + ": filter mode", ch);
        t.io().out << name << " filter mode " << value << "\n";
    } else {
        if (!ch.SetDefaultFilterAction(static_cast<unsigned char>(value)))
            return t.Fail(name + ": default filter action", ch);
        t.io().out << name << " default filter action " << value << "\n";
    }
    return kExitOk;
}

int IOCtl(Tool& t, unsigned number, const std::string& codeText, const std::string& dataText,
          std::optional<unsigned> size) {
    uint64_t ioctl = 0;
    std::vector<uint8_t> data;
    std::string error;
    if (!ParseNumber(codeText, 0xFFFFFFFFu, &ioctl)) return t.Usage("bad IOCtl code '" + codeText + "'");
    if (!ParseHexBytes(dataText, &data, &error)) return t.Usage("bad IOCtl data: " + error);
    const size_t n = size ? *size : data.size();
    if (n < data.size()) return t.Usage("--size is smaller than the data");
    if (n > zrCmdFrame::kMaxCmdData - 4) return t.Usage("--size is larger than one command takes");
    data.resize(n, 0);
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    if (!ch.IOCtl(static_cast<uint32_t>(ioctl), data.data(), data.size()))
        return t.Fail(ChannelName(number) + ": IOCtl " + Hex32(ioctl), ch);
    t.io().out << ChannelName(number) << " IOCtl " << Hex32(ioctl) << ": [" << data.size() << "]"
               << (data.empty() ? "" : "  " + HexText(data, " ")) << "\n";
    return kExitOk;
}

struct BusloadArgs {
    unsigned interval = 1000;
    unsigned count = 1;
    std::vector<std::string> params;
};

int Busload(Tool& t, unsigned number, const BusloadArgs& a) {
    uint64_t first = 0, second = 0;
    if (!a.params.empty() &&
        (a.params.size() != 2 || !ParseNumber(a.params[0], 0xFFFFFFFFu, &first) ||
         !ParseNumber(a.params[1], 0xFFFFFFFFu, &second)))
        return t.Usage("--params takes two 32-bit numbers");
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    const std::string name = ChannelName(number);
    if (!a.params.empty() && !ch.SetBLMParams(static_cast<uint32_t>(first), static_cast<uint32_t>(second)))
        return t.Fail(name + ": bus load parameters", ch);
    std::ostream& out = t.io().out;
    const bool refresh = t.io().outIsTerminal;
    char line[256];
    std::snprintf(line, sizeof line, "%-5s %10s %6s %6s %6s %6s %10s %10s %10s %10s %10s %10s", "", "s1", "s2", "s3",
                  "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11");
    out << line << "\n";
    for (unsigned i = 0; a.count == 0 || i < a.count; ++i) {
        if (i > 0) {
            // Sleeps in short steps so that Ctrl-C ends the wait.
            const auto until = Clock::now() + std::chrono::milliseconds(a.interval);
            while (Clock::now() < until && !(t.io().stop && t.io().stop->load()))
                std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        }
        if (t.io().stop && t.io().stop->load()) break;
        uint32_t s1 = 0, s6 = 0, s7 = 0, s8 = 0, s9 = 0, s10 = 0, s11 = 0;
        uint16_t s2 = 0, s3 = 0, s4 = 0, s5 = 0;
        if (!ch.GetBLMStats(&s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8, &s9, &s10, &s11)) {
            if (refresh) out << "\n";
            return t.Fail(name + ": bus load statistics", ch);
        }
        std::snprintf(line, sizeof line, "%-5s %10u %6u %6u %6u %6u %10u %10u %10u %10u %10u %10u", name.c_str(), s1,
                      unsigned{s2}, unsigned{s3}, unsigned{s4}, unsigned{s5}, s6, s7, s8, s9, s10, s11);
        if (refresh) {
            out << "\r" << line << std::flush;
        } else {
            out << line << "\n";
        }
    }
    if (refresh) out << "\n";
    return kExitOk;
}

struct UsdtArgs {
    std::string frame;
    std::string replyId;
    std::vector<std::string> extAddr;
    std::optional<unsigned> idSize, pad;
};

// The identifier as a number (at most four header bytes).
bool IdentifierValue(const std::vector<uint8_t>& header, uint32_t* id) {
    if (header.empty() || header.size() > 4) return false;
    *id = 0;
    for (uint8_t b : header) *id = (*id << 8) | b;
    return true;
}

std::string Printable(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return s;
}

int Usdt(Tool& t, unsigned number, const UsdtArgs& a) {
    BusMessage m;
    std::string error;
    if (!ParseFrameText(a.frame, &m, &error)) return t.Usage("bad frame '" + a.frame + "': " + error);
    uint32_t requestId = 0;
    if (!IdentifierValue(m.header, &requestId)) return t.Usage("a transport message needs an identifier of 1 to 4 bytes");
    uint64_t replyId = uint64_t{requestId} + 8;
    if (!a.replyId.empty()) {
        std::string digits = a.replyId;
        if (digits.rfind("0x", 0) != 0 && digits.rfind("0X", 0) != 0) digits = "0x" + digits;
        if (!ParseNumber(digits, 0xFFFFFFFFu, &replyId)) return t.Usage("bad --reply-id '" + a.replyId + "' (hex)");
    }
    std::vector<uint32_t> ext;
    for (const std::string& e : a.extAddr) {
        uint64_t v = 0;
        std::string digits = e.rfind("0x", 0) == 0 ? e : "0x" + e;
        if (!ParseNumber(digits, 0xFFFFFFFFu, &v)) return t.Usage("bad --ext-addr '" + e + "' (hex)");
        ext.push_back(static_cast<uint32_t>(v));
    }
    zrUSDTFrame request;
    if (!MessageToFrame(m, &request, &error)) return t.Usage(error);
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    const std::string name = ChannelName(number);
    zrUSDT usdt;
    if (!usdt.SetDataLink(ch)) return t.Fail(name + ": transport registration", usdt);
    if (a.idSize) usdt.SetIdSize(static_cast<unsigned char>(*a.idSize));
    if (a.pad) usdt.SetPad(static_cast<unsigned char>(*a.pad));
    if (!ext.empty()) usdt.SetExtAddrIds(ext);
    if (!usdt.SetIdBlock(0, requestId, static_cast<uint32_t>(replyId), 0) || !usdt.SetActive(true))
        return t.Fail(name + ": transport registration", usdt);
    zrBrivet& s = t.Session();
    if (!s.SendFrame(&request, ch)) return t.Fail(name + ": sending the transport message", s);
    zrUSDTFrame reply;
    if (!s.RecvFrame(&reply, ch)) return t.Fail(name + ": waiting for the reply", s);
    BusMessage answer;
    unsigned int timestamp = 0;
    reply.GetTimestamp(&timestamp);
    if (!MessageFromFrame(reply, &answer)) return t.Fail(name + ": reading the reply", zrStatus::InvalidMessage, "");
    t.io().out << FormatDeviceTime(timestamp) << FormatDisplayLine(name, answer) << "  '" << Printable(answer.data)
               << "'\n";
    if (!usdt.SetActive(false)) return t.Fail(name + ": withdrawing the transport registration", usdt);
    return kExitOk;
}

int Time(Tool& t, const std::vector<std::string>& args) {
    uint64_t value = 0;
    const bool set = !args.empty();
    if (set && (args.size() != 2 || args[0] != "set" || !ParseNumber(args[1], UINT64_MAX, &value)))
        return t.Usage("time takes nothing or: set VALUE");
    int code = 0;
    if (!t.Open(&code)) return code;
    zrBrivet& s = t.Session();
    if (set && !s.SetTime(value)) return t.Fail("setting the device time", s);
    uint64_t now = 0;
    if (!s.GetTime(&now)) return t.Fail("reading the device time", s);
    t.io().out << "device time " << now << "\n";
    return kExitOk;
}

struct UploadArgs {
    std::string file, name, description;
    bool force = false, executable = false;
};

// A progress bar on the terminal: "[#########           ]  45%  1843200/4096000 bytes".
void DrawProgress(std::ostream& err, uint64_t done, uint64_t total) {
    constexpr int kWidth = 30;
    const int filled = total == 0 ? kWidth : static_cast<int>(done * kWidth / total);
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
    err << "\r[" << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(kWidth - filled), ' ')
        << "] " << percent << "%  " << done << "/" << total << " bytes" << std::flush;
}

int Upload(Tool& t, const UploadArgs& a) {
    std::error_code ec;
    const fs::path local(a.file);
    const uint64_t size = fs::file_size(local, ec);
    if (ec || !fs::is_regular_file(local, ec)) return t.FileError("cannot read " + a.file);
    const std::string name = a.name.empty() ? local.filename().string() : a.name;
    // The library would cut the name to the device's field: another file's name on the device.
    if (name.size() > zrFile::kNameField)
        return t.Usage("the name '" + name + "' has " + std::to_string(name.size()) +
                       " bytes, the device takes at most " + std::to_string(zrFile::kNameField) +
                       " (--name gives another)");
    // The library reads the file under its device name: another name is uploaded from a copy.
    fs::path folder = local.parent_path();
    std::optional<fs::path> scratch;
    if (name != local.filename().string()) {
        scratch = fs::temp_directory_path(ec) / ("brivet-upload-" + std::to_string(Clock::now().time_since_epoch().count()));
        if (ec || !fs::create_directories(*scratch, ec) || !fs::copy_file(local, *scratch / name, ec))
            return t.FileError("cannot copy " + a.file + " for the name " + name);
        folder = *scratch;
    }
    struct Cleanup {
        std::optional<fs::path>& dir;
        ~Cleanup() {
            std::error_code ignored;
            if (dir) fs::remove_all(*dir, ignored);
        }
    } cleanup{scratch};
    zrFile file;
    if (!file.SetName(name) || !file.SetPath(folder.empty() ? std::string(".") : folder.string()) ||
        !file.SetDescription(a.description) || !file.SetExecutable(a.executable))
        return t.Fail("describing " + name, file);
    int code = 0;
    if (!t.Open(&code)) return code;
    zrBrivet& s = t.Session();
    zrBrivetNode programs;
    programs.SetNodeType(zrNode::Programs);
    programs.SetNodeId(0);
    g_programResponses = 0;
    s.SetOnRx(OnProgramResponse, zrFrame::Response, programs);
    std::atomic<bool> done{false};
    std::thread bar;
    if (t.io().errIsTerminal) {
        bar = std::thread([&] {
            while (!done) {
                // Every response after the description's stands for one block of the file.
                const uint64_t n = g_programResponses.load();
                DrawProgress(t.io().err, std::min<uint64_t>(size, n > 1 ? (n - 1) * zrFile::kUploadBlock : 0), size);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    const auto start = Clock::now();
    const bool ok = s.AddFile(&file, a.force ? 1 : 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    if (bar.joinable()) {
        bar.join();
        if (ok) DrawProgress(t.io().err, size, size);
        t.io().err << "\n";
    }
    const int failed = ok ? kExitOk : t.Fail("uploading " + name, s);
    s.SetOnRx(nullptr, zrFrame::Response, programs);
    if (!ok) return failed;
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.2f s (%.1f KiB/s)", seconds, seconds > 0 ? size / 1024.0 / seconds : 0.0);
    t.io().out << "uploaded " << name << ": " << size << " bytes in " << rate << "\n";
    return kExitOk;
}

// One command to the program service, answered by the first response to it from any sender.
bool ProgramCommand(Tool& t, unsigned char id, const std::vector<uint8_t>& data, const char* what,
                    std::vector<uint8_t>* answer, int* code) {
    zrBrivet& s = t.Session();
    zrBrivetNode programs;
    programs.SetNodeType(zrNode::Programs);
    programs.SetNodeId(0);
    zrCmdFrame cmd;
    cmd.SetCmdID(id);
    cmd.SetContext(kProgramContext);
    if (!cmd.SetCmdData(data.data(), data.size())) {
        *code = t.Fail(what, cmd);
        return false;
    }
    if (!s.SendFrame(&cmd, programs)) {
        *code = t.Fail(what, s);
        return false;
    }
    const auto until = Clock::now() + std::chrono::milliseconds(t.global().timeout);
    for (;;) {
        zrRespFrame resp;
        if (!s.RecvFrame(&resp, false)) {
            *code = t.Fail(what, s);
            return false;
        }
        unsigned char cmdId = 0, context = 0;
        resp.GetCmd(&cmdId);
        resp.GetContext(&context);
        if (cmdId == id && context == kProgramContext) {
            unsigned int rc = 0;
            resp.GetReturnCode(&rc);
            if (rc != 0) {
                const char* table = zrBrivetLibObject::StatusTableText(rc);
                *code = t.Fail(what, rc, table ? table : "device return code");
                return false;
            }
            answer->assign(zrFrame::kMaxBody, 0);
            size_t got = 0;
            resp.GetRespData(answer->data(), answer->size(), &got);
            answer->resize(got);
            return true;
        }
        if (Clock::now() >= until) {
            *code = t.Fail(what, zrStatus::TimedOut, zrBrivetLibObject::StatusTableText(zrStatus::TimedOut));
            return false;
        }
    }
}

int Start(Tool& t, const std::string& name, const std::vector<std::string>& args) {
    if (name.size() > zrFile::kNameField) return t.Usage("program names have at most 32 bytes");
    std::string arguments;
    for (const std::string& a : args) arguments += (arguments.empty() ? "" : " ") + a;
    if (arguments.size() > zrFile::kMaxArguments) return t.Usage("the arguments have more than 119 bytes");
    std::vector<uint8_t> body(zrFile::kNameField, 0);
    std::copy(name.begin(), name.end(), body.begin());
    body.insert(body.end(), arguments.begin(), arguments.end());
    body.push_back(0);
    int code = 0;
    if (!t.Open(&code)) return code;
    std::vector<uint8_t> answer;
    if (!ProgramCommand(t, kCmdProgramStart, body, ("starting " + name).c_str(), &answer, &code)) return code;
    if (answer.empty()) return t.Fail("starting " + name, zrStatus::InvalidMessage, "the answer has no client id");
    t.io().out << "started " << name << ": client " << unsigned{answer[0]} << "\n";
    return kExitOk;
}

int Stop(Tool& t, unsigned id) {
    int code = 0;
    if (!t.Open(&code)) return code;
    std::vector<uint8_t> answer;
    if (!ProgramCommand(t, kCmdProgramStop, {static_cast<uint8_t>(id)}, ("stopping client " + std::to_string(id)).c_str(),
                        &answer, &code))
        return code;
    t.io().out << "stopped client " << id << "\n";
    return kExitOk;
}

int Schedule(Tool& t, const std::string& path, bool wait) {
    std::ifstream in(path);
    if (!in) return t.FileError("cannot read " + path);
    ScheduleText text;
    std::string error;
    if (!ParseSchedule(in, &text, &error)) return t.Usage(path + ": " + error);
    int code = 0;
    if (!t.Open(&code)) return code;
    zrBrivet& s = t.Session();
    std::map<unsigned, std::unique_ptr<zrChannel>> channels;
    zrSchedule schedule;
    if (!schedule.SetIterations(text.iterations) || !schedule.SetCritical(text.critical))
        return t.Fail("building the schedule", schedule);
    for (size_t i = 0; i < text.entries.size(); ++i) {
        const ScheduleEntryText& e = text.entries[i];
        auto& ch = channels[e.channel];
        if (!ch) {
            ch = std::make_unique<zrChannel>();
            if (!t.Channel(e.channel, ch.get(), &code)) return code;
        }
        zrDataFrame frame;
        if (!MessageToFrame(e.message, &frame, &error)) return t.Usage(path + ": message " + std::to_string(i + 1) + ": " + error);
        zrScheduleEntry entry;
        if (!entry.SetChannel(*ch) || !entry.SetDelay(e.delay) || !entry.SetCount(e.count) ||
            !entry.SetInterval(e.interval) || !entry.SetMsgFrame(frame))
            return t.Fail("building message " + std::to_string(i + 1), entry);
        if (!schedule.AddEntry(entry)) return t.Fail("adding message " + std::to_string(i + 1), schedule);
    }
    if (!s.StartSchedule(&schedule, nullptr)) return t.Fail("starting the schedule", s);
    t.io().out << "schedule started: " << text.entries.size() << " messages, " << text.iterations << " iterations\n";
    if (!wait) return kExitOk;
    // The transmissions come back as data frames of their channels: shown like dump shows them.
    std::vector<unsigned> numbers;
    for (const auto& [n, ch] : channels) numbers.push_back(n);
    FrameFormatter formatter(numbers, t.io().out, nullptr);
    const auto start = Clock::now();
    uint64_t frames = 0;
    s.SetTimeout(50);
    bool interrupted = false;
    zrFrame frame;
    for (;;) {
        // Read before the queue: the transmissions come before the end report, so once
        // the schedule is over, what is queued is the rest of them.
        const bool active = s.ScheduleActive(&schedule);
        if (s.RecvFrame(&frame, !active)) {
            if (formatter.Write(frame) == FrameFormatter::Kind::Data) ++frames;
        } else {
            unsigned int status = 0;
            s.GetLastOpStatus(&status, nullptr);
            if (status != zrStatus::TimedOut) return t.Fail("waiting for the schedule", s);
            if (!active) break;
        }
        if (t.io().stop && t.io().stop->load()) {
            interrupted = true;
            break;
        }
    }
    s.SetTimeout(t.global().timeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (interrupted) {
        if (!s.StopSchedule(&schedule)) return t.Fail("stopping the schedule", s);
        t.io().out << "schedule stopped after " << frames << " frames\n";
        return kExitOk;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", seconds);
    t.io().out << "schedule finished: " << frames << " frames in " << took << "\n";
    return kExitOk;
}

}  // namespace

int Run(int argc, const char* const* argv, Io& io) {
    CLI::App app{"brivet: a Brivet device at the bench (see docs/brivet-cli.md)", "brivet"};
    app.require_subcommand(1);
    app.fallthrough();
    // The same syntax everywhere: on Windows CLI11 would read "/path" as an option.
    app.allow_windows_style_options(false);
    app.set_version_flag(
        "-V,--version",
        [] {
            std::string library;
            zrLibGetVersion(&library);
            return std::string("brivet ") + BRIVET_TOOL_VERSION + "\nlibrary " + library;
        },
        "print the tool's and the library's version");
    Global g;
    // BRIVET_HOST and BRIVET_PORT stand in for the built-in defaults (set but empty: not set).
    const auto env = [&io](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = io.environment ? io.environment(name) : std::nullopt;
        if (value && value->empty()) value.reset();
        return value;
    };
    const std::optional<std::string> envHost = env("BRIVET_HOST");
    const std::optional<std::string> envPort = env("BRIVET_PORT");
    if (envHost) g.host = *envHost;
    std::optional<unsigned> envPortNumber;
    if (envPort && envPort->size() <= 5 &&
        std::all_of(envPort->begin(), envPort->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long v = std::stoul(*envPort);
        if (v >= 1 && v <= 65535) envPortNumber = static_cast<unsigned>(v);
    }
    if (envPortNumber) g.port = *envPortNumber;
    app.add_option("--host", g.host, "device address or host name (default: BRIVET_HOST, else 127.0.0.1)")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* portOption = app.add_option("--port", g.port, "device port (default: BRIVET_PORT, else 7000)")
                           ->capture_default_str()
                           ->check(CLI::Range(1, 65535))
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--user", g.user, "user name (the password comes from BRIVET_PASSWORD or a prompt)")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--timeout", g.timeout, "wait limit for connecting and for each answer, in ms")
        ->capture_default_str()
        ->check(CLI::Range(1u, 600000u))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::map<CLI::App*, std::function<int(Tool&)>> actions;
    auto channelArg = [](CLI::App* sub, unsigned* channel) {
        sub->add_option("CH", *channel, "channel number")->required()->check(CLI::Range(1, 255));
    };

    auto* info = app.add_subcommand("info", "device identity, client id and library version");
    actions[info] = [](Tool& t) { return Info(t); };

    auto* channels = app.add_subcommand("channels", "each channel's identity, limits and header lengths");
    actions[channels] = [](Tool& t) { return Channels(t); };

    unsigned channel = 0;
    auto* speeds = app.add_subcommand("speeds", "a channel's preset speeds, the one in force marked");
    channelArg(speeds, &channel);
    actions[speeds] = [&](Tool& t) { return Speeds(t, channel); };

    std::optional<unsigned> preset;
    auto* speed = app.add_subcommand("speed", "read a channel's speed, or set it to a preset number");
    channelArg(speed, &channel);
    speed->add_option("PRESET", preset, "preset number as `speeds` lists it");
    actions[speed] = [&](Tool& t) { return Speed(t, channel, preset); };

    DumpArgs dumpArgs;
    auto* dump = app.add_subcommand("dump", "show received frames, candump style, until Ctrl-C");
    dump->add_option("CH", dumpArgs.channels, "channel numbers")->required()->check(CLI::Range(1, 255));
    dump->add_option("--count", dumpArgs.count, "stop after N frames");
    dump->add_option("--duration", dumpArgs.duration, "stop after MS milliseconds");
    dump->add_flag("--events", dumpArgs.events, "switch every event of the channels on and show them");
    dump->add_option("--log", dumpArgs.log, "also write the data frames to FILE in candump's log format (-: standard output, in place of the display)");
    actions[dump] = [&](Tool& t) { return Dump(t, dumpArgs); };

    std::string frameText;
    auto* send = app.add_subcommand("send", "send one message: ID#DATA as cansend takes it");
    channelArg(send, &channel);
    send->add_option("ID#DATA", frameText, "identifier and data in hex, e.g. 18DAF110#02.10.03")->required();
    actions[send] = [&](Tool& t) { return Send(t, channel, frameText); };

    std::string state;
    auto* loopback = app.add_subcommand("loopback", "transmit loopback on or off");
    channelArg(loopback, &channel);
    loopback->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    actions[loopback] = [&](Tool& t) { return Loopback(t, channel, state); };

    std::string eventAction;
    std::vector<std::string> eventIds;
    auto* events = app.add_subcommand("events", "list a channel's events, or switch events on or off");
    channelArg(events, &channel);
    events->add_option("ACTION", eventAction, "list, on or off")->required()->check(CLI::IsMember({"list", "on", "off"}));
    events->add_option("IDS", eventIds, "event ids, or all (the default)");
    actions[events] = [&](Tool& t) { return Events(t, channel, eventAction, eventIds); };

    FilterArgs filterArgs;
    auto* filter = app.add_subcommand("filter", "device-side filters: add one, set the mode or the default action");
    channelArg(filter, &channel);
    filter->add_option("ACTION", filterArgs.action, "add, mode or default")
        ->required()
        ->check(CLI::IsMember({"add", "mode", "default"}));
    filter->add_option("VALUE", filterArgs.value, "the mode or default action (numbers of the device)");
    filter->add_option("--offset", filterArgs.offset, "add: byte offset of the tested field")->check(CLI::Range(0, 65535));
    filter->add_option("--pattern", filterArgs.pattern, "add: the field's bytes in hex");
    filter->add_option("--mask", filterArgs.mask, "add: mask bytes in hex (default all FF)");
    filter->add_option("--op", filterArgs.op, "add: operator (0 masked equality)")->capture_default_str()->check(CLI::Range(0, 255));
    filter->add_option("--type", filterArgs.type, "add: data type")->capture_default_str()->check(CLI::Range(0, 255));
    filter->add_option("--action", filterArgs.pass, "add: filter action bit (non-zero sets it)")->capture_default_str()->check(CLI::Range(0, 255));
    filter->add_flag("--inactive", filterArgs.inactive, "add: the filter starts inactive");
    actions[filter] = [&](Tool& t) { return Filter(t, channel, filterArgs); };

    std::string ioctlCode, ioctlData;
    std::optional<unsigned> ioctlSize;
    auto* ioctl = app.add_subcommand("ioctl", "one IOCtl: code, data bytes, the answer");
    channelArg(ioctl, &channel);
    ioctl->add_option("CODE", ioctlCode, "IOCtl code (decimal or 0x hex)")->required();
    ioctl->add_option("DATA", ioctlData, "data bytes in hex");
    ioctl->add_option("--size", ioctlSize, "bytes sent and answer room (default: the data's length)");
    actions[ioctl] = [&](Tool& t) { return IOCtl(t, channel, ioctlCode, ioctlData, ioctlSize); };

    BusloadArgs busloadArgs;
    auto* busload = app.add_subcommand("busload", "bus load statistics, sampled");
    channelArg(busload, &channel);
    busload->add_option("--interval", busloadArgs.interval, "ms between samples")->capture_default_str()->check(CLI::Range(1u, 3600000u));
    busload->add_option("--count", busloadArgs.count, "samples (0: until Ctrl-C)")->capture_default_str();
    busload->add_option("--params", busloadArgs.params, "FIRST SECOND: bus load parameters to set first")->expected(2);
    actions[busload] = [&](Tool& t) { return Busload(t, channel, busloadArgs); };

    UsdtArgs usdtArgs;
    auto* usdt = app.add_subcommand("usdt", "send an ISO 15765 transport message and print the reply");
    channelArg(usdt, &channel);
    usdt->add_option("ID#DATA", usdtArgs.frame, "request identifier and data, e.g. 000007E0#22F190")->required();
    usdt->add_option("--reply-id", usdtArgs.replyId, "reply identifier in hex (default: request + 8)");
    usdt->add_option("--ext-addr", usdtArgs.extAddr, "extended-address identifiers in hex");
    usdt->add_option("--id-size", usdtArgs.idSize, "identifier size code (0..3)")->check(CLI::Range(0, 3));
    usdt->add_option("--pad", usdtArgs.pad, "padding code (0..3)")->check(CLI::Range(0, 3));
    actions[usdt] = [&](Tool& t) { return Usdt(t, channel, usdtArgs); };

    std::vector<std::string> timeArgs;
    auto* time = app.add_subcommand("time", "read the device clock, or set it: time set VALUE");
    time->add_option("ARGS", timeArgs, "set VALUE")->expected(0, 2);
    actions[time] = [&](Tool& t) { return Time(t, timeArgs); };

    UploadArgs uploadArgs;
    auto* upload = app.add_subcommand("upload", "upload a file to the device's program store");
    upload->add_option("FILE", uploadArgs.file, "local file")->required();
    upload->add_option("--name", uploadArgs.name, "name on the device (default: the file's name)");
    upload->add_option("--description", uploadArgs.description, "description kept with it");
    upload->add_flag("--force", uploadArgs.force, "upload even when the device holds it already");
    upload->add_flag("--exec", uploadArgs.executable, "mark it as a program that `start` can run");
    actions[upload] = [&](Tool& t) { return Upload(t, uploadArgs); };

    std::string programName;
    std::vector<std::string> programArgs;
    auto* start = app.add_subcommand("start", "start an uploaded program; prints its client id");
    start->add_option("NAME", programName, "program name")->required();
    start->add_option("ARGS", programArgs, "arguments (after -- when they start with -)");
    actions[start] = [&](Tool& t) { return Start(t, programName, programArgs); };

    unsigned clientId = 0;
    auto* stop = app.add_subcommand("stop", "stop a running program by its client id");
    stop->add_option("ID", clientId, "client id that start printed")->required()->check(CLI::Range(1, 255));
    actions[stop] = [&](Tool& t) { return Stop(t, clientId); };

    std::string scheduleFile;
    bool scheduleWait = false;
    auto* schedule = app.add_subcommand("schedule", "run a transmit schedule file on the device");
    schedule->add_option("FILE", scheduleFile, "schedule file (docs/brivet-cli.md)")->required();
    schedule->add_flag("--wait", scheduleWait, "show the transmissions and wait until the schedule ends");
    actions[schedule] = [&](Tool& t) { return Schedule(t, scheduleFile, scheduleWait); };

    SocketcandArgs socketcandArgs;
    auto* socketcand = AddSocketcandCommand(app, &socketcandArgs);
    actions[socketcand] = [&](Tool& t) {
        const Global& d = t.global();
        return RunSocketcand(t.io(), {d.host, d.port, d.user, d.timeout}, socketcandArgs);
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A word where the subcommand belongs that names none: CLI11 would only say that
        // a subcommand is required.
        const auto isSubcommand = [&](const CLI::App* sub) { return sub->parsed(); };
        const auto subs = app.get_subcommands(isSubcommand);
        const std::vector<std::string> rest = app.remaining();
        if (subs.empty() && !rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
            io.err << "brivet: unknown subcommand '" << rest.front() << "' (brivet --help lists them)\n";
            return kExitUsage;
        }
        const int code = app.exit(e, io.out, io.err);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (envPort && !envPortNumber && portOption->count() == 0) {
        io.err << "brivet: BRIVET_PORT=" << *envPort << " is not a port (1..65535)\n";
        return kExitUsage;
    }
    for (auto& [sub, action] : actions) {
        if (sub->parsed()) {
            Tool tool(io, g);
            return action(tool);
        }
    }
    return kExitUsage;
}

}  // namespace brivet
