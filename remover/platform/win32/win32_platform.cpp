/*
 * Carries out the platform calls on Windows through the ANSI API, turning its return conventions
 * into optionals, result structs and error numbers. Handles travel through the logic as plain
 * integers and are cast back here; whoever opens a key, file or process must pass it to the
 * matching close call. Link handling rests on OpenEntry, which opens an entry without following
 * it: LeadsElsewhere uses it to detect links for Inspect and ListFolder, and RemoveLink to delete
 * the link but not its target.
 */
#include "win32_platform.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <vector>

namespace kestrune {
namespace {

HANDLE AsHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }
HKEY AsKey(Handle h) { return reinterpret_cast<HKEY>(h); }

// Ignores case for ASCII letters only; all other bytes must be equal.
bool SameName(const std::string& a, const std::string& b) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

// The entry a path names, a junction or symbolic link not followed.
HANDLE OpenEntry(const std::string& path, DWORD access) {
    // Backup semantics are required to open a folder at all, and the reparse flag stops at the
    // link. Sharing everything lets the open succeed beside other users of the entry.
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// True when the path, opened as itself, still leads to another file or folder: a link that the
// system follows although it does not mark it as a reparse point (Wine shows the host's symbolic
// links to files that way).
bool LeadsElsewhere(const std::string& path) {
    // An entry that cannot be opened or named is reported as not leading elsewhere.
    HANDLE entry = OpenEntry(path, FILE_READ_ATTRIBUTES);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    char buffer[MAX_PATH + 8] = {};
    const DWORD length = GetFinalPathNameByHandleA(entry, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(entry);
    // On a buffer that is too small the call returns the needed size, so a length at or above the
    // buffer size means there is no usable text.
    if (length == 0 || length >= sizeof buffer) {
        return false;
    }
    // \\?\C:\ZRTempDelete is cut to C:\ZRTempDelete before the comparison. This compares text, so
    // the path passed in must be the full one with long names.
    std::string final(buffer, length);
    if (final.rfind("\\\\?\\", 0) == 0) {
        final.erase(0, 4);
    }
    return !SameName(final, path);
}

}  // namespace

void Win32Platform::Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once so that the text is not held back while the program waits for a process.
    std::fflush(stdout);
}

// The path is relative to HKEY_LOCAL_MACHINE, and the key is opened for reading values only.
std::optional<Handle> Win32Platform::OpenKey(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS || key == nullptr) {
        return std::nullopt;
    }
    return reinterpret_cast<Handle>(key);
}

// The value's type is not checked. On success data holds exactly the stored bytes, including a
// terminator if one was stored.
ValueRead Win32Platform::QueryValue(Handle key, const std::string& name, std::size_t limit) {
    std::vector<BYTE> buffer(limit, 0);
    DWORD size = static_cast<DWORD>(limit);
    const LONG status = RegQueryValueExA(AsKey(key), name.c_str(), nullptr, nullptr, buffer.data(), &size);
    ValueRead read;
    // Success with a larger size can occur for a limit of 0: the empty buffer may be a null
    // pointer, which makes the call report the size only.
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && size > limit)) {
        read.outcome = ValueRead::Outcome::TooLong;
    } else if (status == ERROR_SUCCESS) {
        read.outcome = ValueRead::Outcome::Ok;
        read.data.assign(reinterpret_cast<const char*>(buffer.data()), size);
    }
    return read;
}

void Win32Platform::CloseKey(Handle key) { RegCloseKey(AsKey(key)); }

std::optional<std::string> Win32Platform::WindowsDirectory() {
    char buffer[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryA(buffer, MAX_PATH);
    // A length of MAX_PATH or more is the size needed, not the length of text in the buffer.
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    return std::string(buffer, length);
}

std::string Win32Platform::OwnCommandLine() {
    const char* line = GetCommandLineA();
    return line != nullptr ? std::string(line) : std::string();
}

// Succeeds for folders as well as files.
int Win32Platform::FileStatus(const std::string& path) {
    struct _stat info;
    return _stat(path.c_str(), &info) == 0 ? 0 : -1;
}

std::optional<Handle> Win32Platform::OpenForRead(const std::string& path) {
    // Share mode 0 makes this fail while another handle to the file is open, and keeps others out
    // until CloseFile.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    return FromHandle(file);
}

std::optional<Handle> Win32Platform::CreateForWrite(const std::string& path) {
    // CREATE_ALWAYS empties an existing file as soon as it is opened, before anything is written.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    return FromHandle(file);
}

bool Win32Platform::ReadFile(Handle file, char* buffer, std::size_t size, std::size_t* got) {
    DWORD read = 0;
    // The leading colons select the API function; without them the name would mean this method. At
    // the end of the file the call succeeds with zero bytes read.
    const BOOL ok = ::ReadFile(AsHandle(file), buffer, static_cast<DWORD>(size), &read, nullptr);
    *got = read;
    return ok != FALSE;
}

bool Win32Platform::WriteFile(Handle file, const char* data, std::size_t size) {
    DWORD written = 0;
    const BOOL ok = ::WriteFile(AsHandle(file), data, static_cast<DWORD>(size), &written, nullptr);
    // A partial write counts as a failure.
    return ok != FALSE && written == size;
}

bool Win32Platform::CloseFile(Handle file) { return CloseHandle(AsHandle(file)) != FALSE; }

std::uint32_t Win32Platform::CopyFileOver(const std::string& from, const std::string& to) {
    // With flags of 0 an existing destination is overwritten.
    if (CopyFileExA(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0) != FALSE) {
        return 0;
    }
    return GetLastError();
}

PathInfo Win32Platform::Inspect(const std::string& path) {
    // The attributes of the entry itself: a junction or symbolic link is not followed.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    PathInfo info;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return info;
    }
    info.exists = true;
    info.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // LeadsElsewhere needs to open the entry, so it is asked only when the attribute does not
    // already show a link.
    info.isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || LeadsElsewhere(path);
    return info;
}

FolderListing Win32Platform::ListFolder(const std::string& folder) {
    FolderListing listing;
    WIN32_FIND_DATAA found;
    const std::string pattern = folder + "\\*";
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return listing;
    }
    listing.opened = true;
    do {
        const std::string name = found.cFileName;
        // The dot entries are exempt from the link test: C:\A\. has the final path C:\A, so the
        // differing text would make it look like a link.
        const bool dots = name == "." || name == "..";
        listing.entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                   (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                                       (!dots && LeadsElsewhere(folder + "\\" + name))});
    } while (FindNextFileA(search, &found) != FALSE);
    // Must be read before FindClose, which can change it. A complete listing ends with
    // ERROR_NO_MORE_FILES; another value means that the search broke off early.
    listing.endError = GetLastError();
    FindClose(search);
    return listing;
}

// Replaces the whole attribute set, which clears read-only, a flag that would make DeleteFileA
// refuse. The outcome is not reported.
void Win32Platform::SetAttributesNormal(const std::string& path) {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

std::uint32_t Win32Platform::RemoveFile(const std::string& path) {
    return DeleteFileA(path.c_str()) != FALSE ? 0 : GetLastError();
}

// The system removes only an empty folder; for a directory link it removes the link and leaves the
// target.
std::uint32_t Win32Platform::RemoveFolder(const std::string& path) {
    return RemoveDirectoryA(path.c_str()) != FALSE ? 0 : GetLastError();
}

std::uint32_t Win32Platform::RemoveLink(const std::string& path) {
    // DELETE is needed for the disposition below, the attribute rights for reading the tag and
    // clearing read-only.
    HANDLE link = OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (link == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    // Only a handle to the reparse point itself is deleted; a system that hands out what the link
    // names instead (Wine, for the host's symbolic links) gets a refusal, and the target stays.
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof tag) == FALSE ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        CloseHandle(link);
        return ERROR_NOT_A_REPARSE_POINT;
    }
    // A read-only entry would refuse the delete disposition. The zeroed time fields tell the
    // system to leave the times unchanged.
    if (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = tag.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        SetFileInformationByHandle(link, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    // The error is taken before CloseHandle can overwrite it. The disposition only marks the link;
    // it disappears once its handles are closed.
    const std::uint32_t error =
        SetFileInformationByHandle(link, FileDispositionInfo, &disposition, sizeof disposition) != FALSE ? 0
                                                                                                       : GetLastError();
    CloseHandle(link);
    return error;
}

ShortPathResult Win32Platform::ShortPathOf(const std::string& path) {
    char buffer[MAX_PATH] = {};
    ShortPathResult result;
    result.length = GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
    // Text is filled in only when it fitted. Length 0 means failure, and MAX_PATH or more is the
    // size needed including the terminator.
    if (result.length != 0 && result.length < MAX_PATH) {
        result.text.assign(buffer, result.length);
    }
    return result;
}

StartResult Win32Platform::StartProcess(const std::string& commandLine) {
    // CreateProcessA takes a writable, terminated buffer, so the line is copied.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION info = {};
    StartResult result;
    // Without an application name the system takes the program from the start of the line, so a
    // path with spaces needs quotes. The child inherits no handles and gets the default error
    // mode.
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr,
                       &startup, &info) == FALSE) {
        result.error = GetLastError();
        return result;
    }
    // Only the process handle is needed for waiting and the exit code; it now belongs to the
    // caller, who releases it with CloseProcess.
    CloseHandle(info.hThread);
    result.started = true;
    result.process = FromHandle(info.hProcess);
    return result;
}

// Blocks without a time limit until the process ends.
void Win32Platform::WaitForExit(Handle process) { WaitForSingleObject(AsHandle(process), INFINITE); }

// Call it after WaitForExit: for a process still running the system reports STILL_ACTIVE (259) as
// if it were an exit code.
std::optional<std::uint32_t> Win32Platform::ExitCodeOf(Handle process) {
    DWORD code = 0;
    if (GetExitCodeProcess(AsHandle(process), &code) == FALSE) {
        return std::nullopt;
    }
    return code;
}

// Releases the handle only; a process that is still running carries on.
void Win32Platform::CloseProcess(Handle process) { CloseHandle(AsHandle(process)); }

void Win32Platform::Pause(std::uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace kestrune
