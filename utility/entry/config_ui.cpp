/*
 * Carries out the main dialog's initialisation against an abstract window, so that the same steps
 * serve a real dialog and a run without one. InitialiseMainDialog registers the device through the
 * entry functions and shows the outcome on the window. HeadlessConfigUi passes it a
 * RecordingWindow, which notes the calls in a Record that LastRun hands out afterwards.
 */
#include "config_ui.h"

#include <cstring>

namespace config {

bool EndsWithUnattendedSwitch(const char* commandLine) {
    if (commandLine == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(commandLine);
    // The match is exact: the space is required, and "/M" or a trailing blank after the switch
    // does not count.
    return length >= 3 && std::strcmp(commandLine + length - 3, " /m") == 0;
}

bool InitialiseMainDialog(const EntryEnv& env, EntrySettings& settings, MainDialogWindow& window,
                          const char* commandLine) {
    window.AppendAboutItem();
    window.SetIcons();
    settings.newEntry = false;
    settings.logging = 0;
    const RegKey key = FindOrCreateEntry(env, settings);
    // Has to come before RefreshEntryAtStart, which writes settings.logging back; without this
    // read the stored logging word would be replaced by the 0 set above.
    ReadEntrySettings(env, key, settings);
    window.LoadControls(settings);
    const bool logging = settings.logging != 0;
    window.SetLoggingChecked(logging);
    window.EnableLoggingConfiguration(logging);
    if (settings.newEntry) {
        window.DisableCancel();  // the first registration cannot be cancelled
    }
    window.SetTitle(env.build.windowTitle);
    RefreshEntryAtStart(env, key, settings);
    // Picks up the values just rewritten, so that the controls show what the registry now holds.
    ReadEntrySettings(env, key, settings);
    window.LoadControls(settings);
    if (EndsWithUnattendedSwitch(commandLine)) {
        window.EndDialog(0);
        return false;
    }
    return true;
}

namespace {

class RecordingWindow : public MainDialogWindow {
public:
    explicit RecordingWindow(HeadlessConfigUi::Record& record) : record_(record) {}

    void AppendAboutItem() override { record_.aboutItemAppended = true; }
    void SetIcons() override { record_.iconsSet = true; }
    void LoadControls(const EntrySettings& settings) override {
        ++record_.controlLoads;
        record_.shown = settings;
    }
    void SetLoggingChecked(bool checked) override { record_.loggingChecked = checked; }
    void EnableLoggingConfiguration(bool enable) override { record_.loggingConfigurationEnabled = enable; }
    void DisableCancel() override { record_.cancelDisabled = true; }
    void SetTitle(const char* title) override { record_.title = title; }
    void EndDialog(int result) override {
        record_.ended = true;
        record_.endResult = result;
    }

private:
    HeadlessConfigUi::Record& record_;
};

}  // namespace

void HeadlessConfigUi::RunMainDialog(const EntryEnv& env, const char* commandLine) {
    // A fresh record, so that nothing from an earlier run shows through.
    record_ = Record{};
    RecordingWindow window(record_);
    EntrySettings settings;
    record_.wouldShow = InitialiseMainDialog(env, settings, window, commandLine);
    // Without a window the dialog ends here, unconfirmed: nothing is written.
    CloseEntry(env, settings);
}

}  // namespace config
