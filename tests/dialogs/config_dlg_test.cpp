// The main dialog and the application object, run headless over the in-memory registry.
#include <gtest/gtest.h>

#include <string>

#include "config_app.h"
#include "config_dlg.h"
#include "framework/headless/headless_backend.h"
#include "headless_fixture.h"
#include "memory/memory_registry.h"
#include "memory/memory_system_info.h"
#include "res/resource.h"
#include "startup.h"
#include "support/case_name.h"

namespace {

const std::string kRoot = "Software\\PassThruSupport.04.04";
const std::string kEntry = kRoot + "\\Korvane - Dravik";
// The program path is quoted here as on a real command line; the ConfigApplication value is
// expected without the quotes.
const char* const kDialogCommand = "\"C:\\Program Files\\Dravik\\DravikConfig64.exe\"";
const char* const kUnattendedCommand = "\"C:\\Program Files\\Dravik\\DravikConfig64.exe\" /m";

// Runs the dialogs against a registry and system information kept in memory. Running a dialog does
// not return until it has ended, so a test queues its window callbacks and message box answers
// first, in the order in which the dialogs and boxes will open, and checks the registry after the
// run.
class ConfigDlgTest : public dialogtest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // Set up for the 64-bit build that env_ describes; the 32-bit test adds the INI file of
        // its own build.
        system_.PutIni("C:\\Windows\\j2534d64.INI", "DefaultDirectory", "PresentPath", "C:\\Program Files\\Dravik");
    }
    void TearDown() override {
        HeadlessTest::TearDown();
        // Checked after each test of this fixture and of those derived from it, so a key left open
        // fails whichever test caused it.
        EXPECT_EQ(registry_.OpenHandleCount(), 0u) << "every key is closed when the dialog is gone";
    }

    // Runs the main dialog as the start-up routine does.
    void Run(const char* command = kDialogCommand) {
        DialogConfigUi ui;
        ui.RunMainDialog(env_, command);
    }
    // Reads a stored number, least significant byte first: 58 1B 00 00 is 0x1B58, or 7000. A
    // missing value records a failure and returns a filler, so the test goes on to its other
    // checks without reading past the data.
    std::uint32_t Dword(const std::string& name) const {
        auto v = registry_.GetValue(kEntry, name);
        EXPECT_TRUE(v.has_value()) << name;
        if (!v || v->data.size() < 4) return 0xDEADBEEF;
        // The top byte is widened before its shift because it may carry the highest bit, as in
        // 0x80000004, which would not fit a signed int.
        return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<std::uint32_t>(v->data[3]) << 24;
    }
    std::string Text(const std::string& name) const {
        auto v = registry_.GetValue(kEntry, name);
        EXPECT_TRUE(v.has_value()) << name;
        if (!v || v->data.empty()) return "<absent>";
        // The stored data ends with a terminator, which is dropped for the comparison.
        return std::string(v->data.begin(), v->data.end() - 1);
    }
    // An entry as an earlier run left it.
    void SeedEntry(std::uint32_t logging) {
        DialogConfigUi ui;
        // The unattended run gets a backend of its own, so it uses up none of the queued callbacks
        // and does not appear in the runs a test counts on backend_.
        fw::HeadlessBackend quiet{ZR_CONFIG_RC};
        fw::SetBackend(&quiet);
        ui.RunMainDialog(env_, kUnattendedCommand);
        // The fixture's backend has to be back in place before quiet is destroyed at the end of
        // this function.
        fw::SetBackend(&backend_);
        registry_.PutDword(kEntry, "Logging", logging);
        registry_.PutText(kEntry, "IPAddress", "10.1.2.3");
        registry_.PutDword(kEntry, "PortNum", 7100);
        registry_.writes.clear();
    }

    config::MemoryRegistry registry_;
    config::MemorySystemInfo system_;
    // Built from the two members above, so it must stay declared after them.
    config::EntryEnv env_{registry_, system_, config::kBuild64};
};

TEST_F(ConfigDlgTest, FirstStartShowsTheNewEntryWithCancelDisabled) {
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Title(), "Dravik Config Utility (x64)");
        EXPECT_FALSE(w.Enabled(IDC_CANCEL));
        EXPECT_EQ(w.Check(IDC_LOGGING_ON), fw::kUnchecked);
        EXPECT_FALSE(w.Enabled(IDC_LOG_CONFIGURE));
        EXPECT_EQ(w.Text(IDC_PROTOCOLS), config::ProtocolSummaryText());
        EXPECT_EQ(w.Text(IDC_PORT), "7000");
        EXPECT_EQ(w.Text(IDC_IP_ADDRESS), "192.168.1.1");
        EXPECT_EQ(w.Text(IDC_VENDOR), "Korvane");
        EXPECT_EQ(w.Text(IDC_NAME), "Dravik");
        EXPECT_EQ(w.Text(IDC_TIMESTAMP), "10");
        EXPECT_EQ(w.Text(IDC_API_VERSION), "04.04");
        EXPECT_EQ(w.Text(IDC_CONFIG_APP), "C:\\Program Files\\Dravik\\DravikConfig64.exe") << "the start-up value";
        EXPECT_EQ(w.Text(IDC_FUNCTION_LIBRARY), "C:\\Windows\\system32\\j2534d64.dll");
        // The About item is appended after a separator and has command 16, which other tests send
        // to open the box.
        ASSERT_EQ(w.SystemMenu().size(), 2u);
        EXPECT_TRUE(w.SystemMenu()[0].separator);
        EXPECT_EQ(w.SystemMenu()[1].command, 16u);
        EXPECT_EQ(w.SystemMenu()[1].text, "&About");
        EXPECT_NE(w.BigIcon(), nullptr);
        EXPECT_EQ(w.BigIcon(), backend_.LoadIconResource(128));
        EXPECT_EQ(w.SmallIcon(), w.BigIcon());
        EXPECT_EQ(w.QueryDragIcon(), w.BigIcon());
        // Escape works although the Cancel button is disabled; the warning it raises takes the
        // answer queued below.
        w.PressEscape();
    });
    backend_.AnswerNextMessageBox(fw::kIdOk);
    Run();
    ASSERT_EQ(backend_.Runs().size(), 1u);
    EXPECT_TRUE(backend_.Runs()[0].shown);
    // Start-up creates the entry before the dialog appears, so the default port is stored even
    // though the dialog was dismissed.
    EXPECT_EQ(Dword("PortNum"), 7000u);
    EXPECT_FALSE(registry_.GetValue(kEntry, "FTCAN J1962 Pins 1, 9")) << "only OK writes the dialogs' name";
}

TEST_F(ConfigDlgTest, TheThirtyTwoBitBuildShowsItsOwnTitleAndAboutText) {
    // Shares the registry and system information of the fixture and differs from env_ in the build
    // alone.
    config::EntryEnv env32{registry_, system_, config::kBuild32};
    system_.PutIni("C:\\Windows\\j2534d32.INI", "DefaultDirectory", "PresentPath", "C:\\Dravik");
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Title(), "Dravik Config Utility");
        // Opens the About box inside this call, so the second callback below runs before CloseBox
        // is reached.
        w.SystemMenuCommand(16);
        w.CloseBox();
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // The file name has 16 characters; including the carriage return in the comparison proves
        // that the line ends there.
        EXPECT_EQ(w.Text(IDC_ABOUT_TEXT).substr(0, 17), "DravikConfig.exe\r");
        w.Click(fw::kIdOk);
    });
    backend_.AnswerNextMessageBox(fw::kIdOk);  // the close box's warning
    // Run always passes env_, so the 32-bit environment needs its own call.
    DialogConfigUi ui;
    ui.RunMainDialog(env32, "DravikConfig.exe");
}

TEST_F(ConfigDlgTest, StoredLoggingWordIsShownAndKeptThroughOk) {
    // A word of 5 is neither 0 nor the 7 that ticking the box gives, so finding 5 after OK proves
    // that the dialog did not rebuild the word from its check box.
    SeedEntry(5);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        EXPECT_TRUE(w.Enabled(IDC_CANCEL)) << "the entry existed";
        EXPECT_EQ(w.Check(IDC_LOGGING_ON), fw::kChecked);
        EXPECT_TRUE(w.Enabled(IDC_LOG_CONFIGURE));
        EXPECT_EQ(w.Text(IDC_IP_ADDRESS), "10.1.2.3");
        EXPECT_EQ(w.Text(IDC_PORT), "7100");
        w.Click(IDC_OK);
    });
    Run();
    EXPECT_EQ(Dword("Logging"), 5u);
    EXPECT_EQ(Dword("PortNum"), 7100u);
    EXPECT_EQ(Text("IPAddress"), "10.1.2.3");
}

// The main dialog holds the logging word until OK. Here it goes from 5 to 0x80000004 through the
// logging dialog, to 0 when the box is cleared and to 7 when it is ticked again, so the detailed
// choice is lost.
TEST_F(ConfigDlgTest, RecheckingLoggingRestartsFromSevenWhateverTheLoggingDialogSet) {
    SeedEntry(5);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Click(IDC_LOG_CONFIGURE);
        w.Click(IDC_LOGGING_ON);  // off
        EXPECT_FALSE(w.Enabled(IDC_LOG_CONFIGURE));
        w.Click(IDC_LOGGING_ON);  // on again
        EXPECT_TRUE(w.Enabled(IDC_LOG_CONFIGURE));
        w.Click(IDC_OK);
    });
    // Runs inside the click on the configure button above, while the main dialog waits.
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {  // logging dialog: Data and Append only
        EXPECT_EQ(w.Check(IDC_LOG_ERROR), fw::kChecked);
        EXPECT_EQ(w.Check(IDC_LOG_DATA), fw::kChecked);
        w.Click(IDC_LOG_ERROR);
        w.Click(IDC_LOG_APPEND);
        w.Click(fw::kIdOk);
    });
    Run();
    EXPECT_EQ(Dword("Logging"), 7u);
}

TEST_F(ConfigDlgTest, LoggingDialogWordIsStoredByOkAndIgnoredAfterItsCancel) {
    SeedEntry(7);
    // Three callbacks are queued: this one for the main dialog, then one for each opening of the
    // logging dialog.
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Click(IDC_LOG_CONFIGURE);  // OK: 0x80000004
        w.Click(IDC_LOG_CONFIGURE);  // changes, then Cancel
        w.Click(IDC_OK);
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // The word 7 is Error 1, Trace 2 and Data 4. Clearing the first two leaves 4, and Append
        // adds 0x80000000.
        w.Click(IDC_LOG_ERROR);
        w.Click(IDC_LOG_TRACE);
        w.Click(IDC_LOG_APPEND);
        w.Click(fw::kIdOk);
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // The second opening starts from the word held by the main dialog, which has not been
        // stored yet.
        EXPECT_EQ(w.Check(IDC_LOG_APPEND), fw::kChecked) << "the word of the first run came back";
        EXPECT_EQ(w.Check(IDC_LOG_ERROR), fw::kUnchecked);
        w.Click(IDC_LOG_ERROR);
        w.Click(IDC_LOG_OVERWRITE);
        w.Click(fw::kIdCancel);
    });
    Run();
    EXPECT_EQ(Dword("Logging"), 0x80000004u);
}

TEST_F(ConfigDlgTest, UncheckedLoggingStoresZero) {
    // The seeded word includes the Append bit, so the test shows that clearing the box drops the
    // whole word and not just the three low bits.
    SeedEntry(0x80000007u);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Click(IDC_LOGGING_ON);
        w.Click(IDC_OK);
    });
    Run();
    EXPECT_EQ(Dword("Logging"), 0u);
}

TEST_F(ConfigDlgTest, RefusedPortKeepsItsValueAndTheRestIsStored) {
    SeedEntry(0);
    // Answers the message about the port; the text typed as address raises none.
    backend_.AnswerNextMessageBox(fw::kIdOk);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Type(IDC_IP_ADDRESS, "not an address");
        w.Type(IDC_PORT, "abc");
        w.Click(IDC_OK);
        EXPECT_TRUE(w.Ended()) << "OK closes the dialog whatever the exchange reported";
    });
    Run();
    ASSERT_EQ(backend_.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend_.MessageBoxes()[0].text, "Enter a positive integer.");
    // The seeded 7100 has to remain, not the 7000 of a new entry.
    EXPECT_EQ(Dword("PortNum"), 7100u);
    EXPECT_EQ(Text("IPAddress"), "not an address") << "the address is not validated";
}

TEST_F(ConfigDlgTest, EditedPortAndAddressAreStoredByOk) {
    SeedEntry(0);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Type(IDC_IP_ADDRESS, "192.168.4.20");
        w.Type(IDC_PORT, "4242");
        w.Click(IDC_OK);
    });
    Run();
    EXPECT_EQ(Dword("PortNum"), 4242u);
    EXPECT_EQ(Text("IPAddress"), "192.168.4.20");
}

TEST_F(ConfigDlgTest, CancelAsksAndOnlyItsOkEndsTheDialogWithoutStoring) {
    SeedEntry(5);
    // Answers are used in the order they are queued: the first warning is cancelled, the second
    // accepted.
    backend_.AnswerNextMessageBox(fw::kIdCancel);
    backend_.AnswerNextMessageBox(fw::kIdOk);
    // Changes the port, the address, the logging word and a pin row before cancelling, so that
    // each kind of setting is seen to be discarded.
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Type(IDC_PORT, "9999");
        w.Type(IDC_IP_ADDRESS, "1.1.1.1");
        w.Click(IDC_LOGGING_ON);
        w.Click(IDC_PIN_CONFIGURE);
        w.Click(IDC_CANCEL);
        EXPECT_FALSE(w.Ended()) << "Cancel in the warning keeps the dialog";
        w.Click(IDC_CANCEL);
        EXPECT_TRUE(w.Ended());
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // Confirms index 8, channel 9, in the pin dialog. That OK hands the choice to the main
        // dialog only, so cancelling there leaves the stored 1 in place.
        w.Choose(IDC_PINS_6_14, 8);
        w.Click(fw::kIdOk);
    });
    Run();
    ASSERT_EQ(backend_.MessageBoxes().size(), 2u);
    for (const auto& box : backend_.MessageBoxes()) {
        EXPECT_EQ(box.text, "The current settings will not be used if cancelled.");
        EXPECT_EQ(box.caption, "Warning");
        EXPECT_EQ(box.style, fw::kMbOkCancel);
    }
    EXPECT_EQ(Dword("PortNum"), 7100u);
    EXPECT_EQ(Text("IPAddress"), "10.1.2.3");
    EXPECT_EQ(Dword("Logging"), 5u) << "the start-up rewrite of the stored word remains";
    EXPECT_EQ(Dword("DWCAN J1962 Pins 6, 14"), 1u);
    EXPECT_EQ(Text("ConfigApplication"), "C:\\Program Files\\Dravik\\DravikConfig64.exe");
}

// Enter is the OK button: the edits are stored and the dialog ends, a refused port with the
// framework's message (the old port stays, the rest is stored all the same).
struct EnterCase {
    const char* name;
    const char* port;
    // For a refused port this is the seeded 7100, since the old value is kept.
    std::uint32_t stored_port;
    bool refused;
};

void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture, which keeps its registry, helpers and handle check.
class ConfigDlgEnterTest : public ConfigDlgTest, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(ConfigDlgEnterTest, EnterStoresTheFieldsAsOkDoes) {
    const EnterCase& c = GetParam();
    SeedEntry(5);
    // The answer is queued just for the case that opens a message box.
    if (c.refused) backend_.AnswerNextMessageBox(fw::kIdOk);
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        w.Type(IDC_PORT, c.port);
        w.Type(IDC_IP_ADDRESS, "10.9.8.7");
        w.Click(IDC_LOGGING_ON);  // off: the word becomes 0
        w.PressEnter();
        EXPECT_TRUE(w.Ended());
    });
    Run();
    // Cancel ends the dialog with 0 too, so the stored values below are what tells the two buttons
    // apart.
    EXPECT_EQ(backend_.Runs().at(0).result, 0) << "the OK button's result";
    EXPECT_EQ(Dword("PortNum"), c.stored_port);
    EXPECT_EQ(Text("IPAddress"), "10.9.8.7");
    EXPECT_EQ(Dword("Logging"), 0u);
    EXPECT_TRUE(registry_.GetValue(kEntry, "FTCAN J1962 Pins 1, 9")) << "the dialogs' name is written as by OK";
    ASSERT_EQ(backend_.MessageBoxes().size(), c.refused ? 1u : 0u);
    if (c.refused) {
        EXPECT_EQ(backend_.MessageBoxes()[0].text, "Enter a positive integer.");
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, ConfigDlgEnterTest,
                         ::testing::Values(EnterCase{"Number", "8000", 8000, false},
                                           EnterCase{"NotANumber", "abc", 7100, true}),
                         zrtest::CaseName());

TEST_F(ConfigDlgTest, EnterOnAFocusedPushButtonClicksThatButton) {
    SeedEntry(0);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Type(IDC_PORT, "8000");
        // The focus decides what Enter does: on a push button it clicks that button, elsewhere it
        // acts as OK.
        w.Focus(IDC_PIN_CONFIGURE);
        w.PressEnter();  // opens the pin switching dialog, the main dialog stays
        EXPECT_FALSE(w.Ended());
        w.Click(IDC_OK);
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) { w.Click(fw::kIdCancel); });
    Run();
    // The main dialog and the pin dialog. Had Enter pressed OK instead, there would be just one
    // run.
    ASSERT_EQ(backend_.Runs().size(), 2u);
    EXPECT_EQ(Dword("PortNum"), 8000u);
}

// Escape and the close box are the Cancel button: the warning first; answered Cancel the dialog and
// the edits stay, answered OK the dialog ends and nothing of the edits is stored. This holds while the
// Cancel button is disabled for a first registration too.
struct DismissCase {
    const char* name;
    bool escape;          // else the close box
    bool existing_entry;  // else a first registration, Cancel disabled
};

void PrintTo(const DismissCase& c, std::ostream* os) { *os << c.name; }

class ConfigDlgDismissTest : public ConfigDlgTest, public ::testing::WithParamInterface<DismissCase> {};

TEST_P(ConfigDlgDismissTest, WarnsAndEndsOnlyOnOk) {
    const DismissCase& c = GetParam();
    if (c.existing_entry) SeedEntry(5);
    // A seeded entry has port 7100; a first registration is created with 7000 before the dialog
    // opens.
    const std::uint32_t port_before = c.existing_entry ? 7100u : 7000u;
    backend_.AnswerNextMessageBox(fw::kIdCancel);
    backend_.AnswerNextMessageBox(fw::kIdOk);
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Enabled(IDC_CANCEL), c.existing_entry);
        w.Type(IDC_PORT, "8000");
        w.Type(IDC_IP_ADDRESS, "10.9.8.7");
        auto dismiss = [&] { c.escape ? w.PressEscape() : w.CloseBox(); };
        dismiss();
        EXPECT_FALSE(w.Ended()) << "the warning answered Cancel keeps the dialog";
        EXPECT_EQ(w.Text(IDC_PORT), "8000") << "and the edits";
        dismiss();
        EXPECT_TRUE(w.Ended());
    });
    Run();
    ASSERT_EQ(backend_.MessageBoxes().size(), 2u);
    for (const auto& box : backend_.MessageBoxes()) {
        EXPECT_EQ(box.text, "The current settings will not be used if cancelled.");
        EXPECT_EQ(box.caption, "Warning");
        EXPECT_EQ(box.style, fw::kMbOkCancel);
    }
    EXPECT_EQ(backend_.Runs().at(0).result, 0) << "the Cancel button's result";
    EXPECT_EQ(Dword("PortNum"), port_before);
    // The stored address depends on the case, seeded or default, so the check is that the typed
    // one did not get in.
    EXPECT_NE(Text("IPAddress"), "10.9.8.7");
    // This holds for the seeded cases as well, because the unattended run in SeedEntry does not go
    // through OK.
    EXPECT_FALSE(registry_.GetValue(kEntry, "FTCAN J1962 Pins 1, 9")) << "only OK writes the dialogs' name";
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfigDlgDismissTest,
                         ::testing::Values(DismissCase{"EscapeOnExistingEntry", true, true},
                                           DismissCase{"CloseBoxOnExistingEntry", false, true},
                                           DismissCase{"EscapeOnFirstRegistration", true, false},
                                           DismissCase{"CloseBoxOnFirstRegistration", false, false}),
                         zrtest::CaseName());

// Runs the same start-up twice on empty registries, once unattended and once with a visible dialog
// that is dismissed, and compares the results.
TEST_F(ConfigDlgTest, UnattendedSwitchLeavesTheSameRegistryAsOpeningAndClosing) {
    Run(kUnattendedCommand);
    ASSERT_EQ(backend_.Runs().size(), 1u);
    // The unattended mode still runs the dialog, but without showing it.
    EXPECT_FALSE(backend_.Runs()[0].shown);
    const auto unattended = registry_.Values(kEntry);
    ASSERT_FALSE(unattended.empty());

    // A second empty registry with the same system information leaves the command line as the one
    // difference at start-up.
    config::MemoryRegistry other;
    config::EntryEnv env{other, system_, config::kBuild64};
    backend_.OnNextDialog([](fw::HeadlessWindow& w) { w.CloseBox(); });
    backend_.AnswerNextMessageBox(fw::kIdOk);
    DialogConfigUi ui;
    ui.RunMainDialog(env, kDialogCommand);
    EXPECT_EQ(other.Values(kEntry), unattended);
    EXPECT_EQ(other.Subkeys(kRoot), registry_.Subkeys(kRoot));
    // TearDown looks at the fixture's registry, so this one needs its own check.
    EXPECT_EQ(other.OpenHandleCount(), 0u);
}

TEST_F(ConfigDlgTest, PinChoicesAreStoredUnderTheDialogsNames) {
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // Each click opens the pin dialog and returns when it has ended; the two callbacks below
        // serve the openings in turn.
        w.Click(IDC_PIN_CONFIGURE);  // choose 12 everywhere
        w.Click(IDC_PIN_CONFIGURE);  // cancelled changes
        w.Click(IDC_OK);
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Shown(IDC_PINS_6_14), "1");
        EXPECT_EQ(w.Shown(IDC_PINS_3_11), "2");
        EXPECT_EQ(w.Shown(IDC_PINS_12_13), "3");
        EXPECT_FALSE(w.Shown(IDC_PINS_1_9).empty()) << "row 4 shows a channel on a fresh entry";
        // Choose takes a position counted from 0, so 11 selects channel 12.
        for (int id : {IDC_PINS_6_14, IDC_PINS_3_11, IDC_PINS_12_13, IDC_PINS_1_9}) w.Choose(id, 11);
        w.Click(fw::kIdOk);
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // The confirmed choice reappears although nothing has been stored yet, so the main dialog
        // holds it between openings.
        EXPECT_EQ(w.Shown(IDC_PINS_1_9), "12");
        w.Choose(IDC_PINS_1_9, 0);
        w.PressEscape();
    });
    Run();
    EXPECT_EQ(Dword("DWCAN J1962 Pins 6, 14"), 12u);
    EXPECT_EQ(Dword("DWCAN J1962 Pins 3, 11"), 12u);
    EXPECT_EQ(Dword("DWCAN J1962 Pins 12, 13"), 12u);
    EXPECT_EQ(Dword("FTCAN J1962 Pins 1, 9"), 12u);
    // Row 4 is stored under the FTCAN name, while start-up creates a DWCAN value for the same
    // pins. The two are separate values, and OK changes the first alone.
    EXPECT_EQ(Dword("DWCAN J1962 Pins 1, 9"), 4u) << "the creation name is left alone";
}

TEST_F(ConfigDlgTest, StoredPinNumbersOutsideTheRangeShowEmptyRowsAndOkStoresZero) {
    SeedEntry(0);
    // Channels run from 1 to 12; 0 and 13 lie just outside on either side.
    registry_.PutDword(kEntry, "DWCAN J1962 Pins 6, 14", 0);
    registry_.PutDword(kEntry, "FTCAN J1962 Pins 1, 9", 13);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Click(IDC_PIN_CONFIGURE);
        w.Click(IDC_OK);
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Selection(IDC_PINS_6_14), fw::kComboNone);
        EXPECT_EQ(w.Selection(IDC_PINS_1_9), fw::kComboNone);
        // A row without a selection stands for 0, so the 13 seeded for pins 1 and 9 is replaced by
        // 0 when both dialogs are confirmed.
        w.Click(fw::kIdOk);
    });
    Run();
    EXPECT_EQ(Dword("DWCAN J1962 Pins 6, 14"), 0u);
    EXPECT_EQ(Dword("FTCAN J1962 Pins 1, 9"), 0u);
    // A row with a valid number passes through unchanged.
    EXPECT_EQ(Dword("DWCAN J1962 Pins 3, 11"), 2u);
}

TEST_F(ConfigDlgTest, SystemMenuAboutItemOpensTheAboutBoxAndOtherCommandsAreLeftAlone) {
    SeedEntry(0);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.SystemMenuCommand(16);
        w.SystemMenuCommand(0xF020);  // minimise: the window system's business
        EXPECT_FALSE(w.Ended());
        w.CloseBox();
    });
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // Comparing the text up to the first carriage return leaves the rest of the box free to
        // change.
        EXPECT_EQ(w.Text(IDC_ABOUT_TEXT).substr(0, w.Text(IDC_ABOUT_TEXT).find('\r')), "DravikConfig64.exe");
        w.PressEscape();
    });
    backend_.AnswerNextMessageBox(fw::kIdOk);  // the close box's warning
    Run();
    // The main dialog and the About box; the other system command opened nothing.
    ASSERT_EQ(backend_.Runs().size(), 2u);
    EXPECT_EQ(backend_.Runs()[1].template_id, 100u);
}

TEST_F(ConfigDlgTest, MinimisedWindowPaintsTheIconCentred) {
    SeedEntry(0);
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // The odd width makes the rounding visible: (161 - 32 + 1) / 2 is 65, while without the
        // added 1 it would be 64. The height gives 9 / 2 = 4.
        w.SetClientSize(161, 40);
        w.Paint();
        EXPECT_TRUE(w.Drawings().empty()) << "normal painting is left to the window system";
        w.Minimise();
        w.Paint();
        // Stops here if nothing was drawn, because the checks below index the first drawing.
        ASSERT_EQ(w.Drawings().size(), 1u);
        EXPECT_EQ(w.Drawings()[0].x, (161 - 32 + 1) / 2);
        EXPECT_EQ(w.Drawings()[0].y, (40 - 32 + 1) / 2);
        EXPECT_EQ(w.Drawings()[0].icon, w.BigIcon());
        EXPECT_TRUE(w.Drawings()[0].background_erased);
        w.Restore();
        w.PressEscape();
    });
    backend_.AnswerNextMessageBox(fw::kIdOk);
    Run();
}

struct AppCase {
    const char* command;
    bool dialog_shown;
    // Whether the entry seeded before the start is still there afterwards.
    bool entry_after;
};

void PrintTo(const AppCase& c, std::ostream* os) { *os << c.command; }

class ConfigAppTest : public ConfigDlgTest, public ::testing::WithParamInterface<AppCase> {};

TEST_P(ConfigAppTest, CommandLineSelectsTheMode) {
    const AppCase& c = GetParam();
    // Gives the delete command something to remove; the other modes have to leave the entry in
    // place.
    SeedEntry(0);
    if (c.dialog_shown) {
        backend_.OnNextDialog([](fw::HeadlessWindow& w) { w.PressEscape(); });
        // Answers the warning that Escape raises in the visible dialog.
        backend_.AnswerNextMessageBox(fw::kIdOk);
    }
    CConfigApp app(env_, c.command);
    EXPECT_EQ(fw::Application::Current(), &app);
    // The result is false in every mode, and by then the dialog has already run and ended or the
    // entry is gone.
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(registry_.HasKey(kEntry), c.entry_after);
    if (c.dialog_shown) {
        ASSERT_EQ(backend_.Runs().size(), 1u);
        EXPECT_TRUE(backend_.Runs()[0].shown);
    } else {
        // Passes with no dialog run at all or with a first run that was not shown, so it covers
        // both delete and /m.
        EXPECT_TRUE(backend_.Runs().empty() || !backend_.Runs()[0].shown);
    }
}

// The word delete is accepted in either case and takes precedence over /m, but with a slash it is
// not recognised. The switch /m must be in lower case. Anything not recognised opens the dialog as
// a bare command line does.
INSTANTIATE_TEST_SUITE_P(Modes, ConfigAppTest,
                         ::testing::Values(AppCase{"DravikConfig64.exe delete", false, false},
                                           AppCase{"DravikConfig64.exe DELETE /m", false, false},
                                           AppCase{"DravikConfig64.exe /delete", true, true},
                                           AppCase{"DravikConfig64.exe /m", false, true},
                                           AppCase{"DravikConfig64.exe /M", true, true},
                                           AppCase{"DravikConfig64.exe", true, true}));

}  // namespace
