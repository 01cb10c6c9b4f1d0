// The dialog framework: number parsing, data exchange, the default confirm and cancel, the headless
// back end's checks, and the resource script's templates.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "framework/dialog.h"
#include "framework/headless/headless_backend.h"
#include "headless_fixture.h"
#include "res/resource.h"

namespace {

// Checks the dialog framework at three levels: number parsing over a table of texts, modal runs of
// a small dialog under the headless backend, and the parsed resource script against a table of
// expected controls. A modal case first queues a lambda that acts as the user, then calls DoModal,
// and afterwards examines the result code, the dialog's members and what the backend recorded. The
// fixture's tear-down demands that no errors, interactions or answers remain, so a case that
// provokes errors must take them out itself. The template cases need no backend.
struct ParseCase {
    const char* text;
    bool ok;
    // Compared only when ok is true; the refused rows carry 0 as filler.
    std::uint32_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ParseCase. The quotes make a text of blanks visible in failure output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseUnsignedTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUnsignedTest, AcceptsUnsignedDecimalOnly) {
    const ParseCase& c = GetParam();
    // A marker that no row uses as its value, so a write on refusal would show: after "4294967296"
    // it must still be 12345.
    std::uint32_t v = 12345;
    EXPECT_EQ(fw::ParseUnsigned(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345u) << "a refused text leaves the value alone: " << c.text;
}

// The limit is 32 bits: 4294967295 passes, and one more must be refused rather than wrap to 0.
// Blanks around the digits are accepted, so "  42 " gives 42, but a blank between digits, a sign
// or a hex prefix is refused.
INSTANTIATE_TEST_SUITE_P(Texts, ParseUnsignedTest,
                         ::testing::Values(ParseCase{"7000", true, 7000}, ParseCase{"0", true, 0},
                                           ParseCase{"  42 ", true, 42}, ParseCase{"4294967295", true, 4294967295u},
                                           ParseCase{"4294967296", false, 0}, ParseCase{"99999999999", false, 0},
                                           ParseCase{"abc", false, 0}, ParseCase{"", false, 0},
                                           ParseCase{"   ", false, 0}, ParseCase{"-1", false, 0},
                                           ParseCase{"+5", false, 0}, ParseCase{"12a", false, 0},
                                           ParseCase{"1 2", false, 0}, ParseCase{"0x10", false, 0}));

// A dialog that exchanges, in this order, a text, a number and another text with the main template's
// fields, and records whether its own handlers ran.
class ExchangeDialog : public fw::Dialog {
public:
    ExchangeDialog() : fw::Dialog(IDD_CONFIG_DIALOG) {}
    // These starting values are also what later cases expect after a cancel or a refusal, so
    // changing one means changing those expectations.
    std::string ip = "10.0.0.1";
    std::uint32_t port = 7000;
    std::string api = "04.04";

protected:
    // The same calls serve both directions: members to controls when the dialog opens, controls to
    // members on OK. Number must stay between the two Text calls, because the refused-number case
    // checks the field on each side of it.
    void DoDataExchange(fw::DataExchange& dx) override {
        dx.Text(IDC_IP_ADDRESS, ip);
        dx.Number(IDC_PORT, port);
        dx.Text(IDC_API_VERSION, api);
    }
};

class FrameworkTest : public dialogtest::HeadlessTest {};

TEST_F(FrameworkTest, InitialisationLoadsTheFields) {
    ExchangeDialog dlg;
    // Has to be queued before DoModal, which otherwise returns -1 without running a dialog.
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        EXPECT_EQ(w.Text(IDC_IP_ADDRESS), "10.0.0.1");
        EXPECT_EQ(w.Text(IDC_PORT), "7000");
        EXPECT_EQ(w.Text(IDC_API_VERSION), "04.04");
        w.PressEscape();
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdCancel);
}

TEST_F(FrameworkTest, EnterTakesTheFieldsAndEndsWithOk) {
    ExchangeDialog dlg;
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        w.Type(IDC_IP_ADDRESS, "192.168.7.9");
        w.Type(IDC_PORT, " 7100 ");
        w.PressEnter();
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdOk);
    EXPECT_EQ(dlg.ip, "192.168.7.9");
    EXPECT_EQ(dlg.port, 7100u);
}

TEST_F(FrameworkTest, RefusedNumberStopsTheExchangeAndKeepsTheDialogOpen) {
    ExchangeDialog dlg;
    // The message box opens while PressEnter is still running, so its answer must already be
    // waiting.
    backend_.AnswerNextMessageBox(fw::kIdOk);
    backend_.OnNextDialog([&](fw::HeadlessWindow& w) {
        w.Type(IDC_IP_ADDRESS, "1.2.3.4");
        w.Type(IDC_PORT, "abc");
        // Uses SetText because Type is refused on read-only edits, and in this template only port
        // and address are editable.
        w.SetText(IDC_API_VERSION, "changed");  // stands for a field after the refused one
        w.PressEnter();
        EXPECT_FALSE(w.Ended()) << "the refusal keeps the dialog open";
        EXPECT_EQ(w.FocusedControl(), IDC_PORT);
        // The refusal left the dialog running, so the lambda has to end it.
        w.PressEscape();
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdCancel);
    ASSERT_EQ(backend_.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend_.MessageBoxes()[0].text, "Enter a positive integer.");
    EXPECT_EQ(backend_.MessageBoxes()[0].style, fw::kMbOk | fw::kMbIconExclamation);
    // The exchange is not rolled back: ip keeps the new text even though the dialog then ends with
    // cancel.
    EXPECT_EQ(dlg.ip, "1.2.3.4") << "fields before the refused one are taken";
    EXPECT_EQ(dlg.port, 7000u);
    EXPECT_EQ(dlg.api, "04.04") << "fields after the refused one are not";
}

TEST_F(FrameworkTest, CloseBoxCancelsWithoutExchange) {
    ExchangeDialog dlg;
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // "1" is a valid number, so finding 7000 afterwards shows that no exchange ran, not that
        // one was refused.
        w.Type(IDC_PORT, "1");
        w.CloseBox();
    });
    EXPECT_EQ(dlg.DoModal(), fw::kIdCancel);
    EXPECT_EQ(dlg.port, 7000u);
}

TEST_F(FrameworkTest, UserCannotTypeIntoReadOnlyFieldsOrUseDisabledControls) {
    ExchangeDialog dlg;
    backend_.OnNextDialog([](fw::HeadlessWindow& w) {
        // This attempt and the two failed clicks below, on a disabled control and on an id the
        // template lacks, record one error each, which makes the three counted at the end.
        EXPECT_FALSE(w.Type(IDC_VENDOR, "x"));
        w.Enable(IDC_OK, false);
        EXPECT_FALSE(w.Click(IDC_OK));
        EXPECT_FALSE(w.Click(4242));
        w.PressEscape();
    });
    dlg.DoModal();
    // Taking the errors also empties the list that tear-down requires to be empty.
    EXPECT_EQ(backend_.TakeErrors().size(), 3u);
}

TEST_F(FrameworkTest, DialogOpeningWithNothingQueuedIsReported) {
    ExchangeDialog dlg;
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(backend_.TakeErrors().size(), 1u);
}

// ---- the resource script against the layout the program needs

struct ControlCase {
    unsigned dialog;
    // Unique only within one dialog: 1013 is a push button in 102 and a check box in 137, so
    // lookups need both numbers.
    int id;
    fw::ControlKind kind;
    // Null skips the text check.
    const char* label;
    // A negative x skips the check of both coordinates, so y is then ignored.
    int x, y;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.dialog << ":" << c.id; }

class TemplateControlTest : public ::testing::TestWithParam<ControlCase> {
protected:
    static const fw::ResourceScript& Script() {
        // Parsed on first use and then shared by the parameterised cases; being const, it cannot
        // carry changes from one case to the next.
        static const fw::ResourceScript script = fw::ParseResourceScript(ZR_CONFIG_RC);
        return script;
    }
};

TEST_P(TemplateControlTest, ControlHasItsIdKindLabelAndPlace) {
    const ControlCase& c = GetParam();
    auto d = Script().dialogs.find(c.dialog);
    // ASSERT rather than EXPECT, because the iterator is dereferenced next and a failed ASSERT
    // leaves the test body.
    ASSERT_NE(d, Script().dialogs.end());
    const fw::ControlTemplate* t = d->second.Find(c.id);
    ASSERT_NE(t, nullptr) << "control " << c.id;
    EXPECT_EQ(t->kind, c.kind) << c.id;
    if (c.label) {
        EXPECT_EQ(t->text, c.label) << c.id;
    }
    if (c.x >= 0) {
        EXPECT_EQ(t->x, c.x) << c.id;
        EXPECT_EQ(t->y, c.y) << c.id;
    }
}

using K = fw::ControlKind;
// The ids are literal numbers, so renumbering a control in the script fails here. The ten edits of
// 102 sit 12 units apart, from y 7 to 7 + 9 * 12 = 115.
INSTANTIATE_TEST_SUITE_P(
    Controls, TemplateControlTest,
    ::testing::Values(
        ControlCase{100, 1018, K::Static, nullptr, 7, 7}, ControlCase{100, 1, K::PushButton, "OK", -1, 0},
        ControlCase{102, 1001, K::Edit, nullptr, 96, 7}, ControlCase{102, 1002, K::Edit, nullptr, 96, 19},
        ControlCase{102, 1003, K::Edit, nullptr, 96, 31}, ControlCase{102, 1004, K::Edit, nullptr, 96, 43},
        ControlCase{102, 1005, K::Edit, nullptr, 96, 55}, ControlCase{102, 1010, K::Edit, nullptr, 96, 67},
        ControlCase{102, 1006, K::Edit, nullptr, 96, 79}, ControlCase{102, 1011, K::Edit, nullptr, 96, 91},
        ControlCase{102, 1009, K::Edit, nullptr, 96, 103}, ControlCase{102, 1007, K::Edit, nullptr, 96, 115},
        ControlCase{102, 1012, K::CheckBox, "Turn Logging ON", -1, 0},
        ControlCase{102, 1013, K::PushButton, "Configuration", -1, 0},
        ControlCase{102, 1014, K::PushButton, "Pin Switching Configuration", 161, 132},
        ControlCase{102, 1000, K::PushButton, "OK", 161, 152}, ControlCase{102, 1008, K::PushButton, "Cancel", 220, 152},
        ControlCase{137, 1013, K::CheckBox, "Error", 25, 18}, ControlCase{137, 1014, K::CheckBox, "Trace", 74, 18},
        ControlCase{137, 1015, K::CheckBox, "Data", 120, 18},
        ControlCase{137, 1016, K::RadioButton, "Append Logs", 26, 51},
        ControlCase{137, 1017, K::RadioButton, "Overwrite Logs", 97, 50}, ControlCase{137, 1, K::PushButton, "OK", 64, 79},
        ControlCase{137, 2, K::PushButton, "Cancel", 123, 79}, ControlCase{138, 1017, K::ComboBox, nullptr, 93, 18},
        ControlCase{138, 1018, K::ComboBox, nullptr, 93, 32}, ControlCase{138, 1019, K::ComboBox, nullptr, 93, 46},
        ControlCase{138, 1020, K::ComboBox, nullptr, 93, 60}, ControlCase{138, 1, K::PushButton, "OK", 65, 79},
        ControlCase{138, 2, K::PushButton, "Cancel", 124, 79}));

TEST(ResourceScript, MainTemplateEditsOnlyAddressAndPortAndHasNoStandardButtons) {
    const fw::ResourceScript s = fw::ParseResourceScript(ZR_CONFIG_RC);
    const fw::DialogTemplate& d = s.dialogs.at(102);
    for (const auto& c : d.controls) {
        if (c.kind != fw::ControlKind::Edit) continue;
        EXPECT_TRUE(c.Has("ES_AUTOHSCROLL")) << c.id;
        // Compares two truth values: for 1009 and 1007 the right side is false, so the style must
        // be absent, while every other edit must have it.
        EXPECT_EQ(c.Has("ES_READONLY"), c.id != 1009 && c.id != 1007) << c.id;
    }
    // 1 and 2 are the standard OK and Cancel ids; this template's own buttons are 1000 and 1008.
    EXPECT_EQ(d.Find(1), nullptr);
    EXPECT_EQ(d.Find(2), nullptr);
    EXPECT_TRUE(d.ex_styles.count("WS_EX_TOPMOST") && d.ex_styles.count("WS_EX_APPWINDOW"));
    EXPECT_TRUE(d.styles.count("WS_VISIBLE") && d.styles.count("WS_SYSMENU"));
    EXPECT_EQ(s.strings.at(101), "&About");
    for (unsigned id : {100u, 102u, 137u, 138u}) {
        const fw::DialogTemplate& t = s.dialogs.at(id);
        EXPECT_EQ(t.font_face, "MS Sans Serif");
        // Counts bitmaps whose top plus height equals the dialog's height, meaning they touch its
        // lower edge; exactly one must do so.
        int strips = 0;
        for (const auto& c : t.controls)
            if (c.kind == fw::ControlKind::Bitmap && c.text == "IDB_STRIP" && c.y + c.cy == t.cy) ++strips;
        EXPECT_EQ(strips, 1) << "bitmap strip along the bottom of " << id;
    }
    for (const auto& c : s.dialogs.at(138).controls)
        if (c.kind == fw::ControlKind::ComboBox) {
            EXPECT_TRUE(c.Has("CBS_DROPDOWNLIST")) << c.id;
            // Sorting would order the items as text, putting "10" before "2", and an item's
            // position would no longer give its channel.
            EXPECT_FALSE(c.Has("CBS_SORT")) << c.id;
        }
}

}  // namespace
