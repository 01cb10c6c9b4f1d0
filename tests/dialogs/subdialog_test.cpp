// The logging dialog, the pin switching dialog and the About box, run headless.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "about_dlg.h"
#include "framework/headless/headless_backend.h"
#include "headless_fixture.h"
#include "log_config.h"
#include "ps_config.h"
#include "res/resource.h"
#include "support/case_name.h"

namespace {

using dialogtest::HeadlessTest;

// ---- logging dialog

struct LogCase {
    // Bit 1 is Trace, bits 0 and 2 hold Error and Data between them, and bit 31 is Append:
    // 0x80000005 shows Error, Data and Append.
    std::uint32_t word;
    bool error, trace, data, append;
    std::uint32_t after_ok;  // word built by OK without touching anything
};

// Prints in decimal, so the row 0x80000005 appears as 2147483653.
void PrintTo(const LogCase& c, std::ostream* os) { *os << "word " << c.word; }

// HeadlessTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class LogConfigWordTest : public HeadlessTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogConfigWordTest, ShowsTheWordAndOkRebuildsIt) {
    const LogCase& c = GetParam();
    CLogConfig dlg;
    // The member is signed while the table is unsigned, so bit 31 makes it negative; the cast back
    // after DoModal restores the same bits for the comparison.
    dlg.m_logging = static_cast<std::int32_t>(c.word);
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Title(), "Logging Configuration");
        EXPECT_EQ(w.Check(IDC_LOG_ERROR), c.error);
        EXPECT_EQ(w.Check(IDC_LOG_TRACE), c.trace);
        EXPECT_EQ(w.Check(IDC_LOG_DATA), c.data);
        EXPECT_EQ(w.Check(IDC_LOG_APPEND), c.append);
        // The two radio buttons are opposites, so a word without bit 31, even 0, must show
        // Overwrite selected.
        EXPECT_EQ(w.Check(IDC_LOG_OVERWRITE), !c.append);
        w.Click(fw::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdOk);
    EXPECT_EQ(static_cast<std::uint32_t>(dlg.m_logging), c.after_ok);
}

// OK builds the word afresh from the five controls, so bits without a control are lost: 8 becomes
// 0, and 0xFFFFFFFF becomes 0x80000007.
INSTANTIATE_TEST_SUITE_P(Words, LogConfigWordTest,
                         ::testing::Values(LogCase{0, false, false, false, false, 0},
                                           LogCase{7, true, true, true, false, 7},
                                           LogCase{0x80000005u, true, false, true, true, 0x80000005u},
                                           LogCase{8, false, false, false, false, 0},
                                           LogCase{2, false, true, false, false, 2},
                                           LogCase{0xFFFFFFFFu, true, true, true, true, 0x80000007u},
                                           LogCase{0x7FFFFFF8u, false, false, false, false, 0}));

// Starts at 7; Trace off leaves 5, and Append adds bit 31, giving 0x80000005. Going to Overwrite
// and back checks that each radio button clears the other.
TEST_F(HeadlessTest, LogConfigBuildsTheWordFromWhatTheUserChose) {
    CLogConfig dlg;
    dlg.m_logging = 7;
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Click(IDC_LOG_TRACE);   // off
        w.Click(IDC_LOG_APPEND);  // append
        EXPECT_EQ(w.Check(IDC_LOG_OVERWRITE), fw::kUnchecked);
        w.Click(IDC_LOG_OVERWRITE);
        EXPECT_EQ(w.Check(IDC_LOG_APPEND), fw::kUnchecked);
        w.Click(IDC_LOG_APPEND);
        w.PressEnter();  // the default button is OK
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdOk);
    EXPECT_EQ(static_cast<std::uint32_t>(dlg.m_logging), 0x80000005u);
}

TEST_F(HeadlessTest, LogConfigCancelLeavesTheWord) {
    // Each way of leaving gets a new dialog and its own queued lambda, since one lambda serves one
    // DoModal.
    for (int way = 0; way < 3; ++way) {
        CLogConfig dlg;
        dlg.m_logging = 5;
        backend_.OnNextDialog([way](fw::HeadlessWindow& w) {
            // These clicks would turn 5 into 0x80000007 if stored, so an unchanged 5 proves that
            // the edits were dropped.
            w.Click(IDC_LOG_TRACE);
            w.Click(IDC_LOG_APPEND);
            if (way == 0) w.Click(fw::kIdCancel);
            if (way == 1) w.PressEscape();
            if (way == 2) w.CloseBox();
        });
        EXPECT_EQ(dlg.DoModal(), fw::kIdCancel) << way;
        EXPECT_EQ(dlg.m_logging, 5) << way;
    }
}

// ---- pin switching dialog

struct PinCase {
    // Channels run from 1 to 12; any other number leaves its row without a selection.
    std::int32_t p6_14, p3_11, p12_13, p1_9;  // as handed in
    const char* shown[4];                     // rows 1017..1020
    std::int32_t ok[4];                       // 6/14, 3/11, 12/13, 1/9 after OK without choosing
};

void PrintTo(const PinCase& c, std::ostream* os) {
    *os << "pins " << c.p6_14 << "," << c.p3_11 << "," << c.p12_13 << "," << c.p1_9;
}

class PinConfigTest : public HeadlessTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinConfigTest, ShowsTheChannelsAndOkReadsThemBack) {
    const PinCase& c = GetParam();
    CPSConfig dlg;
    dlg.m_pins6_14 = c.p6_14;
    dlg.m_pins3_11 = c.p3_11;
    dlg.m_pins12_13 = c.p12_13;
    dlg.m_pins1_9 = c.p1_9;
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Title(), "Pin Switching Configuration");
        // The order must match shown and ok in PinCase, since one index is used for the ids and
        // the expected texts.
        const int ids[4] = {IDC_PINS_6_14, IDC_PINS_3_11, IDC_PINS_12_13, IDC_PINS_1_9};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(w.Shown(ids[i]), c.shown[i]) << ids[i];
            // An item's position plus one is its channel number.
            EXPECT_EQ(w.Items(ids[i]),
                      (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
        }
        w.Click(fw::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdOk);
    EXPECT_EQ(dlg.m_pins6_14, c.ok[0]);
    EXPECT_EQ(dlg.m_pins3_11, c.ok[1]);
    EXPECT_EQ(dlg.m_pins12_13, c.ok[2]);
    EXPECT_EQ(dlg.m_pins1_9, c.ok[3]);
}

// An out-of-range number is not kept: 13 shows blank and OK stores 0. Two rows may share a
// channel, as 3 and 3 do. INT32_MIN covers the value for which subtracting 1 to get a list
// position would overflow.
INSTANTIATE_TEST_SUITE_P(
    Channels, PinConfigTest,
    ::testing::Values(PinCase{1, 2, 3, 3, {"1", "2", "3", "3"}, {1, 2, 3, 3}},
                      PinCase{0, 13, 12, 1, {"", "", "12", "1"}, {0, 0, 12, 1}},
                      PinCase{-1, INT32_MIN, INT32_MAX, 4, {"", "", "", "4"}, {0, 0, 0, 4}}));

TEST_F(HeadlessTest, PinConfigTakesEveryRowsChoice) {
    CPSConfig dlg;
    dlg.m_pins6_14 = 1;
    dlg.m_pins3_11 = 0;
    dlg.m_pins12_13 = 3;
    dlg.m_pins1_9 = 13;
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // Choose takes a zero-based position, so 11 picks "12". Two of the rows start blank, from
        // 0 and 13, and must accept a choice too.
        for (int id : {IDC_PINS_6_14, IDC_PINS_3_11, IDC_PINS_12_13, IDC_PINS_1_9}) w.Choose(id, 11);
        w.PressEnter();
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdOk);
    EXPECT_EQ(dlg.m_pins6_14, 12);
    EXPECT_EQ(dlg.m_pins3_11, 12);
    EXPECT_EQ(dlg.m_pins12_13, 12);
    EXPECT_EQ(dlg.m_pins1_9, 12);
}

TEST_F(HeadlessTest, PinConfigCancelLeavesTheNumbers) {
    CPSConfig dlg;
    dlg.m_pins6_14 = 1;
    dlg.m_pins3_11 = 2;
    dlg.m_pins12_13 = 3;
    dlg.m_pins1_9 = 4;
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // Position 7 is channel 8 and position 0 is channel 1; both differ from the stored 1 and
        // 4, so a wrongly stored choice would show.
        w.Choose(IDC_PINS_6_14, 7);
        w.Choose(IDC_PINS_1_9, 0);
        w.Click(fw::kIdCancel);
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdCancel);
    EXPECT_EQ(dlg.m_pins6_14, 1);
    EXPECT_EQ(dlg.m_pins3_11, 2);
    EXPECT_EQ(dlg.m_pins12_13, 3);
    EXPECT_EQ(dlg.m_pins1_9, 4);
}

// ---- About box

struct AboutCase {
    const char* name;
    // Not owned, and dereferenced unchecked, so every row must point to an object that outlives
    // the tests.
    const config::BuildNames* build;
};
void PrintTo(const AboutCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class AboutTest : public HeadlessTest, public ::testing::WithParamInterface<AboutCase> {};

TEST_P(AboutTest, ShowsFileVersionAndMaker) {
    CAboutDlg dlg(*GetParam().build);
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Title(), "About");
        const std::string text = w.Text(IDC_ABOUT_TEXT);
        // Takes the text up to the first line break, so the file name must fill the whole first
        // line.
        EXPECT_EQ(text.substr(0, text.find("\r\n")), GetParam().build->utilityFile);
        // The line breaks on both sides require the version to stand on a line of its own, neither
        // first nor last.
        EXPECT_NE(text.find("\r\nVersion 3.03\r\n"), std::string::npos) << text;
        // The search starts at the last line break, so the name counts only in the final line; a
        // text with no line break fails as well.
        EXPECT_NE(text.find("Korvane", text.rfind("\r\n")), std::string::npos) << text;
        w.PressEnter();
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdOk);
}

// The dialog receives its names through the constructor, so a single test program can check both
// builds.
INSTANTIATE_TEST_SUITE_P(Builds, AboutTest,
                         ::testing::Values(AboutCase{"x64", &config::kBuild64}, AboutCase{"x86", &config::kBuild32}),
                         zrtest::CaseName());

}  // namespace
