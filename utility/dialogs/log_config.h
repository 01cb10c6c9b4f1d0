// The logging dialog: edits the logging word (bit 0 error, bit 1 trace, bit 2 data, bit 31 append).
#pragma once

#include <cstdint>

#include "framework/dialog.h"

class CLogConfig : public fw::Dialog {
public:
    CLogConfig();

    // Set by the owner before every run; holds the edited word after a run that ended with kIdOk.
    std::int32_t m_logging = 0;

    bool OnInitDialog() override;
    void OnCommand(int id) override;

protected:
    void OnOK() override;

private:
    fw::Button m_overwrite;
    fw::Button m_append;
    fw::Button m_data;
    fw::Button m_trace;
    fw::Button m_error;
};
