// brivet schedule: a transmit schedule file run on the device.
#include "commands.h"
#include "frame_text.h"

#include <CLI/CLI.hpp>

#include "dump.h"
#include "schedule_text.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace brivet {

namespace {

using Clock = std::chrono::steady_clock;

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
    // The device's transmissions reach this session as its own sends do: with loopback on.
    if (wait)
        for (const auto& [n, ch] : channels)
            if (!ch->EnableLoopback(true)) return t.Fail(ChannelName(n) + ": loopback on", *ch);
    if (!s.StartSchedule(&schedule, nullptr)) return t.Fail("starting the schedule", s);
    t.io().out << "schedule started: " << text.entries.size() << " messages, " << text.iterations << " iterations\n";
    if (!wait) return kExitOk;
    // The transmissions come back as data frames of their channels (loopback): shown like dump shows them.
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

void AddScheduleCommands(CLI::App& app, Actions& actions) {
    struct ScheduleArgs {
        std::string file;
        bool wait = false;
    };
    auto [schedule, args] =
        AddCommand<ScheduleArgs>(app, actions, "schedule", "run a transmit schedule file on the device",
                                 [](Tool& t, const ScheduleArgs& a) { return Schedule(t, a.file, a.wait); });
    schedule->add_option("FILE", args->file, "schedule file (its format: brivet-cli.md)")->required();
    schedule->add_flag("--wait", args->wait, "show the transmissions and wait until the schedule ends");
}

}  // namespace brivet
