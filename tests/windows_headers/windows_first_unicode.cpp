/*
 * Repeats the Windows-first order with UNICODE choosing the W functions.
 */
#define UNICODE
#define _UNICODE
#include <windows.h>

#include <zrbrivet/zrbrivet.h>

#define ZR_CALLS_NAME CallsWithWindowsFirstUnicode
#include "calls.inc"
