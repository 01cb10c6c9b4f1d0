// A Windows program includes <windows.h>, which makes DeleteFile and ReportEvent macros for their A
// or W functions. Whichever order it includes that header and the library's in, with or without
// UNICODE, its calls of zrBrivet::DeleteFile and zrUSDT::ReportEvent must reach the library's members
// (linked through the DLL's import library), and its own calls of the Windows functions must still
// reach Windows.
#include <gtest/gtest.h>

#include "calls.h"
#include "../support/case_name.h"

namespace {

struct OrderCase {
    const char* name;
    WindowsHeaderCalls (*calls)();
};
void PrintTo(const OrderCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class WindowsHeaderOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WindowsHeaderOrder, CollidingMembersReachTheLibrary) {
    const WindowsHeaderCalls c = GetParam().calls();
    EXPECT_FALSE(c.deleteFile.result);
    EXPECT_EQ(c.deleteFile.code, 6u);
    EXPECT_NE(c.deleteFile.text.find("No file given"), std::string::npos) << c.deleteFile.text;
    EXPECT_TRUE(c.reportKnownEvent.result);
    EXPECT_EQ(c.reportKnownEvent.code, 0u);
    EXPECT_FALSE(c.reportUnknownEvent.result);
    EXPECT_EQ(c.reportUnknownEvent.code, 6u);
}

TEST_P(WindowsHeaderOrder, TheProgramsWindowsCallsStillReachWindows) {
    const WindowsHeaderCalls c = GetParam().calls();
    EXPECT_FALSE(c.windowsDeleteFile);
    EXPECT_EQ(c.windowsDeleteFileError, 3u) << "ERROR_PATH_NOT_FOUND from the Windows DeleteFile";
    EXPECT_TRUE(c.windowsReportEvent);
}

INSTANTIATE_TEST_SUITE_P(Orders, WindowsHeaderOrder,
                         ::testing::Values(OrderCase{"WindowsFirst", CallsWithWindowsFirst},
                                           OrderCase{"WindowsLast", CallsWithWindowsLast},
                                           OrderCase{"WindowsFirstUnicode", CallsWithWindowsFirstUnicode},
                                           OrderCase{"WindowsLastUnicode", CallsWithWindowsLastUnicode}),
                         [](const ::testing::TestParamInfo<OrderCase>& param) { return std::string(param.param.name); });

}  // namespace
