/*
 * Compiles the same calls with the library's header read first.
 */
#include <zrbrivet/zrbrivet.h>

#include <windows.h>

#define ZR_CALLS_NAME CallsWithWindowsLast
#include "calls.inc"
