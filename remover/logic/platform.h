// The operations Kestrune needs from the system: the uninstall key, the Windows
// directory, files and folders, short path names, its own command line, starting
// and waiting for an uninstaller, and the console. Error codes are the system's
// (0 for success), so the messages can show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// An open key, file or process; 0 is never a valid one.
using Handle = std::uintptr_t;

struct ValueRead {
    enum class Outcome { Ok, Failed, TooLong };
    Outcome outcome = Outcome::Failed;
    std::string data;  // the stored bytes (at most the limit) when Ok
};

struct FolderEntry {
    std::string name;
    bool isFolder = false;
    bool isLink = false;  // a reparse point (junction, symbolic link): the entry itself, not what it names
};

// What a path names, a link not followed.
struct PathInfo {
    bool exists = false;
    bool isFolder = false;
    bool isLink = false;  // a reparse point (junction, symbolic link)
};

struct FolderListing {
    bool opened = false;             // false: the folder could not be enumerated (for example it is missing)
    std::vector<FolderEntry> entries;
    std::uint32_t endError = 18;     // the error that ended the enumeration; 18 = no more files
};

struct ShortPathResult {
    std::uint32_t length = 0;  // as the system reports it: 0 on failure, the size needed when it does not fit
    std::string text;          // the short form when it fitted, else empty
};

struct StartResult {
    bool started = false;
    std::uint32_t error = 0;  // system error code when not started
    Handle process = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Console: standard output.
    virtual void Print(std::string_view text) = 0;

    // Registry, below HKEY_LOCAL_MACHINE, for reading.
    virtual std::optional<Handle> OpenKey(const std::string& path) = 0;
    virtual ValueRead QueryValue(Handle key, const std::string& name, std::size_t limit) = 0;
    virtual void CloseKey(Handle key) = 0;

    // System information. WindowsDirectory is empty when unavailable or longer than 259 characters.
    virtual std::optional<std::string> WindowsDirectory() = 0;
    virtual std::string OwnCommandLine() = 0;

    // Files and folders.
    virtual int FileStatus(const std::string& path) = 0;  // 0 exists, -1 otherwise
    virtual std::optional<Handle> OpenForRead(const std::string& path) = 0;
    virtual std::optional<Handle> CreateForWrite(const std::string& path) = 0;
    virtual bool ReadFile(Handle file, char* buffer, std::size_t size, std::size_t* got) = 0;
    virtual bool WriteFile(Handle file, const char* data, std::size_t size) = 0;
    virtual bool CloseFile(Handle file) = 0;
    virtual std::uint32_t CopyFileOver(const std::string& from, const std::string& to) = 0;
    virtual PathInfo Inspect(const std::string& path) = 0;
    virtual FolderListing ListFolder(const std::string& folder) = 0;
    virtual void SetAttributesNormal(const std::string& path) = 0;
    virtual std::uint32_t RemoveFile(const std::string& path) = 0;
    virtual std::uint32_t RemoveFolder(const std::string& path) = 0;
    // Removes a junction or symbolic link itself, never what it names; refuses (with the system's
    // "not a reparse point") what it cannot take for the link itself.
    virtual std::uint32_t RemoveLink(const std::string& path) = 0;
    virtual ShortPathResult ShortPathOf(const std::string& path) = 0;

    // Processes.
    virtual StartResult StartProcess(const std::string& commandLine) = 0;
    virtual void WaitForExit(Handle process) = 0;
    virtual std::optional<std::uint32_t> ExitCodeOf(Handle process) = 0;
    virtual void CloseProcess(Handle process) = 0;
    virtual void Pause(std::uint32_t milliseconds) = 0;
};

}  // namespace kestrune
