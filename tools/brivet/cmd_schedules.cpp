// brivet schedule: a transmit schedule file run on the device.
#include "commands.h"
#include "frame_text.h"

#include <CLI/CLI.hpp>

#include "dump.h"
#include "schedule_text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace brivet {

namespace {

using Clock = std::chrono::steady_clock;

// "1 message", "2 messages".
std::string Count(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

int Schedule(Tool& t, const std::string& path, bool wait) {
    errno = 0;
    std::ifstream in(path);
    if (!in) return t.FileError("cannot read " + path + SystemReason(errno));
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
    // The device's transmissions reach this session as its own sends do: with loopback on.
    if (wait)
        for (const auto& [n, ch] : channels)
            if (!ch->EnableLoopback(true)) return t.Fail(ChannelName(n) + ": loopback on", *ch);
    // A schedule ends with the session that started it, so brivet stays while it runs;
    // a stop request from here on stops it before brivet ends.
    const StopFlag* stop = t.WatchStop();
    if (!s.StartSchedule(&schedule, nullptr)) return t.Fail("starting the schedule", s);
    uint32_t id = 0;
    schedule.GetId(&id);
    std::ostream& out = t.io().out;
    out << "schedule " << id << " started: " << Count(text.entries.size(), "message") << ", ";
    if (text.iterations == 0)
        out << "repeated until stopped";
    else
        out << Count(text.iterations, "iteration");
    out << " (Ctrl-C or brivet schedule stop " << id << " ends it)\n";
    // Each line reaches a pipe or file as it is written, as dump's do.
    const bool flushEachLine = !t.io().outIsTerminal;
    if (flushEachLine) out.flush();
    // With --wait the transmissions come back as data frames of their channels
    // (loopback) and are shown like dump shows them.
    std::vector<unsigned> numbers;
    for (const auto& [n, ch] : channels) numbers.push_back(n);
    FrameFormatter formatter(numbers, out, nullptr);
    formatter.SetFlushEachLine(flushEachLine);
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
            if (wait && formatter.Write(frame) == FrameFormatter::Kind::Data) ++frames;
        } else {
            unsigned int status = 0;
            s.GetLastOpStatus(&status, nullptr);
            if (status != zrStatus::TimedOut) return t.Fail("waiting for the schedule", s);
            if (!active) break;
        }
        if (stop && stop->load()) {
            interrupted = true;
            break;
        }
    }
    s.SetTimeout(t.global().timeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (interrupted) {
        if (!s.StopSchedule(&schedule)) return t.Fail("stopping the schedule", s);
        out << "schedule " << id << " stopped";
        if (wait) out << " after " << Count(frames, "frame");
        out << "\n" << std::flush;
        return kExitOk;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", seconds);
    if (wait)
        out << "schedule " << id << " finished: " << Count(frames, "frame") << " in " << took << "\n" << std::flush;
    else
        out << "schedule " << id << " ended after " << took << "\n" << std::flush;
    return kExitOk;
}

constexpr unsigned char kCmdSchedKill = 0x71;

// Stops one schedule by the id that `schedule` printed (it may belong to an
// earlier session), or with "all" every schedule of the device's scheduler.
int StopSchedule(Tool& t, const std::string& which) {
    uint64_t id = 0;
    if (which != "all" && (!ParseNumber(which, 0xFFFFFFFFu, &id) || id == 0))
        return t.Usage("schedule stop takes the id that schedule printed, or all");
    int code = 0;
    if (!t.Open(&code)) return code;
    if (which == "all") {
        if (!t.Session().KillSchedules()) return t.Fail("stopping every schedule", t.Session());
        t.io().out << "every schedule stopped\n";
        return kExitOk;
    }
    const std::vector<uint8_t> body = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                       static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    const auto hint = [](unsigned int rc) -> std::string {
        return rc == zrStatus::NoSuchJob ? "it has ended, or the id is not one that schedule printed" : "";
    };
    std::vector<uint8_t> answer;
    if (!t.Command(zrNode::Scheduler, kCmdSchedKill, body, "stopping schedule " + std::to_string(id), &answer, &code,
                   hint))
        return code;
    t.io().out << "schedule " << id << " stopped\n";
    return kExitOk;
}

}  // namespace

void AddScheduleCommands(CLI::App& app, Actions& actions) {
    struct ScheduleArgs {
        std::string file;
        bool wait = false;
    };
    auto [schedule, args] = AddCommand<ScheduleArgs>(
        app, actions, "schedule", "run a transmit schedule file on the device until it ends; prints its id (Ctrl-C or schedule stop ID ends it)",
        [](Tool& t, const ScheduleArgs& a) {
            if (a.file.empty()) return t.Usage("schedule needs a FILE (or: schedule stop ID)");
            return Schedule(t, a.file, a.wait);
        });
    schedule->add_option("FILE", args->file,
                         "schedule file (its format: brivet-cli.md): 'iterations N' (default 1; 0 repeats the list until "
                         "the schedule is stopped) and lines 'chN DELAY COUNT INTERVAL ID#DATA'");
    schedule->add_flag("--wait", args->wait, "show the transmissions while the schedule runs");
    struct StopArgs {
        std::string which;
    };
    auto [stop, stopArgs] = AddCommand<StopArgs>(*schedule, actions, "stop",
                                                 "stop a running schedule by the id that schedule printed",
                                                 [](Tool& t, const StopArgs& a) { return StopSchedule(t, a.which); });
    stop->add_option("ID", stopArgs->which, "the schedule's id, or all: every schedule of the device")->required();
}

}  // namespace brivet
