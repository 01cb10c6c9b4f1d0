// Schedule files: what a good file gives and why a bad one is refused.
#include "schedule_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using brivet::ScheduleEntryText;
using brivet::ScheduleText;

// Runs ParseSchedule on schedule texts held in memory and compares the whole result, or the exact
// error. Entry builds the expected lines and reads their frames with ParseFrameText, so these
// tests rely on the frame parser and check the layout around it: fields, comments, header
// instructions and line numbers.
ScheduleEntryText Entry(unsigned channel, uint32_t delay, uint32_t count, uint32_t interval, const std::string& frame) {
    ScheduleEntryText e;
    e.channel = channel;
    e.delay = delay;
    e.count = count;
    e.interval = interval;
    std::string error;
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(brivet::ParseFrameText(frame, &e.message, &error)) << error;
    return e;
}

struct Good {
    const char* name;
    std::string text;
    uint32_t iterations;
    bool critical;
    std::vector<ScheduleEntryText> entries;
};

TEST(ScheduleText, GoodFiles) {
    // A file without header lines runs one iteration and is not critical. Numbers may be decimal
    // or hex, so 0x10 becomes 16, and tabs or repeated spaces separate fields just as well.
    const Good cases[] = {
        {"one line", "ch1 0 1 0 7E0#0210030000000000\n", 1, false, {Entry(1, 0, 1, 0, "7E0#0210030000000000")}},
        {"everything",
         "# tester present every second, three rounds\n"
         "iterations 3\n"
         "critical\n"
         "\n"
         "ch1 10 5 1000 7E0#023E00   # the request\n"
         "\tch12  0x10 2 0 18DAF110#01.02\n",
         3,
         true,
         {Entry(1, 10, 5, 1000, "7E0#023E00"), Entry(12, 16, 2, 0, "18DAF110#0102")}},
        {"no trailing newline, no header", "iterations 0\nch255 1 1 1 -#AA", 0, false, {Entry(255, 1, 1, 1, "-#AA")}},
        {"32-bit limits", "ch1 4294967295 0xFFFFFFFF 0 1#", 1, false, {Entry(1, 0xFFFFFFFF, 0xFFFFFFFF, 0, "1#")}},
    };
    for (const Good& c : cases) {
        std::istringstream in(c.text);
        ScheduleText s;
        std::string error;
        ASSERT_TRUE(brivet::ParseSchedule(in, &s, &error)) << c.name << ": " << error;
        EXPECT_EQ(s.iterations, c.iterations) << c.name;
        EXPECT_EQ(s.critical, c.critical) << c.name;
        EXPECT_EQ(s.entries, c.entries) << c.name;
    }
}

struct Bad {
    std::string text, error;
};

TEST(ScheduleText, BadFilesNameTheLine) {
    const Bad cases[] = {
        {"", "no message lines (chN DELAY COUNT INTERVAL ID#DATA)"},
        {"# only a comment\niterations 2\n", "no message lines (chN DELAY COUNT INTERVAL ID#DATA)"},
        {"iterations\nch1 0 1 0 1#", "line 1: expected: iterations N"},
        {"iterations two\n", "line 1: expected: iterations N"},
        {"iterations 1\niterations 2\n", "line 2: iterations given twice"},
        {"critical yes\n", "line 1: critical takes no value"},
        {"ch1 0 1 0 1#\nch0 0 1 0 1#\n", "line 2: channel must be ch1..ch255"},
        {"ch256 0 1 0 1#\n", "line 1: channel must be ch1..ch255"},
        {"chX 0 1 0 1#\n", "line 1: channel must be ch1..ch255"},
        {"ch1 0 1 1#\n", "line 1: expected: chN DELAY COUNT INTERVAL ID#DATA"},
        {"ch1 0 1 0 1# 22\n", "line 1: expected: chN DELAY COUNT INTERVAL ID#DATA"},
        {"ch1 0 -1 0 1#\n", "line 1: DELAY, COUNT and INTERVAL must be numbers of 32 bits"},
        {"ch1 4294967296 1 0 1#\n", "line 1: DELAY, COUNT and INTERVAL must be numbers of 32 bits"},
        {"\n\nch1 0 1 0 7E0#1\n", "line 3: data bytes need two hex digits each"},
        {"ch1 0 1 0 #11\n", "line 1: expected: chN DELAY COUNT INTERVAL ID#DATA"},
        {"send ch1 1#\n", "line 1: unknown instruction 'send'"},
    };
    for (const Bad& c : cases) {
        std::istringstream in(c.text);
        ScheduleText s;
        // 77 differs from the default of 1, so a reset to defaults would show as well as a parsed
        // value.
        s.iterations = 77;
        std::string error;
        EXPECT_FALSE(brivet::ParseSchedule(in, &s, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(s.iterations, 77u) << "a refused file changes nothing";
    }
}

}  // namespace
