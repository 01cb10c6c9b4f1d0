/*
 * Answers questions about the Windows installation, the current process, INI files and file
 * versions through ANSI system calls. The directory queries share one helper that grows its buffer
 * on demand, while the INI and version queries size theirs up front. Results are copied into
 * strings or the caller's structure, so nothing returned points into a local buffer.
 */
#include "win32_system_info.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace config {
namespace {

// Calls a directory query of the GetWindowsDirectoryA kind: it returns the length
// without the zero, or the size needed with the zero when the buffer is short.
template <typename Query>
std::string DirectoryText(Query query) {
    std::vector<char> buffer(MAX_PATH + 1);
    // The needed size can change between calls, for example when the current directory is
    // switched, so the retry is repeated but bounded; after three short buffers the result is
    // empty.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A length equal to the buffer size is no success, since the zero would not have fitted.
        // With the first buffer of 261, a result of 300 leads to a second try with 301.
        if (length < buffer.size()) {
            return std::string(buffer.data(), length);
        }
        buffer.assign(length + 1, '\0');
    }
    return {};
}

}  // namespace

std::string Win32SystemInfo::WindowsDirectory() {
    return DirectoryText([](char* b, UINT n) { return GetWindowsDirectoryA(b, n); });
}

std::string Win32SystemInfo::SystemDirectory() {
    return DirectoryText([](char* b, UINT n) { return GetSystemDirectoryA(b, n); });
}

std::string Win32SystemInfo::SystemWow64Directory() {
    return DirectoryText([](char* b, UINT n) { return GetSystemWow64DirectoryA(b, n); });
}

bool Win32SystemInfo::IsWow64Process() {
    BOOL wow64 = FALSE;
    return ::IsWow64Process(GetCurrentProcess(), &wow64) != 0 && wow64 != FALSE;
}

std::string Win32SystemInfo::CurrentDirectory() {
    // GetCurrentDirectoryA takes the size before the buffer, so the lambda swaps the arguments to
    // fit the helper.
    return DirectoryText([](char* b, UINT n) { return static_cast<UINT>(GetCurrentDirectoryA(n, b)); });
}

std::string Win32SystemInfo::ProfileString(const char* file, const char* section, const char* key,
                                           std::size_t capacity) {
    if (capacity == 0) {
        return {};
    }
    std::vector<char> buffer(capacity, '\0');
    const DWORD length =
        GetPrivateProfileStringA(section, key, "", buffer.data(), static_cast<DWORD>(capacity), file);
    // A value that is too long is cut: with capacity 10, a 12-character value comes back as its
    // first 9 characters.
    return std::string(buffer.data(), length < capacity ? length : capacity - 1);
}

// When this returns false, info is left as it was. True means only that the version block was
// loaded; either part may still be missing, so check the two flags.
bool Win32SystemInfo::FileVersion(const char* file, FileVersionInfo* info) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &handle);
    if (size == 0) {
        return false;
    }
    std::vector<std::uint8_t> block(size);
    if (!GetFileVersionInfoA(file, 0, size, block.data())) {
        return false;
    }
    *info = FileVersionInfo{};
    void* text = nullptr;
    UINT textLength = 0;
    char productVersion[] = "\\StringFileInfo\\040904B0\\ProductVersion";
    if (VerQueryValueA(block.data(), productVersion, &text, &textLength) && text != nullptr) {
        const char* chars = static_cast<const char*>(text);
        info->hasProductVersion = true;
        // The reported length can include the closing zero, so the copy stops at the first zero:
        // "1.2" with length 4 gives 3 characters.
        info->productVersion.assign(chars, strnlen(chars, textLength));
    }
    void* fixed = nullptr;
    UINT fixedLength = 0;
    char root[] = "\\";
    if (VerQueryValueA(block.data(), root, &fixed, &fixedLength) && fixed != nullptr &&
        fixedLength >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fileInfo = static_cast<const VS_FIXEDFILEINFO*>(fixed);
        info->hasFixedInfo = true;
        info->fileVersionMS = fileInfo->dwFileVersionMS;
        info->fileVersionLS = fileInfo->dwFileVersionLS;
    }
    return true;
}

}  // namespace config
