/*
 * Checks two value types, zrChannelSpeed and zrEventType, with no device involved. BuilderAccess
 * puts ids and data into the objects, and the public getters, comparisons, copies and moves are
 * then checked against what was put in. The helpers Preset and Event return filled objects by
 * value. Output buffers and counts are filled with marker values before many of the calls, so that
 * a byte written by mistake, or one left unwritten, shows up.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/builder_access.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/status.h"

namespace {

using zrtest::Bytes;
using zrtest::Hex;
using zrtest::StatusOf;
using zrbrivet::detail::BuilderAccess;

zrChannelSpeed Preset(unsigned char id, const Bytes& data) {
    zrChannelSpeed s;
    BuilderAccess::SetSpeed(s, id, data.data(), data.size());
    return s;
}

TEST(ChannelSpeed, WithoutDataBothGettersAreUnavailable) {
    zrChannelSpeed s;
    // The 0xAA bytes and the 99s are markers: a refused getter must leave the buffer, the count
    // and the size as they were, not zero them.
    unsigned char buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size_t copied = 99, size = 99;
    EXPECT_FALSE(s.GetIOCtlData(buf, sizeof buf, &copied));
    EXPECT_EQ(StatusOf(s).code, 14u);
    EXPECT_EQ(StatusOf(s).text, "unavailable");
    EXPECT_EQ(copied, 99u);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_FALSE(s.GetIOCtlDataSize(&size));
    EXPECT_EQ(StatusOf(s).code, 14u);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(BuilderAccess::SpeedId(s), 0);
}

// expectCopied is the smaller of the data size and bufferSize: four data bytes and a two-byte
// buffer give 2, while the same data and eight bytes give 4.
struct CopyCase {
    const char* name;
    Bytes data;
    size_t bufferSize;
    size_t expectCopied;
};
void PrintTo(const CopyCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ChannelSpeedCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ChannelSpeedCopy, CopiesAtMostTheBufferAndReportsTheCount) {
    const CopyCase& c = GetParam();
    zrChannelSpeed s = Preset(1, c.data);
    // One guard byte lies past the size passed to the getter, so an overrun by one is caught. It
    // also keeps the pointer non-null when bufferSize is 0, since a null buffer is refused with
    // status 6.
    Bytes buf(c.bufferSize + 1, 0xEE);
    size_t copied = 99;
    ASSERT_TRUE(s.GetIOCtlData(buf.data(), c.bufferSize, &copied));
    EXPECT_EQ(StatusOf(s).code, 0u);
    EXPECT_EQ(copied, c.expectCopied);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(copied)),
              Bytes(c.data.begin(), c.data.begin() + static_cast<long>(copied)));
    // Bytes from copied to the end, guard included, must still hold the marker. For LargerBuffer
    // these are indices 4 to 8.
    for (size_t i = copied; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " written";
    size_t size = 0;
    ASSERT_TRUE(s.GetIOCtlDataSize(&size));
    // The size getter reports all the data held, however little was copied: SmallerBuffer copies 2
    // bytes but has size 4.
    EXPECT_EQ(size, c.data.size());
}

// EmptyData succeeds with a count of 0, so data set with zero bytes counts as available, unlike a
// default object, which answers 14.
INSTANTIATE_TEST_SUITE_P(Cases, ChannelSpeedCopy,
                         ::testing::Values(CopyCase{"SmallerBuffer", Hex("01 02 03 04"), 2, 2},
                                           CopyCase{"LargerBuffer", Hex("01 02 03 04"), 8, 4},
                                           CopyCase{"ExactBuffer", Hex("0a 0b 0c"), 3, 3},
                                           CopyCase{"EmptyData", Bytes{}, 4, 0},
                                           CopyCase{"EmptyBuffer", Hex("01"), 0, 0}),
                         zrtest::CaseName());

TEST(ChannelSpeed, ComparisonUsesTheIdsOnlyAsUnsignedNumbers) {
    zrChannelSpeed a = Preset(2, Hex("01 02"));
    zrChannelSpeed b = Preset(2, Hex("ff"));
    // 200 tells unsigned from signed comparison: as a signed char it would be -56 and sort below
    // 2.
    zrChannelSpeed high = Preset(200, Hex("01 02"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a < high);
    EXPECT_TRUE(high > a);
    EXPECT_TRUE(a != high);
}

TEST(ChannelSpeed, CopiesOwnTheirDataAndStartWithStatusOk) {
    zrChannelSpeed original = Preset(3, Hex("11 22 33"));
    size_t size = 0;
    EXPECT_FALSE(zrChannelSpeed().GetIOCtlDataSize(&size));
    // Leaves status 6 in the original, so the zero status of the copies below shows that the
    // status is not copied with the data.
    ASSERT_FALSE(original.GetIOCtlData(nullptr, 3, nullptr));  // no buffer: refused
    ASSERT_EQ(StatusOf(original).code, 6u);

    zrChannelSpeed copy(original);
    EXPECT_EQ(StatusOf(copy).code, 0u);
    zrChannelSpeed assigned;
    assigned = original;
    EXPECT_EQ(StatusOf(assigned).code, 0u);
    BuilderAccess::SetSpeed(original, 9, Hex("99").data(), 1);  // the copies keep theirs

    for (zrChannelSpeed* s : {&copy, &assigned}) {
        unsigned char buf[8] = {};
        size_t copied = 0;
        ASSERT_TRUE(s->GetIOCtlData(buf, sizeof buf, &copied));
        EXPECT_EQ(Bytes(buf, buf + copied), Hex("11 22 33"));
        EXPECT_EQ(BuilderAccess::SpeedId(*s), 3);
    }
    const zrChannelSpeed& self = assigned;
    assigned = self;  // to itself: nothing changes
    EXPECT_EQ(BuilderAccess::SpeedId(assigned), 3);
}

// ---- zrEventType

Bytes Name19(const std::string& letters) {
    // The letters must number at most 19, because memcpy takes their full length. Shorter names
    // are padded with zeros: BUS_OFF gives seven letters and twelve zeros.
    Bytes b(19, 0);
    std::memcpy(b.data(), letters.data(), letters.size());
    return b;
}

// SetEvent gets a pointer without a length, so the vector must hold all 19 name bytes; Name19 sees
// to that.
zrEventType Event(unsigned char id, const Bytes& name19) {
    zrEventType e;
    BuilderAccess::SetEvent(e, id, reinterpret_cast<const char*>(name19.data()));
    return e;
}

TEST(EventType, DefaultIsIdZeroNotAssigned) {
    zrEventType e;
    EXPECT_EQ(e.GetId(), 0);
    EXPECT_EQ(e.GetMeaning(), "not assigned");
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    e.GetMeaning(buf, sizeof buf);
    EXPECT_STREQ(buf, "not assigned");
}

TEST(EventType, DeviceNameKeepsItsNineteenBytesAndCopiesLikeStrncpy) {
    const zrEventType e = Event(3, Name19("BUS_OFF"));
    EXPECT_EQ(e.GetId(), 3);
    const std::string whole = e.GetMeaning();
    EXPECT_EQ(whole.size(), 19u);
    // The string form keeps the padding, so it does not equal a plain "BUS_OFF"; callers who
    // compare names must allow for the twelve zeros.
    EXPECT_EQ(whole, std::string("BUS_OFF") + std::string(12, '\0'));
    std::string viaPointer = "previous";
    e.GetMeaning(&viaPointer);
    EXPECT_EQ(viaPointer, whole);

    char big[32];
    std::memset(big, 'x', sizeof big);
    e.GetMeaning(big, sizeof big);
    EXPECT_EQ(std::string(big, 7), "BUS_OFF");
    // Zeros go on to the end of the caller's buffer, bytes 7 to 31, well past the 19 bytes of the
    // name itself.
    for (size_t i = 7; i < sizeof big; ++i) EXPECT_EQ(big[i], '\0') << i;

    // The array is one byte longer than the size passed, so the surviving x proves that no
    // terminator was written behind the fourth letter.
    char small[5];
    std::memset(small, 'x', sizeof small);
    e.GetMeaning(small, 4);  // fills the four bytes, no terminator
    EXPECT_EQ(std::string(small, 5), "BUS_x");
}

TEST(EventType, NameOfNineteenLettersHasNoTerminator) {
    const zrEventType e = Event(7, Name19("ABCDEFGHIJKLMNOPQRS"));
    char buf[20];
    std::memset(buf, 'x', sizeof buf);
    e.GetMeaning(buf, 19);
    EXPECT_EQ(std::string(buf, 20), "ABCDEFGHIJKLMNOPQRSx");
}

TEST(EventType, ComparisonUsesTheIdsOnly) {
    const zrEventType a = Event(5, Name19("one"));
    const zrEventType b = Event(5, Name19("two"));
    // As a signed char 250 would be -6 and sort below 5. Its name equals that of the first object,
    // so the id alone must make the difference.
    const zrEventType c = Event(250, Name19("one"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c > a);
    EXPECT_FALSE(a > c);
}

TEST(EventType, CopyAndMoveCarryIdAndName) {
    const zrEventType source = Event(4, Name19("ERR_PASSIVE"));
    zrEventType copy(source);
    zrEventType moved(std::move(copy));
    zrEventType assigned;
    assigned = source;
    zrEventType moveAssigned;
    moveAssigned = zrEventType(source);
    // Covers move construction, copy assignment and move assignment; the copy constructor is
    // covered through the object that was moved from.
    for (const zrEventType* e : {&moved, &assigned, &moveAssigned}) {
        EXPECT_EQ(e->GetId(), 4);
        EXPECT_EQ(e->GetMeaning(), source.GetMeaning());
    }
}

}  // namespace
