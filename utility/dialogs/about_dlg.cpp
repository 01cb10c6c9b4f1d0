#include "about_dlg.h"

#include "res/resource.h"

CAboutDlg::CAboutDlg(const dravik::UtilityTexts& texts) : fw::Dialog(IDD_ABOUTBOX), texts_(texts) {}

bool CAboutDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    Wnd().SetText(IDC_ABOUT_TEXT,
                  std::string(texts_.file_name) + "\r\n" + dravik::kVersionLine + "\r\n" + dravik::kMakerLine);
    return true;
}
