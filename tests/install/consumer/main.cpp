/*
 * Checks an installed library from outside: it builds against the headers, passes a command id
 * through a frame, and exits 0 only if the id returns and the versions agree.
 */
#include <zrbrivet/zrbrivet.h>

#include <iostream>
#include <string>

// Two steps, so that the argument is expanded before # quotes it.
#define ZR_TEXT(x) #x
#define ZR_NUMBER_TEXT(x) ZR_TEXT(x)

#if ZRBRIVET_VERSION < 50000
#error "the installed headers predate zrbrivet 5.0"
#endif

int main() {
    std::string version;
    zrLibGetVersion(&version);
    zrCmdFrame frame;
    frame.SetCmdID(0x40);
    unsigned char id = 0;
    frame.GetCmdID(&id);
    // The headers' version is the library's: its text is major.minor.
    const std::string headers = ZR_NUMBER_TEXT(ZRBRIVET_VERSION_MAJOR) "." ZR_NUMBER_TEXT(ZRBRIVET_VERSION_MINOR);
    std::cout << "zrbrivet " << version << " frame " << int{id} << " headers " << ZRBRIVET_VERSION_STRING << " c++ "
              << __cplusplus << "\n";
    return id == 0x40 && headers == version ? 0 : 1;
}
