// What one translation unit's calls of the colliding members returned.
#pragma once

#include <string>

struct CallStatus {
    bool result = false;
    unsigned int code = 0xFFFFFFFF;
    std::string text;
};

struct WindowsHeaderCalls {
    CallStatus deleteFile;          // zrBrivet::DeleteFile(nullptr)
    CallStatus reportKnownEvent;    // zrUSDT::ReportEvent(1, true)
    CallStatus reportUnknownEvent;  // zrUSDT::ReportEvent(7, true)
    bool windowsDeleteFile = true;  // the Windows function on a missing file
    unsigned long windowsDeleteFileError = 0;
    bool windowsReportEvent = false;  // the Windows function on an event source
};

WindowsHeaderCalls CallsWithWindowsFirst();
WindowsHeaderCalls CallsWithWindowsLast();
WindowsHeaderCalls CallsWithWindowsFirstUnicode();
WindowsHeaderCalls CallsWithWindowsLastUnicode();
