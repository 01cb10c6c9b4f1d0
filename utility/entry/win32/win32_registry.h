/*
 * Declares the Windows-backed form of the Registry interface. The class adds no fields of its own,
 * so open keys are tracked only by the RegKey values callers hold, and each one from OpenKey or
 * CreateKey needs a matching CloseKey.
 */
#pragma once

#include "../registry.h"

namespace config {

// The registry of this Windows system through its ANSI functions.
class Win32Registry : public Registry {
public:
    long OpenKey(RegKey parent, const char* subKey, RegKey* result) override;
    long CreateKey(RegKey parent, const char* subKey, RegKey* result) override;
    long EnumKey(RegKey key, std::uint32_t index, char* name, std::uint32_t capacity) override;
    long QueryValue(RegKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                    std::uint32_t* size) override;
    long SetValue(RegKey key, const char* name, std::uint32_t type, const std::uint8_t* data,
                  std::uint32_t size) override;
    long DeleteKey(RegKey key, const char* subKey) override;
    long CloseKey(RegKey key) override;
};

}  // namespace config
