#pragma once
// The last-operation status of a library object, read back for checks.
#include <zrbrivet/status.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zrtest {

struct Status {
    unsigned int code = 0;
    std::string text;
};

inline Status StatusOf(const zrBrivetLibObject& o) {
    Status s;
    char text[127] = {};
    o.GetLastOpStatus(&s.code, text);
    s.text = text;
    return s;
}

// The status text, and its code through *code when asked.
inline std::string StatusText(const zrBrivetLibObject& o, unsigned int* code = nullptr) {
    Status s = StatusOf(o);
    if (code) *code = s.code;
    return s.text;
}

inline std::ostream& operator<<(std::ostream& os, const Status& s) { return os << s.code << " " << s.text; }

}  // namespace zrtest

// Checks an object's status code and text.
#define EXPECT_STATUS(object, wantCode, wantText)                   \
    do {                                                            \
        const ::zrtest::Status s_ = ::zrtest::StatusOf(object);     \
        EXPECT_EQ(s_.code, (wantCode)) << s_.text;                  \
        EXPECT_EQ(s_.text, (wantText));                             \
    } while (0)
