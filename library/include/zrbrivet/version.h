#pragma once

#include <cstddef>
#include <string>

#include <zrbrivet/export.h>

// The version of these headers, for tests at compile time
// (#if ZRBRIVET_VERSION >= 50000). The library's run-time text is
// major.minor ("5.0"), as zrLibGetVersion gives it.
#define ZRBRIVET_VERSION_MAJOR 5
#define ZRBRIVET_VERSION_MINOR 0
#define ZRBRIVET_VERSION_PATCH 0
#define ZRBRIVET_VERSION_STRING "5.0.0"
// major * 10000 + minor * 100 + patch
#define ZRBRIVET_VERSION (ZRBRIVET_VERSION_MAJOR * 10000 + ZRBRIVET_VERSION_MINOR * 100 + ZRBRIVET_VERSION_PATCH)

// The library's version text "5.0": into a buffer of size bytes (cut to
// size - 1 characters and terminated; size 0 writes nothing), or into a string.
ZRBRIVET_API void zrLibGetVersion(char* text, size_t size);
ZRBRIVET_API void zrLibGetVersion(std::string* text);
