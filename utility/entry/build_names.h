#pragma once

// The names in which the 64-bit and the 32-bit utility differ.
namespace config {

struct BuildNames {
    const char* utilityFile;          // the program's own file name
    const char* functionLibraryFile;  // appended to the library directory
    const char* iniFile;              // appended to the Windows directory
    bool libraryInWow64Directory;     // use the WOW64 system directory when running under WOW64
    const char* windowTitle;
};

inline constexpr BuildNames kBuild64{"DravikConfig64.exe", "\\j2534d64.dll", "\\j2534d64.INI", false,
                                     "Dravik Config Utility (x64)"};
inline constexpr BuildNames kBuild32{"DravikConfig.exe", "\\j2534d32.dll", "\\j2534d32.INI", true,
                                     "Dravik Config Utility"};

// The flavour of this build.
inline constexpr const BuildNames& ThisBuild() {
    if constexpr (sizeof(void*) == 8) {
        return kBuild64;
    } else {
        return kBuild32;
    }
}

}  // namespace config
