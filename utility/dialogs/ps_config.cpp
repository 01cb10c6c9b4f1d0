/*
 * Lets the user pick a channel for each pin pair from four identical lists. The members holding
 * the channels are shown on opening and replaced on OK; in between, the choice lives in the combo
 * boxes.
 */
#include "ps_config.h"

#include <string>

#include "res/resource.h"

namespace {
constexpr int kChannels = 12;

// Selects the item of a channel number; a number outside 1 to 12 leaves the box without selection.
void Select(fw::ComboBox& box, std::int32_t channel) {
    box.SetCurSel(channel >= 1 && channel <= kChannels ? static_cast<int>(channel) - 1 : fw::kComboNone);
}
}  // namespace

CPSConfig::CPSConfig()
    : fw::Dialog(IDD_PS_CONFIG),
      m_combo6_14(*this, IDC_PINS_6_14),
      m_combo3_11(*this, IDC_PINS_3_11),
      m_combo12_13(*this, IDC_PINS_12_13),
      m_combo1_9(*this, IDC_PINS_1_9) {}

bool CPSConfig::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    for (fw::ComboBox* box : {&m_combo6_14, &m_combo3_11, &m_combo12_13, &m_combo1_9}) {
        box->ResetContent();
        // Item i - 1 holds channel i; Select and OnOK both rely on this order.
        for (int i = 1; i <= kChannels; ++i) box->AddString(std::to_string(i));
    }
    Select(m_combo1_9, m_pins1_9);
    Select(m_combo12_13, m_pins12_13);
    Select(m_combo3_11, m_pins3_11);
    Select(m_combo6_14, m_pins6_14);
    return true;
}

void CPSConfig::OnOK() {
    // Index 0 becomes channel 1 and index 11 channel 12; a box without selection gives 0.
    m_pins6_14 = m_combo6_14.GetCurSel() + 1;
    m_pins3_11 = m_combo3_11.GetCurSel() + 1;
    m_pins12_13 = m_combo12_13.GetCurSel() + 1;
    m_pins1_9 = m_combo1_9.GetCurSel() + 1;
    fw::Dialog::OnOK();
}
