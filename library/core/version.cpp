/*
 * Builds the headers' major.minor version as text at compile time and hands it out, cut to a
 * caller's buffer or as a whole string.
 */
#include <zrbrivet/version.h>

#include <algorithm>
#include <cstring>

// Needs the second macro around it: # alone would quote the macro's name, not its number.
#define ZR_TEXT(x) #x
#define ZR_NUMBER_TEXT(x) ZR_TEXT(x)

namespace {
// The headers' major.minor: "5.0".
constexpr char kVersion[] = ZR_NUMBER_TEXT(ZRBRIVET_VERSION_MAJOR) "." ZR_NUMBER_TEXT(ZRBRIVET_VERSION_MINOR);
}

void zrLibGetVersion(char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    const size_t n = std::min(size - 1, sizeof(kVersion) - 1);
    std::memcpy(text, kVersion, n);
    text[n] = '\0';
}

void zrLibGetVersion(std::string* text) {
    if (text) *text = kVersion;
}
