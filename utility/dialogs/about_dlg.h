// The About box: program file name, version and maker.
#pragma once

#include "build_names.h"
#include "framework/dialog.h"

class CAboutDlg : public fw::Dialog {
public:
    explicit CAboutDlg(const config::BuildNames& build);
    bool OnInitDialog() override;

private:
    const config::BuildNames& build_;
};
