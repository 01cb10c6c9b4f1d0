// The pin switching dialog: the device channel (1 to 12) of each of four CAN pin pairs of the J1962
// connector.
#pragma once

#include <cstdint>

#include "framework/dialog.h"

class CPSConfig : public fw::Dialog {
public:
    CPSConfig();

    // Set by the owner before every run; hold the chosen channels after a run that ended with kIdOk
    // (0 for a row left without selection).
    std::int32_t m_pins12_13 = 0;
    std::int32_t m_pins3_11 = 0;
    std::int32_t m_pins6_14 = 0;
    std::int32_t m_pins1_9 = 0;

    bool OnInitDialog() override;

protected:
    void OnOK() override;

private:
    fw::ComboBox m_combo6_14;
    fw::ComboBox m_combo3_11;
    fw::ComboBox m_combo12_13;
    fw::ComboBox m_combo1_9;
};
