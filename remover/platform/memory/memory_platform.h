// An in-memory system for tests of Kestrune's logic: registry keys, a case-insensitive
// file tree, short names and scripted processes. It records what was printed, started,
// copied and removed, and lets a test make single operations fail.
#pragma once

#include "logic/platform.h"

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrune {

class MemoryPlatform final : public Platform {
public:
    // What the next started process does. Processes without a plan exit with 0.
    struct ProcessPlan {
        bool failToStart = false;
        std::uint32_t startError = 2;
        std::uint32_t exitCode = 0;
        bool exitCodeReadable = true;
        std::function<void(MemoryPlatform&)> effect;  // runs while the process "runs"
    };

    // Set-up.
    void AddKey(const std::string& path);
    void SetValue(const std::string& keyPath, const std::string& name, const std::string& bytes);
    void AddFolder(const std::string& path);
    void AddFile(const std::string& path, const std::string& content = {}, bool readOnly = false);
    void SetShortName(const std::string& longPath, const std::string& shortPath);
    // A junction or symbolic link at path naming target (which need not exist); folder: a directory link.
    // Paths through it lead to the target, as in the file system; removing it removes only the link.
    void AddLink(const std::string& path, const std::string& target, bool folder);

    // Inspection.
    bool Exists(const std::string& path) const;  // a link counts as itself
    bool IsLink(const std::string& path) const;
    bool IsReadOnly(const std::string& path) const;
    std::optional<std::string> Content(const std::string& path) const;
    int OpenKeyCount() const { return static_cast<int>(m_openKeys.size()); }
    int OpenFileCount() const { return static_cast<int>(m_openFiles.size()); }
    int OpenProcessCount() const { return static_cast<int>(m_processes.size()); }

    // Scripted behaviour and failures (paths compared without regard to case).
    std::optional<std::string> windowsDirectory = std::string("C:\\WINDOWS");
    std::string commandLine = "\"C:\\Tools\\Kestrune.exe\"";
    std::deque<ProcessPlan> plans;
    std::map<std::string, std::uint32_t> removeFileErrors;
    std::map<std::string, std::uint32_t> removeLinkErrors;
    std::map<std::string, std::uint32_t> listEndErrors;
    std::set<std::string> readFailures, writeFailures, closeFailures;

    // Records.
    std::string output;
    std::vector<std::string> started;
    std::vector<std::pair<std::string, std::string>> copies;
    std::vector<std::string> removed;
    std::uint32_t pausedMilliseconds = 0;

    // Platform.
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
    std::optional<std::uint32_t> ExitCodeOf(Handle process) override;
    void CloseProcess(Handle process) override;
    void Pause(std::uint32_t milliseconds) override;

private:
    struct Node {
        std::string name;  // last path element as created
        bool folder = false;
        bool readOnly = false;
        bool link = false;
        std::string target;  // of a link, as a key
        std::string data;
    };
    struct OpenFile {
        std::string key;
        std::size_t position = 0;
        bool writing = false;
    };

    static std::string KeyOf(const std::string& path);
    static std::string ParentOf(const std::string& key);
    bool FolderExists(const std::string& key) const;
    // The key a path's key leads to: every link on the way is followed, the last element only when
    // followLast is set (as opening it would; removing or inspecting an entry does not).
    std::string Resolve(const std::string& key, bool followLast) const;

    std::map<std::string, std::map<std::string, std::string>> m_registry;
    std::map<std::string, Node> m_nodes;
    std::map<std::string, std::string> m_shortNames;
    std::map<Handle, std::string> m_openKeys;
    std::map<Handle, OpenFile> m_openFiles;
    std::map<Handle, ProcessPlan> m_processes;
    Handle m_nextHandle = 0x100;
};

}  // namespace kestrune
