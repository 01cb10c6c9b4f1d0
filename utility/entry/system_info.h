#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The system facts the device entry logic reads. Texts are ANSI; a query that
// fails gives the empty text.
namespace config {

struct FileVersionInfo {
    // "\StringFileInfo\040904B0\ProductVersion"
    bool hasProductVersion = false;
    std::string productVersion;
    // The fixed file information ("\"): file version, most and least significant words.
    bool hasFixedInfo = false;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    virtual std::string WindowsDirectory() = 0;
    virtual std::string SystemDirectory() = 0;
    virtual std::string SystemWow64Directory() = 0;
    // True when this process is a 32-bit process on 64-bit Windows.
    virtual bool IsWow64Process() = 0;
    virtual std::string CurrentDirectory() = 0;
    // A key of an INI file, at most capacity - 1 characters; the empty text when
    // the file, section or key is missing.
    virtual std::string ProfileString(const char* file, const char* section, const char* key,
                                      std::size_t capacity) = 0;
    // False when the file has no version resource (or cannot be read).
    virtual bool FileVersion(const char* file, FileVersionInfo* info) = 0;
};

}  // namespace config
