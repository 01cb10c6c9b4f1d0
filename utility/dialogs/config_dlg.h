// The utility's main window: registers the device at initialisation, shows the device entry, edits
// the server address and port, opens the logging and pin switching dialogs, and stores the settings
// on OK.
#pragma once

#include <string>

#include "config_ui.h"
#include "entry.h"
#include "framework/dialog.h"
#include "log_config.h"
#include "ps_config.h"

class CConfigDlg : public fw::Dialog {
public:
    CConfigDlg(const config::EntryEnv& env, const char* command_line);

    CLogConfig m_logConfig;
    CPSConfig m_psConfig;
    fw::Button m_cancel;
    config::EntrySettings m_settings;  // the new-entry flag is part of it
    fw::IconHandle m_hIcon;

    bool OnInitDialog() override;
    void OnCommand(int id) override;
    bool OnSysCommand(unsigned command) override;
    bool OnPaint() override;
    fw::IconHandle OnQueryDragIcon() override;

protected:
    void DoDataExchange(fw::DataExchange& dx) override;
    // Enter is the OK button; Escape and the close box are the Cancel button with its warning, even
    // while that button is disabled, so that no edit is dropped without a word.
    void OnOK() override;
    void OnCancel() override;

private:
    class InitWindow;
    void OnOkButton();
    void OnCancelButton();
    void OnLoggingCheck();
    void OnLoggingConfiguration();
    void OnPinSwitchingConfiguration();

    const config::EntryEnv& env_;
    std::string command_line_;
};

// Runs the main dialog for the start-up routine.
class DialogConfigUi : public config::ConfigUi {
public:
    void RunMainDialog(const config::EntryEnv& env, const char* command_line) override;
};
