/*
 * Turns the logging word into check marks when the dialog opens and back into a word on OK.
 * m_logging carries the value both ways: OnInitDialog reads it and OnOK writes it, so a dialog
 * left without OK keeps the owner's word.
 */
#include "log_config.h"

#include "res/resource.h"

namespace {
constexpr std::uint32_t kAppendBit = 0x80000000u;
std::uint32_t Bit(const fw::Button& b, unsigned shift) {
    return b.GetCheck() == fw::kChecked ? (1u << shift) : 0u;
}
}  // namespace

CLogConfig::CLogConfig()
    : fw::Dialog(IDD_LOG_CONFIG),
      m_overwrite(*this, IDC_LOG_OVERWRITE),
      m_append(*this, IDC_LOG_APPEND),
      m_data(*this, IDC_LOG_DATA),
      m_trace(*this, IDC_LOG_TRACE),
      m_error(*this, IDC_LOG_ERROR) {}

bool CLogConfig::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    // Bit 31 is the sign bit, so append mode makes the word negative.
    const bool append = m_logging < 0;
    m_append.SetCheck(append ? fw::kChecked : fw::kUnchecked);
    m_overwrite.SetCheck(append ? fw::kUnchecked : fw::kChecked);
    m_data.SetCheck((m_logging & 4) ? fw::kChecked : fw::kUnchecked);
    m_trace.SetCheck((m_logging & 2) ? fw::kChecked : fw::kUnchecked);
    m_error.SetCheck((m_logging & 1) ? fw::kChecked : fw::kUnchecked);
    return true;
}

void CLogConfig::OnCommand(int id) {
    switch (id) {
        case IDC_LOG_APPEND:
            // Both buttons are set by hand so that exactly one of the pair stays checked.
            m_append.SetCheck(fw::kChecked);
            m_overwrite.SetCheck(fw::kUnchecked);
            break;
        case IDC_LOG_OVERWRITE:
            m_append.SetCheck(fw::kUnchecked);
            m_overwrite.SetCheck(fw::kChecked);
            break;
        default:
            fw::Dialog::OnCommand(id);
    }
}

void CLogConfig::OnOK() {
    // Starting from zero drops bits that have no button. Append, data and error together give
    // 0x80000005.
    std::uint32_t word = 0;
    word |= Bit(m_error, 0);
    word |= Bit(m_trace, 1);
    word |= Bit(m_data, 2);
    word |= m_append.GetCheck() == fw::kChecked ? kAppendBit : 0u;
    m_logging = static_cast<std::int32_t>(word);
    fw::Dialog::OnOK();
}
