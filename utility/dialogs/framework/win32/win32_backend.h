// The Win32 back end: real dialogs from the program's resources, run by the window system's modal loop.
#pragma once

#include <vector>

#include "framework/dialog.h"

namespace fw {

class Win32Window;

class Win32Backend : public Backend {
public:
    int RunModal(Dialog& dialog) override;
    std::string LoadText(unsigned id) override;
    IconHandle LoadIconResource(unsigned id) override;

private:
    std::vector<Win32Window*> stack_;  // running dialogs, innermost last: the owner of the next one
};

}  // namespace fw
