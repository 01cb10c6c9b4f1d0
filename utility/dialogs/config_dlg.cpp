/*
 * Shows and edits one device entry in a modal dialog. RunMainDialog builds the dialog, and
 * OnInitDialog hands m_settings and an InitWindow adapter to the shared initialisation, which
 * reaches the window through that adapter. Edits then gather in m_settings: results of the child
 * dialogs at once, text fields when OK is pressed, which also writes the entry. Cancel asks first
 * and writes nothing. RunMainDialog closes the entry after the modal run, so the dialog object has
 * to outlive its window.
 */
#include "config_dlg.h"

#include "about_dlg.h"
#include "res/resource.h"

namespace {
// What a fresh tick of the logging box stores; the logging dialog can change it afterwards.
constexpr std::uint32_t kLoggingOnWord = config::kLogError | config::kLogTrace | config::kLogData;
constexpr const char* kCancelWarning = "The current settings will not be used if cancelled.";
}  // namespace

// What the shared initialisation sequence does to this dialog's window.
class CConfigDlg::InitWindow : public config::MainDialogWindow {
public:
    explicit InitWindow(CConfigDlg& dlg) : dlg_(dlg) {}

    void AppendAboutItem() override {
        fw::Window& w = dlg_.Wnd();
        const std::string about = fw::CurrentBackend().LoadText(IDS_ABOUTBOX);
        // Checked before the separator is added, so a missing text does not leave a separator with
        // nothing below it.
        if (w.HasSystemMenu() && !about.empty()) {
            w.AppendSystemMenuSeparator();
            w.AppendSystemMenuItem(IDM_ABOUTBOX, about);
        }
    }
    void SetIcons() override {
        dlg_.Wnd().SetIcon(dlg_.m_hIcon, true);
        dlg_.Wnd().SetIcon(dlg_.m_hIcon, false);
    }
    // The sequence works on the dialog's own settings, so the controls are loaded from them.
    void LoadControls(const config::EntrySettings&) override { dlg_.UpdateData(false); }
    // Changes the box alone; m_settings.logging and the configure button do not follow, unlike in
    // OnLoggingCheck.
    void SetLoggingChecked(bool checked) override {
        dlg_.Wnd().SetCheck(IDC_LOGGING_ON, checked ? fw::kChecked : fw::kUnchecked);
    }
    void EnableLoggingConfiguration(bool enable) override { dlg_.Wnd().Enable(IDC_LOG_CONFIGURE, enable); }
    void DisableCancel() override { dlg_.m_cancel.EnableWindow(false); }
    void SetTitle(const char* title) override { dlg_.Wnd().SetTitle(title); }
    void EndDialog(int result) override { dlg_.EndDialog(result); }

private:
    CConfigDlg& dlg_;
};

// Loading the icon needs an installed back end, or CurrentBackend throws. A null command line
// becomes an empty one, since std::string must not be built from null.
CConfigDlg::CConfigDlg(const config::EntryEnv& env, const char* command_line)
    : fw::Dialog(IDD_CONFIG_DIALOG),
      m_cancel(*this, IDC_CANCEL),
      m_hIcon(fw::CurrentBackend().LoadIconResource(IDR_MAINFRAME)),
      env_(env),
      command_line_(command_line ? command_line : "") {}

// Order matters when saving, because a refused number stops the exchange. With "70x" as port, the
// address above it is already stored, while the port and the three fields below it keep their old
// member values.
void CConfigDlg::DoDataExchange(fw::DataExchange& dx) {
    dx.Text(IDC_CONFIG_APP, m_settings.configApplication);
    dx.Text(IDC_FUNCTION_LIBRARY, m_settings.functionLibrary);
    dx.Text(IDC_NAME, m_settings.name);
    dx.Text(IDC_PROTOCOLS, m_settings.protocolSummary);
    dx.Number(IDC_TIMESTAMP, m_settings.timestampResolution);
    dx.Text(IDC_IP_ADDRESS, m_settings.ipAddress);
    dx.Number(IDC_PORT, m_settings.port);
    dx.Text(IDC_API_VERSION, m_settings.apiVersion);
    dx.Text(IDC_PRODUCT_VERSION, m_settings.productVersion);
    dx.Text(IDC_VENDOR, m_settings.vendor);
}

bool CConfigDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    InitWindow window(*this);
    // The sequence may already end the dialog through window, which lives just for this call and
    // must not be kept.
    config::InitialiseMainDialog(env_, m_settings, window, command_line_.c_str());
    return true;
}

void CConfigDlg::OnCommand(int id) {
    switch (id) {
        case IDC_OK:
            OnOkButton();
            break;
        case IDC_CANCEL:
            OnCancelButton();
            break;
        case IDC_LOGGING_ON:
            OnLoggingCheck();
            break;
        case IDC_LOG_CONFIGURE:
            OnLoggingConfiguration();
            break;
        case IDC_PIN_CONFIGURE:
            OnPinSwitchingConfiguration();
            break;
        default:
            fw::Dialog::OnCommand(id);  // Enter, Escape and the close box
    }
}

// The base version would keep the dialog open after a refused number; this one stores the entry
// and closes.
void CConfigDlg::OnOK() { OnOkButton(); }

void CConfigDlg::OnCancel() { OnCancelButton(); }

void CConfigDlg::OnOkButton() {
    UpdateData(true);  // a refused port keeps its old value; the rest is stored all the same
    // The box has the last word: left unticked, it stores 0 even if m_settings still holds a
    // logging word.
    if (Wnd().GetCheck(IDC_LOGGING_ON) != fw::kChecked) m_settings.logging = 0;
    config::WriteEntrySettings(env_, m_settings.key, m_settings);
    EndDialog(0);
}

void CConfigDlg::OnCancelButton() {
    // Anything but OK in the warning returns to the open dialog with the edits intact.
    if (Wnd().ShowMessageBox(kCancelWarning, "Warning", fw::kMbOkCancel) != fw::kIdOk) return;
    // RunMainDialog calls CloseEntry again on the same settings, so that function has to accept an
    // entry it has already closed.
    config::CloseEntry(env_, m_settings);
    EndDialog(0);
}

void CConfigDlg::OnLoggingCheck() {
    const bool on = Wnd().GetCheck(IDC_LOGGING_ON) == fw::kChecked;
    Wnd().Enable(IDC_LOG_CONFIGURE, on);
    // Unticking forgets a choice made in the logging dialog; ticking again gives the full
    // kLoggingOnWord, not the earlier word.
    m_settings.logging = on ? kLoggingOnWord : 0;
}

void CConfigDlg::OnLoggingConfiguration() {
    m_logConfig.m_logging = static_cast<std::int32_t>(m_settings.logging);
    // Copied back on OK alone, so cancelling the logging dialog leaves the word as it was.
    if (m_logConfig.DoModal() == fw::kIdOk) m_settings.logging = static_cast<std::uint32_t>(m_logConfig.m_logging);
}

void CConfigDlg::OnPinSwitchingConfiguration() {
    // The pin dialog works on signed copies. The casts keep the bits, so 0xFFFFFFFF goes in as -1
    // and comes back unchanged.
    m_psConfig.m_pins6_14 = static_cast<std::int32_t>(m_settings.pins6_14);
    m_psConfig.m_pins3_11 = static_cast<std::int32_t>(m_settings.pins3_11);
    m_psConfig.m_pins12_13 = static_cast<std::int32_t>(m_settings.pins12_13);
    m_psConfig.m_pins1_9 = static_cast<std::int32_t>(m_settings.pins1_9);
    if (m_psConfig.DoModal() != fw::kIdOk) return;
    m_settings.pins6_14 = static_cast<std::uint32_t>(m_psConfig.m_pins6_14);
    m_settings.pins3_11 = static_cast<std::uint32_t>(m_psConfig.m_pins3_11);
    m_settings.pins12_13 = static_cast<std::uint32_t>(m_psConfig.m_pins12_13);
    m_settings.pins1_9 = static_cast<std::uint32_t>(m_psConfig.m_pins1_9);
}

bool CConfigDlg::OnSysCommand(unsigned command) {
    // Windows uses the low four bits of a system command itself, so they are masked off;
    // IDM_ABOUTBOX must have them clear to match.
    if ((command & 0xFFF0u) != IDM_ABOUTBOX) return false;
    CAboutDlg about(env_.build);
    about.DoModal();
    return true;
}

bool CConfigDlg::OnPaint() {
    fw::Window& w = Wnd();
    if (!w.IsIconic()) return false;
    auto paint = w.BeginPaint();
    paint->EraseIconBackground();
    const fw::Rect rc = w.ClientRect();
    // The added 1 rounds the margin up: a client width of 37 and an icon of 32 give (5 + 1) / 2 =
    // 3.
    const int x = (rc.Width() - w.IconWidth() + 1) / 2;
    const int y = (rc.Height() - w.IconHeight() + 1) / 2;
    paint->DrawIcon(x, y, m_hIcon);
    return true;
}

fw::IconHandle CConfigDlg::OnQueryDragIcon() { return m_hIcon; }

void DialogConfigUi::RunMainDialog(const config::EntryEnv& env, const char* command_line) {
    CConfigDlg dlg(env, command_line);
    // The result is not looked at, so the entry is closed even when the window could not be
    // created.
    dlg.DoModal();
    // OK and the unattended switch leave the entry open until here; the process ends next.
    config::CloseEntry(env, dlg.m_settings);
}
