/*
 * Runs dialogs without a window system, keeping each window as plain data built from a parsed
 * resource script. RunModal creates a HeadlessWindow, lets the dialog initialise itself, then
 * gives the window to the next queued interaction, which plays the user; clicks and key presses
 * reach the dialog's OnCommand. The dialog reads and changes the same control records through the
 * Window interface. Misuse is reported through the back end's Error, and message boxes take their
 * answers from a queue, so interactions and answers must be queued before the dialog needs them.
 */
#include "framework/headless/headless_backend.h"

#include <algorithm>

namespace fw {

namespace {
// Stands in for an unknown control, so that Control can return a reference that stays valid.
const ControlState kNoControl{};

bool IsButton(ControlKind k) {
    return k == ControlKind::PushButton || k == ControlKind::CheckBox || k == ControlKind::RadioButton;
}
}  // namespace

// Records drawings instead of painting. Each one notes whether the background had been erased by
// then, so the order of the two calls can be checked after the scope is gone.
class HeadlessPaint : public PaintScope {
public:
    explicit HeadlessPaint(HeadlessWindow& w) : w_(w) {}
    void EraseIconBackground() override { erased_ = true; }
    void DrawIcon(int x, int y, IconHandle icon) override { w_.drawings_.push_back({x, y, icon, erased_}); }

private:
    HeadlessWindow& w_;
    bool erased_ = false;
};

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, Dialog& dialog, const DialogTemplate& tmpl)
    : backend_(backend), dialog_(dialog), tmpl_(tmpl), title_(tmpl.caption) {
    // One and a half pixels per template unit, multiplied before dividing: 187 units give 561 / 2
    // = 280.
    client_ = {0, 0, tmpl.cx * 3 / 2, tmpl.cy * 3 / 2};
    for (const auto& c : tmpl.controls) {
        ControlState s;
        // Points into the template, which must therefore outlive the window; RunModal passes one
        // owned by script_.
        s.tmpl = &c;
        // Edit fields, combo boxes and bitmaps start with an empty text, whatever the template
        // gives them.
        if (c.kind != ControlKind::Edit && c.kind != ControlKind::ComboBox && c.kind != ControlKind::Bitmap)
            s.text = c.text;
        s.enabled = !c.Has("WS_DISABLED");
        controls_.push_back(std::move(s));
    }
}

// Returns a writable record, or reports an error naming the operation and returns null, which
// callers must test for.
ControlState* HeadlessWindow::Find(int id, const char* operation) const {
    // -1 is the id that static controls share in Windows resources, so it identifies no single
    // control and is refused.
    for (auto& c : controls_)
        if (c.tmpl->id == id && id != -1) return &c;
    backend_.Error(std::string(operation) + " on control " + std::to_string(id) + ", which dialog " +
                   std::to_string(tmpl_.id) + " does not have");
    return nullptr;
}

const ControlState& HeadlessWindow::Control(int id) const {
    const ControlState* c = Find(id, "inspection");
    return c ? *c : kNoControl;
}

// Gives the selected item's text, or an empty one without a selection; kComboNone is caught by the
// test for negative indexes.
std::string HeadlessWindow::Shown(int id) const {
    const ControlState& c = Control(id);
    if (c.selection < 0 || c.selection >= static_cast<int>(c.items.size())) return {};
    return c.items[static_cast<std::size_t>(c.selection)];
}

// Guards simulated user actions. The dialog's own calls, such as SetText, skip it and work on
// disabled controls too.
bool HeadlessWindow::UserCanUse(int id, const char* action) const {
    if (ended_) {
        backend_.Error(std::string(action) + " after dialog " + std::to_string(tmpl_.id) + " ended");
        return false;
    }
    const ControlState* c = Find(id, action);
    if (!c) return false;
    if (!c->enabled || !c->visible) {
        backend_.Error(std::string(action) + " on disabled control " + std::to_string(id));
        return false;
    }
    return true;
}

void HeadlessWindow::Command(int id) {
    if (ended_) {
        backend_.Error("command " + std::to_string(id) + " after dialog " + std::to_string(tmpl_.id) + " ended");
        return;
    }
    dialog_.OnCommand(id);
}

bool HeadlessWindow::Click(int id) {
    if (!UserCanUse(id, "click")) return false;
    // UserCanUse has just found this id, so the pointer is not null.
    ControlState& c = *Find(id, "click");
    if (!IsButton(c.tmpl->kind)) {
        backend_.Error("click on control " + std::to_string(id) + ", which is no button");
        return false;
    }
    focus_ = id;
    // The auto styles change state by themselves; other check boxes and radio buttons keep theirs
    // until the dialog sets it. The change comes before Command, so a handler such as
    // OnLoggingCheck reads the new state.
    if (c.tmpl->kind == ControlKind::CheckBox && c.tmpl->Has("BS_AUTOCHECKBOX")) {
        c.check = c.check == kChecked ? kUnchecked : kChecked;
    } else if (c.tmpl->kind == ControlKind::RadioButton && c.tmpl->Has("BS_AUTORADIOBUTTON")) {
        // The group runs from the nearest control with WS_GROUP at or before this one to the next one.
        std::size_t self = 0;
        while (&controls_[self] != &c) ++self;
        // With WS_GROUP on controls 2 and 5, a click on 3 gives first = 2 and end = 5, so 2 to 4
        // are cleared. Without a group mark the range runs to the ends of the list.
        std::size_t first = self;
        while (first > 0 && !controls_[first].tmpl->Has("WS_GROUP")) --first;
        std::size_t end = self + 1;
        while (end < controls_.size() && !controls_[end].tmpl->Has("WS_GROUP")) ++end;
        for (std::size_t i = first; i < end; ++i)
            if (controls_[i].tmpl->kind == ControlKind::RadioButton && controls_[i].tmpl->Has("BS_AUTORADIOBUTTON"))
                controls_[i].check = kUnchecked;
        // Comes after the loop, which has cleared the clicked button as well.
        c.check = kChecked;
    }
    Command(id);
    return true;
}

// Replaces the whole text and sends no command; the dialog sees it when it next reads the control.
bool HeadlessWindow::Type(int id, const std::string& text) {
    if (!UserCanUse(id, "typing")) return false;
    ControlState& c = *Find(id, "typing");
    if (c.tmpl->kind != ControlKind::Edit || c.tmpl->Has("ES_READONLY")) {
        backend_.Error("typing into control " + std::to_string(id) + ", which is not an editable field");
        return false;
    }
    focus_ = id;
    c.text = text;
    return true;
}

bool HeadlessWindow::Choose(int id, int index) {
    if (!UserCanUse(id, "choosing")) return false;
    ControlState& c = *Find(id, "choosing");
    if (c.tmpl->kind != ControlKind::ComboBox || index < 0 || index >= static_cast<int>(c.items.size())) {
        backend_.Error("choosing item " + std::to_string(index) + " of control " + std::to_string(id));
        return false;
    }
    // As with typing, no command follows; the dialog finds the choice through ComboGetSel.
    focus_ = id;
    c.selection = index;
    return true;
}

// A focused push button takes the key, otherwise the default push button, otherwise kIdOk, which
// is sent even if no control has that id.
void HeadlessWindow::PressEnter() {
    int target = kIdOk;
    const ControlState* focused = nullptr;
    for (const auto& c : controls_)
        if (c.tmpl->id == focus_ && focus_ != 0) focused = &c;
    if (focused && focused->tmpl->kind == ControlKind::PushButton) {
        target = focus_;
    } else {
        for (const auto& c : controls_)
            if (c.tmpl->kind == ControlKind::PushButton && c.tmpl->Has("BS_DEFPUSHBUTTON")) target = c.tmpl->id;
    }
    for (const auto& c : controls_)
        if (c.tmpl->id == target && !c.enabled) return;  // a disabled default button ignores the key
    Command(target);
}

// Blocked just by a disabled control whose id is kIdCancel; a disabled cancel button with another
// id does not stop the key.
void HeadlessWindow::PressEscape() {
    for (const auto& c : controls_)
        if (c.tmpl->id == kIdCancel && !c.enabled) return;
    Command(kIdCancel);
}

void HeadlessWindow::CloseBox() {
    if (!HasSystemMenu()) {
        backend_.Error("close box of dialog " + std::to_string(tmpl_.id) + ", which has no system menu");
        return;
    }
    SystemMenuCommand(kScClose);
}

void HeadlessWindow::SystemMenuCommand(unsigned command) {
    if (ended_) {
        backend_.Error("system command after dialog " + std::to_string(tmpl_.id) + " ended");
        return;
    }
    // Commands from 0xF000 up belong to Windows itself, kScClose (0xF060) among them, and need no
    // menu entry; lower ones must have been appended.
    const bool standard = command >= 0xF000;
    const bool appended = std::any_of(system_menu_.begin(), system_menu_.end(),
                                      [&](const SystemMenuItem& m) { return !m.separator && m.command == command; });
    if (!standard && !appended) {
        backend_.Error("system command " + std::to_string(command) + " is not in the menu");
        return;
    }
    // The dialog is asked first, so one that returns true for kScClose suppresses the cancel
    // below.
    if (dialog_.OnSysCommand(command)) return;
    if (command == kScClose) Command(kIdCancel);  // the window system turns the close box into a cancel
}

void HeadlessWindow::Paint() {
    if (!dialog_.OnPaint()) {
        // ordinary painting by the window system: nothing to record
    }
}

// Searches without Find, so asking about a missing control reports no error.
bool HeadlessWindow::HasControl(int id) const {
    return std::any_of(controls_.begin(), controls_.end(), [&](const ControlState& c) { return c.tmpl->id == id; });
}

std::string HeadlessWindow::GetText(int id) const {
    const ControlState* c = Find(id, "GetText");
    return c ? c->text : std::string();
}

void HeadlessWindow::SetText(int id, const std::string& text) {
    if (ControlState* c = Find(id, "SetText")) c->text = text;
}

int HeadlessWindow::GetCheck(int id) const {
    const ControlState* c = Find(id, "GetCheck");
    return c ? c->check : kUnchecked;
}

// Sets this control alone; clearing the rest of a radio group happens in Click.
void HeadlessWindow::SetCheck(int id, int state) {
    ControlState* c = Find(id, "SetCheck");
    if (!c) return;
    if (c->tmpl->kind != ControlKind::CheckBox && c->tmpl->kind != ControlKind::RadioButton) {
        backend_.Error("SetCheck on control " + std::to_string(id) + ", which has no check state");
        return;
    }
    c->check = state;
}

void HeadlessWindow::Enable(int id, bool enable) {
    if (ControlState* c = Find(id, "Enable")) c->enabled = enable;
}

bool HeadlessWindow::IsEnabled(int id) const {
    const ControlState* c = Find(id, "IsEnabled");
    return c && c->enabled;
}

void HeadlessWindow::Focus(int id) {
    if (Find(id, "Focus")) focus_ = id;
}

void HeadlessWindow::ComboReset(int id) {
    ControlState* c = Find(id, "ComboReset");
    if (!c) return;
    c->items.clear();
    c->selection = kComboNone;
}

int HeadlessWindow::ComboAdd(int id, const std::string& item) {
    ControlState* c = Find(id, "ComboAdd");
    if (!c) return kComboNone;
    if (c->tmpl->Has("CBS_SORT")) {
        // upper_bound places an equal text after those already there: "B" added to A, B, C lands
        // at index 2. The index is taken before insert, which can invalidate the iterator.
        auto at = std::upper_bound(c->items.begin(), c->items.end(), item);
        const auto index = at - c->items.begin();
        c->items.insert(at, item);
        return static_cast<int>(index);
    }
    c->items.push_back(item);
    return static_cast<int>(c->items.size() - 1);
}

int HeadlessWindow::ComboSetSel(int id, int index) {
    ControlState* c = Find(id, "ComboSetSel");
    if (!c) return kComboNone;
    if (index < 0 || index >= static_cast<int>(c->items.size())) {
        c->selection = kComboNone;
        return kComboNone;
    }
    c->selection = index;
    return index;
}

int HeadlessWindow::ComboGetSel(int id) const {
    const ControlState* c = Find(id, "ComboGetSel");
    return c ? c->selection : kComboNone;
}

int HeadlessWindow::ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) {
    return backend_.Answer(text, caption, style);
}

bool HeadlessWindow::HasSystemMenu() const { return tmpl_.styles.count("WS_SYSMENU") != 0; }

void HeadlessWindow::AppendSystemMenuSeparator() {
    // The misuse is reported, yet the entry is still recorded.
    if (!HasSystemMenu()) backend_.Error("menu item appended to a window without system menu");
    system_menu_.push_back({true, 0, {}});
}

void HeadlessWindow::AppendSystemMenuItem(unsigned command, const std::string& text) {
    if (!HasSystemMenu()) backend_.Error("menu item appended to a window without system menu");
    system_menu_.push_back({false, command, text});
}

void HeadlessWindow::SetIcon(IconHandle icon, bool big) { (big ? big_icon_ : small_icon_) = icon; }

std::unique_ptr<PaintScope> HeadlessWindow::BeginPaint() { return std::make_unique<HeadlessPaint>(*this); }

void HeadlessWindow::EndDialog(int result) {
    // The first result stands; a later call changes nothing. The window object lives on until
    // RunModal returns, so a handler can finish its work after this.
    if (ended_) return;
    ended_ = true;
    result_ = result;
}

HeadlessBackend::HeadlessBackend(const std::string& resource_script)
    : script_(ParseResourceScript(resource_script)) {}

HeadlessBackend::~HeadlessBackend() = default;

int HeadlessBackend::RunModal(Dialog& dialog) {
    auto it = script_.dialogs.find(dialog.TemplateId());
    if (it == script_.dialogs.end()) {
        Error("no dialog template " + std::to_string(dialog.TemplateId()));
        return -1;
    }
    // An index rather than a reference, because a nested dialog appends to runs_ and may move its
    // elements. Outer dialogs thus come before the ones they open.
    const std::size_t run = runs_.size();
    runs_.push_back({dialog.TemplateId(), false, 0});
    HeadlessWindow window(*this, dialog, it->second);
    stack_.push_back(&window);
    dialog.Attach(&window);
    dialog.OnInitDialog();
    // Initialisation may already have ended the dialog; the run then stays marked as not shown and
    // uses up no interaction.
    if (!window.ended_) {
        runs_[run].shown = true;
        if (interactions_.empty()) {
            Error("dialog " + std::to_string(dialog.TemplateId()) + " opened with nothing queued for it");
            window.EndDialog(-1);
        } else {
            // Taken off the queue before it runs, since it may open a nested dialog that needs the
            // next one.
            Interaction interaction = std::move(interactions_.front());
            interactions_.pop_front();
            interaction(window);
            if (!window.ended_) {
                Error("dialog " + std::to_string(dialog.TemplateId()) + " left open by its interaction");
                // Forces a result of -1, so a forgotten close is reported and does not leave the
                // window open.
                window.EndDialog(-1);
            }
        }
    }
    // The window is a local object, so the dialog must let go of it here; a later Wnd call then
    // throws instead of using a dead pointer.
    dialog.Attach(nullptr);
    stack_.pop_back();
    runs_[run].result = window.result_;
    return window.result_;
}

std::string HeadlessBackend::LoadText(unsigned id) {
    auto it = script_.strings.find(id);
    return it == script_.strings.end() ? std::string() : it->second;
}

// The address of a stored id serves as the handle. Repeated loads of one id give the same handle,
// and it stays valid as icons_ grows because the number sits in its own allocation.
IconHandle HeadlessBackend::LoadIconResource(unsigned id) {
    for (const auto& icon : icons_)
        if (*icon == id) return icon.get();
    icons_.push_back(std::make_unique<unsigned>(id));
    return icons_.back().get();
}

int HeadlessBackend::Answer(const std::string& text, const std::string& caption, unsigned style) {
    // With no answer queued the box counts as cancelled, so CConfigDlg's cancel warning would
    // leave that dialog open.
    int answer = kIdCancel;
    if (answers_.empty()) {
        Error("message box \"" + text + "\" with no answer queued");
    } else {
        answer = answers_.front();
        answers_.pop_front();
    }
    message_boxes_.push_back({text, caption, style, answer});
    return answer;
}

}  // namespace fw
