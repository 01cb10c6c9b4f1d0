#pragma once

// ZRBRIVET_API marks the classes and functions that the library exports by name.
// Inside the library build ZRBRIVET_BUILDING is defined; a user of the static
// test build defines ZRBRIVET_STATIC.
#if defined(ZRBRIVET_STATIC)
#define ZRBRIVET_API
#elif defined(_WIN32)
#if defined(ZRBRIVET_BUILDING)
#define ZRBRIVET_API __declspec(dllexport)
#else
#define ZRBRIVET_API __declspec(dllimport)
#endif
#else
#define ZRBRIVET_API __attribute__((visibility("default")))
#endif
