#pragma once
// The numeric fields of one 80-byte channel block of a configuration response
// (bytes 44 to 51 and 72 to 79), each with a value no other field has, and the
// check that a channel record carries them in host order: a field read from the
// wrong offset or in the wrong byte order shows.
#include <zrbrivet/session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zrtest {

inline void PutChannelNumbers(uint8_t* block) {
    const uint8_t lengths[] = {0x12, 0x34, 0x56, 0x78,  // valid header lengths
                               0x01, 0x02, 0x03, 0x04};  // data max, data min
    const uint8_t kinds[] = {9, 8, 7, 6,                 // type, subtype, channel number, slot
                             0xAB, 0xCD, 0x00, 0x10};    // extra max, extra min
    std::copy(std::begin(lengths), std::end(lengths), block + 44);
    std::copy(std::begin(kinds), std::end(kinds), block + 72);
}

inline void ExpectChannelNumbers(const zrChannelInfo& ch) {
    EXPECT_EQ(ch.validHeaderLengths, 0x12345678u);
    EXPECT_EQ(ch.dataMaxLength, 0x0102);
    EXPECT_EQ(ch.dataMinLength, 0x0304);
    EXPECT_EQ(ch.type, 9);
    EXPECT_EQ(ch.subtype, 8);
    EXPECT_EQ(ch.channelNumber, 7);
    EXPECT_EQ(ch.slot, 6);
    EXPECT_EQ(ch.extraMaxLength, 0xABCD);
    EXPECT_EQ(ch.extraMinLength, 0x0010);
}

}  // namespace zrtest
