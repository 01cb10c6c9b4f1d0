// Kestrune.exe: started by an installer with up to four arguments (uninstall key
// paths, "COPY_INI <file>", "UPDATE_UNWISE"); exit status 1 when an uninstaller ran.
#include "logic/remover.h"
#include "platform/win32/win32_platform.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    kestrune::Win32Platform platform;
    kestrune::Remover remover(platform);
    return remover.Run(args);
}
