#include "about_dlg.h"

#include <string>

#include "res/resource.h"

namespace {
constexpr const char* kVersionLine = "Version 3.03";
constexpr const char* kMakerLine = "Copyright (C) Korvane";
}  // namespace

// Keeps a reference, so build must outlive the dialog.
CAboutDlg::CAboutDlg(const config::BuildNames& build) : fw::Dialog(IDD_ABOUTBOX), build_(build) {}

bool CAboutDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    Wnd().SetText(IDC_ABOUT_TEXT, std::string(build_.utilityFile) + "\r\n" + kVersionLine + "\r\n" + kMakerLine);
    return true;
}
