/*
 * Keeps the device's registry entry: finds or creates it, fills in defaults, refreshes it at start
 * and moves its values to and from EntrySettings. FindOrCreateEntry comes first and leaves the
 * open key in the settings. ReadEntrySettings has to run before RefreshEntryAtStart, which writes
 * back the logging word held in the settings, and CloseEntry gives the key up at the end. Registry
 * and system are reached through EntryEnv, whose build names also complete the paths. Texts are
 * cut to fixed buffer sizes on the way in and out, and numbers are stored as four little-endian
 * bytes.
 */
#include "entry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace config {
namespace {

constexpr char kDefaultIpAddress[] = "192.168.1.1";
constexpr char kApiVersion[] = "04.04";
constexpr std::uint32_t kDefaultPort = 7000;
constexpr std::uint32_t kTimestampResolution = 10;
constexpr char kTimestampValue[] = "TimeStampResolution (microseconds)";
constexpr char kPins6_14[] = "DWCAN J1962 Pins 6, 14";
constexpr char kPins3_11[] = "DWCAN J1962 Pins 3, 11";
constexpr char kPins12_13[] = "DWCAN J1962 Pins 12, 13";
// Two names serve the same pin pair: WriteEntryDefaults stores it under this one,
// WriteEntrySettings under the next, and ReadEntrySettings tries the next one first.
constexpr char kPins1_9Created[] = "DWCAN J1962 Pins 1, 9";
constexpr char kPins1_9[] = "FTCAN J1962 Pins 1, 9";
constexpr std::uint32_t kDefaultPins1_9 = 4;

// Cuts a text so that it fits a buffer of the given size with its terminating zero.
std::string Bounded(std::string text, std::size_t bufferBytes) {
    // The size must be at least 1. A text exactly as long as the buffer is cut too, since the zero
    // needs a place: 5000 characters for 5000 bytes become 4999.
    if (text.size() >= bufferBytes) {
        text.resize(bufferBytes - 1);
    }
    return text;
}

void WriteText(const EntryEnv& env, RegKey key, const char* name, const std::string& text) {
    const std::string value = Bounded(text, kTextBufferBytes);
    // The stored size counts the terminating zero, so "04.04" is written as 6 bytes.
    env.registry.SetValue(key, name, kRegSz, reinterpret_cast<const std::uint8_t*>(value.c_str()),
                          static_cast<std::uint32_t>(value.size() + 1));
}

void WriteDword(const EntryEnv& env, RegKey key, const char* name, std::uint32_t number) {
    // The shifts fix the byte order whatever the host's own: 7000 is 0x1B58 and is stored as 58 1B
    // 00 00.
    const std::uint8_t data[4] = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                                  static_cast<std::uint8_t>(number >> 16),
                                  static_cast<std::uint8_t>(number >> 24)};
    env.registry.SetValue(key, name, kRegDword, data, sizeof data);
}

// Reads a value into the 5000-byte work buffer; nothing when it is absent or does not fit.
std::optional<std::vector<std::uint8_t>> ReadRaw(Registry& registry, RegKey key, const char* name) {
    std::vector<std::uint8_t> buffer(kTextBufferBytes);
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t type = 0;
    if (registry.QueryValue(key, name, &type, buffer.data(), &size) != kErrorSuccess) {
        return std::nullopt;
    }
    // Shrinks the buffer to the size that QueryValue reported, so a value that exists but is empty
    // gives an empty vector and not nullopt.
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
    return buffer;
}

// A text value: its bytes up to the first zero, at most 4999 characters.
std::optional<std::string> ReadText(Registry& registry, RegKey key, const char* name) {
    auto data = ReadRaw(registry, key, name);
    if (!data) {
        return std::nullopt;
    }
    // If the data holds no zero, this is the end of the vector, so a text stored without its
    // terminator is still read.
    const auto end = std::find(data->begin(), data->end(), std::uint8_t{0});
    return Bounded(std::string(data->begin(), end), kTextBufferBytes);
}

// A number value: the first four bytes of the data, little-endian, whatever its
// type; shorter data counts with the bytes it has, empty data as absent.
std::optional<std::uint32_t> ReadDword(Registry& registry, RegKey key, const char* name) {
    auto data = ReadRaw(registry, key, name);
    if (!data || data->empty()) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < 4 && i < data->size(); ++i) {
        number |= static_cast<std::uint32_t>((*data)[i]) << (8 * i);
    }
    return number;
}

std::string ProductVersionOf(const EntryEnv& env, const std::string& libraryPath) {
    std::vector<char> text(kTextBufferBytes - 1, '\0');
    // The API version is the fallback, as ProductVersionText leaves the buffer alone when it finds
    // nothing. Because it starts with a digit, a file without a product version string also yields
    // "04.04", and its numeric version is not consulted.
    std::memcpy(text.data(), kApiVersion, sizeof kApiVersion);
    ProductVersionText(env.system, libraryPath.c_str(), text.data(), text.size());
    return text.data();
}

std::string CreationConfigApplication(const EntryEnv& env) {
    // Cutting the directory to 4998 characters keeps room for the backslash. A directory that long
    // leaves none for the file name, as the whole text is cut to 4999.
    const std::string current = Bounded(env.system.CurrentDirectory(), kTextBufferBytes - 1);
    return Bounded(current + "\\" + env.build.utilityFile, kTextBufferBytes);
}

// A numbered value name: the stem followed by n in decimal ("CAN_CH" 3 -> "CAN_CH3").
std::string Numbered(const char* stem, int n) { return stem + std::to_string(n); }

// The channel flags, in the order in which they are written.
void WriteChannelFlags(const EntryEnv& env, RegKey key) {
    // The flags go channel by channel, not kind by kind: CAN_CH1, ISO15765_CH1, CAN_FD_CH1, then
    // CAN_CH2 and so on.
    for (int n = 1; n <= 6; ++n) {
        WriteDword(env, key, Numbered("CAN_CH", n).c_str(), 1);
        WriteDword(env, key, Numbered("ISO15765_CH", n).c_str(), 1);
        WriteDword(env, key, Numbered("CAN_FD_CH", n).c_str(), 1);
    }
    for (const char* stem : {"FT_CAN_CH", "FT_ISO15765_CH", "SWCAN_ISO15765_CH", "SWCAN_CH"}) {
        WriteDword(env, key, Numbered(stem, 1).c_str(), 1);
    }
    for (int n = 1; n <= 2; ++n) {
        WriteDword(env, key, Numbered("LIN_CH", n).c_str(), 1);
    }
}

bool TextEquals(Registry& registry, RegKey key, const char* name, const char* expected) {
    const auto text = ReadText(registry, key, name);
    // An absent value equals nothing, not even an empty expected text.
    return text && *text == expected;
}

// Marks the settings as a new entry by way of WriteEntryDefaults. The key stays open and passes to
// the caller.
RegKey CreateAndFill(const EntryEnv& env, RegKey parent, const char* path, EntrySettings& settings) {
    RegKey key = kNoKey;
    env.registry.CreateKey(parent, path, &key);
    WriteEntryDefaults(env, key, settings);
    return key;
}

}  // namespace

std::string ProtocolSummaryText() {
    // The counts and channel ranges are spelled out here separately from those in
    // WriteEntryDefaults and WriteChannelFlags, so a change to one place has to be repeated in the
    // other.
    std::string text =
        "CAN:6, ISO15765:6, SWCAN_ISO15765_PS:1, SWCAN_PS:1, ISO15765_PS:3, CAN_PS:3, J1939_PS:3, "
        "CAN_FD_PS:4, LIN:2, FT_ISO15765_PS:1, FT_CAN_PS:1";
    // Appends one item per channel: "LIN_CH" from 1 to 2 adds ", LIN_CH1:1, LIN_CH2:1".
    auto add = [&](const char* stem, int from, int to) {
        for (int n = from; n <= to; ++n) {
            text += ", " + Numbered(stem, n) + ":1";
        }
    };
    add("CAN_CH", 1, 6);
    add("ISO15765_CH", 1, 6);
    add("FT_CAN_CH", 1, 1);
    add("FT_ISO15765_CH", 1, 1);
    add("SWCAN_ISO15765_CH", 1, 1);
    add("SWCAN_CH", 1, 1);
    add("CAN_FD_CH", 1, 6);
    add("LIN_CH", 1, 2);
    return Bounded(text, kTextBufferBytes);
}

std::string FunctionLibraryPath(const EntryEnv& env) {
    std::string directory;
    // Both conditions have to hold: the 64-bit build has the flag off, and the 32-bit build on a
    // 32-bit Windows does not run under WOW64. In either case the plain system directory is right.
    if (env.build.libraryInWow64Directory && env.system.IsWow64Process()) {
        directory = env.system.SystemWow64Directory();
    } else {
        directory = env.system.SystemDirectory();
    }
    directory = Bounded(directory, kTextBufferBytes - 1);
    return Bounded(directory + env.build.functionLibraryFile, kTextBufferBytes);
}

std::string IniFilePath(const EntryEnv& env) {
    return Bounded(Bounded(env.system.WindowsDirectory(), kTextBufferBytes) + env.build.iniFile, kTextBufferBytes);
}

std::string InstallDirectory(const EntryEnv& env) {
    // The directory comes from the build's INI file in the Windows directory and is looked up
    // again on every call.
    const std::string ini = IniFilePath(env);
    return Bounded(env.system.ProfileString(ini.c_str(), "DefaultDirectory", "PresentPath", kInstallDirBytes),
                   kInstallDirBytes);
}

// The text is both input and output. The caller fills it with a zero-terminated fallback, which
// stays in place when the file has no version information or no usable number. The product version
// string is tried first, then the numeric file version.
void ProductVersionText(SystemInfo& system, const char* file, char* text, std::size_t capacity) {
    if (text == nullptr || capacity == 0) {
        return;
    }
    FileVersionInfo info;
    if (!system.FileVersion(file, &info)) {
        return;
    }
    if (info.hasProductVersion) {
        // Cuts at an embedded zero and then to the capacity, so the copy with its terminator,
        // size() + 1 bytes, fits.
        const std::string found = Bounded(info.productVersion.substr(0, info.productVersion.find('\0')), capacity);
        std::memcpy(text, found.c_str(), found.size() + 1);
    }
    // Looks at whatever the buffer holds now, the string just copied or the caller's fallback. A
    // text that starts with a digit is taken as a version and ends the search.
    if (std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
        return;
    }
    if (!info.hasFixedInfo) {
        return;
    }
    // Each 32-bit half packs two 16-bit numbers, the higher one first: 0x00030003 and 0x00010002
    // stand for 3.3.1.2.
    const unsigned major = info.fileVersionMS >> 16;
    const unsigned minor = info.fileVersionMS & 0xFFFFu;
    const unsigned build = info.fileVersionLS >> 16;
    const unsigned revision = info.fileVersionLS & 0xFFFFu;
    if (major == 0 || minor == 0) {
        return;
    }
    if (build == 0) {
        std::snprintf(text, capacity, "%u.%u", major, minor);
    } else if (revision == 0) {
        std::snprintf(text, capacity, "%u.%u.%u", major, minor, build);
    } else {
        std::snprintf(text, capacity, "%u.%u.%u.%u", major, minor, build, revision);
    }
}

// Searches the subkeys of the pass-thru root for the device and adds an entry when none matches.
// The returned key is also kept in settings.key and stays open until CloseEntry. The result is
// kNoKey when a subkey could not be opened, so callers cannot count on an entry.
RegKey FindOrCreateEntry(const EntryEnv& env, EntrySettings& settings) {
    Registry& registry = env.registry;
    RegKey root = kNoKey;
    if (registry.OpenKey(kLocalMachine, kPassThruRoot, &root) != kErrorSuccess) {
        const std::string path = std::string(kPassThruRoot) + "\\" + kEntryKeyName;
        settings.key = CreateAndFill(env, kLocalMachine, path.c_str(), settings);
        return settings.key;
    }
    char name[kTextBufferBytes - 1];
    RegKey found = kNoKey;
    bool create = true;
    for (std::uint32_t index = 0;; ++index) {
        if (registry.EnumKey(root, index, name, sizeof name) != kErrorSuccess) {
            break;  // past the last subkey (or an empty root): add the entry
        }
        RegKey sub = kNoKey;
        if (registry.OpenKey(root, name, &sub) != kErrorSuccess) {
            create = false;  // an unreadable subkey ends the search without an entry
            break;
        }
        // Name and vendor must both match; a subkey with just one of them is passed over. The
        // matching key is left open because it is the result, while the others are closed before
        // the next step.
        if (TextEquals(registry, sub, "Name", kNameText) && TextEquals(registry, sub, "Vendor", kVendorText)) {
            found = sub;
            create = false;
            break;
        }
        registry.CloseKey(sub);
    }
    if (create) {
        found = CreateAndFill(env, root, kEntryKeyName, settings);
    }
    // The root was needed for the search and the creation; the entry's own key lives on in
    // settings.key.
    registry.CloseKey(root);
    settings.key = found;
    return found;
}

// Writes the complete set of values for a new entry, including those that RefreshEntryAtStart
// later leaves alone, such as the address, the port and the pin channels.
void WriteEntryDefaults(const EntryEnv& env, RegKey key, EntrySettings& settings) {
    WriteText(env, key, "ConfigApplication", CreationConfigApplication(env));
    const std::string library = FunctionLibraryPath(env);
    WriteText(env, key, "FunctionLibrary", library);
    WriteText(env, key, "IPAddress", kDefaultIpAddress);
    WriteText(env, key, "Vendor", kVendorText);
    WriteText(env, key, "Name", kNameText);
    WriteDword(env, key, "PortNum", kDefaultPort);
    WriteDword(env, key, "CAN", 6);
    WriteDword(env, key, "ISO15765", 6);
    WriteDword(env, key, "CAN_PS", 3);
    WriteDword(env, key, "ISO15765_PS", 3);
    WriteDword(env, key, "SWCAN_ISO15765_PS", 1);
    WriteDword(env, key, "SWCAN_PS", 1);
    WriteDword(env, key, "J1939_PS", 3);
    WriteDword(env, key, "CAN_FD_PS", 4);
    WriteDword(env, key, "FT_ISO15765_PS", 1);
    WriteDword(env, key, "FT_CAN_PS", 1);
    WriteChannelFlags(env, key);
    // The summary is kept in the settings alone; it is not written to the registry.
    settings.protocolSummary = ProtocolSummaryText();
    WriteDword(env, key, kTimestampValue, kTimestampResolution);
    WriteText(env, key, "APIVersion", kApiVersion);
    WriteText(env, key, "ProductVersion", ProductVersionOf(env, library));
    WriteDword(env, key, "Logging", 0);
    WriteText(env, key, "LoggingDirectory", InstallDirectory(env));
    WriteDword(env, key, kPins6_14, 1);
    WriteDword(env, key, kPins3_11, 2);
    WriteDword(env, key, kPins12_13, 3);
    WriteDword(env, key, kPins1_9Created, kDefaultPins1_9);
    // InitialiseMainDialog reads this flag to disable Cancel on the first registration.
    settings.newEntry = true;
}

// Rewrites the values that depend on the program and its installation, and leaves the user's
// address, port and pin channels untouched. ConfigApplication is now built from the install
// directory, whereas creation used the current directory.
void RefreshEntryAtStart(const EntryEnv& env, RegKey key, EntrySettings& settings) {
    const std::string configApplication =
        Bounded(InstallDirectory(env) + "\\" + env.build.utilityFile, kConfigAppAtStartBytes);
    WriteText(env, key, "ConfigApplication", configApplication);
    WriteText(env, key, "Vendor", kVendorText);
    const std::string library = FunctionLibraryPath(env);
    WriteText(env, key, "FunctionLibrary", library);
    WriteText(env, key, "Name", kNameText);
    WriteChannelFlags(env, key);
    settings.protocolSummary = ProtocolSummaryText();
    WriteDword(env, key, kTimestampValue, kTimestampResolution);
    WriteText(env, key, "APIVersion", kApiVersion);
    WriteText(env, key, "ProductVersion", ProductVersionOf(env, library));
    // Stores the word that the settings already hold, so they must have been read from this key
    // first.
    WriteDword(env, key, "Logging", settings.logging);
    WriteText(env, key, "LoggingDirectory", InstallDirectory(env));
}

void ReadEntrySettings(const EntryEnv& env, RegKey key, EntrySettings& settings) {
    Registry& registry = env.registry;
    // An absent value shows what creation would have written.
    std::optional<std::string> library;
    // Works the library path out on first use and keeps it, so the system is asked at most once,
    // and not at all when both values that need it are present.
    auto libraryPath = [&]() -> const std::string& {
        if (!library) {
            library = FunctionLibraryPath(env);
        }
        return *library;
    };
    settings.vendor = ReadText(registry, key, "Vendor").value_or(kVendorText);
    settings.name = ReadText(registry, key, "Name").value_or(kNameText);
    auto configApplication = ReadText(registry, key, "ConfigApplication");
    // Written without value_or, whose argument would be computed, system calls included, even when
    // the value exists.
    settings.configApplication = configApplication ? *configApplication : CreationConfigApplication(env);
    auto functionLibrary = ReadText(registry, key, "FunctionLibrary");
    settings.functionLibrary = functionLibrary ? *functionLibrary : libraryPath();
    settings.apiVersion = ReadText(registry, key, "APIVersion").value_or(kApiVersion);
    settings.timestampResolution = ReadDword(registry, key, kTimestampValue).value_or(kTimestampResolution);
    auto productVersion = ReadText(registry, key, "ProductVersion");
    settings.productVersion = productVersion ? *productVersion : ProductVersionOf(env, libraryPath());
    settings.ipAddress = ReadText(registry, key, "IPAddress").value_or(kDefaultIpAddress);
    settings.port = ReadDword(registry, key, "PortNum").value_or(kDefaultPort);
    settings.logging = ReadDword(registry, key, "Logging").value_or(0);
    settings.pins6_14 = ReadDword(registry, key, kPins6_14).value_or(1);
    settings.pins3_11 = ReadDword(registry, key, kPins3_11).value_or(2);
    settings.pins12_13 = ReadDword(registry, key, kPins12_13).value_or(3);
    // The name used by WriteEntrySettings wins, so a saved choice overrides the one from creation:
    // with 4 stored at creation and 7 saved later, the result is 7.
    auto pins1_9 = ReadDword(registry, key, kPins1_9);
    if (!pins1_9) {
        // Creation stores this pair under its other name only.
        pins1_9 = ReadDword(registry, key, kPins1_9Created);
    }
    settings.pins1_9 = pins1_9.value_or(kDefaultPins1_9);
}

// Stores the edited settings. The product version, the timestamp resolution and the channel flags
// are left out, as WriteEntryDefaults and RefreshEntryAtStart write those.
void WriteEntrySettings(const EntryEnv& env, RegKey key, const EntrySettings& settings) {
    WriteText(env, key, "Vendor", settings.vendor);
    WriteText(env, key, "Name", settings.name);
    WriteText(env, key, "ConfigApplication", settings.configApplication);
    WriteText(env, key, "FunctionLibrary", settings.functionLibrary);
    WriteText(env, key, "APIVersion", settings.apiVersion);
    WriteText(env, key, "IPAddress", settings.ipAddress);
    WriteDword(env, key, "PortNum", settings.port);
    WriteDword(env, key, "Logging", settings.logging);
    WriteDword(env, key, kPins6_14, settings.pins6_14);
    WriteDword(env, key, kPins3_11, settings.pins3_11);
    WriteDword(env, key, kPins12_13, settings.pins12_13);
    WriteDword(env, key, kPins1_9, settings.pins1_9);
}

void CloseEntry(const EntryEnv& env, EntrySettings& settings) {
    // Resetting the key makes a second call harmless, and settings that hold no key are accepted
    // as well.
    if (settings.key != kNoKey) {
        env.registry.CloseKey(settings.key);
        settings.key = kNoKey;
    }
}

}  // namespace config
