/*
 * Carries out registry operations by passing them to the matching ANSI Windows calls and handing
 * back the status code unchanged, where ERROR_SUCCESS means it worked. Keys travel as RegKey
 * numbers and become HKEY handles only at the moment of the call. A key gained by opening or
 * creating stays open until it is given to CloseKey.
 */
#include "win32_registry.h"

#include <windows.h>

namespace config {
namespace {

// Any value other than kLocalMachine is taken as a handle number made by FromHkey and reaches
// Windows unchecked.
HKEY ToHkey(RegKey key) {
    if (key == kLocalMachine) {
        return HKEY_LOCAL_MACHINE;
    }
    return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(key));
}

RegKey FromHkey(HKEY key) { return static_cast<RegKey>(reinterpret_cast<std::uintptr_t>(key)); }

}  // namespace

long Win32Registry::OpenKey(RegKey parent, const char* subKey, RegKey* result) {
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExA(ToHkey(parent), subKey, 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_SUCCESS) {
        *result = FromHkey(key);
    }
    return status;
}

// Opens the key if it already exists; result is written only on success.
long Win32Registry::CreateKey(RegKey parent, const char* subKey, RegKey* result) {
    HKEY key = nullptr;
    const LONG status = RegCreateKeyA(ToHkey(parent), subKey, &key);
    if (status == ERROR_SUCCESS) {
        *result = FromHkey(key);
    }
    return status;
}

long Win32Registry::EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t capacity) {
    return RegEnumKeyA(ToHkey(key), index, name, capacity);
}

long Win32Registry::QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                               std::uint32_t* size) {
    DWORD valueType = 0;
    DWORD valueSize = size ? *size : 0;
    const LONG status =
        RegQueryValueExA(ToHkey(key), name, nullptr, &valueType, data, size ? &valueSize : nullptr);
    if (type != nullptr) {
        *type = valueType;
    }
    // On ERROR_MORE_DATA the size becomes the byte count needed, so a caller can retry with a
    // larger buffer; other failures leave it untouched.
    if (size != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) {
        *size = valueSize;
    }
    return status;
}

long Win32Registry::SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                             std::uint32_t size) {
    return RegSetValueExA(ToHkey(key), name, 0, type, data, size);
}

long Win32Registry::DeleteKey(RegKey key, const char* subKey) { return RegDeleteKeyA(ToHkey(key), subKey); }

long Win32Registry::CloseKey(RegKey key) {
    // The predefined root was not opened by this class, so there is nothing to release.
    if (key == kLocalMachine) {
        return ERROR_SUCCESS;
    }
    return RegCloseKey(ToHkey(key));
}

}  // namespace config
