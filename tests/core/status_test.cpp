/*
 * Checks how the library's base object keeps the outcome of its last operation: a numeric code
 * paired with a text composed from a built-in table and the caller's own words. A test writes a
 * status through the setter that Probe exposes, then reads it back through a getter, mostly by way
 * of TextOf. The same route covers truncation, null outputs and assignment between objects, and
 * the last test reads while two threads keep writing.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include "support/case_name.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Probe : zrBrivetLibObject {
    using zrBrivetLibObject::SetLastOpStatus;
    Probe() = default;
};

// The getter without a size argument may write 126 characters and a terminator, hence the 127
// bytes. Because of the fill with 'x', a text shorter than that ends only where the getter put its
// zero.
std::string TextOf(const zrBrivetLibObject& o, unsigned int* code = nullptr) {
    char text[127];
    std::memset(text, 'x', sizeof text);
    o.GetLastOpStatus(code, text);
    return text;
}

struct CompositionCase {
    unsigned int code;
    std::string callerText;
    std::string expected;
};
void PrintTo(const CompositionCase& c, std::ostream* os) { *os << c.code << " " << zrtest::Clipped(c.callerText); }

class StatusComposition : public testing::TestWithParam<CompositionCase> {};

// Codes 0 to 17 have a table text, and a non-empty caller text follows it after a colon and a
// space: 13 with "no response" gives "timed out: no response". From 18 up the caller text stands
// alone, even when it is empty.
TEST_P(StatusComposition, ComposesTableTextAndCallerText) {
    const auto& c = GetParam();
    Probe p;
    p.SetLastOpStatus(c.code, c.callerText);
    // No case uses 12345, so a getter that left the code unwritten would be noticed.
    unsigned int code = 12345;
    EXPECT_EQ(TextOf(p, &code), c.expected);
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusComposition,
    testing::Values(
        CompositionCase{0, "", "OK"}, CompositionCase{13, "", "timed out"},
        CompositionCase{13, "no response", "timed out: no response"},
        CompositionCase{999999, "Session not active.", "Session not active."}, CompositionCase{999999, "", ""},
        CompositionCase{18, "device says no", "device says no"},
        CompositionCase{10054, "TCP/IP session lost ", "TCP/IP session lost "},
        CompositionCase{4, "CMD_INIT failed: ", "invalid channel specified: CMD_INIT failed: "},
        CompositionCase{11, "Server registration failed: ", "authorization failed: Server registration failed: "},
        CompositionCase{17, "", "not enough room on disk"}, CompositionCase{1, "", "unknown error"},
        CompositionCase{2, "", "unrecognized command"}, CompositionCase{3, "", "unsupported"},
        CompositionCase{5, "", "invalid destination specified"}, CompositionCase{6, "", "invalid parameter(s)"},
        CompositionCase{7, "", "invalid message"}, CompositionCase{8, "", "invalid length field"},
        CompositionCase{9, "", "transmit failed"}, CompositionCase{10, "", "receive failed"},
        CompositionCase{12, "", "memory allocation error"}, CompositionCase{14, "", "unavailable"},
        CompositionCase{15, "", "buffer full"}, CompositionCase{16, "", "no such job"}));

TEST(Status, LongCallerTextIsCutTo126Characters) {
    Probe p;
    const std::string caller(200, 'a');
    p.SetLastOpStatus(6, caller);
    const std::string text = TextOf(p);
    EXPECT_EQ(text.size(), 126u);
    // The table text with its colon and space takes 22 characters, which leaves 126 - 22 = 104 for
    // the caller's text.
    EXPECT_EQ(text, "invalid parameter(s): " + std::string(104, 'a'));
}

TEST(Status, LongTextForCodeAbove17IsCutToo) {
    Probe p;
    p.SetLastOpStatus(999999, std::string(300, 'z'));
    EXPECT_EQ(TextOf(p), std::string(126, 'z'));
}

TEST(Status, SizedGetterCopiesAtMostSizeCharactersAndTerminates) {
    Probe p;
    p.SetLastOpStatus(13, "");
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    unsigned int code = 0;
    // The size counts characters without the terminator, so 5 writes six bytes and a buffer needs
    // room for size + 1.
    p.GetLastOpStatus(&code, buf, 5);
    EXPECT_EQ(code, 13u);
    EXPECT_EQ(std::memcmp(buf, "timed\0", 6), 0);
    EXPECT_EQ(buf[6], '#');  // nothing beyond the terminator is written
}

TEST(Status, SizedGetterWithLargeSizeCopiesWholeText) {
    Probe p;
    p.SetLastOpStatus(999999, std::string(126, 'q'));
    char buf[300];
    p.GetLastOpStatus(nullptr, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(126, 'q'));
}

TEST(Status, NullPointersAreSkipped) {
    Probe p;
    p.SetLastOpStatus(7, "x");
    unsigned int code = 0;
    p.GetLastOpStatus(&code, nullptr);
    EXPECT_EQ(code, 7u);
    char buf[127];
    p.GetLastOpStatus(nullptr, buf);
    EXPECT_STREQ(buf, "invalid message: x");
    // With both outputs null there is nothing to deliver, and the call must simply return.
    p.GetLastOpStatus(nullptr, nullptr, 10);
}

TEST(Status, NewObjectReportsOk) {
    Probe p;
    unsigned int code = 77;
    EXPECT_EQ(TextOf(p, &code), "OK");
    EXPECT_EQ(code, 0u);
}

TEST(Status, AssignmentCopiesCodeAndTextAndLeavesSource) {
    Probe a, b;
    a.SetLastOpStatus(14, "end");
    b = a;
    unsigned int code = 0;
    EXPECT_EQ(TextOf(b, &code), "unavailable: end");
    EXPECT_EQ(code, 14u);
    Probe c;
    // Assigning from an rvalue is expected to copy as well, so a still reports its text
    // afterwards.
    c = std::move(a);
    EXPECT_EQ(TextOf(c), "unavailable: end");
    EXPECT_EQ(TextOf(a), "unavailable: end");
}

TEST(Status, ShorterTextReplacesLongerOneCompletely) {
    Probe p;
    p.SetLastOpStatus(999999, std::string(100, 'L'));
    p.SetLastOpStatus(0, "");
    EXPECT_EQ(TextOf(p), "OK");
}

// An object shared by several threads: a status read while another thread's
// operation writes one is a whole pair, this thread's or the other's, never a
// code with the other's text or a text made of both.
TEST(Status, ReadWhileOtherThreadsWriteIsAWholePair) {
    Probe p;
    const std::string longText(120, 'L'), shortText = "s";
    // Setting a status before the threads start makes an early read match one of the two accepted
    // pairs instead of a fresh object's "OK".
    p.SetLastOpStatus(zrStatus::TimedOut, shortText);
    const std::string longWhole = "invalid parameter(s): " + longText.substr(0, 126 - 22);
    const std::string shortWhole = "timed out: s";
    std::atomic<bool> done{false};
    auto write = [&](unsigned int code, const std::string& text) {
        while (!done) p.SetLastOpStatus(code, text);
    };
    std::thread writers[2] = {std::thread(write, zrStatus::InvalidParameter, longText),
                              std::thread(write, zrStatus::TimedOut, shortText)};
    int torn = 0;
    std::string firstTorn;
    for (int i = 0; i < 200000 && torn == 0; ++i) {
        unsigned int code = 0;
        const std::string text = TextOf(p, &code);
        const bool whole = (code == zrStatus::InvalidParameter && text == longWhole) ||
                           (code == zrStatus::TimedOut && text == shortWhole);
        if (!whole && torn++ == 0) firstTorn = std::to_string(code) + " " + text;
    }
    // The writers loop until they see this flag, so it has to be set before the joins, which would
    // otherwise wait forever. The joins in turn must finish before p and done go out of scope.
    done = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(torn, 0) << "first torn read: " << firstTorn;
}

}  // namespace
