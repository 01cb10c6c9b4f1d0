/*
 * Turns hex text into bytes, joins byte vectors, and reads an object's last status into a
 * comparable pair of code and text. CaseName gives parameterised tests readable names.
 */
#pragma once

#include <zrbrivet/status.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace buildertest {

using Bytes = std::vector<unsigned char>;

// "03 01 00 ab" -> {0x03, 0x01, 0x00, 0xab}
inline Bytes Hex(const std::string& text) {
    // Whitespace separates the bytes, so "0301" would be one token and keep just its low byte,
    // 0x01.
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<unsigned char>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Status {
    unsigned int code;
    std::string text;
};

inline Status StatusOf(const zrBrivetLibObject& o) {
    Status s{};
    // No buffer length is passed, so 127 bytes must hold the text and its terminator.
    char text[127];
    o.GetLastOpStatus(&s.code, text);
    s.text = text;
    return s;
}

// Names parameterised cases after their case's name field.
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

}  // namespace buildertest
