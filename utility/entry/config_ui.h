#pragma once

#include <string>

#include "entry.h"

// The main configuration dialog as the start-up routine uses it. A window
// system implements ConfigUi with a real modal dialog whose initialisation
// handler calls InitialiseMainDialog with a MainDialogWindow over its controls.
namespace config {

// What the main dialog's initialisation does to its window.
class MainDialogWindow {
public:
    virtual ~MainDialogWindow() = default;

    // Appends a separator and "&About" (command 16) to the system menu when the
    // window has one and the About string is not empty.
    virtual void AppendAboutItem() = 0;
    // Sets the application icon as big and small window icon.
    virtual void SetIcons() = 0;
    // Loads every field from the settings.
    virtual void LoadControls(const EntrySettings& settings) = 0;
    virtual void SetLoggingChecked(bool checked) = 0;
    // Enables or disables the "Configuration" button of the logging group.
    virtual void EnableLoggingConfiguration(bool enable) = 0;
    virtual void DisableCancel() = 0;
    virtual void SetTitle(const char* title) = 0;
    // Ends the modal dialog; it is not shown when this happens during initialisation.
    virtual void EndDialog(int result) = 0;
};

// True when the raw command line ends with the unattended switch " /m".
bool EndsWithUnattendedSwitch(const char* commandLine);

// The initialisation of the main dialog after the framework's own: registers the
// device (finds or creates the entry, rewrites the start-up values) and loads the
// controls. Returns false when the unattended switch ended the dialog.
bool InitialiseMainDialog(const EntryEnv& env, EntrySettings& settings, MainDialogWindow& window,
                          const char* commandLine);

// The window system behind the start-up routine.
class ConfigUi {
public:
    virtual ~ConfigUi() = default;
    // Creates the main dialog, runs it modally and destroys it. Its initialisation
    // runs InitialiseMainDialog.
    virtual void RunMainDialog(const EntryEnv& env, const char* commandLine) = 0;
};

// Runs the initialisation without a window. A dialog that would be shown ends
// at once without writing anything, as if closed with its close box and the
// warning answered OK.
class HeadlessConfigUi : public ConfigUi {
public:
    // What the initialisation did to the (absent) window.
    struct Record {
        bool aboutItemAppended = false;
        bool iconsSet = false;
        int controlLoads = 0;
        EntrySettings shown;  // the settings of the last load
        bool loggingChecked = false;
        bool loggingConfigurationEnabled = false;
        bool cancelDisabled = false;
        std::string title;
        bool ended = false;  // ended during initialisation
        int endResult = -1;
        bool wouldShow = false;
    };

    void RunMainDialog(const EntryEnv& env, const char* commandLine) override;

    const Record& LastRun() const { return record_; }

private:
    Record record_;
};

}  // namespace config
