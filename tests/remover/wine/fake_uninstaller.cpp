// A stand-in uninstaller for the Kestrune tests under Wine. It appends one line
// "<id>|<own long path>|<command line>|<exit code>" to C:\ZRTest\runs.log, leaves a
// read-only file in C:\ZRTempDelete as a Wise uninstaller would, and exits with the
// number found in "<own path>.exit" (0 without that file).
#include <windows.h>

#include <cstdio>
#include <string>

#ifndef ZR_FAKE_ID
#define ZR_FAKE_ID "fake"
#endif

int main() {
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    char longPath[MAX_PATH] = {};
    if (GetLongPathNameA(module, longPath, MAX_PATH) == 0) {
        lstrcpynA(longPath, module, MAX_PATH);
    }

    unsigned int code = 0;
    if (std::FILE* exitFile = std::fopen((std::string(longPath) + ".exit").c_str(), "r")) {
        if (std::fscanf(exitFile, "%u", &code) != 1) {
            code = 0;
        }
        std::fclose(exitFile);
    }

    CreateDirectoryA("C:\\ZRTempDelete", nullptr);
    const char* leftOver = "C:\\ZRTempDelete\\left_by_uninstaller.tmp";
    if (std::FILE* left = std::fopen(leftOver, "w")) {
        std::fputs(ZR_FAKE_ID, left);
        std::fclose(left);
        SetFileAttributesA(leftOver, FILE_ATTRIBUTE_READONLY);
    }

    if (std::FILE* log = std::fopen("C:\\ZRTest\\runs.log", "a")) {
        std::fprintf(log, "%s|%s|%s|%u\n", ZR_FAKE_ID, longPath, GetCommandLineA(), code);
        std::fclose(log);
    }
    return static_cast<int>(code);
}
