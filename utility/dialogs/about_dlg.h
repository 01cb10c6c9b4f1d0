// The About box: program file name, version and maker.
#pragma once

#include "framework/dialog.h"
#include "utility_texts.h"

class CAboutDlg : public fw::Dialog {
public:
    explicit CAboutDlg(const dravik::UtilityTexts& texts);
    bool OnInitDialog() override;

private:
    const dravik::UtilityTexts& texts_;
};
