/*
 * Supplies the default behaviour of dialogs and moves data between their members and controls.
 * DoModal hands the dialog to the installed back end, which attaches a window and then calls
 * OnInitDialog and OnCommand; UpdateData runs a DataExchange through the derived class's
 * DoDataExchange in either direction. A back end must be installed before a dialog runs, and Wnd
 * works just while a window is attached. The back end and application pointers are plain globals
 * without locking.
 */
#include "framework/dialog.h"

#include <cstring>
#include <stdexcept>

namespace fw {

namespace {
Backend* g_backend = nullptr;
Application* g_application = nullptr;
}  // namespace

Backend& CurrentBackend() {
    if (!g_backend) throw std::logic_error("no dialog back end installed");
    return *g_backend;
}

// Takes no ownership. The returned pointer lets a caller put the former back end back; null
// uninstalls.
Backend* SetBackend(Backend* backend) {
    Backend* previous = g_backend;
    g_backend = backend;
    return previous;
}

bool ParseUnsigned(const std::string& text, std::uint32_t& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(text[i])) ++i;
    if (i == n || text[i] < '0' || text[i] > '9') return false;
    // 64 bits wide, so the limit is tested before anything wraps: 4294967296 is refused here,
    // where 32 bits would have turned it into 0.
    std::uint64_t v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > 0xFFFFFFFFull) return false;
        ++i;
    }
    while (i < n && blank(text[i])) ++i;
    // Refuses what follows the digits, as in "12x" or "12 3"; value is untouched on each refusal.
    if (i != n) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

void DataExchange::Text(int id, std::string& value) {
    if (failed_) return;
    if (save_)
        value = dialog_.Wnd().GetText(id);
    else
        dialog_.Wnd().SetText(id, value);
}

void DataExchange::Text(int id, char* buffer, std::size_t capacity) {
    // Zero capacity leaves no room for the terminator, and capacity - 1 would wrap to a huge
    // number.
    if (failed_ || capacity == 0) return;
    if (save_) {
        const std::string text = dialog_.Wnd().GetText(id);
        const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    } else {
        // strnlen keeps the read inside the buffer when it holds no terminator.
        dialog_.Wnd().SetText(id, std::string(buffer, strnlen(buffer, capacity)));
    }
}

void DataExchange::Number(int id, std::uint32_t& value) {
    if (failed_) return;
    if (save_) {
        std::uint32_t parsed = 0;
        if (!ParseUnsigned(dialog_.Wnd().GetText(id), parsed)) {
            Refuse(id, kEnterPositiveInteger);
            return;
        }
        value = parsed;
    } else {
        dialog_.Wnd().SetText(id, std::to_string(value));
    }
}

void DataExchange::Refuse(int id, const char* message) {
    failed_ = true;
    Window& wnd = dialog_.Wnd();
    wnd.ShowMessageBox(message, wnd.Title(), kMbOk | kMbIconExclamation);
    // Focus moves after the box is dismissed, so the user lands in the field to correct.
    wnd.Focus(id);
}

int Dialog::DoModal() { return CurrentBackend().RunModal(*this); }

Window& Dialog::Wnd() {
    if (!window_) throw std::logic_error("dialog has no window");
    return *window_;
}

// False does not mean that nothing changed: fields exchanged before the refused one have already
// been stored.
bool Dialog::UpdateData(bool save) {
    DataExchange dx(*this, save);
    DoDataExchange(dx);
    return !dx.Failed();
}

void Dialog::EndDialog(int result) { Wnd().EndDialog(result); }

bool Dialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void Dialog::OnCommand(int id) {
    if (id == kIdOk)
        OnOK();
    else if (id == kIdCancel)
        OnCancel();
}

bool Dialog::OnSysCommand(unsigned) { return false; }
bool Dialog::OnPaint() { return false; }
IconHandle Dialog::OnQueryDragIcon() { return nullptr; }
void Dialog::DoDataExchange(DataExchange&) {}

// A refused field keeps the dialog open for correction.
void Dialog::OnOK() {
    if (!UpdateData(true)) return;
    EndDialog(kIdOk);
}

void Dialog::OnCancel() { EndDialog(kIdCancel); }

int Button::GetCheck() const { return dialog_.Wnd().GetCheck(id_); }
void Button::SetCheck(int state) { dialog_.Wnd().SetCheck(id_, state); }
void Button::EnableWindow(bool enable) { dialog_.Wnd().Enable(id_, enable); }
bool Button::IsWindowEnabled() const { return dialog_.Wnd().IsEnabled(id_); }

void ComboBox::ResetContent() { dialog_.Wnd().ComboReset(id_); }
int ComboBox::AddString(const std::string& item) { return dialog_.Wnd().ComboAdd(id_, item); }
int ComboBox::SetCurSel(int index) { return dialog_.Wnd().ComboSetSel(id_, index); }
int ComboBox::GetCurSel() const { return dialog_.Wnd().ComboGetSel(id_); }

Application::Application() { g_application = this; }
Application::~Application() {
    // A newer application may have taken the pointer; destroying the older one must not clear it.
    if (g_application == this) g_application = nullptr;
}
Application* Application::Current() { return g_application; }

}  // namespace fw
