// DravikConfig64 / DravikConfig: registers the device as a J2534 pass-thru device.
#include <windows.h>

#include "../config_ui.h"
#include "../startup.h"
#include "win32_registry.h"
#include "win32_system_info.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    config::Win32Registry registry;
    config::Win32SystemInfo system;
    const config::EntryEnv env{registry, system, config::ThisBuild()};
    config::HeadlessConfigUi ui;
    config::RunConfigApp(GetCommandLineA(), env, ui);
    return 0;
}
