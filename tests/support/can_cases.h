#pragma once
// The CAN identifier model as one table: which frame headers hold which
// identifier, and how candump text writes it. Every codec of the project that
// turns CAN messages into frames and back (the library's, the simulator's own,
// the tools' text) is tested against these rows, so that all of them put the
// same frame on the bus for the same message.

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace zrtest {

struct CanIdCase {
    const char* name;
    unsigned char header[5];
    size_t headerLength;
    bool isCan;         // the header holds a CAN identifier
    uint32_t value;     // its number (when isCan)
    bool extended;      // 29-bit (when isCan)
    const char* text;   // candump's form of the identifier (when isCan)
};

inline void PrintTo(const CanIdCase& c, std::ostream* os) { *os << c.name; }

inline constexpr CanIdCase kCanIdCases[] = {
    {"std_zero", {0x00, 0x00}, 2, true, 0x000, false, "000"},
    {"std_7E0", {0x07, 0xE0}, 2, true, 0x7E0, false, "7E0"},
    {"std_7DF", {0x07, 0xDF}, 2, true, 0x7DF, false, "7DF"},
    {"std_max", {0x07, 0xFF}, 2, true, 0x7FF, false, "7FF"},
    {"std_over", {0x08, 0x00}, 2, false, 0, false, ""},
    {"std_ffff", {0xFF, 0xFF}, 2, false, 0, false, ""},
    {"ext_7E0", {0x00, 0x00, 0x07, 0xE0}, 4, true, 0x7E0, true, "000007E0"},
    {"ext_zero", {0x00, 0x00, 0x00, 0x00}, 4, true, 0x0, true, "00000000"},
    {"ext_18DAF110", {0x18, 0xDA, 0xF1, 0x10}, 4, true, 0x18DAF110, true, "18DAF110"},
    {"ext_max", {0x1F, 0xFF, 0xFF, 0xFF}, 4, true, 0x1FFFFFFF, true, "1FFFFFFF"},
    {"ext_over", {0x20, 0x00, 0x00, 0x00}, 4, false, 0, false, ""},
    {"one_byte", {0x07}, 1, false, 0, false, ""},
    {"three_bytes", {0x00, 0x07, 0xE0}, 3, false, 0, false, ""},
    {"no_header", {0}, 0, false, 0, false, ""},
    {"five_bytes", {0x00, 0x00, 0x00, 0x07, 0xE0}, 5, false, 0, false, ""},
};

}  // namespace zrtest
