#pragma once

#include <map>
#include <string>

#include "../system_info.h"

// System facts set by a test. INI section and key names are compared without
// regard to letter case, file names exactly.
namespace config {

class MemorySystemInfo : public SystemInfo {
public:
    std::string windowsDirectory = "C:\\Windows";
    std::string systemDirectory = "C:\\Windows\\system32";
    std::string wow64Directory = "C:\\Windows\\SysWOW64";
    bool wow64 = false;
    std::string currentDirectory = "C:\\";

    void PutIni(const std::string& file, const std::string& section, const std::string& key,
                const std::string& text);
    void PutVersion(const std::string& file, const FileVersionInfo& info);

    // How often the INI file was read.
    int profileReads = 0;

    std::string WindowsDirectory() override { return windowsDirectory; }
    std::string SystemDirectory() override { return systemDirectory; }
    std::string SystemWow64Directory() override { return wow64Directory; }
    bool IsWow64Process() override { return wow64; }
    std::string CurrentDirectory() override { return currentDirectory; }
    std::string ProfileString(const char* file, const char* section, const char* key,
                              std::size_t capacity) override;
    bool FileVersion(const char* file, FileVersionInfo* info) override;

private:
    // file -> "section\nkey" in lower case -> text
    std::map<std::string, std::map<std::string, std::string>> ini_;
    std::map<std::string, FileVersionInfo> versions_;
};

}  // namespace config
