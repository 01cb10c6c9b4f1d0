// The headless back end: dialogs run without a window system, built from the resource script's
// templates. A test queues what the user does in each modal dialog and how each message box is
// answered, then reads what the dialogs showed and did. Misuse that a real user could not do (clicking
// a disabled button, typing into a read-only field) and faults of the dialog code (touching a control
// the template does not have) are recorded as errors.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/dialog.h"
#include "framework/headless/rc_template.h"

namespace fw {

class HeadlessBackend;

struct ControlState {
    const ControlTemplate* tmpl = nullptr;
    std::string text;
    int check = kUnchecked;
    bool enabled = true;
    bool visible = true;
    std::vector<std::string> items;
    int selection = kComboNone;
};

struct SystemMenuItem {
    bool separator = false;
    unsigned command = 0;
    std::string text;
};

struct IconDrawing {
    int x = 0, y = 0;
    IconHandle icon = nullptr;
    bool background_erased = false;
};

class HeadlessWindow : public Window {
public:
    HeadlessWindow(HeadlessBackend& backend, Dialog& dialog, const DialogTemplate& tmpl);

    // ---- what a user does
    // Clicks a button (check boxes and radio buttons change state first as their style says).
    bool Click(int id);
    // Replaces the text of an editable field.
    bool Type(int id, const std::string& text);
    // Chooses an item of a drop-down list.
    bool Choose(int id, int index);
    void PressEnter();   // confirm: the default push button, or kIdOk when there is none
    void PressEscape();  // cancel: kIdCancel
    void CloseBox();     // the window's close box: the system menu's close command
    void SystemMenuCommand(unsigned command);
    void Minimise() { iconic_ = true; }
    void Restore() { iconic_ = false; }
    void Paint();
    IconHandle QueryDragIcon() { return dialog_.OnQueryDragIcon(); }

    // ---- what a user sees
    const DialogTemplate& Template() const { return tmpl_; }
    const ControlState& Control(int id) const;
    std::string Text(int id) const { return Control(id).text; }
    int Check(int id) const { return Control(id).check; }
    bool Enabled(int id) const { return Control(id).enabled; }
    const std::vector<std::string>& Items(int id) const { return Control(id).items; }
    int Selection(int id) const { return Control(id).selection; }
    // The text a drop-down list shows: its selected item, or nothing.
    std::string Shown(int id) const;
    const std::vector<SystemMenuItem>& SystemMenu() const { return system_menu_; }
    IconHandle BigIcon() const { return big_icon_; }
    IconHandle SmallIcon() const { return small_icon_; }
    const std::vector<IconDrawing>& Drawings() const { return drawings_; }
    int FocusedControl() const { return focus_; }
    bool Ended() const { return ended_; }
    int Result() const { return result_; }
    void SetClientSize(int cx, int cy) { client_ = {0, 0, cx, cy}; }

    // ---- Window
    bool HasControl(int id) const override;
    std::string GetText(int id) const override;
    void SetText(int id, const std::string& text) override;
    int GetCheck(int id) const override;
    void SetCheck(int id, int state) override;
    void Enable(int id, bool enable) override;
    bool IsEnabled(int id) const override;
    void Focus(int id) override;
    void ComboReset(int id) override;
    int ComboAdd(int id, const std::string& item) override;
    int ComboSetSel(int id, int index) override;
    int ComboGetSel(int id) const override;
    void SetTitle(const std::string& title) override { title_ = title; }
    std::string Title() const override { return title_; }
    int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) override;
    bool HasSystemMenu() const override;
    void AppendSystemMenuSeparator() override;
    void AppendSystemMenuItem(unsigned command, const std::string& text) override;
    void SetIcon(IconHandle icon, bool big) override;
    bool IsIconic() const override { return iconic_; }
    Rect ClientRect() const override { return client_; }
    int IconWidth() const override { return 32; }
    int IconHeight() const override { return 32; }
    std::unique_ptr<PaintScope> BeginPaint() override;
    void EndDialog(int result) override;

private:
    friend class HeadlessBackend;
    friend class HeadlessPaint;
    ControlState* Find(int id, const char* operation) const;
    bool UserCanUse(int id, const char* action) const;
    void Command(int id);

    HeadlessBackend& backend_;
    Dialog& dialog_;
    const DialogTemplate& tmpl_;
    mutable std::vector<ControlState> controls_;
    std::string title_;
    std::vector<SystemMenuItem> system_menu_;
    IconHandle big_icon_ = nullptr;
    IconHandle small_icon_ = nullptr;
    bool iconic_ = false;
    Rect client_;
    std::vector<IconDrawing> drawings_;
    int focus_ = 0;
    bool ended_ = false;
    int result_ = 0;
};

struct ShownMessageBox {
    std::string text;
    std::string caption;
    unsigned style = 0;
    int answer = 0;
};

class HeadlessBackend : public Backend {
public:
    using Interaction = std::function<void(HeadlessWindow&)>;

    // Builds windows from the templates of the resource script at path.
    explicit HeadlessBackend(const std::string& resource_script);
    ~HeadlessBackend() override;

    // What the user does in the next modal dialog that opens (in opening order); the interaction must
    // end the dialog. A dialog that opens with no interaction queued is an error and returns -1.
    void OnNextDialog(Interaction interaction) { interactions_.push_back(std::move(interaction)); }
    // Answer for the next message box (kIdOk, kIdCancel, ...).
    void AnswerNextMessageBox(int answer) { answers_.push_back(answer); }

    // Every dialog template run, in order, and whether each ended during its initialisation.
    struct Run {
        unsigned template_id = 0;
        bool shown = false;
        int result = 0;
    };
    const std::vector<Run>& Runs() const { return runs_; }
    const std::vector<ShownMessageBox>& MessageBoxes() const { return message_boxes_; }
    const std::vector<std::string>& Errors() const { return errors_; }
    std::vector<std::string> TakeErrors() { return std::exchange(errors_, {}); }
    // Interactions or answers that were queued but never used.
    std::size_t PendingInteractions() const { return interactions_.size(); }
    std::size_t PendingAnswers() const { return answers_.size(); }
    const ResourceScript& Script() const { return script_; }
    // Window of the dialog running now (innermost), or null.
    HeadlessWindow* Active() const { return stack_.empty() ? nullptr : stack_.back(); }

    int RunModal(Dialog& dialog) override;
    std::string LoadText(unsigned id) override;
    IconHandle LoadIconResource(unsigned id) override;

    void Error(const std::string& what) { errors_.push_back(what); }
    int Answer(const std::string& text, const std::string& caption, unsigned style);

private:
    ResourceScript script_;
    std::deque<Interaction> interactions_;
    std::deque<int> answers_;
    std::vector<Run> runs_;
    std::vector<ShownMessageBox> message_boxes_;
    std::vector<std::string> errors_;
    std::vector<HeadlessWindow*> stack_;
    std::vector<std::unique_ptr<unsigned>> icons_;
};

}  // namespace fw
