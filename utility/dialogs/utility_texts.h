// The texts in which the 64-bit and the 32-bit build of the utility differ on screen.
#pragma once

namespace dravik {

struct UtilityTexts {
    const char* file_name;     // the program file, first line of the About box
    const char* window_title;  // title of the main dialog
};

inline constexpr UtilityTexts kTexts64{"DravikConfig64.exe", "Dravik Config Utility (x64)"};
inline constexpr UtilityTexts kTexts32{"DravikConfig.exe", "Dravik Config Utility"};

// The texts of the build being compiled.
#if defined(_WIN32) && !defined(_WIN64)
inline constexpr const UtilityTexts& kThisBuildTexts = kTexts32;
#else
inline constexpr const UtilityTexts& kThisBuildTexts = kTexts64;
#endif

inline constexpr const char* kVersionLine = "Version 3.03";
inline constexpr const char* kMakerLine = "Copyright (C) Korvane";

}  // namespace dravik
