// brivet play (candump logs onto the channels) and brivet gen (generated
// frames): the log reader, and both against the simulator with a dumping
// client, as another terminal would see them.
#include "cli_fixture.h"
#include "scratch.h"
#include "replay_log.h"
#include "support/case_name.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using clitest::Result;
using Bytes = std::vector<uint8_t>;

// ---- the log reader ----------------------------------------------------------------------

struct GoodLog {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique in the suite and hold only letters, digits and underscores.
    const char* name;
    std::string text;
    std::vector<brivet::LoggedFrame> frames;
    uint64_t remote, error;
};
// GoogleTest finds this overload by the type of its argument when it prints a parameter, so it has
// to stay in the namespace of GoodLog.
void PrintTo(const GoodLog& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class ReplayLogGood : public ::testing::TestWithParam<GoodLog> {};

TEST_P(ReplayLogGood, ReadsEveryFrameLine) {
    std::istringstream in(GetParam().text);
    brivet::ReplayLog log;
    std::string error;
    ASSERT_TRUE(brivet::ReadReplayLog(in, &log, &error)) << error;
    // Must be an ASSERT: the loop below indexes both lists with the same i.
    ASSERT_EQ(log.frames.size(), GetParam().frames.size());
    for (size_t i = 0; i < log.frames.size(); ++i) {
        const auto& got = log.frames[i];
        const auto& want = GetParam().frames[i];
        // The fraction counts from the left, it is not a number of microseconds: "(0000000001.5)"
        // is 1500000, and "(7.1234567)" loses its last digit and gives 7123456.
        EXPECT_EQ(got.timeUs, want.timeUs) << i;
        EXPECT_EQ(got.interface, want.interface) << i;
        EXPECT_EQ(got.message, want.message) << i;
        EXPECT_EQ(got.line, want.line) << i;
    }
    EXPECT_EQ(log.remote, GetParam().remote);
    EXPECT_EQ(log.error, GetParam().error);
}

// The length of the header carries the identifier format, two bytes for 11 bits and four for 29.
// "123" is therefore {0x01, 0x23} and "00000123" is {0, 0, 0x01, 0x23}; giving the short form for
// the second would fail the comparison.
brivet::LoggedFrame Logged(int64_t us, const char* interface, Bytes header, Bytes data, size_t line) {
    brivet::LoggedFrame f;
    f.timeUs = us;
    f.interface = interface;
    f.message.header = std::move(header);
    f.message.data = std::move(data);
    f.line = line;
    return f;
}

// The longest line is "#" and kMaxLogLine - 1 further characters. Its newline is not counted, so
// it just fits; ReplayLogBad has the same line with one character more.
INSTANTIATE_TEST_SUITE_P(
    Play, ReplayLogGood,
    ::testing::Values(
        GoodLog{"OursBothFormats",
                "(1715000000.123456) ch1 7E0#0210030000000000\n(1715000000.200000) ch2 18DAF110#021001\n",
                {Logged(1715000000123456, "ch1", {0x07, 0xE0}, {2, 0x10, 3, 0, 0, 0, 0, 0}, 1),
                 Logged(1715000000200000, "ch2", {0x18, 0xDA, 0xF1, 0x10}, {2, 0x10, 1}, 2)},
                0, 0},
        // candump -l: direction flag after the frame; an empty frame; CR LF.
        GoodLog{"CandumpWithFlagsAndCrLf",
                "(0000000001.000001) can0 123# R\r\n(0000000001.5) vcan1 00000123#11 T\r\n",
                {Logged(1000001, "can0", {0x01, 0x23}, {}, 1), Logged(1500000, "vcan1", {0, 0, 0x01, 0x23}, {0x11}, 2)},
                0, 0},
        // Other lines are ignored; remote and error frames are counted.
        GoodLog{"CommentsRemoteAndError",
                "# a comment\n\n(1.0) can0 123#R\n(2.0) can0 123#R8\n(3.0) can0 20000080#0000000000000000\n"
                "(4.0) can0 7FF#01\n",
                {Logged(4000000, "can0", {0x07, 0xFF}, {1}, 6)}, 2, 1},
        // CAN FD: the data after the flags digit.
        GoodLog{"CanFd", "(5.25) can0 123##1112233445566778899\n",
                {Logged(5250000, "can0", {0x01, 0x23}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}, 1)},
                0, 0},
        // More than six digits of fraction are cut to microseconds.
        GoodLog{"LongFraction", "(7.1234567) can0 123#\n", {Logged(7123456, "can0", {0x01, 0x23}, {}, 1)}, 0, 0},
        // A line of the longest length read, and a last line without newline.
        GoodLog{"LongestLineAndNoNewlineAtTheEnd", "#" + std::string(brivet::kMaxLogLine - 1, 'x') + "\n(8.0) can0 123#01",
                {Logged(8000000, "can0", {0x01, 0x23}, {1}, 2)}, 0, 0}),
    [](const auto& param) { return std::string(param.param.name); });

struct BadLog {
    // A std::string and not a C string, because one row holds a megabyte of NUL bytes, which a C
    // string would end at the first.
    std::string text;
    const char* error;
};
// Clipped, since the parameter may be a line of a megabyte that would otherwise land in the test
// output.
void PrintTo(const BadLog& c, std::ostream* os) { *os << zrtest::Clipped(c.text); }

class ReplayLogBad : public ::testing::TestWithParam<BadLog> {};

TEST_P(ReplayLogBad, NamesTheLine) {
    std::istringstream in(GetParam().text);
    brivet::ReplayLog log;
    std::string error;
    EXPECT_FALSE(brivet::ReadReplayLog(in, &log, &error));
    // The whole message is compared, so wording, line number and the quoting of control bytes are
    // all fixed here. A changed text in the reader needs its row changed as well.
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Play, ReplayLogBad,
    ::testing::Values(
        BadLog{"(1.0) can0\n", "line 1: not a candump log line: (TIME) INTERFACE ID#DATA"},
        BadLog{"x\n(1.0) can0 123#00 T extra\n", "line 2: not a candump log line: (TIME) INTERFACE ID#DATA"},
        BadLog{"(1.x) can0 123#00\n", "line 1: bad time '(1.x)'"},
        BadLog{"(1.) can0 123#00\n", "line 1: bad time '(1.)'"},
        BadLog{"(1.0 can0 123#00\n", "line 1: bad time '(1.0'"},
        BadLog{"(1.0) can0 12300\n", "line 1: '12300' is no ID#DATA"},
        BadLog{"(1.0) can0 800#00\n",
               "line 1: '800#00': an 11-bit identifier goes up to 7FF (eight digits make a 29-bit one)"},
        BadLog{"(1.0) can0 123#0G\n", "line 1: '123#0G': data bytes need two hex digits each"},
        // Words from the file are quoted cut short, with control bytes written out.
        BadLog{"(1.0) can0 12\x1B[2J3#00\n", "line 1: '12\\x1B[2J3#00': identifier has a non-hex character '\\x1B'"},
        BadLog{"(1.0) can0 123#0\x07\n", "line 1: '123#0\\x07': data bytes need two hex digits each"},
        BadLog{"(1.0) can0 123#\x07\x07\n", "line 1: '123#\\x07\\x07': data has a non-hex character '\\x07'"},
        BadLog{"(1\r.0) can0 123#00\n", "line 1: bad time '(1\\x0D.0)'"},
        BadLog{"(1.0) can0 " + std::string(5000, 'Z') + "\n", "line 1: 'ZZZZZZZZZZZZZZZZZZZZZZZZ...' is no ID#DATA"},
        BadLog{"(1.0) can0 \xC3\xA9#00\n", "line 1: '\\xC3\\xA9#00': identifier has a non-hex character '\\xC3'"},
        // Lines longer than the reader takes, with or without a newline, are refused with their number.
        BadLog{"(1.0) can0 123#00\n#" + std::string(brivet::kMaxLogLine, 'x') + "\n", "line 2: longer than 32768 characters"},
        BadLog{"(1.0) can0 123#00\n\n" + std::string(1 << 20, '\0'), "line 3: longer than 32768 characters"}));

// ---- against the simulator ---------------------------------------------------------------

using clitest::Scratch;

// getline drops the line ends, and a newline at the very end adds no empty entry, so the size of
// the result is the number of frames a dump printed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The display line without its time: "ch1  7E0   [3]  02 3E 00".
std::string Untimed(const std::string& line) {
    // Cuts after the first ')' and the blanks that follow it. A line without one comes back whole,
    // so an unexpected message shows up in the failed comparison.
    const size_t close = line.find(')');
    return close == std::string::npos ? line : line.substr(line.find_first_not_of(' ', close + 1));
}

// StartDump runs a dump on its own thread, the test then sends, and Dumped collects the output.
// Each StartDump needs one Dumped before the test ends, because destroying a std::thread that is
// still joinable terminates the program. Between the two calls use EXPECT rather than ASSERT, as
// an ASSERT would leave the test without the join.
class Traffic : public clitest::CliTest {
protected:
    // A dump of the channels in its own session, until it has shown count frames.
    void StartDump(const std::vector<std::string>& channels, size_t count) {
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), channels.begin(), channels.end());
        // The count ends the dump as soon as the expected frames are there. The duration ends it
        // when frames are missing, so that the join in Dumped returns and the test fails instead
        // of hanging.
        args.insert(args.end(), {"--count", std::to_string(count), "--duration", "20000"});
        // args is captured by value because StartDump returns while the thread still runs, and its
        // local vector is gone by then.
        m_dump = std::thread([this, args] { m_dumped = Brivet(args); });
        // Each dumped channel is opened (CMD_INIT) before frames may come.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // Counted anew in each round from everything the simulator has recorded. Carrying the
            // sum over would count the same command again and report the channels open too early.
            size_t opened = 0;
            // A channel may be given with more behind a comma, and only the part before it is the
            // number. stoi needs that part to start with digits, so tests pass "1" here and not
            // "ch1".
            for (const std::string& c : channels)
                opened += Commands(brivetsim::kDestChannel, static_cast<uint8_t>(std::stoi(c.substr(0, c.find(',')))),
                                   brivetsim::kCmdInit)
                              .size();
            if (opened >= channels.size()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Records the failure and returns with the thread still running, so the test goes on and
        // Dumped has to be called all the same.
        ADD_FAILURE() << "the dump did not open its channels";
    }
    Result Dumped() {
        // The dump thread writes m_dumped without a lock; joining first is what makes the read
        // below it well defined. A second call without a new StartDump would join a thread that is
        // no longer joinable, which throws.
        m_dump.join();
        return m_dumped;
    }
    // The data frames the clients sent to the channels, as (channel, header+data).
    std::vector<std::pair<int, Bytes>> SentToBus() const {
        std::vector<std::pair<int, Bytes>> sent;
        for (const auto& r : sim->Record()) {
            const auto& f = r.frame;
            // The record also holds commands, so only data frames addressed to a channel are kept.
            // Bodies under 16 bytes are passed over, because the lengths read below would lie
            // outside the shortest ones.
            if (f.type != brivetsim::kData || f.dest != brivetsim::kDestChannel || f.body.size() < 16) continue;
            // The header length is byte 0 and the data length is bytes 2 and 3, high byte first.
            // Header and data follow one another from byte 16: for 123#01 the lengths are 2 and 1,
            // and bytes 16 to 18 are 01 23 01.
            const size_t header = f.body[0], data = size_t{f.body[2]} << 8 | f.body[3];
            sent.emplace_back(f.destChannel, Bytes(f.body.begin() + 16, f.body.begin() + 16 + header + data));
        }
        return sent;
    }

    // What the clients sent is on its way to the simulator after they have ended: waits until it
    // has n data frames (or 10 s) and returns them.
    std::vector<std::pair<int, Bytes>> WaitForSent(size_t n) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto sent = SentToBus();
        // Running out of time is not reported here: the list is returned as it stands, so callers
        // check its size. It can also be longer than n when more frames have arrived. With n = 0
        // it returns without waiting.
        while (sent.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sent = SentToBus();
        }
        return sent;
    }

    std::thread m_dump;
    Result m_dumped;
    Scratch scratch;
};

TEST_F(Traffic, PlayedLogReachesAnotherClientsDumpInOrder) {
    const std::string log = scratch.Write("bench.log",
                                          "(1715000000.000000) can0 123#11\n"
                                          "(1715000000.010000) can1 18DAF110#0210\n"
                                          "(1715000000.020000) can2 456#33\n"  // not assigned: not played
                                          "(1715000000.030000) can0 7FF#\n");
    // The dump must be listening before play starts, or the first frames would be missed. It waits
    // for three frames, since the can2 line of the log is left out.
    StartDump({"1", "2"}, 3);
    // Both ways to name a channel in an assignment, the bare number and the "ch" form.
    const Result r = Brivet({"play", log, "1=can0", "ch2=can1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Leaving out an unassigned interface is a notice on the error output, not a failure: the exit
    // code above is still 0.
    EXPECT_EQ(r.err, "brivet: not played: 1 frame of an interface not assigned\n");
    const Result d = Dumped();
    EXPECT_EQ(d.code, 0) << d.err;
    const auto lines = Lines(d.out);
    ASSERT_EQ(lines.size(), 3u) << d.out;
    EXPECT_EQ(Untimed(lines[0]), "ch1  123   [1]  11");
    EXPECT_EQ(Untimed(lines[1]), "ch2  18DAF110   [2]  02 10");
    EXPECT_EQ(Untimed(lines[2]), "ch1  7FF   [0]");
}

TEST_F(Traffic, PlayWithoutAssignmentsTakesChannelNamesAndLoops) {
    const std::string log = scratch.Write("ours.log", "(10.0) ch3 123#01\n(10.1) ch1 7E8#02\n");
    const Result r = Brivet({"play", log, "-l", "3", "-t"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto sent = WaitForSent(6);
    ASSERT_EQ(sent.size(), 6u);
    // Three passes over two lines make six frames. Stepping by two checks that every pass sends
    // ch3 before ch1, in the order of the log.
    for (size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(sent[i], (std::pair<int, Bytes>{3, {0x01, 0x23, 0x01}})) << i;
        EXPECT_EQ(sent[i + 1], (std::pair<int, Bytes>{1, {0x07, 0xE8, 0x02}})) << i;
    }
}

TEST_F(Traffic, FastPlayDoesNotSleepTheLogsGapsAndTimedPlayKeepsThem) {
    // Ten seconds of log.
    std::string text;
    // Eleven lines one second apart, from 1000 to 1010. i % 10 keeps the data at two hex digits,
    // so the last line carries 00 again.
    for (int i = 0; i <= 10; ++i) text += "(" + std::to_string(1000 + i) + ".000000) ch1 123#0" + std::to_string(i % 10) + "\n";
    const std::string slow = scratch.Write("slow.log", text);
    auto start = std::chrono::steady_clock::now();
    Result r = Brivet({"play", slow, "--fast"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Half of the ten seconds the log spans: wide enough for a slow machine, yet out of reach if
    // the gaps were slept. The count below makes sure the speed does not come from dropped frames.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(WaitForSent(11).size(), 11u);
    // Its own spacing: 0.4 s of log takes at least that long.
    const std::string paced = scratch.Write("paced.log", "(1.0) ch1 123#01\n(1.2) ch1 123#02\n(1.4) ch1 123#03\n");
    start = std::chrono::steady_clock::now();
    r = Brivet({"play", paced});
    EXPECT_EQ(r.code, 0) << r.err;
    // Only a lower bound: the two gaps of 0.2 s have to be kept, while a busy machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    // -s leaves out the long gap: ten seconds of log in well under that.
    start = std::chrono::steady_clock::now();
    // The gap of ten seconds is longer than the one second given with -s and is left out.
    r = Brivet({"play", scratch.Write("gap.log", "(1.0) ch1 123#01\n(11.0) ch1 123#02\n"), "-s", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Traffic, PlayStopsWhenAskedTo) {
    // The gap of 99 seconds makes sure the play is still waiting for its second frame when the
    // stop comes.
    const std::string log = scratch.Write("long.log", "(1.0) ch1 123#01\n(100.0) ch1 123#02\n");
    brivet::StopFlag stop;
    Result r;
    const auto start = std::chrono::steady_clock::now();
    // r is written by this thread and read by the test only after the join below.
    std::thread play([&] { r = Brivet({"play", log}, "brivet", &stop); });
    ASSERT_EQ(WaitForSent(1).size(), 1u);
    // Gives the play time to go from sending the first frame into its wait, so that the stop has
    // to interrupt a wait and not just be seen before one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    play.join();
    // Being stopped on request counts as a normal end, so the code is 0.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(SentToBus().size(), 1u);
}

struct PlayRefusal {
    const char* name;
    std::string log;
    std::vector<std::string> args;
    // In these rows 2 stands for a bad log or argument, found without the device, and 1 for a
    // channel the device itself refuses.
    int code;
    std::string error;  // after "brivet: "; FILE stands for the log's path
};
void PrintTo(const PlayRefusal& c, std::ostream* os) { zrtest::PrintCase(c, os); }

// The parameter comes in through WithParamInterface because CliTest is already a test fixture;
// TestWithParam would bring in a second testing::Test base.
class PlayRefused : public clitest::CliTest, public ::testing::WithParamInterface<PlayRefusal> {};

TEST_P(PlayRefused, BeforeAnyFrameGoesOut) {
    Scratch scratch;
    const std::string path = scratch.Write("refused.log", GetParam().log);
    std::vector<std::string> args = {"play", path};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Result r = Brivet(args);
    EXPECT_EQ(r.code, GetParam().code);
    std::string expected = "brivet: " + GetParam().error + "\n";
    // Replaces the first FILE only, so a row can name the path once. The path is known only after
    // the scratch file is written and cannot stand in the table.
    if (const size_t at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, path);
    EXPECT_EQ(r.err, expected);
    // Only data frames are forbidden. Commands may have reached the device, as in NoSuchChannel,
    // where the refusal is the device's own answer.
    for (const auto& rec : sim->Record()) EXPECT_NE(rec.frame.type, brivetsim::kData) << "a frame went out";
}

// Several rows put a good line before the bad one, so a play that sent while it was still reading
// would be caught by the check for data frames. In TooLongForTheChannel the first digit after "##"
// is the flags digit, and the 18 digits behind it are the nine bytes of the message.
INSTANTIATE_TEST_SUITE_P(
    Play, PlayRefused,
    ::testing::Values(
        PlayRefusal{"ForeignInterfaceWithoutAssignment", "(1.0) ch1 123#01\n(2.0) can0 123#02\n", {}, 2,
                    "FILE: line 2: the interface can0 is no channel of the device: assign it, e.g. 1=can0"},
        PlayRefusal{"TooLongForTheChannel", "(1.0) ch1 123#01\n(2.0) ch1 123##1112233445566778899\n", {}, 2,
                    "FILE: line 2: ch1 cannot carry 9 data bytes (it takes 0 to 8)"},
        PlayRefusal{"NoSuchChannel", "(1.0) can0 123#01\n", {"9=can0"}, 1,
                    "ch9: status 4: invalid channel specified (the device has ch1 ch2 ch3 ch4)"},
        PlayRefusal{"BadLine", "(1.0) ch1 123#01\n(x) ch1 123#01\n", {}, 2, "FILE: line 2: bad time '(x)'"},
        PlayRefusal{"BadAssignment", "(1.0) ch1 123#01\n", {"can0"}, 2,
                    "bad assignment 'can0' (CH=INTERFACE, e.g. 1=can0 or 2=ch1)"},
        PlayRefusal{"AssignedTwice", "(1.0) ch1 123#01\n", {"1=can0", "2=can0"}, 2,
                    "the interface can0 is assigned twice"},
        PlayRefusal{"BadLoopCount", "(1.0) ch1 123#01\n", {"-l", "0"}, 2,
                    "bad -l '0' (a count from 1, or i for ever)"},
        PlayRefusal{"SkipZero", "(1.0) ch1 123#01\n", {"-s", "0"}, 2,
                    "bad -s '0': gaps longer than S seconds are left out, S above 0 (without -s none is)"},
        PlayRefusal{"SkipNegative", "(1.0) ch1 123#01\n", {"-s", "-1.5"}, 2,
                    "bad -s '-1.5': gaps longer than S seconds are left out, S above 0 (without -s none is)"},
        PlayRefusal{"SkipNotANumber", "(1.0) ch1 123#01\n", {"-s", "nan"}, 2,
                    "bad -s 'nan': gaps longer than S seconds are left out, S above 0 (without -s none is)"},
        PlayRefusal{"InterfaceWithControlBytes", "(1.0) ch1 123#01\n(2.0) c\x1B]0;x\x07 123#01\n", {}, 2,
                    "FILE: line 2: the interface c\\x1B]0;x\\x07 is no channel of the device: assign it, "
                    "e.g. 1=c\\x1B]0;x\\x07"},
        // Checked before anything goes out, however late in the file.
        PlayRefusal{"HugeLastLineWithoutNewline", "(1.0) ch1 123#01\n(2.0) ch1 123#02\n" + std::string(1 << 22, 'A'),
                    {}, 2, "FILE: line 3: longer than 32768 characters"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Traffic, PlayOfAMissingFileIsAFileError) {
    const Result r = Brivet({"play", "/nonexistent/brivet.log"});
    // Files that cannot be read end with 3, apart from 2 for a file that reads well but holds a
    // bad line.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, std::string("brivet: cannot read /nonexistent/brivet.log: ") + std::strerror(ENOENT) + "\n");
}

TEST_F(Traffic, PlayOfADirectoryIsAFileError) {
    const std::string dir = scratch.Path("");
    const Result r = Brivet({"play", dir});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "brivet: " + dir + " is a directory, not a log\n");
}

#ifdef __linux__
// A read that fails is an error, not the end of the log: the process's own
// memory file fails every read at offset 0.
TEST_F(Traffic, PlayOfAFileThatCannotBeReadIsAFileError) {
    const Result r = Brivet({"play", "/proc/self/mem"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "brivet: /proc/self/mem: reading failed after line 0\n");
}
#endif

// A sparse gigabyte without a newline after two good lines: read a line at a
// time, only the first 32 KiB of the third line are read before it is refused.
TEST_F(Traffic, PlayRefusesAGigabyteLineByItsNumber) {
    const std::string path = scratch.Write("huge.log", "(1.0) ch1 123#01\n(2.0) ch1 123#02\n");
    fs::resize_file(path, uintmax_t{1} << 30);
    const Result r = Brivet({"play", path, "-t"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "brivet: " + path + ": line 3: longer than 32768 characters\n");
    // The first two lines are good, yet nothing is sent: a regular file is checked to its end
    // before it is played.
    EXPECT_TRUE(SentToBus().empty());
}

TEST_F(Traffic, PlayReadsStandardInput) {
    std::istringstream in("(1.0) ch1 123#01\n# a comment\n(1.5) ch2 7E0#0203\n(2.0) ch1 123#R\n");
    // The fixture keeps only the address, so the stream has to live until Brivet has returned.
    input = &in;
    const Result r = Brivet({"play", "-", "-t"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "brivet: not played: 1 remote frame\n");
    const auto sent = WaitForSent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::pair<int, Bytes>{1, {0x01, 0x23, 0x01}}));
    EXPECT_EQ(sent[1], (std::pair<int, Bytes>{2, {0x07, 0xE0, 0x02, 0x03}}));
}

// Standard input, a pipe or a device cannot be read again, so it plays once;
// a bad line in it ends the play where it stands, with its number.
struct OnceCase {
    const char* name;
    std::string log;
    std::vector<std::string> args;
    int code;
    std::string error;
    // How many frames go out before the end: 0 when the arguments are refused, otherwise the
    // number of good lines before the bad one.
    size_t sent;
};
void PrintTo(const OnceCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

// Built on Traffic and not on CliTest for the sake of WaitForSent.
class PlayOnce : public Traffic, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(PlayOnce, FromStandardInput) {
    const auto& p = GetParam();
    std::istringstream in(p.log);
    input = &in;
    std::vector<std::string> args = {"play", "-", "-t"};
    args.insert(args.end(), p.args.begin(), p.args.end());
    const Result r = Brivet(args);
    EXPECT_EQ(r.code, p.code);
    EXPECT_EQ(r.err, p.error.empty() ? "" : "brivet: " + p.error + "\n");
    EXPECT_EQ(WaitForSent(p.sent).size(), p.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Play, PlayOnce,
    ::testing::Values(
        OnceCase{"LoopCount", "(1.0) ch1 123#01\n", {"-l", "2"}, 2,
                 "-l 2 needs a log file that can be read again; standard input is read once", 0},
        OnceCase{"LoopForEver", "(1.0) ch1 123#01\n", {"-l", "i"}, 2,
                 "-l i needs a log file that can be read again; standard input is read once", 0},
        OnceCase{"BadLineAfterGoodOnes", "(1.0) ch1 123#01\n(2.0) ch1 123#02\n(x) ch1 123#03\n", {}, 2,
                 "standard input: line 3: bad time '(x)'", 2},
        OnceCase{"LongLineAfterGoodOnes", "(1.0) ch1 123#01\n" + std::string(100000, 'A'), {}, 2,
                 "standard input: line 2: longer than 32768 characters", 1}),
    [](const auto& param) { return std::string(param.param.name); });

#ifndef _WIN32
// A FIFO plays as its lines come: the first frame goes out before the writer
// has written the second line.
TEST_F(Traffic, PlayOfAFifoPlaysLinesAsTheyCome) {
    const std::string fifo = scratch.Path("bus.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> firstBeforeSecond{false};
    // The writer needs a thread of its own: opening a FIFO for writing blocks until somebody
    // reads, and the reader is the play started on the test's thread below.
    std::thread writer([&] {
        std::ofstream out(fifo);  // waits for the reader
        // Without the flush the line would stay in the stream's buffer, and the wait below would
        // run out although the play reads properly.
        out << "(1.0) ch1 123#01\n" << std::flush;
        // The second line is not written yet, so one frame here proves that the first went out
        // without waiting for more input. A play that waited would cost the full 10 seconds and
        // leave the flag false.
        firstBeforeSecond = WaitForSent(1).size() == 1;
        // The stream closes when the lambda ends. That is the end of input for the play, which
        // lets Brivet return.
        out << "(1.1) ch1 123#02\n" << std::flush;
    });
    const Result r = Brivet({"play", fifo, "-t"});
    writer.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(firstBeforeSecond) << "the first line was played only after the second was written";
    EXPECT_EQ(WaitForSent(2).size(), 2u);
}
#endif

// ---- gen ---------------------------------------------------------------------------------

TEST_F(Traffic, GenFixedIdentifierAndLengthWithCountingData) {
    StartDump({"2"}, 4);
    const Result r = Brivet({"gen", "2", "-g", "0", "-n", "4", "-I", "123", "-L", "2", "-D", "i"});
    EXPECT_EQ(r.code, 0) << r.err;
    const Result d = Dumped();
    const auto lines = Lines(d.out);
    ASSERT_EQ(lines.size(), 4u) << d.out;
    // The counter sits in the first byte and counts up by one for each frame: "00 00", "01 00",
    // "02 00", "03 00".
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Untimed(lines[i]), "ch2  123   [2]  0" + std::to_string(i) + " 00");
}

TEST_F(Traffic, GenRandomExtendedFramesStayInTheirRanges) {
    StartDump({"1"}, 40);
    const Result r = Brivet({"gen", "1", "-g", "0", "-n", "40", "-e"});
    EXPECT_EQ(r.code, 0) << r.err;
    const Result d = Dumped();
    const auto lines = Lines(d.out);
    ASSERT_EQ(lines.size(), 40u) << d.out;
    std::set<std::string> ids;
    for (const std::string& line : lines) {
        std::smatch m;
        // The first digit may be only 0 or 1, which keeps the identifier within 29 bits. The data
        // group is optional, since a random length may be 0.
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\(.*\)  ch1  ([01][0-9A-F]{7})   \[([0-8])\]((  [0-9A-F]{2}( [0-9A-F]{2})*)?))")))
            << line;
        // The data group is two blanks and n pairs joined by single blanks, 3n + 1 characters.
        // Adding 1 and dividing by 3 gives n: 10 characters for three bytes give 11 / 3 = 3, and
        // an empty group gives 0.
        EXPECT_EQ((m[3].str().size() + 1) / 3, std::stoul(m[2].str())) << line;
        ids.insert(m[1].str());
    }
    // Random identifiers: not one and the same.
    EXPECT_GT(ids.size(), 30u);
}

TEST_F(Traffic, GenIncrementsIdentifiersAndFixedDataSetsTheLength) {
    const Result r = Brivet({"gen", "3", "-g", "0", "-n", "3", "-I", "i", "-D", "AABBCC"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto sent = WaitForSent(3);
    ASSERT_EQ(sent.size(), 3u);
    // Counting identifiers begin at 0 and are 11-bit ones without -e, hence the two header bytes.
    // No -L is given: the three bytes of -D set the length.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sent[i], (std::pair<int, Bytes>{3, {0x00, static_cast<uint8_t>(i), 0xAA, 0xBB, 0xCC}})) << i;
}

TEST_F(Traffic, GenEndsAfterItsDuration) {
    const auto start = std::chrono::steady_clock::now();
    // No -n here, so the duration is the only thing that ends the run.
    const Result r = Brivet({"gen", "1", "-g", "20", "--duration", "300"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Two frames are enough to show that it kept sending; asking for the full number would make
    // the test depend on the speed of the machine.
    EXPECT_GE(WaitForSent(2).size(), 2u);
}

struct GenRefusal {
    std::vector<std::string> args;
    const char* error;
};
void PrintTo(const GenRefusal& c, std::ostream* os) { *os << zrtest::Clipped(c.args); }

class GenRefused : public clitest::CliTest, public ::testing::WithParamInterface<GenRefusal> {};

TEST_P(GenRefused, ExitTwoAndNothingSent) {
    // -n 1 bounds the run: if a row's option were accepted by mistake, gen would end after one
    // frame and the test would fail instead of running on.
    std::vector<std::string> args = {"gen", "1", "-n", "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Result r = Brivet(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("brivet: ") + GetParam().error + "\n");
    for (const auto& rec : sim->Record()) EXPECT_NE(rec.frame.type, brivetsim::kData) << "a frame went out";
}

// The first two rows differ in digits, and with them in the limit that applies: "800" is read as
// an 11-bit identifier and exceeds 7FF, while the eight digits of "20000000" make a 29-bit one
// that exceeds 1FFFFFFF. The -D row is one byte over the limit of eight.
INSTANTIATE_TEST_SUITE_P(
    Gen, GenRefused,
    ::testing::Values(
        GenRefusal{{"-I", "800"}, "-I 800: an 11-bit identifier is at most 7FF (-e or 8 digits for 29 bits)"},
        GenRefusal{{"-I", "20000000"}, "-I 20000000: a 29-bit identifier is at most 1FFFFFFF"},
        GenRefusal{{"-I", "xyz"}, "bad -I 'xyz' (r, i or a hex identifier)"},
        GenRefusal{{"-L", "9"}, "bad -L '9' (r, i or a length 0..8)"},
        GenRefusal{{"-D", "112233445566778899"}, "bad -D '112233445566778899' (r, i or 1 to 8 data bytes in hex)"}));

}  // namespace
