#pragma once
// The subcommand families of brivet. Each family adds its subcommands to the
// command line, with the action that runs each one; cli.cpp calls every Add*
// in one list (a new family is one line there).
#include "tool.h"

namespace brivet {

// The required CH argument: a channel 1..255, written 1 or ch1.
void ChannelArgument(CLI::App* sub, unsigned* channel);

// info, channels, speeds, speed, loopback, events, filter, ioctl, busload, time (cmd_device.cpp)
void AddDeviceCommands(CLI::App& app, Actions& actions);
// dump, send, usdt (cmd_frames.cpp)
void AddFrameCommands(CLI::App& app, Actions& actions);
// play, gen (cmd_traffic.cpp)
void AddTrafficCommands(CLI::App& app, Actions& actions);
// upload, start, stop (cmd_programs.cpp)
void AddProgramCommands(CLI::App& app, Actions& actions);
// schedule (cmd_schedules.cpp)
void AddScheduleCommands(CLI::App& app, Actions& actions);
// socketcand (cmd_bridge.cpp)
void AddBridgeCommands(CLI::App& app, Actions& actions);

}  // namespace brivet
