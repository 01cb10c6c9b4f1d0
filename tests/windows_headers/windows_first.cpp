/*
 * Compiles the calls in calls.inc with the Windows macros already defined.
 */
#include <windows.h>

#include <zrbrivet/zrbrivet.h>

#define ZR_CALLS_NAME CallsWithWindowsFirst
#include "calls.inc"
