#pragma once
// The little the tool needs from the terminal; one implementation per platform
// (platform/posix, platform/win32).
#include <string>

namespace brivet::terminal {

enum class Stream { In, Out, Err };

// Whether the stream is an interactive terminal (console).
bool IsTerminal(Stream stream);
// Writes prompt to the terminal and reads one line with echo off; false when
// standard input is not a terminal or reading fails.
bool ReadHiddenLine(const std::string& prompt, std::string* line);

}  // namespace brivet::terminal
