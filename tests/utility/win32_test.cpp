// The Win32 registry and system facts, on the system the tests run on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "entry.h"
#include "registry_contract.h"
#include "support/case_name.h"
#include "win32/win32_registry.h"
#include "win32/win32_system_info.h"

namespace config::testing {
namespace {

// Here the contract creates and deletes real keys below kLocalMachine, so the account running the
// tests needs write access there.
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, RegistryContract, Win32Registry);

// A null module handle means the running executable, so test files are found beside it whatever
// the current directory is. The result has no trailing backslash; callers add one.
std::string BinDirectory() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text = path;
    return text.substr(0, text.find_last_of('\\'));
}

TEST(Win32SystemInfo, DirectoriesAreAbsolutePaths) {
    Win32SystemInfo system;
    for (const std::string& dir : {system.WindowsDirectory(), system.SystemDirectory(), system.CurrentDirectory()}) {
        // Must stop the test on failure, because substr(1, 2) throws on an empty string.
        ASSERT_GE(dir.size(), 3u) << dir;
        EXPECT_EQ(dir.substr(1, 2), ":\\") << dir;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(system.SystemDirectory().rfind(system.WindowsDirectory(), 0), 0u);
    // True only for a 32-bit process on 64-bit Windows: pointers of 4 bytes and an existing WOW64
    // directory.
    EXPECT_EQ(system.IsWow64Process(), sizeof(void*) == 4 && !system.SystemWow64Directory().empty());
}

TEST(Win32SystemInfo, ReadsAnIniKeyWithinItsCapacity) {
    const std::string file = BinDirectory() + "\\entry_test.ini";
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "[DefaultDirectory]\nPresentPath=C:\\Program Files\\Korvane\n[Other]\nLong=%s\n",
                 std::string(300, 'x').c_str());
    // Closing flushes the text to disk before it is read back through the system.
    std::fclose(out);
    Win32SystemInfo system;
    EXPECT_EQ(system.ProfileString(file.c_str(), "defaultdirectory", "PRESENTPATH", 256), "C:\\Program Files\\Korvane");
    // The capacity includes the terminating null, so 300 characters are cut to 255.
    EXPECT_EQ(system.ProfileString(file.c_str(), "Other", "Long", 256), std::string(255, 'x'));
    EXPECT_EQ(system.ProfileString(file.c_str(), "Other", "Missing", 256), "");
    EXPECT_EQ(system.ProfileString((file + ".absent").c_str(), "DefaultDirectory", "PresentPath", 256), "");
    std::remove(file.c_str());
}

struct ResourceCase {
    const char* label;
    std::string file;  // in the test's own folder
    std::string expected;
    friend void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.label; }
};

class VersionResource : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(VersionResource, GivesTheProductVersionText) {
    Win32SystemInfo system;
    const std::string file = BinDirectory() + "\\" + GetParam().file;
    // The preset text must survive when no version can be read, as the last two cases expect.
    char text[4999] = "04.04";
    ProductVersionText(system, file.c_str(), text, sizeof text);
    EXPECT_STREQ(text, GetParam().expected.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionResource,
    ::testing::Values(ResourceCase{"StringIsANumber", "zr_version_string.dll", "3.03"},
                      ResourceCase{"FileVersionBehindAText", "zr_version_numbers.dll", "3.3.1"},
                      ResourceCase{"TheUtilityItself", "DravikConfig64.exe", "3.3.0.0"},
                      ResourceCase{"NoResource", "utility_win32_tests.exe", "04.04"},
                      ResourceCase{"NoFile", "absent.dll", "04.04"}),
    zrtest::CaseName());

TEST(Win32SystemInfo, FileVersionReadsBothParts) {
    Win32SystemInfo system;
    FileVersionInfo info;
    ASSERT_TRUE(system.FileVersion((BinDirectory() + "\\zr_version_numbers.dll").c_str(), &info));
    EXPECT_TRUE(info.hasProductVersion);
    EXPECT_EQ(info.productVersion, "V3");
    EXPECT_TRUE(info.hasFixedInfo);
    // Each half packs two 16-bit parts, high part first: 3 and 3 here, then 1 and 0, which gives
    // 3.3.1.0.
    EXPECT_EQ(info.fileVersionMS, 0x00030003u);
    EXPECT_EQ(info.fileVersionLS, 0x00010000u);
}

}  // namespace
}  // namespace config::testing
