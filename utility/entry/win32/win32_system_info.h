#pragma once

#include "../system_info.h"

namespace config {

// System facts of this Windows process through the ANSI functions.
class Win32SystemInfo : public SystemInfo {
public:
    std::string WindowsDirectory() override;
    std::string SystemDirectory() override;
    std::string SystemWow64Directory() override;
    bool IsWow64Process() override;
    std::string CurrentDirectory() override;
    std::string ProfileString(const char* file, const char* section, const char* key,
                              std::size_t capacity) override;
    bool FileVersion(const char* file, FileVersionInfo* info) override;
};

}  // namespace config
