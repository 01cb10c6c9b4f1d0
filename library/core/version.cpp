#include <zrbrivet/version.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr char kVersion[] = "5.0";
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
