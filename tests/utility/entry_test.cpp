/*
 * Checks the life of the device's registry entry against an in-memory registry: finding or
 * creating it, refreshing it at program start, reading it into EntrySettings, writing it back on
 * OK and closing it. Most tests call FindOrCreateEntry first, since the key it returns is what the
 * later calls work on. They then compare the stored values, and where order matters the registry's
 * log of written names, which is cleared just before the step under test. Case tables cover the
 * search, the path lengths, the two builds, the version text and odd stored data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "entry_fixture.h"
#include "support/case_name.h"

namespace config::testing {
namespace {

// ---------------------------------------------------------------- finding the entry

struct FindCase {
    const char* label;
    friend void PrintTo(const FindCase& c, std::ostream* os) { *os << c.label; }
    // Gets the registry as a separate argument because the fixture's own member is protected and a
    // lambda in the table could not reach it.
    std::function<void(EntryFixture&, MemoryRegistry&)> setUp;
    bool created;               // the entry had to be made
    std::string entryPath;      // where the entry is afterwards
    // The complete list of keys under the root afterwards, so a stray or lost key fails the case
    // as well.
    std::vector<std::string> rootSubkeys;
};

class FindOrCreate : public EntryFixture, public ::testing::WithParamInterface<FindCase> {
};

TEST_P(FindOrCreate, FindsTheDeviceByItsValuesOrCreatesIt) {
    const FindCase& c = GetParam();
    c.setUp(*this, registry);
    // Taken after the setup and before the call, so that a found entry can be shown unchanged and
    // a created one can be checked for values that were already under its key.
    const ValueSet before = registry.Values(c.entryPath);
    registry.writes.clear();

    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);

    // Fatal, because the rest of the test writes through this key.
    ASSERT_NE(key, kNoKey);
    EXPECT_EQ(settings.key, key);
    EXPECT_EQ(settings.newEntry, c.created);
    EXPECT_EQ(registry.Subkeys(kRoot), c.rootSubkeys);
    if (c.created) {
        // emplace leaves a name that is already there alone. In OwnKeyNameWithForeignValues,
        // before holds Vendor "Someone", Name "Dravik" and Extra "kept"; expected keeps its own
        // Vendor "Korvane" and gains just Extra.
        ValueSet expected = FixtureCreationValues();
        for (const auto& [name, value] : before) {
            expected.emplace(name, value);  // values of our own are overwritten, foreign ones stay
        }
        EXPECT_EQ(registry.Values(c.entryPath), expected);
        EXPECT_EQ(settings.protocolSummary, ProtocolSummaryText());
    } else {
        // Finding an entry must not write at all; even rewriting equal values would show up in the
        // log.
        EXPECT_TRUE(registry.writes.empty());
        EXPECT_EQ(registry.Values(c.entryPath), before);
    }
    // The returned key is the entry: a value written through it lands there.
    const std::uint8_t probe[4] = {9, 0, 0, 0};
    // The four bytes are the number 9 in little-endian order. The write comes after the value
    // comparisons, since it adds a value to the entry.
    registry.SetValue(key, "Probe", kRegDword, probe, sizeof probe);
    EXPECT_EQ(registry.GetValue(c.entryPath, "Probe"), Dw(9));
    // The root key and the subkeys opened during the search must be closed again by now, which
    // leaves the handle that settings.key holds.
    EXPECT_EQ(registry.OpenHandleCount(), 1u) << "only the entry stays open";
}

// One name sorts before "Korvane - Dravik" and one after it, so the search and the key list are
// tried with neighbours on both sides.
const std::string kOtherA = kRoot + "\\Acme Link";
const std::string kOtherZ = kRoot + "\\Zeta Tools";

// An entry matches when its Vendor and Name values are exactly "Korvane" and "Dravik"; the name of
// its key plays no part. Without a match, the entry is created under kEntry, whether or not the
// root or that key existed before.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindOrCreate,
    ::testing::Values(
        FindCase{"NoRoot", [](EntryFixture&, MemoryRegistry&) {}, true, kEntry, {"Korvane - Dravik"}},
        FindCase{"EmptyRoot", [](EntryFixture&, MemoryRegistry& r) { r.AddKey(kRoot); }, true, kEntry,
                 {"Korvane - Dravik"}},
        FindCase{"OtherVendorsOnly",
                 [](EntryFixture&, MemoryRegistry& r) {
                     // Acme has both values but the wrong ones, and Zeta has no Name, so neither
                     // may be taken for the device.
                     r.PutText(kOtherA, "Vendor", "Acme");
                     r.PutText(kOtherA, "Name", "Link");
                     r.PutText(kOtherZ, "Vendor", "Zeta");
                 },
                 true, kEntry, {"Acme Link", "Korvane - Dravik", "Zeta Tools"}},
        FindCase{"EntryUnderAnotherKeyName",
                 [](EntryFixture&, MemoryRegistry& r) {
                     // The key name differs from the one creation would use, yet the values match.
                     // The address must survive, because a found entry is not filled with creation
                     // values.
                     r.PutText(kRoot + "\\Dravik (old)", "Vendor", "Korvane");
                     r.PutText(kRoot + "\\Dravik (old)", "Name", "Dravik");
                     r.PutText(kRoot + "\\Dravik (old)", "IPAddress", "10.1.1.1");
                 },
                 false, kRoot + "\\Dravik (old)", {"Dravik (old)"}},
        FindCase{"LetterCaseDiffers",
                 [](EntryFixture&, MemoryRegistry& r) {
                     // A has the wrong case in Vendor and B in Name, so the comparison has to be
                     // case-sensitive for both values.
                     r.PutText(kRoot + "\\A", "Vendor", "korvane");
                     r.PutText(kRoot + "\\A", "Name", "Dravik");
                     r.PutText(kRoot + "\\B", "Vendor", "Korvane");
                     r.PutText(kRoot + "\\B", "Name", "DRAVIK");
                 },
                 true, kEntry, {"A", "B", "Korvane - Dravik"}},
        FindCase{"NameGoesOn",
                 [](EntryFixture&, MemoryRegistry& r) {
                     // "Dravik2" begins with the wanted name, so a comparison that stopped after
                     // six characters would accept it.
                     r.PutText(kRoot + "\\A", "Vendor", "Korvane");
                     r.PutText(kRoot + "\\A", "Name", "Dravik2");
                 },
                 true, kEntry, {"A", "Korvane - Dravik"}},
        FindCase{"VendorMissing",
                 [](EntryFixture&, MemoryRegistry& r) { r.PutText(kRoot + "\\A", "Name", "Dravik"); }, true,
                 kEntry, {"A", "Korvane - Dravik"}},
        FindCase{"OwnKeyNameWithForeignValues",
                 [](EntryFixture&, MemoryRegistry& r) {
                     // The key name is the device's but Vendor is not, so the search passes it
                     // over. Creation then reuses the same key, which is why the list still has
                     // one subkey.
                     r.PutText(kEntry, "Vendor", "Someone");
                     r.PutText(kEntry, "Name", "Dravik");
                     r.PutText(kEntry, "Extra", "kept");
                 },
                 true, kEntry, {"Korvane - Dravik"}},
        FindCase{"TwoMatchingFirstWins",
                 [](EntryFixture& f, MemoryRegistry&) {
                     // Both keys match in full, so the order in which subkeys are listed decides,
                     // and Aa comes before Bb.
                     f.PutDevice(kRoot + "\\Aa");
                     f.PutDevice(kRoot + "\\Bb");
                 },
                 false, kRoot + "\\Aa", {"Aa", "Bb"}},
        FindCase{"MatchAfterOthers",
                 [](EntryFixture& f, MemoryRegistry& r) {
                     // The match lies between two foreign keys, so the search must go on past the
                     // first one.
                     r.PutText(kOtherA, "Vendor", "Acme");
                     f.PutDevice(kRoot + "\\Mine");
                     r.PutText(kOtherZ, "Vendor", "Zeta");
                 },
                 false, kRoot + "\\Mine", {"Acme Link", "Mine", "Zeta Tools"}}),
    zrtest::CaseName());

// A subkey that cannot be opened ends the search with kNoKey, although a matching entry follows
// it. Nothing is created either, so the caller has to handle having no entry.
TEST_F(EntryFixture, UnopenableSubkeyEndsTheSearchWithoutAnEntry) {
    registry.AddKey(kRoot + "\\Aaa");
    // "Aaa" sorts before "Mine", so the search meets the closed key first.
    registry.DenyAccess(kRoot + "\\Aaa");
    PutDevice(kRoot + "\\Mine");
    EntrySettings settings;
    EXPECT_EQ(FindOrCreateEntry(env, settings), kNoKey);
    EXPECT_FALSE(settings.newEntry);
    EXPECT_TRUE(registry.writes.empty());
    EXPECT_EQ(registry.Subkeys(kRoot), (std::vector<std::string>{"Aaa", "Mine"}));
    // The root must be closed on this failure path too.
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------- creation and start

TEST_F(EntryFixture, CreationWritesEveryValueInItsOrder) {
    // Comparing value sets cannot show the order of writing, so this test compares the log of
    // names. The channel flags are written channel by channel: CAN, ISO15765 and CAN_FD for
    // channel 1, then the same three for channel 2, up to channel 6.
    EntrySettings settings;
    FindOrCreateEntry(env, settings);
    const std::vector<std::string> expected = {
        "ConfigApplication", "FunctionLibrary", "IPAddress", "Vendor", "Name", "PortNum", "CAN", "ISO15765",
        "CAN_PS", "ISO15765_PS", "SWCAN_ISO15765_PS", "SWCAN_PS", "J1939_PS", "CAN_FD_PS", "FT_ISO15765_PS",
        "FT_CAN_PS",
        "CAN_CH1", "ISO15765_CH1", "CAN_FD_CH1", "CAN_CH2", "ISO15765_CH2", "CAN_FD_CH2",
        "CAN_CH3", "ISO15765_CH3", "CAN_FD_CH3", "CAN_CH4", "ISO15765_CH4", "CAN_FD_CH4",
        "CAN_CH5", "ISO15765_CH5", "CAN_FD_CH5", "CAN_CH6", "ISO15765_CH6", "CAN_FD_CH6",
        "FT_CAN_CH1", "FT_ISO15765_CH1", "SWCAN_ISO15765_CH1", "SWCAN_CH1", "LIN_CH1", "LIN_CH2",
        "TimeStampResolution (microseconds)", "APIVersion", "ProductVersion", "Logging", "LoggingDirectory",
        "DWCAN J1962 Pins 6, 14", "DWCAN J1962 Pins 3, 11", "DWCAN J1962 Pins 12, 13", "DWCAN J1962 Pins 1, 9"};
    EXPECT_EQ(registry.writes, expected);
    // Creation stores pins 1 and 9 under the DWCAN name. The FTCAN name first appears when the
    // settings are written.
    EXPECT_FALSE(registry.GetValue(kEntry, "FTCAN J1962 Pins 1, 9").has_value());
}

// Changes both kinds of value behind the program's back and then runs the start step. The address,
// port, protocol counts and pin rows must keep the changes, while the paths, names, channel flags,
// resolution and versions go back to the program's own values.
TEST_F(EntryFixture, StartRewritesItsValuesInOrderAndKeepsTheUsersSettings) {
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);
    // The user (or an earlier OK) changed these.
    registry.PutText(kEntry, "IPAddress", "10.0.0.7");
    // These numbers differ from the creation values (7000, 6, 1 and no value), so a start that
    // rewrote them would show.
    registry.PutDword(kEntry, "PortNum", 7100);
    registry.PutDword(kEntry, "CAN", 2);
    registry.PutDword(kEntry, "DWCAN J1962 Pins 6, 14", 8);
    registry.PutDword(kEntry, "FTCAN J1962 Pins 1, 9", 11);
    // From here on the start step must undo the changes: the path is composed again, CAN_CH3
    // returns to 1 and the resolution to 10.
    registry.PutText(kEntry, "ConfigApplication", "D:\\elsewhere\\x.exe");
    registry.PutText(kEntry, "Vendor", "Korvane");
    registry.PutDword(kEntry, "CAN_CH3", 0);
    registry.PutDword(kEntry, "TimeStampResolution (microseconds)", 1);
    // Drops the names logged during creation and by the edits above, so that the log holds the
    // start step's writes alone.
    registry.writes.clear();

    // Logging is written from the settings record and not kept from the registry, where it is
    // still 0. The top bit is set, so the number has to pass through as unsigned.
    settings.logging = 0x80000005u;
    RefreshEntryAtStart(env, key, settings);

    // Differs from creation: Vendor comes right after ConfigApplication, and IPAddress, PortNum,
    // the _PS and other counts and the pin rows are absent, which is what keeps the user's
    // settings.
    const std::vector<std::string> order = {
        "ConfigApplication", "Vendor", "FunctionLibrary", "Name",
        "CAN_CH1", "ISO15765_CH1", "CAN_FD_CH1", "CAN_CH2", "ISO15765_CH2", "CAN_FD_CH2",
        "CAN_CH3", "ISO15765_CH3", "CAN_FD_CH3", "CAN_CH4", "ISO15765_CH4", "CAN_FD_CH4",
        "CAN_CH5", "ISO15765_CH5", "CAN_FD_CH5", "CAN_CH6", "ISO15765_CH6", "CAN_FD_CH6",
        "FT_CAN_CH1", "FT_ISO15765_CH1", "SWCAN_ISO15765_CH1", "SWCAN_CH1", "LIN_CH1", "LIN_CH2",
        "TimeStampResolution (microseconds)", "APIVersion", "ProductVersion", "Logging", "LoggingDirectory"};
    EXPECT_EQ(registry.writes, order);

    ValueSet expected = FixtureCreationValues();
    // Creation composes this path from the current directory, but start uses the install directory
    // from the INI file.
    expected["ConfigApplication"] = Sz(kInstall + "\\DravikConfig64.exe");
    expected["IPAddress"] = Sz("10.0.0.7");
    expected["PortNum"] = Dw(7100);
    expected["CAN"] = Dw(2);
    expected["DWCAN J1962 Pins 6, 14"] = Dw(8);
    expected["FTCAN J1962 Pins 1, 9"] = Dw(11);
    expected["Logging"] = Dw(0x80000005u);
    EXPECT_EQ(registry.Values(kEntry), expected);
    EXPECT_EQ(settings.protocolSummary, ProtocolSummaryText());
}

struct DirectoryCase {
    const char* label;
    friend void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }
    std::string currentDirectory;
    std::string install;  // "-" for an INI file without the key
    // Composed from the current directory when the entry is made.
    std::string createdConfigApplication;
    // Composed from the install directory when the program starts.
    std::string startConfigApplication;
    // The install directory as the INI read returns it, the same after creation and after start.
    std::string loggingDirectory;
};

class Directories : public EntryFixture, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(Directories, ComposeTheProgramPathWithinItsBuffer) {
    const DirectoryCase& c = GetParam();
    // Discards the INI files the fixture stored, so a case with "-" really has none. The object is
    // assigned in place because env was built on it.
    system = MemorySystemInfo{};
    system.currentDirectory = c.currentDirectory;
    if (c.install != "-") {
        system.PutIni("C:\\Windows\\j2534d64.INI", "DefaultDirectory", "PresentPath", c.install);
    }
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);
    // Checked between the two calls, because the start step replaces the creation path.
    EXPECT_EQ(registry.GetValue(kEntry, "ConfigApplication"), Sz(c.createdConfigApplication));
    EXPECT_EQ(registry.GetValue(kEntry, "LoggingDirectory"), Sz(c.loggingDirectory));
    RefreshEntryAtStart(env, key, settings);
    EXPECT_EQ(registry.GetValue(kEntry, "ConfigApplication"), Sz(c.startConfigApplication));
    EXPECT_EQ(registry.GetValue(kEntry, "LoggingDirectory"), Sz(c.loggingDirectory));
}

// Three characters for the drive and 252 more make 255, so the INI read returns this one whole.
const std::string kLongInstall = "D:\\" + std::string(252, 'd');           // 255 characters, the INI limit
const std::string kLongerInstall = "D:\\" + std::string(400, 'e');         // cut to 255 by the INI read
// 6003 characters, more than the working buffer holds.
const std::string kLongCurrent = "E:\\" + std::string(6000, 'c');

// A backslash is added even after a drive root, hence the doubled one in DriveRoot, and an empty
// install path leaves just "\DravikConfig64.exe". The start path holds at most 259 characters: 255
// from the INI plus 19 for the file name would be 274, so "\Dra" is all that fits. The creation
// path may be far longer: 4998 characters of the directory and the backslash make 4999, and the
// file name is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, Directories,
    ::testing::Values(
        DirectoryCase{"DriveRoot", "C:\\", kInstall, "C:\\\\DravikConfig64.exe", kInstall + "\\DravikConfig64.exe",
                      kInstall},
        DirectoryCase{"IniWithoutKey", "C:\\Work", "-", "C:\\Work\\DravikConfig64.exe", "\\DravikConfig64.exe",
                      ""},
        DirectoryCase{"LongInstallIsCutTo259", "C:\\Work", kLongInstall, "C:\\Work\\DravikConfig64.exe",
                      (kLongInstall + "\\DravikConfig64.exe").substr(0, 259), kLongInstall},
        DirectoryCase{"InstallLongerThanTheIniBuffer", "C:\\Work", kLongerInstall, "C:\\Work\\DravikConfig64.exe",
                      kLongerInstall.substr(0, 255) + "\\Dra", kLongerInstall.substr(0, 255)},
        DirectoryCase{"CurrentDirectoryPastTheWorkBuffer", kLongCurrent, kInstall, kLongCurrent.substr(0, 4998) + "\\",
                      kInstall + "\\DravikConfig64.exe", kInstall}),
    zrtest::CaseName());

struct FlavourCase {
    const char* label;
    friend void PrintTo(const FlavourCase& c, std::ostream* os) { *os << c.label; }
    const BuildNames* build;
    // Whether the system reports a 32-bit process on 64-bit Windows.
    bool wow64;
    std::string functionLibrary;
    // The file name with its leading backslash; the test puts kWorkDir in front after creation and
    // kInstall after the start step.
    std::string configApplication;
};

class Flavours : public EntryFixture, public ::testing::WithParamInterface<FlavourCase> {};

TEST_P(Flavours, NameTheirOwnFilesAndLibraryDirectory) {
    const FlavourCase& c = GetParam();
    system.wow64 = c.wow64;
    // The fixture's env is bound to the 64-bit names, so each case makes its own over the same
    // registry and system.
    const EntryEnv flavoured{registry, system, *c.build};
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(flavoured, settings);
    EXPECT_EQ(registry.GetValue(kEntry, "FunctionLibrary"), Sz(c.functionLibrary));
    EXPECT_EQ(registry.GetValue(kEntry, "ConfigApplication"), Sz(kWorkDir + c.configApplication));
    RefreshEntryAtStart(flavoured, key, settings);
    EXPECT_EQ(registry.GetValue(kEntry, "FunctionLibrary"), Sz(c.functionLibrary));
    EXPECT_EQ(registry.GetValue(kEntry, "ConfigApplication"), Sz(kInstall + c.configApplication));
}

// The WOW64 flag moves the library from system32 to SysWOW64 for the 32-bit build and changes
// nothing for the 64-bit one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flavours,
    ::testing::Values(
        FlavourCase{"Win64", &kBuild64, false, "C:\\Windows\\system32\\j2534d64.dll", "\\DravikConfig64.exe"},
        FlavourCase{"Win64IgnoresWow64", &kBuild64, true, "C:\\Windows\\system32\\j2534d64.dll",
                    "\\DravikConfig64.exe"},
        FlavourCase{"Win32Native", &kBuild32, false, "C:\\Windows\\system32\\j2534d32.dll", "\\DravikConfig.exe"},
        FlavourCase{"Win32UnderWow64", &kBuild32, true, "C:\\Windows\\SysWOW64\\j2534d32.dll",
                    "\\DravikConfig.exe"}),
    zrtest::CaseName());

TEST(BuildNames, DifferInTitleAndFiles) {
    EXPECT_STREQ(kBuild64.windowTitle, "Dravik Config Utility (x64)");
    EXPECT_STREQ(kBuild32.windowTitle, "Dravik Config Utility");
    // The INI names begin with a backslash because they are appended to the Windows directory, as
    // in C:\Windows\j2534d64.INI.
    EXPECT_STREQ(kBuild64.iniFile, "\\j2534d64.INI");
    EXPECT_STREQ(kBuild32.iniFile, "\\j2534d32.INI");
}

// ---------------------------------------------------------------- product version

struct VersionCase {
    const char* label;
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.label; }
    bool hasResource;
    FileVersionInfo info;
    // What the buffer holds before the call; it stays when the library offers nothing better.
    std::string before;
    // The size given to the call, with the terminating zero counted in.
    std::size_t capacity;
    std::string expected;
};

// A null text means the resource has no product version string, while "" means it has an empty
// one; the two lead to different results. The file version is packed as 16-bit halves: 0x00030003
// and 0x00010002 stand for 3.3.1.2.
FileVersionInfo Info(const char* text, std::uint32_t ms, std::uint32_t ls, bool fixed = true) {
    FileVersionInfo info;
    info.hasProductVersion = text != nullptr;
    info.productVersion = text ? text : "";
    info.hasFixedInfo = fixed;
    info.fileVersionMS = ms;
    info.fileVersionLS = ls;
    return info;
}

class ProductVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ProductVersion, PrefersTheStringThenTheFileVersion) {
    const VersionCase& c = GetParam();
    MemorySystemInfo system;
    if (c.hasResource) {
        system.PutVersion("C:\\lib.dll", c.info);
    }
    // Eight bytes beyond the stated capacity are filled with '#' and must still be there after the
    // call.
    std::vector<char> text(c.capacity + 8, '#');
    // Copies the terminator as well, since the function reads this text and may leave it as the
    // result.
    std::memcpy(text.data(), c.before.c_str(), c.before.size() + 1);
    ProductVersionText(system, "C:\\lib.dll", text.data(), c.capacity);
    EXPECT_EQ(std::string(text.data()), c.expected);
    EXPECT_EQ(std::string(text.data() + c.capacity, 8), std::string(8, '#')) << "wrote past its capacity";
}

const std::string kLongVersion(6000, '7');

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductVersion,
    ::testing::Values(
        VersionCase{"NoResource", false, {}, "04.04", 4999, "04.04"},
        VersionCase{"String303", true, Info("3.03", 0x00030003, 0), "04.04", 4999, "3.03"},
        VersionCase{"StringV3File3300", true, Info("V3", 0x00030003, 0x00000000), "04.04", 4999, "3.3"},
        VersionCase{"StringV3File3310", true, Info("V3", 0x00030003, 0x00010000), "04.04", 4999, "3.3.1"},
        VersionCase{"StringV3File3312", true, Info("V3", 0x00030003, 0x00010002), "04.04", 4999, "3.3.1.2"},
        VersionCase{"StringV3File3302", true, Info("V3", 0x00030003, 0x00000002), "04.04", 4999, "3.3"},
        VersionCase{"NoStringFile0900", true, Info(nullptr, 0x00000009, 0), "04.04", 4999, "04.04"},
        VersionCase{"NoStringFile3310KeepsDigitText", true, Info(nullptr, 0x00030003, 0x00010000), "04.04", 4999,
                    "04.04"},
        VersionCase{"StringV3File0900", true, Info("V3", 0x00000009, 0), "04.04", 4999, "V3"},
        VersionCase{"StringV3File3000", true, Info("V3", 0x00030000, 0), "04.04", 4999, "V3"},
        VersionCase{"StringV3NoFixedInfo", true, Info("V3", 0, 0, false), "04.04", 4999, "V3"},
        VersionCase{"EmptyStringFile1200", true, Info("", 0x00010002, 0), "04.04", 4999, "1.2"},
        VersionCase{"LetterTextFile3310", true, Info(nullptr, 0x00030003, 0x00010000), "none", 4999, "3.3.1"},
        VersionCase{"LongStringIsCut", true, Info(kLongVersion.c_str(), 0, 0), "04.04", 4999,
                    kLongVersion.substr(0, 4998)},
        VersionCase{"SmallCapacityCutsTheString", true, Info("3.03", 0, 0), "0", 3, "3."},
        VersionCase{"SmallCapacityCutsTheNumbers", true, Info("V", 0x00030003, 0x00010002), "V", 6, "3.3.1"},
        VersionCase{"LargeParts", true, Info("x", 0xFFFF0001, 0x00020003), "", 4999, "65535.1.2.3"}),
    zrtest::CaseName());

// The version is looked up from the library file both at creation and at start, so a library that
// was replaced in between shows in the entry.
TEST_F(EntryFixture, CreationAndStartTakeTheLibrarysProductVersion) {
    system.PutVersion("C:\\Windows\\system32\\j2534d64.dll", Info("V3", 0x00030003, 0x00010000));
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);
    EXPECT_EQ(registry.GetValue(kEntry, "ProductVersion"), Sz("3.3.1"));
    // Replaces the first resource; its string "3.03" is now used as it is, ahead of the file
    // version 3.3.
    system.PutVersion("C:\\Windows\\system32\\j2534d64.dll", Info("3.03", 0x00030003, 0));
    RefreshEntryAtStart(env, key, settings);
    EXPECT_EQ(registry.GetValue(kEntry, "ProductVersion"), Sz("3.03"));
}

// ---------------------------------------------------------------- protocol summary

TEST(ProtocolSummary, ListsCountsThenChannelFlags) {
    // The text has an order of its own, unlike the order of the registry writes: counts first,
    // then flags grouped by protocol. LIN:2 is a count that the entry does not store under such a
    // name.
    EXPECT_EQ(ProtocolSummaryText(),
              "CAN:6, ISO15765:6, SWCAN_ISO15765_PS:1, SWCAN_PS:1, ISO15765_PS:3, CAN_PS:3, J1939_PS:3, "
              "CAN_FD_PS:4, LIN:2, FT_ISO15765_PS:1, FT_CAN_PS:1, "
              "CAN_CH1:1, CAN_CH2:1, CAN_CH3:1, CAN_CH4:1, CAN_CH5:1, CAN_CH6:1, "
              "ISO15765_CH1:1, ISO15765_CH2:1, ISO15765_CH3:1, ISO15765_CH4:1, ISO15765_CH5:1, ISO15765_CH6:1, "
              "FT_CAN_CH1:1, FT_ISO15765_CH1:1, SWCAN_ISO15765_CH1:1, SWCAN_CH1:1, "
              "CAN_FD_CH1:1, CAN_FD_CH2:1, CAN_FD_CH3:1, CAN_FD_CH4:1, CAN_FD_CH5:1, CAN_FD_CH6:1, "
              "LIN_CH1:1, LIN_CH2:1");
}

// ---------------------------------------------------------------- reading and writing settings

// The settings fields that come from the registry, for whole-record comparison.
struct Shown {
    std::string vendor, name, configApplication, functionLibrary, apiVersion;
    std::uint32_t timestampResolution;
    std::string productVersion, ipAddress;
    std::uint32_t port, logging, pins6_14, pins3_11, pins12_13, pins1_9;
    bool operator==(const Shown&) const = default;
};

// Leaves out the key, the newEntry flag and the protocol summary, which are not read from single
// values of the entry.
Shown ShownOf(const EntrySettings& s) {
    return {s.vendor, s.name, s.configApplication, s.functionLibrary, s.apiVersion, s.timestampResolution,
            s.productVersion, s.ipAddress, s.port, s.logging, s.pins6_14, s.pins3_11, s.pins12_13, s.pins1_9};
}

// Puts all fields on one line, so a failed comparison shows which of them differs.
void PrintTo(const Shown& s, std::ostream* os) {
    *os << s.vendor << '|' << s.name << '|' << s.configApplication << '|' << s.functionLibrary << '|'
        << s.apiVersion << '|' << s.timestampResolution << '|' << s.productVersion << '|' << s.ipAddress << '|'
        << s.port << '|' << s.logging << '|' << s.pins6_14 << '|' << s.pins3_11 << '|' << s.pins12_13 << '|'
        << s.pins1_9;
}

// What reading gives right after creation on the fixture's machine: port 7000, logging 0 and the
// pin rows 1 to 4.
const Shown kFreshShown{"Korvane", "Dravik", kWorkDir + "\\DravikConfig64.exe",
                        "C:\\Windows\\system32\\j2534d64.dll", "04.04", 10, "04.04", "192.168.1.1", 7000, 0, 1, 2,
                        3, 4};

struct ReadCase {
    const char* label;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }
    std::function<void(MemoryRegistry&)> change;  // applied to a freshly created entry
    Shown expected;
};

class ReadSettings : public EntryFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadSettings, ShowTheStoredValueOrTheCreationValue) {
    const ReadCase& c = GetParam();
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);
    c.change(registry);
    // Stale numbers that reading has to replace, even for pins 1 and 9, whose FTCAN value a fresh
    // entry does not have.
    settings.pins1_9 = 99;
    settings.port = 99;
    ReadEntrySettings(env, key, settings);
    EXPECT_EQ(ShownOf(settings), c.expected);
}

// Works on its own copy of the record, so kFreshShown can serve as the base of many rows, each
// naming just the fields that differ.
Shown With(Shown s, const std::function<void(Shown&)>& edit) {
    edit(s);
    return s;
}

// For pins 1 and 9 the FTCAN name is read first and the DWCAN name is the fallback: 7 under DWCAN
// alone is shown as 7, while 0 under FTCAN wins over the 4 that creation stored under DWCAN. A
// stored zero is therefore a value and not a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSettings,
    ::testing::Values(
        // Without the pin name the dialogs use, the fourth row shows the pair's creation value.
        ReadCase{"FreshEntry", [](MemoryRegistry&) {}, kFreshShown},
        ReadCase{"PinsFromTheOtherName", [](MemoryRegistry& r) { r.PutDword(kEntry, "DWCAN J1962 Pins 1, 9", 7); },
                 With(kFreshShown, [](Shown& s) { s.pins1_9 = 7; })},
        ReadCase{"PinsFromTheDialogsName",
                 [](MemoryRegistry& r) { r.PutDword(kEntry, "FTCAN J1962 Pins 1, 9", 0); },
                 With(kFreshShown, [](Shown& s) { s.pins1_9 = 0; })},
        ReadCase{"EverythingEdited",
                 [](MemoryRegistry& r) {
                     // Gives each field a value that no other field has, so two fields read from
                     // each other's names would show.
                     r.PutText(kEntry, "Vendor", "V");
                     r.PutText(kEntry, "Name", "N");
                     r.PutText(kEntry, "ConfigApplication", "CA");
                     r.PutText(kEntry, "FunctionLibrary", "FL");
                     r.PutText(kEntry, "APIVersion", "AV");
                     r.PutDword(kEntry, "TimeStampResolution (microseconds)", 11);
                     r.PutText(kEntry, "ProductVersion", "PV");
                     r.PutText(kEntry, "IPAddress", "IP");
                     r.PutDword(kEntry, "PortNum", 12);
                     r.PutDword(kEntry, "Logging", 13);
                     r.PutDword(kEntry, "DWCAN J1962 Pins 6, 14", 14);
                     r.PutDword(kEntry, "DWCAN J1962 Pins 3, 11", 15);
                     r.PutDword(kEntry, "DWCAN J1962 Pins 12, 13", 16);
                     r.PutDword(kEntry, "FTCAN J1962 Pins 1, 9", 17);
                 },
                 Shown{"V", "N", "CA", "FL", "AV", 11, "PV", "IP", 12, 13, 14, 15, 16, 17}},
        ReadCase{"NumberTypeNotChecked",
                 [](MemoryRegistry& r) {
                     // A number is read from the raw bytes whatever the type: 0x61, 0x62, 0 in
                     // little-endian order give 0x6261.
                     r.PutText(kEntry, "PortNum", "ab");  // 'a' 'b' 0
                     // Six bytes under a type that is not a DWORD; the first four give 0x04030201
                     // and the rest are ignored.
                     r.PutRaw(kEntry, "Logging", 3, {1, 2, 3, 4, 5, 6});
                     // A single byte is enough: the missing upper bytes count as zero, so the
                     // result is 9.
                     r.PutRaw(kEntry, "DWCAN J1962 Pins 6, 14", kRegDword, {9});
                 },
                 With(kFreshShown, [](Shown& s) {
                     s.port = 0x6261;
                     s.logging = 0x04030201;
                     s.pins6_14 = 9;
                 })},
        ReadCase{"EmptyOrOversizedValuesCountAsAbsent",
                 [](MemoryRegistry& r) {
                     // A value with no bytes is treated like a missing one, so the port shows 7000
                     // and not 0.
                     r.PutRaw(kEntry, "PortNum", kRegDword, {});
                     // With its terminator this takes 5001 bytes and is refused as a whole, not
                     // cut, so the creation address is shown.
                     r.PutText(kEntry, "IPAddress", std::string(5000, 'x'));
                     // With its terminator this takes exactly 5000 bytes, the largest text that is
                     // still read.
                     r.PutText(kEntry, "Vendor", std::string(4999, 'v'));
                 },
                 With(kFreshShown, [](Shown& s) { s.vendor = std::string(4999, 'v'); })},
        ReadCase{"TextStopsAtItsFirstZero",
                 [](MemoryRegistry& r) {
                     // The bytes after the embedded zero are dropped, which leaves "1.2".
                     r.PutRaw(kEntry, "IPAddress", kRegSz, {'1', '.', '2', 0, 'x', 0});
                     // Stored without a terminator; the reader has to end the text at the length
                     // of the data.
                     r.PutRaw(kEntry, "Name", kRegSz, {'D', 'r'});
                 },
                 With(kFreshShown, [](Shown& s) {
                     s.ipAddress = "1.2";
                     s.name = "Dr";
                 })}),
    zrtest::CaseName());

// With kNoKey there is nothing to read, so each field falls back to what creation would write, and
// the version is still looked up from the library file.
TEST_F(EntryFixture, ReadingWithoutAnEntryShowsTheCreationValues) {
    system.PutVersion("C:\\Windows\\system32\\j2534d64.dll", Info("3.03", 0, 0));
    EntrySettings settings;
    // Must become 4, the pair's creation value, although neither of its two names can be read.
    settings.pins1_9 = 99;
    ReadEntrySettings(env, kNoKey, settings);
    EXPECT_EQ(ShownOf(settings), With(kFreshShown, [](Shown& s) { s.productVersion = "3.03"; }));
}

TEST_F(EntryFixture, OkWritesTheEditableSettingsInOrder) {
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);
    // Loads the entry's texts into the record, so that Vendor, Name, the two paths and APIVersion
    // are written back with the values they had.
    ReadEntrySettings(env, key, settings);
    settings.ipAddress = "172.16.0.9";
    settings.port = 7200;
    // The two flags together make 0x80000001, the number expected in the entry below.
    settings.logging = kLogError | kLogAppend;
    settings.pins6_14 = 5;
    settings.pins3_11 = 6;
    // Zero has to be stored like any other channel number and not be skipped.
    settings.pins12_13 = 0;
    settings.pins1_9 = 12;
    settings.timestampResolution = 77;  // shown only, never stored
    // Not stored either: the entry must still say 04.04 afterwards.
    settings.productVersion = "9.9";
    registry.writes.clear();
    WriteEntrySettings(env, key, settings);

    // TimeStampResolution and ProductVersion are absent from this list, and pins 1 and 9 go out
    // under the FTCAN name alone.
    EXPECT_EQ(registry.writes,
              (std::vector<std::string>{"Vendor", "Name", "ConfigApplication", "FunctionLibrary", "APIVersion",
                                        "IPAddress", "PortNum", "Logging", "DWCAN J1962 Pins 6, 14",
                                        "DWCAN J1962 Pins 3, 11", "DWCAN J1962 Pins 12, 13",
                                        "FTCAN J1962 Pins 1, 9"}));
    // Starts from the creation values, so the DWCAN value for pins 1 and 9 is expected to stay at
    // 4 beside the new FTCAN value of 12.
    ValueSet expected = FixtureCreationValues();
    expected["IPAddress"] = Sz("172.16.0.9");
    expected["PortNum"] = Dw(7200);
    expected["Logging"] = Dw(0x80000001u);
    expected["DWCAN J1962 Pins 6, 14"] = Dw(5);
    expected["DWCAN J1962 Pins 3, 11"] = Dw(6);
    expected["DWCAN J1962 Pins 12, 13"] = Dw(0);
    expected["FTCAN J1962 Pins 1, 9"] = Dw(12);  // both names for pins 1 and 9 now
    EXPECT_EQ(registry.Values(kEntry), expected);
}

// Reading finds no FTCAN value and takes the 4 stored under DWCAN; writing then stores that 4
// under the FTCAN name. Pressing OK without edits thus adds a value but does not change the
// channel shown.
TEST_F(EntryFixture, FirstOkWithoutChangesStoresThePairsCreationChannel) {
    EntrySettings settings;
    const RegKey key = FindOrCreateEntry(env, settings);
    ReadEntrySettings(env, key, settings);
    WriteEntrySettings(env, key, settings);
    EXPECT_EQ(registry.GetValue(kEntry, "FTCAN J1962 Pins 1, 9"), Dw(4));
    EXPECT_EQ(registry.GetValue(kEntry, "DWCAN J1962 Pins 1, 9"), Dw(4));
}

TEST_F(EntryFixture, CloseEntryReleasesTheKey) {
    EntrySettings settings;
    // The returned key can be ignored here, because settings.key holds the same one and CloseEntry
    // works from there.
    FindOrCreateEntry(env, settings);
    EXPECT_EQ(registry.OpenHandleCount(), 1u);
    CloseEntry(env, settings);
    // Closing also resets the stored key, so the record does not keep a handle that is no longer
    // open.
    EXPECT_EQ(settings.key, kNoKey);
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace config::testing
