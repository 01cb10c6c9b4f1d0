// Drives the real DravikConfig64.exe through its window messages, as a user would: finds the dialogs,
// reads what they show, types into the port and address fields, clicks buttons and closes the program
// with OK. Prints one line per check; the exit status is the number of failed checks (0: all passed).
//
// usage: config_ui_driver SCENARIO PROGRAM [SHOT_DIRECTORY]
//   first-start  a clean registry: checks the new entry, edits port, address, logging and pins, OK
//   cancel       an existing entry: edits, Cancel with its warning answered Cancel, then OK
//   unattended   runs PROGRAM with " /m": it must end without ever showing a window
//   keys         an existing entry: Escape and the close box warn (answered Cancel, the dialog and the
//                edits stay), then Enter in the port field stores port 7300 and address 10.20.30.41
//   first-dismiss  a clean registry (Cancel disabled): Escape warns (answered Cancel), then the close
//                box warns and, answered OK, ends the program without storing the edits
// With SHOT_DIRECTORY, the driver stops at each dialog, writes NAME.ready (the window's screen
// rectangle) and waits for NAME.done from whoever takes the screenshot.
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

int g_failures = 0;
std::string g_shots;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

HWND WaitWindow(const char* title, DWORD ms = 30000) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        HWND w = FindWindowA("#32770", title);
        if (w && IsWindowVisible(w)) return w;
        Sleep(50);
    }
    return nullptr;
}

bool WaitGone(HWND w, DWORD ms = 10000) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (!IsWindow(w) || !IsWindowVisible(w)) return true;
        Sleep(50);
    }
    return false;
}

std::string Text(HWND w) {
    char buf[6000] = {};
    SendMessageA(w, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
    return buf;
}

std::string Text(HWND dlg, int id) { return Text(GetDlgItem(dlg, id)); }
int Checked(HWND dlg, int id) { return static_cast<int>(SendMessageA(GetDlgItem(dlg, id), BM_GETCHECK, 0, 0)); }
bool Enabled(HWND dlg, int id) { return IsWindowEnabled(GetDlgItem(dlg, id)) != FALSE; }
bool ReadOnly(HWND dlg, int id) { return (GetWindowLongA(GetDlgItem(dlg, id), GWL_STYLE) & ES_READONLY) != 0; }
void Click(HWND dlg, int id) { SendMessageA(GetDlgItem(dlg, id), BM_CLICK, 0, 0); }
// For buttons that open a modal dialog: the click must not wait for it.
void ClickLater(HWND dlg, int id) { PostMessageA(GetDlgItem(dlg, id), BM_CLICK, 0, 0); }

void Type(HWND dlg, int id, const char* text) {
    HWND edit = GetDlgItem(dlg, id);
    SendMessageA(edit, EM_SETSEL, 0, -1);
    SendMessageA(edit, WM_CLEAR, 0, 0);
    for (const char* p = text; *p; ++p) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(*p), 1);
}

void Shot(HWND w, const char* name) {
    if (g_shots.empty()) return;
    UpdateWindow(w);
    Sleep(300);
    RECT rc{};
    GetWindowRect(w, &rc);
    const std::string base = g_shots + "\\" + name;
    if (FILE* f = std::fopen((base + ".ready").c_str(), "w")) {
        std::fprintf(f, "%ld %ld %ld %ld\n", rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
        std::fclose(f);
    }
    for (int i = 0; i < 300; ++i) {  // up to 30 s
        if (GetFileAttributesA((base + ".done").c_str()) != INVALID_FILE_ATTRIBUTES) return;
        Sleep(100);
    }
    Check(false, std::string("screenshot ") + name + " taken");
}

bool Start(const char* program, const char* switches, PROCESS_INFORMATION& pi) {
    std::string command = std::string("\"") + program + "\"" + switches;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (!CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "cannot start %s (%lu)\n", program, GetLastError());
        return false;
    }
    return true;
}

void Finish(PROCESS_INFORMATION& pi) {
    const DWORD waited = WaitForSingleObject(pi.hProcess, 20000);
    Check(waited == WAIT_OBJECT_0, "program ends");
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// The texts of a window's children (a message box's static text among them).
bool HasChildText(HWND w, const std::string& text) {
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (Text(c) == text) return true;
    return false;
}

// A key pressed in a control of the dialog, as the keyboard delivers it: WM_KEYDOWN and WM_KEYUP
// posted to the focused control, for the dialog's message loop to see.
void PressKey(HWND dlg, int id, UINT vk) {
    HWND control = GetDlgItem(dlg, id);
    SendMessageA(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC)) << 16;
    PostMessageA(control, WM_KEYDOWN, vk, scan | 1);
    PostMessageA(control, WM_KEYUP, vk, scan | 1 | (static_cast<LPARAM>(3) << 30));
}

// Escape or the close box: the warning must come; answered Cancel, the dialog and the typed port stay.
void DismissAnsweredCancel(HWND main, bool escape, const char* port) {
    const std::string way = escape ? "Escape" : "the close box";
    if (escape)
        PressKey(main, 1007, VK_ESCAPE);
    else
        PostMessageA(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    HWND warning = WaitWindow("Warning");
    Check(warning != nullptr, way + " asks first");
    if (!warning) return;
    Check(HasChildText(warning, "The current settings will not be used if cancelled."), way + ": warning text");
    Click(warning, IDCANCEL);
    Check(WaitGone(warning), way + ": warning answered Cancel");
    Sleep(300);
    Check(IsWindow(main) && IsWindowVisible(main), way + ": main dialog stays");
    Check(Text(main, 1007) == port, way + ": the typed port stays");
}

int KeysScenario(const char* program) {
    PROCESS_INFORMATION pi{};
    if (!Start(program, "", pi)) return 100;
    HWND main = WaitWindow("Dravik Config Utility (x64)");
    Check(main != nullptr, "main dialog appears");
    if (!main) {
        TerminateProcess(pi.hProcess, 1);
        return g_failures;
    }
    Check(Enabled(main, 1008), "Cancel enabled on an existing entry");
    Type(main, 1007, "1234");
    DismissAnsweredCancel(main, true, "1234");
    DismissAnsweredCancel(main, false, "1234");
    Type(main, 1007, "7300");
    Type(main, 1009, "10.20.30.41");
    PressKey(main, 1007, VK_RETURN);
    Check(WaitGone(main), "Enter closes the dialog");
    Finish(pi);
    return g_failures;
}

int FirstDismissScenario(const char* program) {
    PROCESS_INFORMATION pi{};
    if (!Start(program, "", pi)) return 100;
    HWND main = WaitWindow("Dravik Config Utility (x64)");
    Check(main != nullptr, "main dialog appears");
    if (!main) {
        TerminateProcess(pi.hProcess, 1);
        return g_failures;
    }
    Check(!Enabled(main, 1008), "Cancel disabled on the first registration");
    Type(main, 1007, "1234");
    DismissAnsweredCancel(main, true, "1234");
    PostMessageA(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    HWND warning = WaitWindow("Warning");
    Check(warning != nullptr, "the close box asks again");
    if (warning) Click(warning, IDOK);
    Finish(pi);
    return g_failures;
}

int Unattended(const char* program) {
    PROCESS_INFORMATION pi{};
    if (!Start(program, " /m", pi)) return 100;
    bool seen = false;
    while (WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) {
        for (const char* title : {"Dravik Config Utility (x64)", "Config"}) {
            HWND w = FindWindowA("#32770", title);
            if (w && IsWindowVisible(w)) seen = true;
        }
    }
    Check(!seen, "no window appears with the unattended switch");
    Finish(pi);
    return g_failures;
}

int CancelScenario(const char* program) {
    PROCESS_INFORMATION pi{};
    if (!Start(program, "", pi)) return 100;
    HWND main = WaitWindow("Dravik Config Utility (x64)");
    Check(main != nullptr, "main dialog appears");
    if (!main) {
        TerminateProcess(pi.hProcess, 1);
        return g_failures;
    }
    Check(Enabled(main, 1008), "Cancel enabled on an existing entry");
    Check(Text(main, 1007) == "7100", "Port Num shows the stored 7100");
    Check(Checked(main, 1012) == BST_CHECKED && Enabled(main, 1013), "stored logging word: box checked");
    Type(main, 1007, "1234");
    Click(main, 1012);
    ClickLater(main, 1008);
    HWND warning = WaitWindow("Warning");
    Check(warning != nullptr, "Cancel asks first");
    if (warning) {
        Check(HasChildText(warning, "The current settings will not be used if cancelled."), "warning text");
        Click(warning, IDCANCEL);
        Check(WaitGone(warning), "warning answered Cancel");
        Sleep(300);
        Check(IsWindow(main) && IsWindowVisible(main), "main dialog stays");
    }
    ClickLater(main, 1008);
    warning = WaitWindow("Warning");
    Check(warning != nullptr, "Cancel asks again");
    if (warning) Click(warning, IDOK);
    Finish(pi);
    return g_failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: config_ui_driver first-start|cancel|keys|first-dismiss|unattended PROGRAM [SHOT_DIRECTORY]\n");
        return 100;
    }
    const std::string scenario = argv[1];
    const char* program = argv[2];
    if (argc > 3) g_shots = argv[3];
    if (scenario == "unattended") return Unattended(program);
    if (scenario == "cancel") return CancelScenario(program);
    if (scenario == "keys") return KeysScenario(program);
    if (scenario == "first-dismiss") return FirstDismissScenario(program);
    PROCESS_INFORMATION pi{};
    if (!Start(program, "", pi)) return 100;

    HWND main = WaitWindow("Dravik Config Utility (x64)");
    Check(main != nullptr, "main dialog \"Dravik Config Utility (x64)\" appears");
    if (!main) {
        TerminateProcess(pi.hProcess, 1);
        return g_failures;
    }
    // First start on a clean registry: the entry was created just now.
    Check(Text(main, 1001) == "Korvane", "Vendor shows Korvane");
    Check(Text(main, 1002) == "Dravik", "Name shows Dravik");
    Check(Text(main, 1003).rfind("CAN:6, ISO15765:6, SWCAN_ISO15765_PS:1", 0) == 0, "Protocols Supported summary");
    Check(Text(main, 1003).find(", LIN_CH2:1") != std::string::npos, "summary ends with the LIN channels");
    Check(Text(main, 1004).find("\\DravikConfig64.exe") != std::string::npos, "Config Application names the program");
    Check(Text(main, 1005).find("\\j2534d64.dll") != std::string::npos, "Function Library names j2534d64.dll");
    Check(Text(main, 1006) == "10", "Timestamp Resolution 10");
    Check(Text(main, 1010) == "04.04", "API Version 04.04");
    Check(Text(main, 1009) == "192.168.1.1", "IP Address 192.168.1.1");
    Check(Text(main, 1007) == "7000", "Port Num 7000");
    Check(!Enabled(main, 1008), "Cancel disabled on the first registration");
    Check(Checked(main, 1012) == BST_UNCHECKED, "Turn Logging ON clear");
    Check(!Enabled(main, 1013), "Configuration disabled");
    for (int id : {1001, 1002, 1003, 1004, 1005, 1006, 1010, 1011})
        Check(ReadOnly(main, id), "field " + std::to_string(id) + " read-only");
    Check(!ReadOnly(main, 1007) && !ReadOnly(main, 1009), "port and address editable");
    Check((GetWindowLongA(main, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, "main dialog topmost");
    Shot(main, "main");

    Type(main, 1007, "7100");
    Check(Text(main, 1007) == "7100", "typed port 7100");
    Type(main, 1009, "10.20.30.40");
    Check(Text(main, 1009) == "10.20.30.40", "typed address 10.20.30.40");
    Click(main, 1012);
    Check(Checked(main, 1012) == BST_CHECKED, "Turn Logging ON checked");
    Check(Enabled(main, 1013), "Configuration enabled");

    ClickLater(main, 1013);
    HWND log = WaitWindow("Logging Configuration");
    Check(log != nullptr, "logging dialog appears");
    if (log) {
        Check(Checked(log, 1013) && Checked(log, 1014) && Checked(log, 1015), "Error, Trace and Data checked (word 7)");
        Check(Checked(log, 1017) == BST_CHECKED && Checked(log, 1016) == BST_UNCHECKED, "Overwrite Logs selected");
        Shot(log, "logging");
        Click(log, 1014);  // Trace off
        Click(log, 1016);  // Append
        Check(Checked(log, 1016) == BST_CHECKED && Checked(log, 1017) == BST_UNCHECKED, "Append Logs selected");
        Click(log, IDOK);
        Check(WaitGone(log), "logging dialog closed by OK");
    }

    ClickLater(main, 1014);
    HWND pins = WaitWindow("Pin Switching Configuration");
    Check(pins != nullptr, "pin switching dialog appears");
    if (pins) {
        for (int id = 1017; id <= 1020; ++id)
            Check(SendMessageA(GetDlgItem(pins, id), CB_GETCOUNT, 0, 0) == 12, "combo " + std::to_string(id) + " has 12 items");
        Check(SendMessageA(GetDlgItem(pins, 1017), CB_GETCURSEL, 0, 0) == 0, "pins 6, 14 on channel 1");
        Check(SendMessageA(GetDlgItem(pins, 1018), CB_GETCURSEL, 0, 0) == 1, "pins 3, 11 on channel 2");
        Check(SendMessageA(GetDlgItem(pins, 1019), CB_GETCURSEL, 0, 0) == 2, "pins 12, 13 on channel 3");
        Shot(pins, "pins");
        SendMessageA(GetDlgItem(pins, 1020), CB_SETCURSEL, 11, 0);
        SendMessageA(GetDlgItem(pins, 1017), CB_SETCURSEL, 5, 0);
        Click(pins, IDOK);
        Check(WaitGone(pins), "pin switching dialog closed by OK");
    }

    PostMessageA(main, WM_SYSCOMMAND, 16, 0);
    HWND about = WaitWindow("About");
    Check(about != nullptr, "About box opens from the system menu");
    if (about) {
        const std::string text = Text(about, 1018);
        Check(text.rfind("DravikConfig64.exe", 0) == 0, "About names DravikConfig64.exe");
        Check(text.find("Version 3.03") != std::string::npos, "About says Version 3.03");
        Shot(about, "about");
        Click(about, IDOK);
        Check(WaitGone(about), "About box closed");
    }

    Click(main, 1000);
    Finish(pi);
    return g_failures;
}
