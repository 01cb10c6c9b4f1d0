#pragma once

#include <cstddef>
#include <string>

#include <zrbrivet/export.h>

// The library's version text "5.0": into a buffer of size bytes (cut to
// size - 1 characters and terminated; size 0 writes nothing), or into a string.
ZRBRIVET_API void zrLibGetVersion(char* text, size_t size);
ZRBRIVET_API void zrLibGetVersion(std::string* text);
