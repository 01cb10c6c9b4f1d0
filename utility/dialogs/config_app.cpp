/*
 * Passes the stored command line and environment to config::RunConfigApp, with the real dialog as
 * its user interface.
 */
#include "config_app.h"

#include "config_dlg.h"
#include "startup.h"

CConfigApp::CConfigApp(const config::EntryEnv& env, std::string command_line)
    : env_(env), command_line_(std::move(command_line)) {}

bool CConfigApp::InitInstance() {
    DialogConfigUi ui;
    return config::RunConfigApp(command_line_.c_str(), env_, ui);
}
