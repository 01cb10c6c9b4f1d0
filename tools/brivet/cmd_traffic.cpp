// brivet subcommands that put traffic on the bus: play (a candump log, like
// canplayer) and gen (generated frames, like cangen).
#include "commands.h"
#include "frame_text.h"
#include "replay_log.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace brivet {

namespace {

using Clock = std::chrono::steady_clock;

// Watches the stop request from the first look on: a play or gen ends between frames.
bool Stopped(Tool& t) {
    // A null flag means there is no stop request to watch, which counts as not stopped.
    const StopFlag* stop = t.WatchStop();
    return stop && stop->load();
}

// Waits until the time in short steps, so that a stop request ends the wait; false when stopped.
bool WaitUntil(Tool& t, Clock::time_point until) {
    // The stop request is looked at before the clock, so a stop wins even when the time has
    // already come. A time in the past returns true without any sleep, which lets late frames go
    // out at once.
    for (;;) {
        if (Stopped(t)) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        // Each sleep is at most 20 ms, so a stop is noticed about that soon, and the last sleep is
        // cut to what is left. With 50 ms to go the steps are about 20, 20 and 10 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// "1" or "ch1".
bool ChannelNumber(std::string_view text, unsigned* number) {
    if (text.size() > 2 && text.substr(0, 2) == "ch") text.remove_prefix(2);
    uint64_t v = 0;
    // A leading zero is refused, which rules out 0 itself as well as 01 and 0x1. Prepare depends
    // on this: it returns 0 for a frame that is not played, so 0 must not be a channel number.
    if (text.empty() || text[0] == '0' || !ParseNumber(text, 255, &v)) return false;
    *number = static_cast<unsigned>(v);
    return true;
}

// The line that -v prints for a frame sent now.
std::string SentLine(const std::string& channelName, const BusMessage& m) {
    // The wall clock is used here, not Clock, because the line carries a time of day.
    // 1700000000123456 us becomes 1700000000 seconds and 123456 microseconds.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    return FormatLogLine(us / 1000000, static_cast<uint32_t>(us % 1000000), channelName, m);
}

// Loads each channel once.
class Channels {
public:
    explicit Channels(Tool& t) : m_tool(t) {}
    zrChannel* Get(unsigned number, int* code) {
        auto& ch = m_channels[number];
        if (!ch) {
            ch = std::make_unique<zrChannel>();
            if (!m_tool.Channel(number, ch.get(), code)) return nullptr;
        }
        return ch.get();
    }

private:
    Tool& m_tool;
    // The map owns the channels and drops none, so a pointer from Get stays valid as long as this
    // object lives.
    std::map<unsigned, std::unique_ptr<zrChannel>> m_channels;
};

// ---- play --------------------------------------------------------------------------------

struct PlayArgs {
    std::string file;
    std::vector<std::string> assignments;  // DST=SRC
    // Kept as text because i is accepted beside a count; Play turns i into 0.
    std::string loops = "1";
    bool fast = false;
    // Milliseconds, used only together with fast.
    unsigned gap = 0;
    std::string skip;  // empty: no gap is skipped
    bool verbose = false;
};

// The log's frames as they are checked and played: where each goes, and what is left out.
class PlayTargets {
public:
    PlayTargets(Tool& t, const std::map<std::string, unsigned>& assigned, const std::string& name)
        : m_tool(t), m_assigned(assigned), m_name(name), m_channels(t) {}

    // The frame's channel and its data frame; 0 for a frame of an interface
    // not assigned. A frame that cannot be played ends the program: *exit.
    unsigned Prepare(const LoggedFrame& f, zrDataFrame* frame, int* exit) {
        // The caller sets *exit to kExitOk first and tells two cases apart when 0 comes back:
        // *exit unchanged means the frame is passed over, *exit changed means the program ends
        // with that code.
        unsigned target = 0;
        // As soon as there is one assignment, only assigned names count. With 1=can0 a frame of
        // ch2 is left out, although its name alone would have led to channel 2.
        if (!m_assigned.empty()) {
            const auto it = m_assigned.find(f.interface);
            if (it == m_assigned.end()) return 0;
            target = it->second;
        } else if (!ChannelNumber(f.interface, &target)) {
            const std::string shown = Visible(f.interface);
            *exit = m_tool.Usage(m_name + ": line " + std::to_string(f.line) + ": the interface " + shown +
                                 " is no channel of the device: assign it, e.g. 1=" + shown);
            return 0;
        }
        int code = 0;
        // A channel is loaded when the first frame for it turns up, so the device is asked only
        // about channels the log uses.
        zrChannel* ch = m_channels.Get(target, &code);
        if (!ch) {
            *exit = code;
            return 0;
        }
        std::string error;
        if (!Carries(*ch, f.message, &error)) {
            *exit = m_tool.Usage(m_name + ": line " + std::to_string(f.line) + ": " + ChannelName(target) +
                                 " cannot carry " + error);
            return 0;
        }
        // This comes last, so *frame is ready to send only when a channel number is returned. The
        // checking pass of Play makes the same conversion and drops the result.
        if (!MessageToFrame(f.message, frame, &error)) {
            *exit = m_tool.Usage(m_name + ": line " + std::to_string(f.line) + ": " + error);
            return 0;
        }
        return target;
    }
    zrChannel& Channel(unsigned target) {
        int code = 0;
        // Only for a target that Prepare has returned: the channel is then in the map already, so
        // Get finds it and the pointer is not null.
        return *m_channels.Get(target, &code);
    }

private:
    Tool& m_tool;
    // This and the name are references to the caller's objects, which must outlive the
    // PlayTargets.
    const std::map<std::string, unsigned>& m_assigned;
    const std::string& m_name;
    Channels m_channels;
};

// "-s S": seconds above 0.
bool ParseSkip(const std::string& text, double* seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The number must reach to the end of the text, so 2s is refused. strtod also reads inf and
    // nan, which isfinite turns away, and the last test turns away 0 and negative values.
    if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return false;
    *seconds = v;
    return true;
}

// A line that is no log line is a usage error, a read that failed a file error.
int ReadError(Tool& t, const ReplayReader& reader, const std::string& name, const std::string& error) {
    return reader.readFailed ? t.FileError(name + ": " + error) : t.Usage(name + ": " + error);
}

// Arguments are checked first, then the log is opened, then the device, so a mistake in the
// command line is reported without opening the device. Both the check and the sending go through
// the same PlayTargets, so they apply the same rules.
int Play(Tool& t, const PlayArgs& a) {
    uint64_t loops = 0;  // 0: until stopped
    // A typed 0 is refused because 0 is the inner value for playing without end, which only i may
    // choose.
    if (a.loops != "i" && (!ParseNumber(a.loops, UINT32_MAX, &loops) || loops == 0))
        return t.Usage("bad -l '" + Visible(a.loops) + "' (a count from 1, or i for ever)");
    double skip = 0;  // 0: no gap is skipped
    if (!a.skip.empty() && !ParseSkip(a.skip, &skip))
        return t.Usage("bad -s '" + Visible(a.skip) +
                       "': gaps longer than S seconds are left out, S above 0 (without -s none is)");
    std::map<std::string, unsigned> assigned;  // log interface -> channel
    for (const std::string& text : a.assignments) {
        // The split is at the first equals sign, so an interface name may contain further ones.
        // 1=can0 gives the key can0 with channel 1.
        const size_t eq = text.find('=');
        unsigned channel = 0;
        if (eq == std::string::npos || eq + 1 == text.size() || !ChannelNumber(text.substr(0, eq), &channel))
            return t.Usage("bad assignment '" + Visible(text) + "' (CH=INTERFACE, e.g. 1=can0 or 2=ch1)");
        // The interface is the key, so one interface cannot go to two channels, while 1=can0 and
        // 1=can1 together merge both onto channel 1.
        if (!assigned.emplace(text.substr(eq + 1), channel).second)
            return t.Usage("the interface " + Visible(text.substr(eq + 1)) + " is assigned twice");
    }
    // The log: a file read twice (checked whole before the first frame goes
    // out, then played), or standard input, a pipe or a device, played as its
    // lines come. Either is read a line at a time.
    const bool standardInput = a.file == "-";
    const std::string name = standardInput ? "standard input" : a.file;
    std::ifstream file;
    std::istream* in = t.io().in;
    bool again = false;  // the log can be read again from its start
    if (!standardInput) {
        std::error_code ec;
        const auto status = std::filesystem::status(a.file, ec);
        // A directory is caught here because on some platforms it can be opened like a file and
        // fails only when it is read.
        if (!ec && std::filesystem::is_directory(status)) return t.FileError(a.file + " is a directory, not a log");
        // Cleared so that the reason in the message below cannot be left over from an earlier
        // call.
        errno = 0;
        file.open(a.file, std::ios::in | std::ios::binary);
        if (!file) return t.FileError("cannot read " + a.file + SystemReason(errno));
        in = &file;
        // Pipes and devices are not regular files, so they are played in a single pass like
        // standard input.
        again = !ec && std::filesystem::is_regular_file(status);
    } else if (!in) {
        return t.FileError("no standard input to read");
    }
    // This also catches -l i, for which loops is 0.
    if (!again && loops != 1)
        return t.Usage("-l " + a.loops + " needs a log file that can be read again; " + name +
                       (standardInput ? " is read once" : " is no regular file"));
    int code = 0;
    if (!t.Open(&code)) return code;
    PlayTargets targets(t, assigned, name);
    zrDataFrame frame;
    LoggedFrame f;
    std::string error;
    uint64_t unassigned = 0, remote = 0, errorFrames = 0;
    // A log read again: everything is checked before the first frame goes out.
    if (again) {
        ReplayReader reader(*in);
        for (;;) {
            const ReplayReader::Next next = reader.Read(&f, &error);
            if (next == ReplayReader::Next::End) break;
            if (next == ReplayReader::Next::Error) return ReadError(t, reader, name, error);
            int exit = kExitOk;
            if (targets.Prepare(f, &frame, &exit) == 0) {
                if (exit != kExitOk) return exit;
                ++unassigned;
            }
        }
        remote = reader.remoteFrames;
        errorFrames = reader.errorFrames;
    }
    zrBrivet& s = t.Session();
    uint64_t sent = 0;
    for (uint64_t loop = 0; (loops == 0 || loop < loops) && !Stopped(t); ++loop) {
        if (again) {
            // The previous pass read to the end and left the stream in a failed state, in which
            // seekg would do nothing. The flags have to be cleared before the seek.
            in->clear();
            in->seekg(0);
            if (!*in) return t.FileError("reading " + name + " again failed");
        }
        ReplayReader reader(*in);
        // Each pass keeps the log's spacing from its own first frame; gaps above -s are left out.
        Clock::time_point start;
        // All three are in microseconds: the log time of the first played frame, the latest log
        // time so far, and the sum of the gaps left out.
        int64_t first = 0, previous = 0, skipped = 0;
        bool started = false, stopped = false;
        while (!stopped) {
            const ReplayReader::Next next = reader.Read(&f, &error);
            if (next == ReplayReader::Next::End) break;
            // The file may have changed since it was checked.
            if (next == ReplayReader::Next::Error) return ReadError(t, reader, name, error);
            int exit = kExitOk;
            const unsigned target = targets.Prepare(f, &frame, &exit);
            if (target == 0) {
                if (exit != kExitOk) return exit;
                // For a log that was checked first the count is already complete, and counting
                // here again would double it.
                if (!again && loop == 0) ++unassigned;
                continue;
            }
            // The clock starts with the first frame that is really played, so frames of unassigned
            // interfaces at the head of the log cause no wait.
            if (!started) {
                started = true;
                start = Clock::now();
                first = previous = f.timeUs;
            }
            if (!a.fast) {
                // A log time that runs backwards counts as a gap of 0, and previous keeps the
                // latest time, so the schedule never moves back.
                const int64_t gap = std::max<int64_t>(0, f.timeUs - previous);
                // With -s 5 and log times 0, 1, 61 and 62 s, the gap of 60 s is added to skipped,
                // and the frames are due 0, 1, 1 and 2 s after start.
                if (skip > 0 && static_cast<double>(gap) > skip * 1e6) skipped += gap;
                previous = std::max(previous, f.timeUs);
                // The due time is reckoned from start, not from the last frame sent, so the time
                // spent on sending does not add up over a long log.
                stopped = !WaitUntil(t, start + std::chrono::microseconds(std::max<int64_t>(0, previous - first - skipped)));
            } else if (a.gap > 0 && (sent > 0 || loop > 0)) {
                stopped = !WaitUntil(t, Clock::now() + std::chrono::milliseconds(a.gap));
            } else {
                stopped = Stopped(t);
            }
            if (stopped) break;
            if (!s.SendFrame(&frame, targets.Channel(target)))
                return t.Fail(ChannelName(target) + ": sending line " + std::to_string(f.line), s);
            ++sent;
            // Flushed for each frame, so that a reader of the output sees the line when the frame
            // goes out.
            if (a.verbose) t.io().out << SentLine(ChannelName(target), f.message) << "\n" << std::flush;
        }
        // For a log played as it comes, the reader's counts are complete only after the pass.
        if (!again) {
            remote = reader.remoteFrames;
            errorFrames = reader.errorFrames;
        }
        // A pass that played nothing would play nothing the next time either; without this end, -l
        // i on such a log would reread it without a pause.
        if (stopped || !started) break;
    }
    std::string left;
    // Joins only the counts above 0, for example "2 remote frames, 1 error frame".
    const auto add = [&left](uint64_t n, const char* what) {
        if (n > 0) left += (left.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(remote, remote == 1 ? "remote frame" : "remote frames");
    add(errorFrames, errorFrames == 1 ? "error frame" : "error frames");
    add(unassigned, unassigned == 1 ? "frame of an interface not assigned" : "frames of interfaces not assigned");
    // The summary goes to the error stream, so that the output of -v holds nothing but log lines.
    if (!left.empty()) t.io().err << "brivet: not played: " << left << "\n";
    if (a.verbose) t.io().err << "brivet: " << sent << (sent == 1 ? " frame" : " frames") << " sent\n";
    return kExitOk;
}

// ---- gen ---------------------------------------------------------------------------------

struct GenArgs {
    unsigned channel = 0;
    unsigned gap = 200;
    std::string id = "r", length = "r", data = "r";
    bool extended = false;
    // 0 sets no limit, for the count as for the duration below, which is in milliseconds.
    uint64_t count = 0;
    uint32_t duration = 0;
    bool verbose = false;
};

// A generation mode as cangen takes it: r random, i increment, or a fixed hex value.
enum class Mode { Random, Increment, Fixed };

Mode ModeOf(const std::string& text) {
    // Any text other than r and i counts as Fixed without being checked here; Gen parses it and
    // refuses what does not fit.
    return text == "r" ? Mode::Random : text == "i" ? Mode::Increment : Mode::Fixed;
}

int Gen(Tool& t, const GenArgs& a) {
    const Mode idMode = ModeOf(a.id), lengthMode = ModeOf(a.length), dataMode = ModeOf(a.data);
    bool extended = a.extended;
    uint64_t fixedId = 0;
    if (idMode == Mode::Fixed) {
        // The length is limited as well as the value, since leading zeros would otherwise allow
        // any number of digits.
        if (a.id.size() > 8 || !ParseNumber("0x" + a.id, UINT32_MAX, &fixedId))
            return t.Usage("bad -I '" + a.id + "' (r, i or a hex identifier)");
        // Eight digits choose a 29-bit identifier even without -e: 123 is sent with a two-byte
        // header, 00000123 with a four-byte one.
        extended = extended || a.id.size() == 8;
        if (fixedId > (extended ? kMaxExtendedId : kMaxStandardId))
            return t.Usage("-I " + a.id + (extended ? ": a 29-bit identifier is at most 1FFFFFFF"
                                                    : ": an 11-bit identifier is at most 7FF (-e or 8 digits for 29 bits)"));
    }
    std::vector<uint8_t> fixedData;
    std::string error;
    if (dataMode == Mode::Fixed && (!ParseHexBytes(a.data, &fixedData, &error) || fixedData.size() > kMaxClassicData))
        return t.Usage("bad -D '" + a.data + "' (r, i or 1 to 8 data bytes in hex)");
    uint64_t fixedLength = 0;
    if (lengthMode == Mode::Fixed && !ParseNumber(a.length, kMaxClassicData, &fixedLength))
        return t.Usage("bad -L '" + a.length + "' (r, i or a length 0..8)");
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(a.channel, &ch, &code)) return code;
    const std::string name = ChannelName(a.channel);
    // The lengths to generate, within what the channel takes (incremented data needs a byte).
    unsigned short dataMin = 0, dataMax = 0;
    ch.GetDataMinLen(&dataMin);
    ch.GetDataMaxLen(&dataMax);
    size_t lo = std::max<size_t>(dataMin, dataMode == Mode::Increment ? 1 : 0);
    size_t hi = std::min<size_t>(dataMax, kMaxClassicData);
    // With two fixed data bytes 11 22 and no -L, each frame has length 2. With -L 4 the length
    // wins and the loop below fills up to 11 22 00 00; with -L 1 only 11 is sent.
    if (lengthMode == Mode::Fixed) lo = hi = static_cast<size_t>(fixedLength);
    else if (dataMode == Mode::Fixed && lengthMode == Mode::Random) lo = hi = fixedData.size();
    BusMessage sample;
    sample.header.assign(extended ? 4 : 2, 0);
    // Both ends of the length range are tried before anything is sent. lo can exceed hi, for
    // instance when incremented data needs a byte and the channel takes none.
    for (size_t n : {lo, hi}) {
        sample.data.assign(n, 0);
        if (lo > hi || !Carries(ch, sample, &error))
            return t.Usage(name + " cannot carry " + (lo > hi ? "the lengths asked for" : error));
    }

    std::mt19937_64 random(std::random_device{}());
    const uint32_t idMax = extended ? kMaxExtendedId : kMaxStandardId;
    uint32_t nextId = 0;
    size_t nextLength = lo;
    uint64_t counter = 0;
    BusMessage m;
    zrDataFrame frame;
    zrBrivet& s = t.Session();
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(a.duration);
    uint64_t sent = 0;
    for (;;) {
        // The limits are looked at before each frame, so a stop request that is already there
        // sends nothing.
        if (Stopped(t) || (a.count != 0 && sent >= a.count) || (a.duration != 0 && Clock::now() >= end)) break;
        uint32_t id = 0;
        switch (idMode) {
            // The added one makes the highest identifier reachable: for 11 bits the remainder of
            // 800 hex runs from 0 to 7FF.
            case Mode::Random: id = static_cast<uint32_t>(random() % (uint64_t{idMax} + 1)); break;
            case Mode::Increment: id = nextId; nextId = nextId == idMax ? 0 : nextId + 1; break;
            case Mode::Fixed: id = static_cast<uint32_t>(fixedId); break;
        }
        size_t length = lo;
        // hi - lo + 1 is at least 1, because a range with lo above hi was refused before the loop.
        if (lengthMode == Mode::Random) length = lo + static_cast<size_t>(random() % (hi - lo + 1));
        if (lengthMode == Mode::Increment) {
            length = nextLength;
            // After the longest length it starts over at the shortest: 0, 1, up to 8, then 0
            // again.
            nextLength = nextLength >= hi ? lo : nextLength + 1;
        }
        m.header.assign(extended ? 4 : 2, 0);
        // The identifier goes into the header with its high byte first: 123 hex becomes 01 23 in
        // two bytes.
        for (size_t i = 0; i < m.header.size(); ++i)
            m.header[i] = static_cast<uint8_t>(id >> (8 * (m.header.size() - 1 - i)));
        m.data.assign(length, 0);
        for (size_t i = 0; i < length; ++i) {
            switch (dataMode) {
                case Mode::Random: m.data[i] = static_cast<uint8_t>(random()); break;
                // A counter, its low byte first.
                case Mode::Increment: m.data[i] = static_cast<uint8_t>(i < 8 ? counter >> (8 * i) : 0); break;
                case Mode::Fixed: m.data[i] = i < fixedData.size() ? fixedData[i] : 0; break;
            }
        }
        ++counter;
        if (!MessageToFrame(m, &frame, &error)) return t.Usage(error);
        if (!s.SendFrame(&frame, ch)) return t.Fail(name + ": sending", s);
        ++sent;
        if (a.verbose) t.io().out << SentLine(name, m) << "\n" << std::flush;
        if (a.gap > 0) {
            auto until = Clock::now() + std::chrono::milliseconds(a.gap);
            // The wait is cut to the end of the duration: with 50 ms left and a gap of 200 ms it
            // lasts 50 ms.
            if (a.duration != 0) until = std::min(until, end);
            // The result can be ignored, because the loop looks at the stop request again before
            // the next frame.
            WaitUntil(t, until);
        }
    }
    if (a.verbose) t.io().err << "brivet: " << sent << (sent == 1 ? " frame" : " frames") << " sent\n";
    return kExitOk;
}

}  // namespace

// The options write into the argument structs that Play and Gen receive. The defaults in the help
// are taken from the initial values of those structs, so a default is changed there and not here.
void AddTrafficCommands(CLI::App& app, Actions& actions) {
    auto [play, playArgs] =
        AddCommand<PlayArgs>(app, actions, "play", "replay a candump log onto the channels, like canplayer", Play);
    play->add_option("FILE", playArgs->file, "candump log (brivet dump --log, candump -l, python-can); - reads standard input")->required();
    play->add_option("ASSIGN", playArgs->assignments,
                     "CH=INTERFACE: the log's frames from INTERFACE go to channel CH (1=can0), other "
                     "interfaces are not played; without any, the frames of chN go to channel N");
    play->add_option("-l,--loop", playArgs->loops, "play the log N times, i for ever")->capture_default_str();
    play->add_flag("-t,--fast", playArgs->fast, "ignore the log's times: one frame after the other");
    play->add_option("-g,--gap", playArgs->gap, "with -t: MS milliseconds between frames")->capture_default_str();
    play->add_option("-s,--skip", playArgs->skip, "leave out gaps longer than S seconds (S above 0)");
    play->add_flag("-v,--verbose", playArgs->verbose, "print each frame sent as a log line");

    auto [gen, genArgs] = AddCommand<GenArgs>(
        app, actions, "gen", "send generated frames, like cangen, until Ctrl-C, -n or --duration", Gen);
    ChannelArgument(gen, &genArgs->channel);
    gen->add_option("-g,--gap", genArgs->gap, "MS milliseconds between frames (0: as fast as it goes)")->capture_default_str();
    gen->add_option("-I,--id", genArgs->id, "identifier: r random, i increment, or hex")->capture_default_str();
    gen->add_option("-L,--length", genArgs->length, "data length: r random, i increment, or 0..8")->capture_default_str();
    gen->add_option("-D,--data", genArgs->data, "data: r random, i increment, or hex bytes")->capture_default_str();
    gen->add_flag("-e,--extended", genArgs->extended, "29-bit identifiers (four-byte headers)");
    gen->add_option("-n,--count", genArgs->count, "stop after N frames");
    gen->add_option("--duration", genArgs->duration, "stop after MS milliseconds");
    gen->add_flag("-v,--verbose", genArgs->verbose, "print each frame sent as a log line");
}

}  // namespace brivet
