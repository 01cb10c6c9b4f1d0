// A small dialog framework for the registration utility: an application object, modal dialogs built
// from resource templates, controls addressed by id, data exchange, message boxes and the system menu.
// The portable part below knows no window system; a back end (headless for tests, Win32 for the
// program) creates the windows and feeds them events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fw {

// Standard command ids and results (same values as the Windows ones).
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Message box styles, as the Windows flags.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbIconExclamation = 0x30;

// Button check states (BST_*).
inline constexpr int kUnchecked = 0;
inline constexpr int kChecked = 1;

// Combo box "no selection" (CB_ERR).
inline constexpr int kComboNone = -1;

// System menu command that closes the window (SC_CLOSE).
inline constexpr unsigned kScClose = 0xF060;

// The framework's refusal of a field that does not hold an unsigned decimal number.
inline constexpr const char* kEnterPositiveInteger = "Enter a positive integer.";

using IconHandle = const void*;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// Drawing inside one paint event.
class PaintScope {
public:
    virtual ~PaintScope() = default;
    virtual void EraseIconBackground() = 0;
    virtual void DrawIcon(int x, int y, IconHandle icon) = 0;
};

// One live dialog window with its controls, provided by a back end.
class Window {
public:
    virtual ~Window() = default;

    virtual bool HasControl(int id) const = 0;
    virtual std::string GetText(int id) const = 0;
    virtual void SetText(int id, const std::string& text) = 0;
    virtual int GetCheck(int id) const = 0;
    virtual void SetCheck(int id, int state) = 0;
    virtual void Enable(int id, bool enable) = 0;
    virtual bool IsEnabled(int id) const = 0;
    virtual void Focus(int id) = 0;
    virtual void ComboReset(int id) = 0;
    virtual int ComboAdd(int id, const std::string& item) = 0;
    virtual int ComboSetSel(int id, int index) = 0;
    virtual int ComboGetSel(int id) const = 0;

    virtual void SetTitle(const std::string& title) = 0;
    virtual std::string Title() const = 0;
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) = 0;
    virtual bool HasSystemMenu() const = 0;
    virtual void AppendSystemMenuSeparator() = 0;
    virtual void AppendSystemMenuItem(unsigned command, const std::string& text) = 0;
    virtual void SetIcon(IconHandle icon, bool big) = 0;
    virtual bool IsIconic() const = 0;
    virtual Rect ClientRect() const = 0;
    virtual int IconWidth() const = 0;
    virtual int IconHeight() const = 0;
    virtual std::unique_ptr<PaintScope> BeginPaint() = 0;
    virtual void EndDialog(int result) = 0;
};

class Dialog;

// Creates windows from templates and runs them; loads resources.
class Backend {
public:
    virtual ~Backend() = default;
    // Creates the dialog's window from its template, runs it modally and returns the result it ended
    // with; -1 when the window could not be created.
    virtual int RunModal(Dialog& dialog) = 0;
    virtual std::string LoadText(unsigned id) = 0;
    virtual IconHandle LoadIconResource(unsigned id) = 0;
};

// The back end that dialogs use; the program or the test installs it.
Backend& CurrentBackend();
Backend* SetBackend(Backend* backend);  // returns the previous one

class DataExchange {
public:
    DataExchange(Dialog& dialog, bool save) : dialog_(dialog), save_(save) {}
    bool Saving() const { return save_; }
    bool Failed() const { return failed_; }

    // Texts as they stand. The buffer form keeps at most capacity - 1 characters and a terminating zero.
    void Text(int id, std::string& value);
    void Text(int id, char* buffer, std::size_t capacity);
    // Unsigned decimal numbers; a text that is not one is refused with the framework message, the
    // value keeps what it held and the exchange stops.
    void Number(int id, std::uint32_t& value);

private:
    void Refuse(int id, const char* message);
    Dialog& dialog_;
    bool save_;
    bool failed_ = false;
};

// Parses an unsigned decimal number as the data exchange accepts it: optional blanks around the
// digits, no sign, at most 4294967295.
bool ParseUnsigned(const std::string& text, std::uint32_t& value);

class Dialog {
public:
    explicit Dialog(unsigned template_id) : template_id_(template_id) {}
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    unsigned TemplateId() const { return template_id_; }
    int DoModal();
    bool IsOpen() const { return window_ != nullptr; }
    Window& Wnd();

    // Moves the controls into the members (save) or the members into the controls; false when a
    // field was refused.
    bool UpdateData(bool save);
    void EndDialog(int result);

    // Entry points for the back end.
    void Attach(Window* window) { window_ = window; }
    virtual bool OnInitDialog();
    // A command from a control or from the keyboard (Enter: kIdOk, Escape and the close box: kIdCancel).
    virtual void OnCommand(int id);
    // A system menu command; false leaves it to the window system.
    virtual bool OnSysCommand(unsigned command);
    // false leaves the painting to the window system.
    virtual bool OnPaint();
    virtual IconHandle OnQueryDragIcon();

protected:
    virtual void DoDataExchange(DataExchange& dx);
    // Default confirm: takes the controls into the members and ends with kIdOk when they were accepted.
    virtual void OnOK();
    // Default cancel: ends with kIdCancel.
    virtual void OnCancel();

private:
    unsigned template_id_;
    Window* window_ = nullptr;
};

// A button bound to its control in a dialog (push button, check box or radio button).
class Button {
public:
    Button(Dialog& dialog, int id) : dialog_(dialog), id_(id) {}
    int Id() const { return id_; }
    int GetCheck() const;
    void SetCheck(int state);
    void EnableWindow(bool enable);
    bool IsWindowEnabled() const;

private:
    Dialog& dialog_;
    int id_;
};

// A combo box bound to its control in a dialog.
class ComboBox {
public:
    ComboBox(Dialog& dialog, int id) : dialog_(dialog), id_(id) {}
    int Id() const { return id_; }
    void ResetContent();
    int AddString(const std::string& item);
    // An index out of range clears the selection and returns kComboNone.
    int SetCurSel(int index);
    // kComboNone without selection.
    int GetCurSel() const;

private:
    Dialog& dialog_;
    int id_;
};

// The application object: one per program; the back end's program entry runs its start-up routine.
class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // The start-up routine; the process ends when it returns false.
    virtual bool InitInstance() = 0;
    static Application* Current();
};

}  // namespace fw
