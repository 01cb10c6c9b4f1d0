#pragma once
// A filter block with its fields set, for filters and responders.
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include "bytes.h"

namespace zrtest {

inline zrFilterblock Block(unsigned short offset, unsigned char type, unsigned char op, const Bytes& pattern,
                           const Bytes& mask) {
    zrFilterblock b;
    b.SetByteOffset(offset);
    b.SetDataType(type);
    b.SetOperator(op);
    EXPECT_TRUE(b.SetValues(static_cast<unsigned short>(pattern.size()), pattern.data(), mask.data()));
    return b;
}

}  // namespace zrtest
