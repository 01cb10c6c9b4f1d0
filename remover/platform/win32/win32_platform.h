// Kestrune's operations over the ANSI Windows interfaces.
#pragma once

#include "logic/platform.h"

namespace kestrune {

// Implements the Platform interface for keys, files, folders and processes, so code that holds a
// Platform reaches Windows through virtual calls. The class declares no data members of its own:
// what lasts between calls travels in Handle values, which the caller keeps and passes to the
// close method of the same kind.
class Win32Platform final : public Platform {
public:
    void Print(std::string_view text) override;

    std::optional<Handle> OpenKey(const std::string& path) override;
    ValueRead QueryValue(Handle key, const std::string& name, std::size_t limit) override;
    void CloseKey(Handle key) override;

    std::optional<std::string> WindowsDirectory() override;
    std::string OwnCommandLine() override;

    int FileStatus(const std::string& path) override;
    std::optional<Handle> OpenForRead(const std::string& path) override;
    std::optional<Handle> CreateForWrite(const std::string& path) override;
    bool ReadFile(Handle file, char* buffer, std::size_t size, std::size_t* got) override;
    // Reports only true or false, with no count of bytes written, so a caller cannot resume from a
    // partial write.
    bool WriteFile(Handle file, const char* data, std::size_t size) override;
    bool CloseFile(Handle file) override;
    std::uint32_t CopyFileOver(const std::string& from, const std::string& to) override;
    PathInfo Inspect(const std::string& path) override;
    FolderListing ListFolder(const std::string& folder) override;
    void SetAttributesNormal(const std::string& path) override;
    std::uint32_t RemoveFile(const std::string& path) override;
    std::uint32_t RemoveFolder(const std::string& path) override;
    std::uint32_t RemoveLink(const std::string& path) override;
    ShortPathResult ShortPathOf(const std::string& path) override;

    StartResult StartProcess(const std::string& commandLine) override;
    void WaitForExit(Handle process) override;
    // Needs a handle that is still open, so it goes before CloseProcess; the optional keeps a
    // missing code distinct from exit code 0.
    std::optional<std::uint32_t> ExitCodeOf(Handle process) override;
    void CloseProcess(Handle process) override;
    void Pause(std::uint32_t milliseconds) override;
};

}  // namespace kestrune
