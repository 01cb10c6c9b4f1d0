// Kestrune: removes old RP1210 driver packages by starting their uninstallers.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr const char* kTempFolder = "C:\\ZRTempDelete";
inline constexpr std::size_t kSlotCount = 4;
inline constexpr std::size_t kSlotChars = 254;        // 255-byte argument slots
inline constexpr std::size_t kUninstallBytes = 520;   // uninstall string buffer
inline constexpr std::size_t kPathChars = 259;        // 260-byte path buffers
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorPathTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE

// First occurrence of pattern in text, letters compared without regard to case.
std::optional<std::size_t> FindNoCase(std::string_view text, std::string_view pattern);

class Remover {
public:
    explicit Remover(Platform& platform) : m_platform(platform) {}

    // Works through the arguments (without the program name); returns the exit status:
    // 1 when an uninstaller was started, else 0.
    int Run(const std::vector<std::string>& args);

    std::uint32_t DeleteFolderTree(const std::string& folder);
    int CopyIniToTemp(const std::string& name);
    void ReplaceWiseUninstaller(const std::string& uninstallString);
    // Both runners return 1 when the uninstaller was started, 0 when it was not.
    int RunWiseUninstaller(const std::string& exePath, const std::string& logPath);
    int RunUninstallString(const std::string& uninstallString);
    int WaitForProcess(Handle process);

private:
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ReportTooLong(const std::string& path);
    std::optional<std::string> ConvertToShort(const std::string& path);
    int Launch(const std::string& commandLine);

    Platform& m_platform;
};

}  // namespace kestrune
