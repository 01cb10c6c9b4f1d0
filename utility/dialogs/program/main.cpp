// DravikConfig64 / DravikConfig: registers the device as a J2534 pass-thru device and edits its settings.
// The framework's program entry runs the application object below.
#include <windows.h>

#include "config_app.h"
#include "win32/win32_registry.h"
#include "win32/win32_system_info.h"

namespace {
config::Win32Registry g_registry;
config::Win32SystemInfo g_system;
CConfigApp theApp({g_registry, g_system, config::ThisBuild()}, GetCommandLineA());
}  // namespace
