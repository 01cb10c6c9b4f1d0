/*
 * Runs each dialog as a real modal window and carries traffic both ways between it and the Dialog
 * object. RunModal keeps a Win32Window in its own stack frame and passes its address as the
 * creation parameter; DialogProc receives it with WM_INITDIALOG, stores it in the window's user
 * slot and attaches it to the dialog. After that, messages become calls on the dialog, and the
 * dialog's requests come back through the Window methods, which look a control up by its id. A
 * dialog opened from a running one gets the innermost window as its owner.
 */
#include "framework/win32/win32_backend.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace fw {

// Brackets the handling of one WM_PAINT: BeginPaint in the constructor validates the update
// region, and EndPaint in the destructor releases the device context. Without the pair the system
// would keep sending WM_PAINT.
class Win32Paint : public PaintScope {
public:
    explicit Win32Paint(HWND hwnd) : hwnd_(hwnd) { dc_ = ::BeginPaint(hwnd_, &ps_); }
    ~Win32Paint() override { ::EndPaint(hwnd_, &ps_); }
    void EraseIconBackground() override {
        SendMessageA(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc_), 0);
    }
    void DrawIcon(int x, int y, IconHandle icon) override {
        ::DrawIcon(dc_, x, y, static_cast<HICON>(const_cast<void*>(icon)));
    }

private:
    HWND hwnd_;
    PAINTSTRUCT ps_{};
    HDC dc_ = nullptr;
};

class Win32Window : public Window {
public:
    explicit Win32Window(Dialog& dialog) : dialog_(dialog) {}
    Dialog& dialog_;
    // Null until DialogProc fills it in at WM_INITDIALOG; the methods below need it set.
    HWND hwnd_ = nullptr;

    HWND Item(int id) const { return GetDlgItem(hwnd_, id); }

    bool HasControl(int id) const override { return Item(id) != nullptr; }
    std::string GetText(int id) const override {
        HWND item = Item(id);
        const int n = GetWindowTextLengthA(item);
        if (n <= 0) return {};
        // One byte more than the length, because GetWindowTextA also writes a terminating zero: a
        // length of 5 gives a buffer of 6, which the resize below cuts back to the 5 characters
        // copied.
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        const int got = GetWindowTextA(item, text.data(), n + 1);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
    }
    void SetText(int id, const std::string& text) override { SetWindowTextA(Item(id), text.c_str()); }
    int GetCheck(int id) const override { return static_cast<int>(SendMessageA(Item(id), BM_GETCHECK, 0, 0)); }
    void SetCheck(int id, int state) override {
        SendMessageA(Item(id), BM_SETCHECK, static_cast<WPARAM>(state), 0);
    }
    void Enable(int id, bool enable) override { EnableWindow(Item(id), enable ? TRUE : FALSE); }
    bool IsEnabled(int id) const override { return IsWindowEnabled(Item(id)) != FALSE; }
    void Focus(int id) override {
        HWND item = Item(id);
        // With TRUE as the last argument the message takes a control's handle. Unlike a plain
        // SetFocus, it also keeps the dialog's default button border right.
        SendMessageA(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
        SendMessageA(item, EM_SETSEL, 0, -1);
    }
    void ComboReset(int id) override { SendMessageA(Item(id), CB_RESETCONTENT, 0, 0); }
    int ComboAdd(int id, const std::string& item) override {
        return static_cast<int>(SendMessageA(Item(id), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str())));
    }
    int ComboSetSel(int id, int index) override {
        return static_cast<int>(SendMessageA(Item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0));
    }
    int ComboGetSel(int id) const override { return static_cast<int>(SendMessageA(Item(id), CB_GETCURSEL, 0, 0)); }

    void SetTitle(const std::string& title) override { SetWindowTextA(hwnd_, title.c_str()); }
    std::string Title() const override {
        char text[512] = {};
        GetWindowTextA(hwnd_, text, sizeof text);
        return text;
    }
    int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) override {
        return MessageBoxA(hwnd_, text.c_str(), caption.c_str(), style);
    }
    // FALSE asks for the window's own copy of the system menu, which may be changed; TRUE would
    // reset it to the default menu.
    bool HasSystemMenu() const override { return GetSystemMenu(hwnd_, FALSE) != nullptr; }
    void AppendSystemMenuSeparator() override { AppendMenuA(GetSystemMenu(hwnd_, FALSE), MF_SEPARATOR, 0, nullptr); }
    void AppendSystemMenuItem(unsigned command, const std::string& text) override {
        AppendMenuA(GetSystemMenu(hwnd_, FALSE), MF_STRING, command, text.c_str());
    }
    void SetIcon(IconHandle icon, bool big) override {
        SendMessageA(hwnd_, WM_SETICON, big ? ICON_BIG : ICON_SMALL,
                     reinterpret_cast<LPARAM>(const_cast<void*>(icon)));
    }
    bool IsIconic() const override { return ::IsIconic(hwnd_) != FALSE; }
    Rect ClientRect() const override {
        RECT rc{};
        GetClientRect(hwnd_, &rc);
        return {rc.left, rc.top, rc.right, rc.bottom};
    }
    int IconWidth() const override { return GetSystemMetrics(SM_CXICON); }
    int IconHeight() const override { return GetSystemMetrics(SM_CYICON); }
    std::unique_ptr<PaintScope> BeginPaint() override { return std::make_unique<Win32Paint>(hwnd_); }
    void EndDialog(int result) override { ::EndDialog(hwnd_, result); }
};

namespace {

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        auto* window = reinterpret_cast<Win32Window*>(lp);
        window->hwnd_ = hwnd;
        // Later messages do not carry the pointer, so the window keeps it. Attach comes before
        // OnInitDialog so that the dialog can already reach its controls there.
        SetWindowLongPtrA(hwnd, DWLP_USER, lp);
        window->dialog_.Attach(window);
        return window->dialog_.OnInitDialog() ? TRUE : FALSE;
    }
    auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, while the slot is still
    // zero.
    if (!window) return FALSE;
    switch (msg) {
        case WM_COMMAND:
            // Clicks on buttons and the keyboard's confirm and cancel; the fields' notifications are not used.
            if (HIWORD(wp) == BN_CLICKED) {
                window->dialog_.OnCommand(LOWORD(wp));
                return TRUE;
            }
            return FALSE;
        case WM_SYSCOMMAND:
            return window->dialog_.OnSysCommand(static_cast<unsigned>(wp)) ? TRUE : FALSE;
        case WM_PAINT:
            return window->dialog_.OnPaint() ? TRUE : FALSE;
        // One of the few messages whose result a dialog procedure returns directly instead of
        // through DWLP_MSGRESULT.
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(window->dialog_.OnQueryDragIcon());
        default:
            return FALSE;
    }
}

}  // namespace

// A copy of the dialog template without WS_VISIBLE. The window system shows a visible template's window
// right after its initialisation, even when the initialisation has ended the dialog; without the style
// the modal loop shows the window once it runs, which a dialog ended during initialisation never does.
std::vector<DWORD> HiddenTemplate(HINSTANCE instance, unsigned id) {
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));  // RT_DIALOG
    if (!found) return {};
    HGLOBAL loaded = LoadResource(instance, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = SizeofResource(instance, found);
    if (!data || size < sizeof(DLGTEMPLATE) || size > 0x10000) return {};  // templates are small
    // Resource memory is read-only, so the style is changed in a copy. DWORD elements give the
    // alignment a template needs, and the size is rounded up: 18 bytes take (18 + 3) / 4 = 5
    // elements.
    std::vector<DWORD> copy((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    std::memcpy(copy.data(), data, size);
    auto* words = reinterpret_cast<WORD*>(copy.data());
    const bool extended = words[0] == 1 && words[1] == 0xFFFF;  // DLGTEMPLATEEX: version, signature, help id, ex style, style
    // The style is the fourth DWORD of an extended template, at byte 12, and the first of a plain
    // one.
    DWORD* style = extended ? &copy[3] : &copy[0];
    if (extended && size < 16) return {};
    *style &= ~static_cast<DWORD>(WS_VISIBLE);
    return copy;
}

// Returns the value given to EndDialog, or -1 when the template cannot be loaded or the system
// cannot create the dialog.
int Win32Backend::RunModal(Dialog& dialog) {
    Win32Window window(dialog);
    // Read before the push below; afterwards the top of the stack would be this dialog itself,
    // which has no handle yet.
    HWND owner = stack_.empty() ? nullptr : stack_.back()->hwnd_;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    const std::vector<DWORD> tmpl = HiddenTemplate(instance, dialog.TemplateId());
    if (tmpl.empty()) return -1;
    stack_.push_back(&window);
    const INT_PTR result =
        DialogBoxIndirectParamA(instance, reinterpret_cast<const DLGTEMPLATE*>(tmpl.data()), owner, DialogProc,
                                reinterpret_cast<LPARAM>(&window));
    stack_.pop_back();
    // The window object dies when this function returns, so the dialog must not keep its address.
    dialog.Attach(nullptr);
    return static_cast<int>(result);
}

// Gives an empty string for an id that is not in the string table, and at most 1023 characters
// otherwise.
std::string Win32Backend::LoadText(unsigned id) {
    char text[1024] = {};
    const int n = LoadStringA(GetModuleHandleA(nullptr), id, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// LoadIcon returns a shared icon that the system owns, so callers must not destroy it.
IconHandle Win32Backend::LoadIconResource(unsigned id) {
    return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
}

}  // namespace fw
