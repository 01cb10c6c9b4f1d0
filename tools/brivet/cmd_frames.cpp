// brivet subcommands that put frames on a channel or show them: dump, send, usdt.
#include "commands.h"
#include "frame_text.h"

#include <zrbrivet/can.h>

#include <CLI/CLI.hpp>

#include "dump.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace brivet {

namespace {

// Option values of dump as the command line fills them. A member whose option is not given keeps
// its initialiser, so a plain dump runs with time mode H, events off and an empty log name, which
// Dump takes as no log.
struct DumpArgs {
    std::vector<std::string> channels;
    std::string time = "H";
    uint64_t count = 0;
    uint32_t duration = 0;
    bool events = false;
    std::string log;
};

// Arguments and the log file are settled before t.Open, so a typing error or an unwritable path
// ends the command without touching the device. After that the channels are opened, RunDump does
// the receiving, and what it collected is reported on the error stream.
int Dump(Tool& t, const DumpArgs& a) {
    std::vector<unsigned> numbers;
    DumpOptions options;
    for (const std::string& text : a.channels) {
        ChannelFilter f;
        std::string error;
        if (!ParseChannelFilter(text, &f, &error)) return t.Usage("bad channel argument '" + text + "': " + error);
        // A channel may appear once, because numbers, options.filters and later channels run in
        // parallel: the same index in the three stands for the same argument. "dump 1 1" is
        // refused at the second 1.
        if (std::find(numbers.begin(), numbers.end(), f.channel) != numbers.end())
            return t.Usage(ChannelName(f.channel) + " is given twice (its filters go after one comma-separated " +
                           std::to_string(f.channel) + ")");
        numbers.push_back(f.channel);
        options.filters.push_back(f);
    }
    const std::optional<TimeMode> time = TimeModeOf(a.time);
    if (!time) return t.Usage("bad -t '" + a.time + "' (a, A, d, z or H)");
    std::ofstream log;
    // "--log -": the log on standard output, in place of the display lines.
    const bool logToOut = a.log == "-";
    if (!a.log.empty() && !logToOut) {
        // Cleared so that an open that fails without setting errno is not explained with the
        // reason of some earlier call.
        errno = 0;
        log.open(a.log, std::ios::out | std::ios::trunc);
        if (!log) return t.FileError("cannot write " + a.log + SystemReason(errno));
    }
    int code = 0;
    if (!t.Open(&code)) return code;
    // The channel objects sit behind unique_ptr so that the raw pointers in channels stay valid
    // when this vector grows. It has to outlive RunDump, which works on those pointers.
    std::vector<std::unique_ptr<zrChannel>> owned;
    std::vector<zrChannel*> channels;
    for (unsigned number : numbers) {
        owned.push_back(std::make_unique<zrChannel>());
        if (!t.Channel(number, owned.back().get(), &code)) return code;
        channels.push_back(owned.back().get());
    }
    // A stream without a buffer drops what is written to it. It stands in for the display when the
    // log itself goes to standard output, and is declared before the formatter that writes to it.
    std::ostream discard(nullptr);
    // Display and log by case: without --log they are standard output and none; with a file name,
    // standard output and that file; with "-", the discarding stream and standard output.
    FrameFormatter formatter(numbers, logToOut ? discard : t.io().out,
                             logToOut ? &t.io().out : (a.log.empty() ? nullptr : &log));
    formatter.SetTimeMode(*time);
    // A log file takes each line before it is shown (a terminal shows a line at
    // once, a pipe gets each line flushed): whatever ends the program short of
    // SIGKILL (a second signal ends it at once) leaves every line shown in the log.
    formatter.SetFlushEachLine(!t.io().outIsTerminal, logToOut ? !t.io().outIsTerminal : !a.log.empty());
    options.count = a.count;
    options.durationMs = a.duration;
    options.events = a.events;
    options.commandTimeoutMs = t.global().timeout;
    // Reports go to the error stream, so they do not mix with frame lines or a log on standard
    // output.
    options.onReport = [&t](const std::string& text) {
        t.io().err << "brivet: receiving: status 10: " << text << " (the dump goes on)\n" << std::flush;
    };
    const DumpResult r = RunDump(t.Session(), channels, options, formatter, t.WatchStop());
    t.io().out.flush();
    if (log.is_open()) {
        // Closing writes out what is still buffered, so a full disk may show only here; that is
        // why the stream is tested after close and not before.
        log.close();
        if (!log) return t.FileError("writing " + a.log + " failed");
    }
    for (const std::string& note : r.notes) t.io().err << "brivet: " << note << "\n";
    if (const std::string summary = formatter.LeftOutSummary(); !summary.empty())
        t.io().err << "brivet: " << summary << "\n";
    // The notes and the summary above are printed for a failed run too, before its error decides
    // the exit code.
    if (!r.ok) return t.Fail(r.failed, r.code, r.text);
    return kExitOk;
}

// The text is parsed and turned into a frame before the device is opened. Carries comes after the
// opening, since it asks the channel object whether this message fits it.
int Send(Tool& t, unsigned number, const std::string& text) {
    BusMessage m;
    std::string error;
    if (!ParseFrameText(text, &m, &error)) return t.Usage("bad frame '" + text + "': " + error);
    zrDataFrame frame;
    if (!MessageToFrame(m, &frame, &error)) return t.Usage(error);
    int code = 0;
    zrChannel ch;
    // The channel is opened only if the session was; whichever step fails has put its exit code in
    // code.
    if (!t.Open(&code) || !t.Channel(number, &ch, &code)) return code;
    if (!Carries(ch, m, &error)) return t.Usage(ChannelName(number) + " cannot carry " + error);
    if (!t.Session().SendFrame(&frame, ch)) return t.Fail(ChannelName(number) + ": sending", t.Session());
    return kExitOk;
}

// The optional members tell an option that was not given from an explicit 0: Usdt makes the
// matching setter call only when there is a value.
struct UsdtArgs {
    std::string frame;
    std::string replyId;
    std::vector<std::string> extAddr;
    std::optional<unsigned> idSize, pad;
};

// The identifier as a number (at most four header bytes).
bool IdentifierValue(const std::vector<uint8_t>& header, uint32_t* id) {
    // A fifth byte would push the first one out of the 32-bit result. On refusal *id is left as it
    // was.
    if (header.empty() || header.size() > 4) return false;
    *id = 0;
    // The first byte is the most significant: 00 00 07 E0 gives 0x7E0.
    for (uint8_t b : header) *id = (*id << 8) | b;
    return true;
}

// Gives one character per byte, so positions in the text match positions in the data: 62 F1 90 41
// becomes "b..A".
std::string Printable(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return s;
}

// Registers a request and reply identifier pair, sends one request, prints one reply and withdraws
// the registration. Text options are checked before the device is opened.
int Usdt(Tool& t, unsigned number, const UsdtArgs& a) {
    BusMessage m;
    std::string error;
    if (!ParseFrameText(a.frame, &m, &error)) return t.Usage("bad frame '" + a.frame + "': " + error);
    uint32_t requestId = 0;
    if (!IdentifierValue(m.header, &requestId)) return t.Usage("a transport message needs an identifier of 1 to 4 bytes");
    // A 29-bit CAN identifier is marked with bit 31 in the registration, so
    // that the service tells it from the 11-bit one of the same number.
    zrcan::Id can;
    // can is read only after IdOfHeader has succeeded; a header that is no CAN identifier counts
    // as not extended.
    const bool extended = zrcan::IdOfHeader(m.header.data(), m.header.size(), &can) && can.extended;
    // Held in 64 bits because ParseNumber writes to that type. By default a request on 7E0 expects
    // its reply on 7E8.
    uint64_t replyId = uint64_t{requestId} + 8;
    bool replyExtended = extended;
    if (!a.replyId.empty()) {
        std::string digits = a.replyId;
        // The prefix is taken off so that the length below counts hex digits alone, and put back
        // for ParseNumber. After an 11-bit request, "7E8" stays 11-bit while "000007E8" becomes
        // 29-bit.
        if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
        if (!ParseNumber("0x" + digits, 0xFFFFFFFFu, &replyId)) return t.Usage("bad --reply-id '" + a.replyId + "' (hex)");
        // The request's format, or 29-bit when written with eight digits or above 7FF.
        replyExtended = extended || digits.size() == 8 || replyId > zrcan::kMaxStandardId;
    }
    constexpr uint32_t kExtendedMark = 0x80000000u;
    const uint32_t requestBlock = requestId | (extended ? kExtendedMark : 0);
    // The mark is added only to a value that fits 29 bits: 18DAF110 becomes 98DAF110. A larger
    // value is registered as it is.
    const uint32_t replyBlock =
        static_cast<uint32_t>(replyId) | (replyExtended && replyId <= zrcan::kMaxExtendedId ? kExtendedMark : 0);
    std::vector<uint32_t> ext;
    for (const std::string& e : a.extAddr) {
        uint64_t v = 0;
        // The values are hex with or without the prefix: "7E8" is read as "0x7E8".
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
    // The option check limits both codes to 0..3, so narrowing them to a byte loses nothing.
    if (a.idSize) usdt.SetIdSize(static_cast<unsigned char>(*a.idSize));
    if (a.pad) usdt.SetPad(static_cast<unsigned char>(*a.pad));
    if (!ext.empty()) usdt.SetExtAddrIds(ext);
    // Activation is tried only once the identifier pair is accepted, and it precedes the sending,
    // so the registration is in place when the reply comes.
    if (!usdt.SetIdBlock(0, requestBlock, replyBlock, 0) || !usdt.SetActive(true))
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
    // The reply is already printed here, so a failure to withdraw changes the exit code but does
    // not hide the answer.
    if (!usdt.SetActive(false)) return t.Fail(name + ": withdrawing the transport registration", usdt);
    return kExitOk;
}

}  // namespace

// Only declares options and actions; nothing runs until the command line has been parsed. The
// argument storage must therefore outlive this function.
void AddFrameCommands(CLI::App& app, Actions& actions) {
    auto [dump, dumpArgs] =
        AddCommand<DumpArgs>(app, actions, "dump", "show received frames, candump style, until Ctrl-C", Dump);
    dump->add_option("CH", dumpArgs->channels,
                     "channel numbers, each with candump's filters: CH[,ID:MASK|,ID~MASK|,#EVENTMASK|,j]...")
        ->required();
    dump->add_option("-t,--time", dumpArgs->time,
                     "line times as candump -t: a host time, A host time with date, d delta, z from the first "
                     "frame, H device time (default)");
    dump->add_option("--count", dumpArgs->count, "stop after N frames");
    dump->add_option("--duration", dumpArgs->duration, "stop after MS milliseconds");
    dump->add_flag("--events", dumpArgs->events, "switch every event of the channels on and show them");
    dump->add_option("--log", dumpArgs->log, "also write the data frames to FILE in candump's log format (-: standard output, in place of the display)");

    // Only one subcommand runs: they share the channel number.
    auto channel = std::make_shared<unsigned>(0);
    auto frameText = std::make_shared<std::string>();
    auto* send = app.add_subcommand("send", "send one message: ID#DATA as cansend takes it");
    ChannelArgument(send, channel.get());
    send->add_option("ID#DATA", *frameText, "identifier and data in hex, e.g. 18DAF110#02.10.03")->required();
    // The lambda holds copies of the shared pointers. Parsing writes through plain pointers and
    // references into that storage, and these copies keep it alive until the action reads it.
    actions[send] = [channel, frameText](Tool& t) { return Send(t, *channel, *frameText); };

    // Usdt takes the channel number as a separate parameter, so a lambda adds it to the two
    // arguments that the action is called with.
    auto [usdt, usdtArgs] =
        AddCommand<UsdtArgs>(app, actions, "usdt", "send an ISO 15765 transport message and print the reply",
                             [channel](Tool& t, const UsdtArgs& a) { return Usdt(t, *channel, a); });
    ChannelArgument(usdt, channel.get());
    usdt->add_option("ID#DATA", usdtArgs->frame, "request identifier and data, e.g. 000007E0#22F190")->required();
    usdt->add_option("--reply-id", usdtArgs->replyId, "reply identifier in hex (default: request + 8)");
    usdt->add_option("--ext-addr", usdtArgs->extAddr, "extended-address identifiers in hex");
    usdt->add_option("--id-size", usdtArgs->idSize,
                     "identifier size code of the device (0..3, default 0): bits 1-2 of the first option byte; "
                     "its meaning is the device's (brivet-sim keeps it unused)")
        ->check(CLI::Range(0, 3));
    usdt->add_option("--pad", usdtArgs->pad,
                     "padding code of the device (0..3, default 2): bits 1-2 of the second option byte; its meaning "
                     "is the device's (brivet-sim pads CAN frames with AA whatever it is)")
        ->check(CLI::Range(0, 3));
}

}  // namespace brivet
