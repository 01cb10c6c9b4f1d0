/*
 * Simulates the system with a few maps: registry values, tree nodes and short names are set up
 * first, then read and changed by the platform calls. Paths are turned into upper-case keys by
 * KeyOf, and Resolve follows links for the calls that look through them. Open keys, files and
 * processes take their numbers from one shared counter and stay in their maps until closed, so the
 * open counts show what a caller forgot to close. Scripted failures are looked up by key, while
 * copies, removals and starts are recorded with the text the caller passed.
 */
#include "memory_platform.h"

#include <algorithm>

namespace kestrune {
namespace {

// Same numbers as the Windows error codes, so the logic sees the values GetLastError would give it
// on a real system.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kFolderNotEmpty = 145;
constexpr std::uint32_t kDirectoryName = 267;
constexpr std::uint32_t kNotAReparsePoint = 4390;

}  // namespace

// Folds ASCII letters only; other bytes stay as they are. Scripted failure sets and maps are
// searched with this form, so their entries must be written in it.
std::string MemoryPlatform::KeyOf(const std::string& path) {
    std::string key = path;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    while (key.size() > 3 && key.back() == '\\') {
        key.pop_back();
    }
    return key;
}

// C:\TEMP\A.INI gives C:\TEMP; a key without a backslash, such as a bare drive, gives an empty
// string.
std::string MemoryPlatform::ParentOf(const std::string& key) {
    const std::size_t slash = key.rfind('\\');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// Takes a finished key and follows no links; callers that want them followed pass the result of
// Resolve. Drives have no node, so they are recognized by their form.
bool MemoryPlatform::FolderExists(const std::string& key) const {
    if (key.size() == 2 && key[1] == ':') {
        return true;  // a drive
    }
    const auto node = m_nodes.find(key);
    return node != m_nodes.end() && node->second.folder;
}

// Tests ever longer prefixes of the key. With C:\L linking to D:\T, the key C:\L\F.TXT matches at
// C:\L and becomes D:\T\F.TXT. The scan then starts again from the front, because the target may
// itself run through links.
std::string MemoryPlatform::Resolve(const std::string& key, bool followLast) const {
    std::string resolved = key;
    for (int hops = 0; hops < 40; ++hops) {  // a loop of links ends like the system's: not found
        bool followed = false;
        // The first backslash ends the drive, which is never a link, so the first prefix tested is
        // the first element below it.
        std::size_t end = resolved.find('\\');
        while (end != std::string::npos) {
            end = resolved.find('\\', end + 1);
            const bool last = end == std::string::npos;
            if (last && !followLast) {
                break;
            }
            const auto node = m_nodes.find(resolved.substr(0, end));
            if (node != m_nodes.end() && node->second.link) {
                // The remainder starts with its own backslash and can be appended directly; a link
                // in last place has no remainder.
                resolved = node->second.target + (last ? std::string() : resolved.substr(end));
                followed = true;
                break;
            }
        }
        if (!followed) {
            return resolved;
        }
    }
    return {};
}

// Indexing the map creates an empty key, or leaves an existing one with its values.
void MemoryPlatform::AddKey(const std::string& path) { m_registry[KeyOf(path)]; }

// Creates the key when it is missing. The bytes are stored as given, so a terminator counts toward
// the size only if the test includes it.
void MemoryPlatform::SetValue(const std::string& keyPath, const std::string& name, const std::string& bytes) {
    m_registry[KeyOf(keyPath)][name] = bytes;
}

// Creates missing parents first by recursion, which ends at the drive; the path must therefore
// begin with one. Adding C:\A\B makes nodes for C:\A and C:\A\B.
void MemoryPlatform::AddFolder(const std::string& path) {
    const std::string key = KeyOf(path);
    if (key.empty() || (key.size() == 2 && key[1] == ':')) {
        return;
    }
    AddFolder(path.substr(0, path.rfind('\\')));
    Node& node = m_nodes[key];
    node.folder = true;
    // The key has lost the original case, so the spelling is kept separately for ListFolder.
    node.name = path.substr(path.rfind('\\') + 1);
}

void MemoryPlatform::AddFile(const std::string& path, const std::string& content, bool readOnly) {
    AddFolder(path.substr(0, path.rfind('\\')));
    Node& node = m_nodes[KeyOf(path)];
    node.folder = false;
    node.name = path.substr(path.rfind('\\') + 1);
    node.data = content;
    node.readOnly = readOnly;
}

// Only the parents of the link are created, never the target, so a dangling link can be set up.
void MemoryPlatform::AddLink(const std::string& path, const std::string& target, bool folder) {
    AddFolder(path.substr(0, path.rfind('\\')));
    Node& node = m_nodes[KeyOf(path)];
    node.folder = folder;
    node.link = true;
    // Kept as a key because Resolve splices it straight into other keys.
    node.target = KeyOf(target);
    node.name = path.substr(path.rfind('\\') + 1);
}

void MemoryPlatform::SetShortName(const std::string& longPath, const std::string& shortPath) {
    m_shortNames[KeyOf(longPath)] = shortPath;
}

// The last element is not followed, so a link whose target is missing still exists here, whereas
// FileStatus returns -1 for it.
bool MemoryPlatform::Exists(const std::string& path) const {
    return m_nodes.count(Resolve(KeyOf(path), false)) != 0;
}

bool MemoryPlatform::IsLink(const std::string& path) const {
    const auto node = m_nodes.find(Resolve(KeyOf(path), false));
    return node != m_nodes.end() && node->second.link;
}

bool MemoryPlatform::IsReadOnly(const std::string& path) const {
    const auto node = m_nodes.find(Resolve(KeyOf(path), false));
    return node != m_nodes.end() && node->second.readOnly;
}

// Follows links to the end. An empty file gives an empty string; a folder or a missing entry gives
// no value.
std::optional<std::string> MemoryPlatform::Content(const std::string& path) const {
    const auto node = m_nodes.find(Resolve(KeyOf(path), true));
    if (node == m_nodes.end() || node->second.folder) {
        return std::nullopt;
    }
    return node->second.data;
}

void MemoryPlatform::Print(std::string_view text) { output.append(text); }

std::optional<Handle> MemoryPlatform::OpenKey(const std::string& path) {
    const std::string key = KeyOf(path);
    // Checked with count, since indexing would create the key being asked for.
    if (m_registry.count(key) == 0) {
        return std::nullopt;
    }
    // The counter also serves files and processes, so a number handed out for one kind is not
    // found in the map of another.
    const Handle handle = m_nextHandle++;
    m_openKeys[handle] = key;
    return handle;
}

// Value names are compared exactly, unlike key paths. An unknown handle or name returns the result
// in its default state.
ValueRead MemoryPlatform::QueryValue(Handle key, const std::string& name, std::size_t limit) {
    ValueRead read;
    const auto open = m_openKeys.find(key);
    if (open == m_openKeys.end()) {
        return read;
    }
    const auto& values = m_registry[open->second];
    const auto value = values.find(name);
    if (value == values.end()) {
        return read;
    }
    // A value of exactly limit bytes still fits; one byte more is TooLong and carries no data.
    if (value->second.size() > limit) {
        read.outcome = ValueRead::Outcome::TooLong;
        return read;
    }
    read.outcome = ValueRead::Outcome::Ok;
    read.data = value->second;
    return read;
}

void MemoryPlatform::CloseKey(Handle key) { m_openKeys.erase(key); }

std::optional<std::string> MemoryPlatform::WindowsDirectory() { return windowsDirectory; }

std::string MemoryPlatform::OwnCommandLine() { return commandLine; }

int MemoryPlatform::FileStatus(const std::string& path) {
    return m_nodes.count(Resolve(KeyOf(path), true)) != 0 ? 0 : -1;
}

// Stores the resolved key in the handle, so later reads and the scripted failures refer to the
// link's target, not to the link.
std::optional<Handle> MemoryPlatform::OpenForRead(const std::string& path) {
    const std::string key = Resolve(KeyOf(path), true);
    const auto node = m_nodes.find(key);
    if (node == m_nodes.end() || node->second.folder) {
        return std::nullopt;
    }
    const Handle handle = m_nextHandle++;
    m_openFiles[handle] = OpenFile{key, 0, false};
    return handle;
}

std::optional<Handle> MemoryPlatform::CreateForWrite(const std::string& path) {
    const std::string key = KeyOf(path);
    // Fails when the parent folder is missing or the name already belongs to a folder.
    if (!FolderExists(ParentOf(key)) || FolderExists(key)) {
        return std::nullopt;
    }
    Node& node = m_nodes[key];
    node.name = path.substr(path.rfind('\\') + 1);
    // An existing file is emptied at once, so it ends up holding just what is written through the
    // new handle.
    node.data.clear();
    const Handle handle = m_nextHandle++;
    m_openFiles[handle] = OpenFile{key, 0, true};
    return handle;
}

// Reading at the end succeeds with a count of zero, as on Windows; false is left for bad handles,
// handles opened for writing and scripted failures.
bool MemoryPlatform::ReadFile(Handle file, char* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    const auto open = m_openFiles.find(file);
    if (open == m_openFiles.end() || open->second.writing || readFailures.count(open->second.key) != 0) {
        return false;
    }
    const std::string& data = m_nodes[open->second.key].data;
    // With 10 bytes of data, position 8 and size 4 this gives 2, and the next call gives 0.
    const std::size_t count = std::min(size, data.size() - std::min(data.size(), open->second.position));
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(open->second.position), count, buffer);
    open->second.position += count;
    *got = count;
    return true;
}

bool MemoryPlatform::WriteFile(Handle file, const char* data, std::size_t size) {
    const auto open = m_openFiles.find(file);
    if (open == m_openFiles.end() || !open->second.writing || writeFailures.count(open->second.key) != 0) {
        return false;
    }
    m_nodes[open->second.key].data.append(data, size);
    return true;
}

bool MemoryPlatform::CloseFile(Handle file) {
    const auto open = m_openFiles.find(file);
    if (open == m_openFiles.end()) {
        return false;
    }
    // Looked up before the erase, which invalidates the iterator. The handle is gone even when the
    // close is scripted to fail.
    const bool fails = closeFailures.count(open->second.key) != 0;
    m_openFiles.erase(open);
    return !fails;
}

std::uint32_t MemoryPlatform::CopyFileOver(const std::string& from, const std::string& to) {
    // Content follows links, so copying a link copies what it names; a folder as source counts as
    // not found.
    const std::optional<std::string> data = Content(from);
    if (!data) {
        return kFileNotFound;
    }
    const std::string key = KeyOf(to);
    if (!FolderExists(ParentOf(key))) {
        return kPathNotFound;
    }
    Node& node = m_nodes[key];
    // A node just created by the indexing has neither flag set, so this refuses existing entries
    // only.
    if (node.folder || node.readOnly) {
        return kAccessDenied;
    }
    node.name = to.substr(to.rfind('\\') + 1);
    node.data = *data;
    copies.emplace_back(from, to);
    return 0;
}

// Describes the entry itself: a link reports its own folder flag, whether or not its target
// exists.
PathInfo MemoryPlatform::Inspect(const std::string& path) {
    PathInfo info;
    const std::string key = Resolve(KeyOf(path), false);
    if (key.size() == 2 && key[1] == ':') {
        info.exists = info.isFolder = true;
        return info;
    }
    const auto node = m_nodes.find(key);
    if (node != m_nodes.end()) {
        info.exists = true;
        info.isFolder = node->second.folder;
        info.isLink = node->second.link;
    }
    return info;
}

FolderListing MemoryPlatform::ListFolder(const std::string& folder) {
    FolderListing listing;
    // The folder itself may be a link; its target's children are then listed.
    const std::string key = Resolve(KeyOf(folder), true);
    if (!FolderExists(key)) {
        return listing;
    }
    listing.opened = true;
    listing.entries.push_back({".", true});
    listing.entries.push_back({"..", true});
    for (const auto& [path, node] : m_nodes) {
        // Comparing the parent exactly picks direct children and leaves out deeper levels. They
        // come in key order, as the map is sorted.
        if (ParentOf(path) == key) {
            listing.entries.push_back({node.name, node.folder, node.link});
        }
    }
    const auto end = listEndErrors.find(key);
    if (end != listEndErrors.end()) {
        listing.endError = end->second;
    }
    return listing;
}

// Follows a link in last place, so the flag is cleared on the target, while RemoveFile acts on the
// link.
void MemoryPlatform::SetAttributesNormal(const std::string& path) {
    const auto node = m_nodes.find(Resolve(KeyOf(path), true));
    if (node != m_nodes.end()) {
        node->second.readOnly = false;
    }
}

// Scripted errors come first and leave the tree unchanged. A link to a file is erased without
// touching its target.
std::uint32_t MemoryPlatform::RemoveFile(const std::string& path) {
    const auto error = removeFileErrors.find(KeyOf(path));
    if (error != removeFileErrors.end()) {
        return error->second;
    }
    const auto node = m_nodes.find(Resolve(KeyOf(path), false));
    if (node != m_nodes.end() && node->second.link && node->second.folder) {
        return kAccessDenied;  // a directory link goes with RemoveFolder
    }
    if (node == m_nodes.end() || node->second.folder) {
        return kFileNotFound;
    }
    if (node->second.readOnly) {
        return kAccessDenied;
    }
    m_nodes.erase(node);
    removed.push_back(path);
    return 0;
}

// A folder must be empty, so a caller has to remove the children first. Links are handled before
// that test, since they go whatever their target contains.
std::uint32_t MemoryPlatform::RemoveFolder(const std::string& path) {
    const std::string key = Resolve(KeyOf(path), false);
    const auto link = m_nodes.find(key);
    if (link != m_nodes.end() && link->second.link) {
        if (!link->second.folder) {
            return kDirectoryName;  // a file link goes with RemoveFile
        }
        m_nodes.erase(link);  // the link only: what it names stays
        removed.push_back(path);
        return 0;
    }
    if (!FolderExists(key)) {
        return kFileNotFound;
    }
    for (const auto& entry : m_nodes) {
        if (ParentOf(entry.first) == key) {
            return kFolderNotEmpty;
        }
    }
    m_nodes.erase(key);
    removed.push_back(path);
    return 0;
}

// Takes file and directory links alike, but refuses ordinary entries so that real content cannot
// be removed through it.
std::uint32_t MemoryPlatform::RemoveLink(const std::string& path) {
    const auto error = removeLinkErrors.find(KeyOf(path));
    if (error != removeLinkErrors.end()) {
        return error->second;
    }
    const auto node = m_nodes.find(Resolve(KeyOf(path), false));
    if (node == m_nodes.end()) {
        return kFileNotFound;
    }
    if (!node->second.link) {
        return kNotAReparsePoint;
    }
    m_nodes.erase(node);
    removed.push_back(path);
    return 0;
}

// Follows the return convention of GetShortPathNameA: zero length for failure, the length without
// terminator for success, or the needed size with empty text. A 300-character name gives 301.
ShortPathResult MemoryPlatform::ShortPathOf(const std::string& path) {
    ShortPathResult result;
    std::string text;
    const auto mapped = m_shortNames.find(KeyOf(path));
    if (mapped != m_shortNames.end()) {
        text = mapped->second;
    } else if (Exists(path)) {
        text = path;  // already short, or no short name: the path itself
    } else {
        return result;
    }
    if (text.size() >= 260) {
        result.length = static_cast<std::uint32_t>(text.size() + 1);  // the size the caller would need
        return result;
    }
    result.length = static_cast<std::uint32_t>(text.size());
    result.text = text;
    return result;
}

// Each call uses up the front plan, including one that fails to start. Only successful starts are
// recorded.
StartResult MemoryPlatform::StartProcess(const std::string& line) {
    ProcessPlan plan;
    if (!plans.empty()) {
        plan = plans.front();
        plans.pop_front();
    }
    StartResult result;
    if (plan.failToStart) {
        result.error = plan.startError;
        return result;
    }
    started.push_back(line);
    // The effect runs here in full, before the caller has a handle, so the process has already
    // done its work when StartProcess returns.
    if (plan.effect) {
        plan.effect(*this);
    }
    result.started = true;
    result.process = m_nextHandle++;
    m_processes[result.process] = plan;
    return result;
}

// Nothing is left to wait for, because the plan's effect ran during the start.
void MemoryPlatform::WaitForExit(Handle) {}

// The code can be read until CloseProcess drops the entry; after that, or when the plan says so,
// there is no value.
std::optional<std::uint32_t> MemoryPlatform::ExitCodeOf(Handle process) {
    const auto found = m_processes.find(process);
    if (found == m_processes.end() || !found->second.exitCodeReadable) {
        return std::nullopt;
    }
    return found->second.exitCode;
}

void MemoryPlatform::CloseProcess(Handle process) { m_processes.erase(process); }

// Adds up the requested time without sleeping, so tests run at full speed and can check the total.
void MemoryPlatform::Pause(std::uint32_t milliseconds) { pausedMilliseconds += milliseconds; }

}  // namespace kestrune
