#include <windows.h>

#include "framework/win32/win32_backend.h"

// The program entry of a dialog program: installs this back end and runs the application's start-up.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    fw::Win32Backend backend;
    fw::SetBackend(&backend);
    if (fw::Application* app = fw::Application::Current()) app->InitInstance();
    fw::SetBackend(nullptr);
    return 0;
}
