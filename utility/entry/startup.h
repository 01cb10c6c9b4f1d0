#pragma once

#include <string>
#include <vector>

#include "config_ui.h"
#include "registry.h"

// The utility's start-up: the command line selects unregister mode, the
// unattended registration or the main dialog.
namespace config {

// Splits a raw command line into arguments as the C run time does; the first
// element is the program name.
std::vector<std::string> SplitCommandLine(const char* commandLine);

// The first argument after the program name that begins with neither '/' nor
// '-'; empty when there is none.
std::string PlainArgument(const char* commandLine);

enum class StartMode { Unregister, Dialog };

// Unregister mode when the plain argument is "delete" in any letter case,
// otherwise the main dialog (which ends by itself on a trailing " /m").
StartMode SelectStartMode(const char* commandLine);

// Removes the first device entry found under the pass-thru root, and the root
// when it is left without entries. Reports nothing.
void RemoveEntry(Registry& registry);

// The start-up routine of the utility; returns false: the process then ends.
bool RunConfigApp(const char* commandLine, const EntryEnv& env, ConfigUi& ui);

}  // namespace config
