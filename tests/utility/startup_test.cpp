/*
 * Tests start-up from the raw command line to the registry contents, with no real window. The
 * shared registry contract is run on MemoryRegistry first, since the other registry tests here
 * rest on it behaving like the system's. Table-driven tests then cover command line parsing and
 * RemoveEntry on their own. The Startup tests send whole command lines through RunConfigApp and
 * compare the registry afterwards with what the headless UI recorded about the dialog.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "config_ui.h"
#include "entry_fixture.h"
#include "registry_contract.h"
#include "startup.h"
#include "support/case_name.h"

namespace config::testing {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, RegistryContract, MemoryRegistry);

// ---------------------------------------------------------------- command line

struct CommandLineCase {
    const char* label;
    // GoogleTest would otherwise print a failing case as raw bytes or as a dump of its members.
    friend void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.label; }
    const char* commandLine;
    // The first argument after the program name that is not a switch, without its quotes, or empty
    // if there is none.
    std::string plain;
    StartMode mode;
    bool unattended;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// The three functions judge the same text by different rules. The plain argument decides the mode,
// while the unattended switch depends only on how the line ends, so "delete /m" gives both
// Unregister and true.
TEST_P(CommandLine, SelectsTheMode) {
    const CommandLineCase& c = GetParam();
    EXPECT_EQ(PlainArgument(c.commandLine), c.plain);
    EXPECT_EQ(SelectStartMode(c.commandLine), c.mode);
    EXPECT_EQ(EndsWithUnattendedSwitch(c.commandLine), c.unattended);
}

// The rows fix the edges. The word delete matches in any case, but /M is not /m, and a blank after
// /m defeats it. Switches before delete are skipped, whereas any other plain argument ahead of it,
// even an empty quoted one, takes its place and leads to the dialog. The program name never counts
// as an argument, even when it is itself delete.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{"Nothing", "DravikConfig64.exe", "", StartMode::Dialog, false},
        CommandLineCase{"Delete", "\"C:\\Program Files\\K\\DravikConfig64.exe\" delete", "delete",
                        StartMode::Unregister, false},
        CommandLineCase{"DeleteUpper", "DravikConfig64.exe DELETE", "DELETE", StartMode::Unregister, false},
        CommandLineCase{"DeleteCapital", "DravikConfig64.exe Delete", "Delete", StartMode::Unregister, false},
        CommandLineCase{"DeleteQuoted", "DravikConfig64.exe \"delete\"", "delete", StartMode::Unregister, false},
        CommandLineCase{"DeleteAsSwitch", "DravikConfig64.exe /delete", "", StartMode::Dialog, false},
        CommandLineCase{"DeleteAsDashSwitch", "DravikConfig64.exe -delete", "", StartMode::Dialog, false},
        CommandLineCase{"DeleteThenUnattended", "DravikConfig64.exe delete /m", "delete", StartMode::Unregister,
                        true},
        CommandLineCase{"SwitchThenDelete", "DravikConfig64.exe /s delete", "delete", StartMode::Unregister, false},
        CommandLineCase{"OtherPlainFirst", "DravikConfig64.exe other delete", "other", StartMode::Dialog, false},
        CommandLineCase{"DeleteWithMore", "DravikConfig64.exe deleted", "deleted", StartMode::Dialog, false},
        CommandLineCase{"ProgramNamedDelete", "delete", "", StartMode::Dialog, false},
        CommandLineCase{"QuotedProgramNamedDelete", "\"C:\\x y\\delete\" /m", "", StartMode::Dialog, true},
        CommandLineCase{"Unattended", "DravikConfig64.exe /m", "", StartMode::Dialog, true},
        CommandLineCase{"UnattendedQuotedProgram", "\"C:\\Program Files\\DravikConfig64.exe\" /m", "",
                        StartMode::Dialog, true},
        CommandLineCase{"UnattendedUpperCase", "DravikConfig64.exe /M", "", StartMode::Dialog, false},
        CommandLineCase{"UnattendedTrailingBlank", "DravikConfig64.exe /m ", "", StartMode::Dialog, false},
        CommandLineCase{"UnattendedNotLast", "DravikConfig64.exe /m /x", "", StartMode::Dialog, false},
        CommandLineCase{"UnattendedWithoutBlank", "DravikConfig64.exe/m", "", StartMode::Dialog, false},
        CommandLineCase{"QuotedArgumentWithBlank", "DravikConfig64.exe \"my file\" delete", "my file",
                        StartMode::Dialog, false},
        CommandLineCase{"EmptyQuotedArgument", "DravikConfig64.exe \"\" delete", "", StartMode::Dialog, false},
        CommandLineCase{"TabSeparated", "DravikConfig64.exe\tdelete", "delete", StartMode::Unregister, false}),
    zrtest::CaseName());

TEST(SplitCommandLine, FollowsTheRunTimeQuotingRules) {
    // Two backslashes before a quote give one backslash and the quote opens a quoted part, so
    // a\\"b c" becomes a\b c. One backslash before a quote makes the quote literal, as in d"e.
    // Backslashes elsewhere stay as they are, and a doubled quote inside quotes gives a single
    // one, as in h"i.
    EXPECT_EQ(SplitCommandLine("\"C:\\a b\\p.exe\" x \"y z\" a\\\\\"b c\" d\\\"e f\\g \"h\"\"i\""),
              (std::vector<std::string>{"C:\\a b\\p.exe", "x", "y z", "a\\b c", "d\"e", "f\\g", "h\"i"}));
    EXPECT_EQ(SplitCommandLine("C:\\p\\x.exe"), (std::vector<std::string>{"C:\\p\\x.exe"}));
    EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

// ---------------------------------------------------------------- unregister mode

struct RemoveCase {
    const char* label;
    friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.label; }
    // Fills a fresh registry before RemoveEntry runs on it.
    std::function<void(MemoryRegistry&)> setUp;
    bool rootRemains;
    // Compared as a list, so the order of the remaining subkeys counts too.
    std::vector<std::string> subkeysAfter;
};

// Writes the two values that identify an entry. The defaults match whatever the key is called; a
// case passes other text to get an entry that must be left alone.
void Device(MemoryRegistry& r, const std::string& key, const std::string& vendor = "Korvane",
            const std::string& name = "Dravik") {
    r.PutText(kRoot + "\\" + key, "Vendor", vendor);
    r.PutText(kRoot + "\\" + key, "Name", name);
}

class Remove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(Remove, DeletesTheFirstDeviceEntryOnly) {
    const RemoveCase& c = GetParam();
    MemoryRegistry registry;
    c.setUp(registry);
    RemoveEntry(registry);
    EXPECT_EQ(registry.HasKey(kRoot), c.rootRemains);
    EXPECT_EQ(registry.Subkeys(kRoot), c.subkeysAfter);
    // Removal must not set any value, and the values seeded by the setup must not be counted as
    // writes either.
    EXPECT_TRUE(registry.writes.empty());
    // Handles must be closed on every path, including a refused delete and a subkey that cannot be
    // opened.
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

// The root goes only when the removal leaves it empty: a lone matching entry takes it along, while
// Acme and Zeta keep it. A root that had no subkeys to begin with stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Remove,
    ::testing::Values(
        RemoveCase{"NoRoot", [](MemoryRegistry&) {}, false, {}},
        RemoveCase{"EmptyRoot", [](MemoryRegistry& r) { r.AddKey(kRoot); }, true, {}},
        RemoveCase{"OnlyEntryTakesTheRootAlong", [](MemoryRegistry& r) { Device(r, "Korvane - Dravik"); }, false,
                   {}},
        RemoveCase{"OthersBeforeAndAfter",
                   [](MemoryRegistry& r) {
                       // Acme comes first in name order, so the search has to pass over an entry
                       // that does not match.
                       Device(r, "Acme", "Acme", "Link");
                       Device(r, "Korvane - Dravik");
                       Device(r, "Zeta", "Zeta", "Box");
                   },
                   true, {"Acme", "Zeta"}},
        RemoveCase{"TwoMatchingFirstGoes",
                   [](MemoryRegistry& r) {
                       // Both entries match, and one call removes just the first in name order.
                       Device(r, "First");
                       Device(r, "Second");
                   },
                   true, {"Second"}},
        RemoveCase{"FirstSubkeyUnopenable",
                   [](MemoryRegistry& r) {
                       // Aaa sorts ahead of the matching entry and cannot be opened. The search
                       // ends there instead of skipping it, so the match behind it survives.
                       r.AddKey(kRoot + "\\Aaa");
                       r.DenyAccess(kRoot + "\\Aaa");
                       Device(r, "Korvane - Dravik");
                   },
                   true, {"Aaa", "Korvane - Dravik"}},
        RemoveCase{"IdentifiedByValuesNotName",
                   [](MemoryRegistry& r) {
                       // The key name looks right but the Name value differs in case, so this
                       // entry stays. The next one has an unrelated key name and matching values,
                       // so it goes.
                       Device(r, "Korvane - Dravik", "Korvane", "dravik");
                       Device(r, "Other name");
                   },
                   true, {"Korvane - Dravik"}},
        RemoveCase{"NoMatchLeavesAll",
                   [](MemoryRegistry& r) {
                       // Both values must be present and match exactly: these three fail by upper
                       // case, by a trailing blank and by a missing Vendor.
                       Device(r, "A", "KORVANE", "Dravik");
                       Device(r, "B", "Korvane", "Dravik ");
                       r.PutText(kRoot + "\\C", "Name", "Dravik");
                   },
                   true, {"A", "B", "C"}},
        RemoveCase{"EntryWithSubkeyIsRefusedAndRootStays",
                   [](MemoryRegistry& r) {
                       Device(r, "Korvane - Dravik");
                       // A key with a subkey cannot be deleted, so the matched entry stays and
                       // keeps the root in place.
                       r.AddKey(kRoot + "\\Korvane - Dravik\\Child");
                   },
                   true, {"Korvane - Dravik"}}),
    zrtest::CaseName());

// ---------------------------------------------------------------- start-up end to end

class Startup : public EntryFixture {
protected:
    // RunConfigApp is expected to return false on every path tested here, whether the dialog runs
    // or the entry is removed.
    void Run(const char* commandLine) { EXPECT_FALSE(RunConfigApp(commandLine, env, ui)); }
    // One UI object serves all runs of a test, so after two dialog starts LastRun describes the
    // second.
    HeadlessConfigUi ui;
};

TEST_F(Startup, UnattendedOnACleanMachineRegistersWithoutAWindow) {
    Run("\"C:\\Work\\DravikConfig64.exe\" /m");
    ValueSet expected = FixtureCreationValues();
    // The command line names C:\Work, yet the registered path lies under kInstall, so it is not
    // taken from the command line.
    expected["ConfigApplication"] = Sz(kInstall + "\\DravikConfig64.exe");
    EXPECT_EQ(registry.Values(kEntry), expected);
    const auto& run = ui.LastRun();
    // With /m the dialog does its work unseen and ends itself with result 0.
    EXPECT_FALSE(run.wouldShow);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.endResult, 0);
    EXPECT_TRUE(run.cancelDisabled);
    EXPECT_FALSE(run.loggingChecked);
    EXPECT_FALSE(run.loggingConfigurationEnabled);
    EXPECT_EQ(run.title, "Dravik Config Utility (x64)");
    EXPECT_EQ(run.controlLoads, 2);
    EXPECT_EQ(run.shown.protocolSummary, ProtocolSummaryText());
    EXPECT_EQ(run.shown.port, 7000u);
    EXPECT_EQ(run.shown.ipAddress, "192.168.1.1");
    EXPECT_EQ(run.shown.configApplication, kInstall + "\\DravikConfig64.exe");
    EXPECT_EQ(run.shown.pins1_9, 4u);
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

TEST_F(Startup, SecondStartKeepsTheUsersSettingsAndLogging) {
    // This start creates the entry; the edits that follow stand for what a user changed before the
    // next start.
    Run("DravikConfig64.exe /m");
    registry.PutText(kEntry, "IPAddress", "10.0.0.7");
    registry.PutDword(kEntry, "PortNum", 7100);
    // Any value but 0 or 1 serves here: the box must show as checked while the stored 5 survives
    // and is not reduced to 1.
    registry.PutDword(kEntry, "Logging", 5);
    // The one edit that must not last, because each start writes the program path again.
    registry.PutText(kEntry, "ConfigApplication", "edited");
    // Drops the writes of the first start, so the count at the end covers the second alone.
    registry.writes.clear();
    Run("DravikConfig64.exe");
    const auto& run = ui.LastRun();
    EXPECT_TRUE(run.wouldShow);
    EXPECT_FALSE(run.ended);
    EXPECT_FALSE(run.cancelDisabled);
    EXPECT_TRUE(run.loggingChecked);
    EXPECT_TRUE(run.loggingConfigurationEnabled);
    EXPECT_EQ(registry.GetValue(kEntry, "IPAddress"), Sz("10.0.0.7"));
    EXPECT_EQ(registry.GetValue(kEntry, "PortNum"), Dw(7100));
    EXPECT_EQ(registry.GetValue(kEntry, "Logging"), Dw(5));
    EXPECT_EQ(registry.GetValue(kEntry, "ConfigApplication"), Sz(kInstall + "\\DravikConfig64.exe"));
    EXPECT_EQ(run.shown.ipAddress, "10.0.0.7");
    EXPECT_EQ(run.shown.port, 7100u);
    // An exact count, so adding or dropping a value that start-up writes means changing this
    // number.
    EXPECT_EQ(registry.writes.size(), 33u) << "a start writes its values once, creates nothing";
}

TEST_F(Startup, DeleteRemovesWithoutTheDialog) {
    Run("DravikConfig64.exe /m");
    // Without this check the test would also pass if nothing had been registered in the first
    // place.
    ASSERT_TRUE(registry.HasKey(kEntry));
    // Delete takes precedence over /m. The entry is the only one, so the root goes with it.
    Run("DravikConfig64.exe Delete /m");
    EXPECT_FALSE(registry.HasKey(kRoot));
    EXPECT_TRUE(ui.LastRun().ended) << "the dialog did not run again";
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

// A subkey that cannot be opened stops the search for an entry, and none is created then. The
// dialog still runs, shows the default port and ends through /m.
TEST_F(Startup, UnopenableSubkeyRunsTheDialogWithoutAnEntry) {
    registry.AddKey(kRoot + "\\Aaa");
    registry.DenyAccess(kRoot + "\\Aaa");
    Run("DravikConfig64.exe /m");
    EXPECT_EQ(registry.Subkeys(kRoot), (std::vector<std::string>{"Aaa"}));
    EXPECT_EQ(ui.LastRun().shown.port, 7000u);
    EXPECT_TRUE(ui.LastRun().ended);
}

}  // namespace
}  // namespace config::testing
