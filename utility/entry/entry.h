#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "build_names.h"
#include "registry.h"
#include "system_info.h"

// The utility's J2534 device entry: the subkey of "Software\PassThruSupport.04.04"
// (under HKEY_LOCAL_MACHINE) whose values Vendor and Name are "Korvane" and
// "Dravik", with the device's own settings beside the standard values.
// No operation reports failure: registry results are not acted on.
namespace config {

inline constexpr char kPassThruRoot[] = "Software\\PassThruSupport.04.04";
inline constexpr char kEntryKeyName[] = "Korvane - Dravik";
inline constexpr char kVendorText[] = "Korvane";
inline constexpr char kNameText[] = "Dravik";

// Work buffers of the entry logic.
inline constexpr std::size_t kTextBufferBytes = 5000;      // registry texts and composed paths
inline constexpr std::size_t kInstallDirBytes = 256;       // PresentPath from the INI file
inline constexpr std::size_t kConfigAppAtStartBytes = 260; // ConfigApplication rewritten at start

// What the main dialog shows and edits, in the dialog's field order.
struct EntrySettings {
    std::string configApplication;
    std::string functionLibrary;
    std::string name;
    std::string protocolSummary;
    std::uint32_t timestampResolution = 0;
    std::string ipAddress;
    std::uint32_t port = 0;
    std::string apiVersion;
    std::string productVersion;
    std::string vendor;
    RegKey key = kNoKey;
    std::uint32_t logging = 0;
    std::uint32_t pins12_13 = 0;
    std::uint32_t pins3_11 = 0;
    std::uint32_t pins6_14 = 0;
    std::uint32_t pins1_9 = 0;
    bool newEntry = false;
};

// Logging word bits.
inline constexpr std::uint32_t kLogError = 1u << 0;
inline constexpr std::uint32_t kLogTrace = 1u << 1;
inline constexpr std::uint32_t kLogData = 1u << 2;
inline constexpr std::uint32_t kLogAppend = 1u << 31;

// What the operations work with.
struct EntryEnv {
    Registry& registry;
    SystemInfo& system;
    const BuildNames& build;
};

// Opens the device entry and leaves it open (also in settings.key). Creates and
// fills it when there is none, then settings.newEntry is set. Returns kNoKey
// when a subkey of the root cannot be opened.
RegKey FindOrCreateEntry(const EntryEnv& env, EntrySettings& settings);
// Fills a newly created entry with the creation values.
void WriteEntryDefaults(const EntryEnv& env, RegKey key, EntrySettings& settings);
// Rewrites the values kept current at every start; leaves the user's settings alone.
void RefreshEntryAtStart(const EntryEnv& env, RegKey key, EntrySettings& settings);
// Loads the settings from the entry. A value that is absent or unreadable takes
// its creation value.
void ReadEntrySettings(const EntryEnv& env, RegKey key, EntrySettings& settings);
// Stores what the main dialog's OK confirms.
void WriteEntrySettings(const EntryEnv& env, RegKey key, const EntrySettings& settings);
// Closes the entry key held in settings (the main dialog's Cancel).
void CloseEntry(const EntryEnv& env, EntrySettings& settings);

// Replaces text (a zero-terminated text in a buffer of capacity bytes) by the
// file's product version when one can be found.
void ProductVersionText(SystemInfo& system, const char* file, char* text, std::size_t capacity);

// The display-only text of the supported protocols.
std::string ProtocolSummaryText();

// Library directory + function library file name.
std::string FunctionLibraryPath(const EntryEnv& env);
// Windows directory + INI file name.
std::string IniFilePath(const EntryEnv& env);
// "PresentPath" of section "DefaultDirectory" of the INI file; empty when missing.
std::string InstallDirectory(const EntryEnv& env);

}  // namespace config
