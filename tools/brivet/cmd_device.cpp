// brivet subcommands about the device and its channels: identity, channel records,
// speeds, loopback, events, filters, IOCtls, bus load, the device clock.
#include "commands.h"
#include "frame_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brivet {

namespace {

using Clock = std::chrono::steady_clock;

// Reads everything before it prints, so a failed identity read leaves no partial record on out.
// The channel total comes from walking the session's channels, not from a count the device
// reports.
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
    // The running count picks the call: zero means GetFirstChannel, anything above means
    // GetNextChannel. With two channels the calls are first, next, next; the third returns false
    // and leaves the count at 2.
    for (zrChannel ch; channels == 0 ? s.GetFirstChannel(&ch) : s.GetNextChannel(&ch);) ++channels;
    std::ostream& out = t.io().out;
    // The client id is widened to unsigned because a stream writes an unsigned char as a
    // character, not as a number.
    out << "device    " << TextField(name) << "\n"
        << "version   " << TextField(version) << "\n"
        << "serial    " << TextField(serial) << "\n"
        << "channels  " << channels << "\n"
        << "client    " << unsigned{id} << "\n"
        << "library   " << library << "\n";
    return kExitOk;
}

// Prints each channel as soon as it is read, so when a later channel fails the lines of the
// earlier ones are already out.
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
        // Read ahead of the other getters because their failure message names the channel by this
        // number.
        ch.GetNodeId(&number);
        if (!ch.GetName(&name) || !ch.GetVersion(&version) || !ch.GetSerial(&serial) || !ch.GetSecurity(&security) ||
            !ch.GetType(&type) || !ch.GetSubtype(&subtype) || !ch.GetSlot(&slot) || !ch.GetDataMinLen(&dataMin) ||
            !ch.GetDataMaxLen(&dataMax) || !ch.GetExtraMinLen(&extraMin) || !ch.GetExtraMaxLen(&extraMax))
            return t.Fail(ChannelName(number), ch);
        std::string headers;
        size_t length = 0;
        // Joins the lengths with commas, so 4 and 5 become "4,5". An empty list prints as "-" to
        // keep the field visible.
        for (bool h = ch.GetFirstValidHeaderLength(&length); h; h = ch.GetNextValidHeaderLength(&length))
            headers += (headers.empty() ? "" : ",") + std::to_string(length);
        t.io().out << ChannelName(number, 5) << " \"" << TextField(name) << "\"  type " << unsigned{type} << "/"
                   << unsigned{subtype} << "  slot " << unsigned{slot} << "  version \"" << TextField(version)
                   << "\"  serial \"" << TextField(serial) << "\"  security \"" << TextField(security) << "\"  data "
                   << dataMin << ".." << dataMax << "  extra " << extraMin << ".." << extraMax << "  headers "
                   << (headers.empty() ? "-" : headers) << "\n";
    }
    // The walk returns false both at the end of the list and on an error, and only the status
    // tells them apart: Unavailable is taken as the end. It has to be read before another call on
    // the session can replace it.
    unsigned int status = 0;
    s.GetLastOpStatus(&status, nullptr);
    if (status != zrStatus::Unavailable) return t.Fail("reading the channel list", s);
    return kExitOk;
}

// The presets of a channel in the device's order; they are numbered from 1 in that order.
bool Presets(zrChannel& ch, std::vector<zrChannelSpeed>* presets) {
    // Appends to the list without clearing it. On a false return the list may be partly filled, so
    // callers drop it and report the status still held by the channel. Preset number n is element
    // n - 1, so the order must not change.
    zrChannelSpeed speed;
    for (bool more = ch.GetFirstPresetSpeed(&speed); more; more = ch.GetNextPresetSpeed(&speed)) presets->push_back(speed);
    unsigned int status = 0;
    ch.GetLastOpStatus(&status, nullptr);
    return status == zrStatus::Unavailable;
}

// Gives the preset's bytes in hex and, when they fit a 64-bit number, their value in decimal as
// well. Data that can't be read becomes a placeholder, so one such preset doesn't stop a listing.
std::string PresetText(zrChannelSpeed& speed) {
    unsigned char data[64] = {};
    size_t got = 0;
    if (!speed.GetIOCtlData(data, sizeof data, &got)) return "(no data)";
    std::string text = HexText(data, got, "");
    // Eight bytes is the most a uint64_t holds; longer data stays hex only, and empty data gets no
    // number.
    if (got > 0 && got <= 8) {
        uint64_t value = 0;
        // The first byte is the most significant: 00 07 A1 20 gives 0x0007A120, shown as 500000.
        for (size_t i = 0; i < got; ++i) value = (value << 8) | data[i];
        text += "  " + std::to_string(value);
    }
    return text;
}

// Collects the presets and the current speed before printing, so the list comes out complete or
// not at all.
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
    // The star comes from comparing each preset with the current speed, so no line has one when
    // the channel runs at some other speed, and equal presets are all starred. The printed number
    // is the one `speed` accepts.
    for (size_t i = 0; i < presets.size(); ++i)
        t.io().out << (presets[i] == now ? "* " : "  ") << i + 1 << "  " << PresetText(presets[i]) << "\n";
    return kExitOk;
}

// Sets the speed only when a preset is given, then reads it back either way. The printed line thus
// shows what the channel reports, not what was asked for.
int Speed(Tool& t, unsigned number, std::optional<unsigned> preset) {
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    std::vector<zrChannelSpeed> presets;
    if (!Presets(ch, &presets)) return t.Fail(ChannelName(number) + ": reading the preset speeds", ch);
    const std::string name = ChannelName(number);
    if (preset) {
        // This usage check needs the channel's own list, so it comes after the device is opened.
        // Zero must be refused explicitly: the index below is *preset - 1, which would wrap around
        // for an unsigned 0. With four presets, 1 to 4 pass and 4 selects element 3.
        if (*preset == 0 || *preset > presets.size())
            return t.Usage(name + " has no preset " + std::to_string(*preset) + " (it has 1.." +
                           std::to_string(presets.size()) + ", see `brivet speeds`)");
        if (!ch.SetSpeed(presets[*preset - 1])) return t.Fail(name + ": setting the speed", ch);
    }
    zrChannelSpeed now;
    if (!ch.GetSpeed(&now)) return t.Fail(name + ": reading the speed", ch);
    // Finds the first equal preset. If presets 1 and 3 held the same speed, setting 3 would be
    // reported as preset 1.
    const auto it = std::find(presets.begin(), presets.end(), now);
    // A speed outside the presets is a valid answer, not a failure, so the exit code stays
    // kExitOk.
    if (it == presets.end()) {
        t.io().out << name << " speed: no preset in force\n";
    } else {
        t.io().out << name << " speed: preset " << (it - presets.begin()) + 1 << "  " << PresetText(*it) << "\n";
    }
    return kExitOk;
}

int Loopback(Tool& t, unsigned number, const std::string& state) {
    int code = 0;
    zrChannel ch;
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    // Everything but "on" switches loopback off; the option's IsMember check lets only "on" and
    // "off" get this far.
    if (!ch.EnableLoopback(state == "on")) return t.Fail(ChannelName(number) + ": loopback " + state, ch);
    t.io().out << ChannelName(number) << " loopback " << state << "\n";
    return kExitOk;
}

// Checks the form of the ids before opening the device, and whether the channel has them only
// afterwards, when its event list is known.
int Events(Tool& t, unsigned number, const std::string& action, const std::vector<std::string>& ids) {
    std::vector<unsigned> wanted;
    // No ids and the single word "all" mean the same. "all" next to other ids, as in "all 5",
    // leaves this false, and the word is then refused below as a bad number.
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
    // The list is read for every action, even for all events, so an unreadable list ends the
    // command before anything is switched.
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
    // All events are switched by one library call instead of one call per listed type.
    if (all) {
        if (!ch.ReportAllEvents(on)) return t.Fail(name + ": all events " + action, ch);
        t.io().out << name << " all events " << action << "\n";
        return kExitOk;
    }
    // Ids take effect one by one and are not rolled back. With "on 3 99" on a channel that has no
    // event 99, event 3 is already on and reported when the command ends with a usage error.
    for (unsigned id : wanted) {
        const auto it = std::find_if(types.begin(), types.end(), [&](const zrEventType& e) { return e.GetId() == id; });
        if (it == types.end()) return t.Usage(name + " has no event " + std::to_string(id) + " (see events list)");
        if (!ch.ReportEventType(*it, on)) return t.Fail(name + ": event " + std::to_string(id) + " " + action, ch);
        t.io().out << name << " event " << id << " (" << TextField(it->GetMeaning()) << ") " << action << "\n";
    }
    return kExitOk;
}

// The value field serves the mode and default actions; the fields after it serve add only. The
// word in action chooses the operation, while pass holds the number given with --action.
struct FilterArgs {
    std::string action;
    std::string value;
    unsigned offset = 0;
    std::string pattern, mask;
    unsigned op = 0, type = 0, pass = 1;
    bool inactive = false;
};

// Builds the whole filter, or parses the number, before opening the device, so a malformed command
// ends without a connection.
int Filter(Tool& t, unsigned number, const FilterArgs& a) {
    std::string error;
    zrFilter filter;
    uint64_t value = 0;
    if (a.action == "add") {
        if (!a.value.empty()) return t.Usage("filter add takes --offset, --pattern and --mask, not a value");
        std::vector<uint8_t> pattern, mask;
        // The error text stays empty when no pattern was given, so the reason is appended only
        // when the parser supplied one.
        if (a.pattern.empty() || !ParseHexBytes(a.pattern, &pattern, &error) || pattern.empty())
            return t.Usage("filter add needs --pattern HEX" + (error.empty() ? "" : ": " + error));
        // Without --mask each pattern bit counts: pattern 07E0 gets mask FFFF. A given mask must
        // match the pattern's length because SetValues takes a single length for both buffers.
        if (a.mask.empty()) {
            mask.assign(pattern.size(), 0xFF);
        } else if (!ParseHexBytes(a.mask, &mask, &error) || mask.size() != pattern.size()) {
            return t.Usage("--mask needs as many bytes as --pattern" + (error.empty() ? "" : ": " + error));
        }
        zrFilterblock block;
        // The option ranges (65535 for the offset, 255 for type, operator and action) keep these
        // narrowing casts from losing bits. The chain stops at the first setter that refuses, so a
        // partly built filter never reaches the channel.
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
        // The option check admits three action words, so what is left here is "default".
        if (!ch.SetDefaultFilterAction(static_cast<unsigned char>(value)))
            return t.Fail(name + ": default filter action", ch);
        t.io().out << name << " default filter action " << value << "\n";
    }
    return kExitOk;
}

// One buffer serves both directions: it goes to the channel with the request bytes and is printed
// afterwards as the answer. Its size therefore sets both how much is sent and how much room the
// answer has.
int IOCtl(Tool& t, unsigned number, const std::string& codeText, const std::string& dataText,
          std::optional<unsigned> size) {
    uint64_t ioctl = 0;
    std::vector<uint8_t> data;
    std::string error;
    if (!ParseNumber(codeText, 0xFFFFFFFFu, &ioctl)) return t.Usage("bad IOCtl code '" + codeText + "'");
    if (!ParseHexBytes(dataText, &data, &error)) return t.Usage("bad IOCtl data: " + error);
    // Without --size the data's own length counts. A smaller --size is refused rather than cutting
    // the data short.
    const size_t n = size ? *size : data.size();
    if (n < data.size()) return t.Usage("--size is smaller than the data");
    if (n > zrCmdFrame::kMaxCmdData - 4) return t.Usage("--size is larger than one command takes");
    // Pads with zero bytes: data 0102 with --size 8 goes out as 01 02 and six zeros.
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

// Samples the statistics once, a fixed number of times or until stopped. On a terminal one line is
// rewritten in place; elsewhere each sample gets its own line.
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
    // The parameters go in before the first sample, so a refusal ends the command before the
    // heading is printed.
    if (!a.params.empty() && !ch.SetBLMParams(static_cast<uint32_t>(first), static_cast<uint32_t>(second)))
        return t.Fail(name + ": bus load parameters", ch);
    std::ostream& out = t.io().out;
    const bool refresh = t.io().outIsTerminal;
    char line[256];
    // These widths must stay equal to those of the sample rows below, or the headings drift off
    // their columns.
    std::snprintf(line, sizeof line, "%-5s %10s %6s %6s %6s %6s %10s %10s %10s %10s %10s %10s", "", "s1", "s2", "s3",
                  "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11");
    // Each line reaches a pipe or file as it is written, as dump's do.
    out << line << "\n" << std::flush;
    // Until this call a stop request ends the program at once; from here on the loop itself must
    // poll the flag. The pointer may be null, so each use tests it first.
    const StopFlag* stop = t.WatchStop();
    for (unsigned i = 0; a.count == 0 || i < a.count; ++i) {
        // The wait comes before each sample but the first, so none follows the last: three samples
        // at 1000 ms take about two seconds.
        if (i > 0) {
            // Sleeps in short steps so that Ctrl-C ends the wait.
            const auto until = Clock::now() + std::chrono::milliseconds(a.interval);
            // Each step is the remaining time or 20 ms, whichever is shorter, so 50 ms passes in
            // steps of about 20, 20 and 10. Should the deadline slip by between the test and the
            // subtraction, the negative duration simply doesn't sleep.
            while (Clock::now() < until && !(stop && stop->load()))
                std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        }
        // Checked after the wait, so a stop during it takes no further sample. It ends the command
        // normally, with kExitOk.
        if (stop && stop->load()) break;
        uint32_t s1 = 0, s6 = 0, s7 = 0, s8 = 0, s9 = 0, s10 = 0, s11 = 0;
        uint16_t s2 = 0, s3 = 0, s4 = 0, s5 = 0;
        if (!ch.GetBLMStats(&s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8, &s9, &s10, &s11)) {
            // The refreshed line has no newline yet, so one is written to keep the error message
            // from landing on it.
            if (refresh) out << "\n";
            return t.Fail(name + ": bus load statistics", ch);
        }
        // The widths fit the largest values, ten digits for 32 bits and five for 16, so rows keep
        // one length. That lets a rewritten line cover the previous one completely, and at about
        // 110 characters a row fits the buffer.
        std::snprintf(line, sizeof line, "%-5s %10u %6u %6u %6u %6u %10u %10u %10u %10u %10u %10u", name.c_str(), s1,
                      unsigned{s2}, unsigned{s3}, unsigned{s4}, unsigned{s5}, s6, s7, s8, s9, s10, s11);
        if (refresh) {
            out << "\r" << line << std::flush;
        } else {
            out << line << "\n" << std::flush;
        }
    }
    if (refresh) out << "\n";
    return kExitOk;
}

// With no words it only reads the clock. With "set VALUE" it sets the clock first and then reads
// it back, so the printed time is the device's own and may already be past VALUE.
int Time(Tool& t, const std::vector<std::string>& args) {
    uint64_t value = 0;
    const bool set = !args.empty();
    // The parser accepts up to two free words, so their meaning is checked here: "set" alone or a
    // first word other than "set" is a usage error.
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

}  // namespace

// Parsing happens after this function returns, and the chosen action runs later still. The option
// variables therefore live in shared storage that the stored actions keep alive; plain locals
// would be gone when the parser writes to them.
void AddDeviceCommands(CLI::App& app, Actions& actions) {
    auto* info = app.add_subcommand("info", "device identity, client id and library version");
    actions[info] = [](Tool& t) { return Info(t); };

    auto* channels = app.add_subcommand("channels", "each channel's identity, limits and header lengths");
    actions[channels] = [](Tool& t) { return Channels(t); };

    // Only one subcommand runs: they share the channel number.
    auto channel = std::make_shared<unsigned>(0);
    auto* speeds = app.add_subcommand("speeds", "a channel's preset speeds, the one in force marked");
    ChannelArgument(speeds, channel.get());
    actions[speeds] = [channel](Tool& t) { return Speeds(t, *channel); };

    // Optional, so that leaving out PRESET (just read) differs from giving 0, which is refused as
    // a preset number.
    auto preset = std::make_shared<std::optional<unsigned>>();
    auto* speed = app.add_subcommand("speed", "read a channel's speed, or set it to a preset number");
    ChannelArgument(speed, channel.get());
    speed->add_option("PRESET", *preset, "preset number as `speeds` lists it");
    actions[speed] = [channel, preset](Tool& t) { return Speed(t, *channel, *preset); };

    auto state = std::make_shared<std::string>();
    auto* loopback = app.add_subcommand("loopback", "transmit loopback on or off");
    ChannelArgument(loopback, channel.get());
    loopback->add_option("STATE", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    actions[loopback] = [channel, state](Tool& t) { return Loopback(t, *channel, *state); };

    // Each subcommand with several options gets its own argument struct; AddCommand returns the
    // subcommand together with the storage its options write to.
    struct EventArgs {
        std::string action;
        std::vector<std::string> ids;
    };
    auto [events, eventArgs] = AddCommand<EventArgs>(
        app, actions, "events", "list a channel's events, or switch events on or off",
        [channel](Tool& t, const EventArgs& a) { return Events(t, *channel, a.action, a.ids); });
    ChannelArgument(events, channel.get());
    // Positional words are filled in the order they are added, so the channel comes first: "events
    // 1 on 3 4" means channel 1, action on, ids 3 and 4.
    events->add_option("ACTION", eventArgs->action, "list, on or off")->required()->check(CLI::IsMember({"list", "on", "off"}));
    events->add_option("IDS", eventArgs->ids, "event ids, or all (the default)");

    auto [filter, filterArgs] = AddCommand<FilterArgs>(
        app, actions, "filter", "device-side filters: add one, set the mode or the default action",
        [channel](Tool& t, const FilterArgs& a) { return Filter(t, *channel, a); });
    ChannelArgument(filter, channel.get());
    filter->add_option("ACTION", filterArgs->action, "add, mode or default")
        ->required()
        ->check(CLI::IsMember({"add", "mode", "default"}));
    // Not marked as required because only mode and default need it; Filter refuses it for add and
    // asks for it otherwise.
    filter->add_option("VALUE", filterArgs->value, "the mode or default action (numbers of the device)");
    // This range and those below are what Filter's casts to 16 and 8 bits rely on; widening one
    // would let values be cut silently.
    filter->add_option("--offset", filterArgs->offset, "add: byte offset of the tested field")->check(CLI::Range(0, 65535));
    filter->add_option("--pattern", filterArgs->pattern, "add: the field's bytes in hex");
    filter->add_option("--mask", filterArgs->mask, "add: mask bytes in hex (default all FF)");
    filter->add_option("--op", filterArgs->op, "add: operator (0 masked equality)")->capture_default_str()->check(CLI::Range(0, 255));
    filter->add_option("--type", filterArgs->type, "add: data type")->capture_default_str()->check(CLI::Range(0, 255));
    filter->add_option("--action", filterArgs->pass, "add: filter action bit (non-zero sets it)")->capture_default_str()->check(CLI::Range(0, 255));
    filter->add_flag("--inactive", filterArgs->inactive, "add: the filter starts inactive");

    struct IOCtlArgs {
        std::string code, data;
        // Unset means the data's length, which a plain 0 couldn't express: --size 0 together with
        // data is an error.
        std::optional<unsigned> size;
    };
    auto [ioctl, ioctlArgs] = AddCommand<IOCtlArgs>(
        app, actions, "ioctl", "one IOCtl: code, data bytes, the answer",
        [channel](Tool& t, const IOCtlArgs& a) { return IOCtl(t, *channel, a.code, a.data, a.size); });
    ChannelArgument(ioctl, channel.get());
    ioctl->add_option("CODE", ioctlArgs->code, "IOCtl code (decimal or 0x hex)")->required();
    ioctl->add_option("DATA", ioctlArgs->data, "data bytes in hex");
    ioctl->add_option("--size", ioctlArgs->size, "bytes sent and answer room (default: the data's length)");

    auto [busload, busloadArgs] =
        AddCommand<BusloadArgs>(app, actions, "busload", "bus load statistics, sampled",
                                [channel](Tool& t, const BusloadArgs& a) { return Busload(t, *channel, a); });
    ChannelArgument(busload, channel.get());
    // The lower bound of 1 ms keeps a run without end from polling the device with no pause at
    // all.
    busload->add_option("--interval", busloadArgs->interval, "ms between samples")->capture_default_str()->check(CLI::Range(1u, 3600000u));
    busload->add_option("--count", busloadArgs->count, "samples (0: until Ctrl-C)")->capture_default_str();
    busload->add_option("--params", busloadArgs->params, "FIRST SECOND: bus load parameters to set first")->expected(2);

    auto timeArgs = std::make_shared<std::vector<std::string>>();
    auto* time = app.add_subcommand("time", "read the device clock, or set it: time set VALUE");
    // Taken as plain words rather than as a nested subcommand, so Time does the checking.
    time->add_option("ARGS", *timeArgs, "set VALUE")->expected(0, 2);
    actions[time] = [timeArgs](Tool& t) { return Time(t, *timeArgs); };
}

}  // namespace brivet
