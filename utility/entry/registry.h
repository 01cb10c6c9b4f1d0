#pragma once

#include <cstdint>

// The registry as the device entry logic sees it: ANSI key and value names,
// keys opened with full access and no view flag, results as Windows error codes.
namespace config {

enum class RegKey : std::uintptr_t {};

inline constexpr RegKey kNoKey{0};
// The predefined key under which every path of the utility lives.
inline constexpr RegKey kLocalMachine{0x80000002u};

// Result codes the logic relies on.
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;    // key or value absent
inline constexpr long kErrorAccessDenied = 5;    // also: key still has subkeys
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorMoreData = 234;      // buffer too small
inline constexpr long kErrorNoMoreItems = 259;   // enumeration past the end
inline constexpr long kErrorKeyDeleted = 1018;   // handle of a deleted key

// Value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;

class Registry {
public:
    virtual ~Registry() = default;

    // Opens an existing subkey (a path with backslashes) with full access.
    virtual long OpenKey(RegKey parent, const char* subKey, RegKey* result) = 0;
    // Opens a subkey, creating it and every missing key on its path.
    virtual long CreateKey(RegKey parent, const char* subKey, RegKey* result) = 0;
    // The name of the subkey at index (subkeys in the registry's order) with its
    // terminating zero; kErrorNoMoreItems past the last one.
    virtual long EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t capacity) = 0;
    // Copies the value's data when it fits *size bytes and sets *size to its length;
    // an absent value or a short buffer leaves data untouched.
    virtual long QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                            std::uint32_t* size) = 0;
    // Creates or replaces a value.
    virtual long SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                          std::uint32_t size) = 0;
    // Deletes a subkey that has no subkeys of its own; refuses one that has.
    virtual long DeleteKey(RegKey key, const char* subKey) = 0;
    virtual long CloseKey(RegKey key) = 0;
};

}  // namespace config
