// The application object of the registration utility.
#pragma once

#include <string>

#include "entry.h"
#include "framework/dialog.h"

class CConfigApp : public fw::Application {
public:
    CConfigApp(const config::EntryEnv& env, std::string command_line);
    // Unregisters, or runs the main dialog; always false, so the process ends.
    bool InitInstance() override;

private:
    config::EntryEnv env_;
    std::string command_line_;
};
