/*
 * Repeats the library-first order with UNICODE set before both headers.
 */
#define UNICODE
#define _UNICODE
#include <zrbrivet/zrbrivet.h>

#include <windows.h>

#define ZR_CALLS_NAME CallsWithWindowsLastUnicode
#include "calls.inc"
