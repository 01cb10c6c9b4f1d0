#pragma once
// Names parameterised cases after their case's name (or label) field, and prints them
// the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zrtest {

template <class T>
std::string CaseLabel(const T& c) {
    if constexpr (requires { c.name; }) return std::string(c.name);
    else return std::string(c.label);
}

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return CaseLabel(p.param);
    }
};

// GoogleTest shows a parameter it cannot print as its raw bytes, in --gtest_list_tests and
// so in CTest's test names: long, and different in every build. A case table's type gets a
// printer in its own namespace, found by argument-dependent lookup:
//   void PrintTo(const Case& c, std::ostream* os) { zrtest::PrintCase(c, os); }
template <class T>
void PrintCase(const T& c, std::ostream* os) {
    *os << CaseLabel(c);
}

// For cases without a name: a text field as a short one-line label, printable ASCII as it
// is and other bytes as \xNN, cut after `most` characters.
inline std::string Clipped(std::string_view text, std::size_t most = 40) {
    std::string out;
    for (unsigned char ch : text) {
        if (out.size() >= most) return out + "...";
        if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        }
    }
    return out;
}

inline std::string Clipped(const std::vector<std::string>& words, std::size_t most = 40) {
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    return Clipped(joined, most);
}

// {0x18, 0xda} -> "18DA"
inline std::string HexText(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

}  // namespace zrtest
