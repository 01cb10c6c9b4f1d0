// Each subcommand against the simulator: what it prints, what reached the
// device, and the exit code and message of its failures.
#include "cli_fixture.h"
#include "scratch.h"
#include "support/eventually.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

namespace {

using clitest::CliTest;
using clitest::Result;
namespace fs = std::filesystem;

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

using clitest::Scratch;

TEST_F(CliTest, InfoShowsTheDeviceTheClientAndTheLibrary) {
    // The expected client number is read from the simulator after the run, so the test does not
    // depend on which number the device hands out.
    const Result r = Brivet({"info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "device    Dravik Simulator\nversion   5.0.0\nserial    DRV-SIM-0001\nchannels  4\nclient    " +
                         std::to_string(sim->LastClient()) + "\nlibrary   5.0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, ChannelsListsEveryChannelRecord) {
    // The second channel gets number 12, which shows that the output names a channel by its number
    // and not by its position in the list. Bit n of headerMask allows an n-byte identifier: 0x2
    // has bit 1 set and is printed as "headers 1".
    brivetsim::DeviceConfig device = brivetsim::DeviceConfig::Default();
    device.channels[1].name = "LIN2";
    device.channels[1].headerMask = 0x2;
    device.channels[1].dataMin = 1;
    device.channels[1].extraMax = 3;
    device.channels[1].number = 12;
    // Two channels are left, so the output below is complete with two lines.
    device.channels.resize(2);
    // The new simulator is constructed before the assignment destroys the old one, so the old one
    // is stopped first and the two do not run side by side.
    sim->Stop();
    sim = std::make_unique<brivetsim::Simulator>(device);
    ASSERT_TRUE(sim->Start());
    const Result r = Brivet({"channels"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "ch1   \"CAN1\"  type 1/0  slot 1  version \"1.0\"  serial \"DRV-SIM-CAN1\"  security \"none\"  data 0..8  "
              "extra 0..0  headers 2,4\n"
              "ch12  \"LIN2\"  type 1/0  slot 1  version \"1.0\"  serial \"DRV-SIM-CAN2\"  security \"none\"  data 1..8  "
              "extra 0..3  headers 1\n");
}

TEST_F(CliTest, SpeedsMarkThePresetInForce) {
    const Result r = Brivet({"speeds", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The hex column is the same speed as the decimal one, 0x0007A120 = 500000. The star is on
    // preset 3, the speed this device starts with.
    EXPECT_EQ(r.out,
              "ch2 preset speeds (IOCtl set 0x00010001, get 0x00010002, * in force):\n"
              "  1  0001E848  125000\n  2  0003D090  250000\n* 3  0007A120  500000\n  4  000F4240  1000000\n");
}

TEST_F(CliTest, SpeedReadsAndSetsByPresetNumber) {
    Result r = Brivet({"speed", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ch2 speed: preset 3  0007A120  500000\n");
    r = Brivet({"speed", "2", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ch2 speed: preset 4  000F4240  1000000\n");
    EXPECT_EQ(sim->Channels().Snapshot(2).speed, 4);
    // Setting the speed of channel 2 must leave its neighbour at the preset it started with.
    EXPECT_EQ(sim->Channels().Snapshot(1).speed, 3);
    // Preset 5 is one past the last. The tool refuses it as a usage error with exit code 2, and
    // the snapshot that follows shows that the speed set before is still in force.
    r = Brivet({"speed", "2", "5"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "brivet: ch2 has no preset 5 (it has 1..4, see `brivet speeds`)\n");
    EXPECT_EQ(sim->Channels().Snapshot(2).speed, 4);
}

TEST_F(CliTest, SendPutsTheMessageOnTheChannel) {
    struct Case {
        std::string text;
        std::vector<uint8_t> payload;
    };
    // The identifier goes in front of the data, high byte first. Three digits fill two bytes (7E0
    // becomes 07 E0), eight digits fill four. Dots between data bytes are separators, and a
    // message without data is the identifier alone.
    const Case cases[] = {{"18DAF110#02.10.03", {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x10, 0x03}},
                          {"7E0#023E00", {0x07, 0xE0, 0x02, 0x3E, 0x00}},
                          {"123#", {0x01, 0x23}}};
    // The simulator keeps the messages of the earlier cases, so case n waits for n entries and
    // looks at the last one.
    size_t count = 0;
    for (const Case& c : cases) {
        const Result r = Brivet({"send", "3", c.text});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // The frame may still be on its way when the tool has ended.
        ++count;
        // The deadline ends the wait when a message never arrives; the size check below then fails
        // the test instead of letting it hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sim->Channels().Snapshot(3).transmitted.size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Both checks look at one snapshot. The size is asserted first because back() must not be
        // called on an empty list.
        const auto sent = sim->Channels().Snapshot(3).transmitted;
        ASSERT_EQ(sent.size(), count);
        EXPECT_EQ(sent.back(), c.payload) << c.text;
    }
}

// A message the channel record does not allow never leaves the tool. Channel 2
// of this device takes only 4-byte identifiers, 1 to 8 data bytes.
TEST_F(CliTest, SendRefusesAMessageTheChannelCannotCarry) {
    brivetsim::DeviceConfig device = brivetsim::DeviceConfig::Default();
    // Bit 4 is the only one set, so 4-byte identifiers are the only ones this channel takes.
    device.channels[1].headerMask = 0x10;
    device.channels[1].dataMin = 1;
    sim->Stop();
    sim = std::make_unique<brivetsim::Simulator>(device);
    ASSERT_TRUE(sim->Start());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case breaks one limit: nine data bytes where eight fit, the two bytes of 7E0 where four
    // are needed, no data where one byte is the least, and no identifier. Channel 1 keeps its
    // default record, so its messages quote 0 to 8 data bytes and identifiers of 2 or 4 bytes.
    const Case cases[] = {
        {{"send", "1", "7E0#010203040506070809"}, "brivet: ch1 cannot carry 9 data bytes (it takes 0 to 8)\n"},
        {{"send", "2", "7E0#01"}, "brivet: ch2 cannot carry a 2-byte identifier (it takes 4 bytes)\n"},
        {{"send", "2", "18DAF110#"}, "brivet: ch2 cannot carry 0 data bytes (it takes 1 to 8)\n"},
        {{"send", "1", "#01"}, "brivet: ch1 cannot carry a message without identifier (it takes 2 or 4 bytes)\n"},
    };
    for (const Case& c : cases) {
        const Result r = Brivet(c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The check looks for data frames and not for an empty record, because the tool may exchange
    // other frames with the device before it refuses.
    for (const auto& rec : sim->Record()) EXPECT_NE(rec.frame.type, brivetsim::kData);
    // What fits goes out.
    const Result ok = Brivet({"send", "2", "18DAF110#01"});
    EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST_F(CliTest, ChannelSwitchesReachTheDevice) {
    // One command line with the text it prints and the last matching command that must have
    // reached the device. An empty `out` means that the output is not compared here.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        // Commands() picks the matching entries out of the simulator's record by these three
        // values.
        uint8_t dest, channel, cmd;
        std::vector<uint8_t> data;
    };
    // Events given by number go out as one command each, so for events 1 and 3 the last one
    // carries {3}; a 0 stands for every event. In the second filter both flag bits are clear
    // because of --action 0 and --inactive, and offset 4, length 1 and operator 1 follow, high
    // byte first. The two busload parameters are sent as four bytes each: 100 becomes 0, 0, 0,
    // 100.
    const Case cases[] = {
        {{"loopback", "2", "on"}, "ch2 loopback on\n", 1, 2, 0x45, {}},
        {{"loopback", "3", "off"}, "ch3 loopback off\n", 1, 3, 0x46, {}},
        {{"events", "2", "on", "1", "3"}, "ch2 event 1 (Bus off) on\nch2 event 3 (Error active) on\n", 1, 2, 0x04, {3}},
        {{"events", "2", "off"}, "ch2 all events off\n", 1, 2, 0x05, {0}},
        {{"events", "4", "on", "all"}, "ch4 all events on\n", 1, 4, 0x04, {0}},
        {{"filter", "2", "mode", "1"}, "ch2 filter mode 1\n", 1, 2, 0x4D, {1}},
        {{"filter", "2", "default", "0"}, "ch2 default filter action 0\n", 1, 2, 0x4B, {0}},
        // Flags: action and active bits, one block: offset 0, two bytes, type 0, operator 0, pattern, mask.
        {{"filter", "1", "add", "--pattern", "18DA", "--mask", "FFF0"},
         "ch1 filter added\n",
         1,
         1,
         0x48,
         {0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x18, 0xDA, 0xFF, 0xF0}},
        {{"filter", "1", "add", "--offset", "4", "--pattern", "02", "--op", "1", "--action", "0", "--inactive"},
         "ch1 filter added\n",
         1,
         1,
         0x48,
         {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 1, 0, 0, 0x02, 0, 0, 0}},
        {{"busload", "3", "--params", "100", "0x20", "--count", "1"},
         "",
         0x23,
         3,
         0xA0,
         {0, 0, 0, 100, 0, 0, 0, 0x20}},
    };
    for (const Case& c : cases) {
        // The simulator records across runs, so it is cleared to keep a command of an earlier case
        // from satisfying this one.
        sim->ClearRecord();
        const Result r = Brivet(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.args[0];
        }
        const auto sent = Commands(c.dest, c.channel, c.cmd);
        // A missing command must end the test here, since back() needs at least one entry.
        ASSERT_FALSE(sent.empty()) << c.args[0];
        // Every case has at least three arguments, so args[2] exists for the failure message.
        EXPECT_EQ(sent.back(), c.data) << c.args[0] << " " << c.args[2];
    }
}

TEST_F(CliTest, EventsListNamesEachEvent) {
    const Result r = Brivet({"events", "1", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The numbers are the ids that `events CHANNEL on` takes, and the names are the ones it
    // prints.
    EXPECT_EQ(r.out, "  1  Bus off\n  2  Error passive\n  3  Error active\n");
}

TEST_F(CliTest, IOCtlPrintsTheAnswer) {
    // The simulator answers this code with the data it was given, so the test covers both
    // directions: dots in the input are dropped, and the answer is printed with its length in
    // brackets.
    Result r = Brivet({"ioctl", "1", "0xEC40", "01.02.03"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ch1 IOCtl 0x0000EC40: [3]  01 02 03\n");
    // The speed in force (preset 3, 500000) read into four bytes of room.
    r = Brivet({"ioctl", "1", "0x00010002", "--size", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ch1 IOCtl 0x00010002: [4]  00 07 A1 20\n");
    // The code is well formed, so it is the device that refuses it: exit code 1 and the device's
    // status, not the 2 of a usage error.
    r = Brivet({"ioctl", "1", "0x1234"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brivet: ch1: IOCtl 0x00001234: status 3: unsupported: CMD_CARD_IOCTL failed\n");
}

TEST_F(CliTest, BusloadSamplesTheStatistics) {
    const Result r = Brivet({"busload", "2", "--count", "3", "--interval", "10"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    // The headings are right-aligned over the columns of the rows: s1 ends at column 16, just as
    // "ch2   " and a ten-digit field do.
    EXPECT_EQ(line, "              s1     s2     s3     s4     s5         s6         s7         s8         s9        s10        s11");
    // s9 counts the statistics requests, s11 is the channel number on the simulator.
    for (unsigned i = 1; i <= 3; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        char expected[160];
        // The widths repeat those of the heading line. A row of these values is 110 characters
        // long, which fits the buffer with its terminator. Column s9 is 1, 2 and 3 in turn,
        // because each sample is one more request to a simulator that started at zero.
        std::snprintf(expected, sizeof expected, "ch2   %10u %6u %6u %6u %6u %10u %10u %10u %10u %10u %10u", 0u, 0u, 0u,
                      0u, 0u, 0u, 0u, 0u, i, 0u, 2u);
        EXPECT_EQ(line, expected);
    }
    // --count 3 must end the output after the third row.
    EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(CliTest, UsdtRegistersSendsAndPrintsTheEcuAnswer) {
    const Result r = Brivet({"usdt", "1", "000007E0#22F190"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The timestamp in front changes from run to run, so the comparison starts behind its closing
    // bracket. Without a bracket npos + 1 wraps to 0, and the failure shows the whole output.
    const std::string line = r.out.substr(r.out.find(')') + 1);
    // The 20 bytes are the three bytes 62 F1 90 and 17 characters of text. In the quoted form 0x62
    // is the letter b, while F1 and 90 are not printable and appear as dots.
    EXPECT_EQ(line,
              "  ch1  000007E8   [20]  62 F1 90 5A 52 42 30 53 49 4D 30 30 30 30 30 30 30 30 30 31  "
              "'b..ZRB0SIM0000000001'\n");
    const auto bus = sim->Channels().Snapshot(1).usdtBus;
    ASSERT_EQ(bus.size(), 1u);
    // The request is recorded whole, with its identifier as four bytes in front of the three data
    // bytes.
    EXPECT_EQ(bus[0], (std::vector<uint8_t>{0, 0, 0x07, 0xE0, 0x22, 0xF1, 0x90}));
    // Registered for request 000007E0 and reply 000007E8 (bit 31: 29-bit), then withdrawn.
    const auto reg = Commands(0x22, 1, 0xB0);
    // The first command registers and the second withdraws. The count is asserted because both are
    // indexed below.
    ASSERT_EQ(reg.size(), 2u);
    // The last 16 bytes hold the request identifier, the reply identifier and eight zero bytes.
    // 000007E0 with bit 31 set is 80 00 07 E0. No --reply-id was given, so the tool chose the
    // reply identifier itself: 7E0 + 8 = 7E8.
    EXPECT_EQ(std::vector<uint8_t>(reg[0].end() - 16, reg[0].end()),
              (std::vector<uint8_t>{0x80, 0, 0x07, 0xE0, 0x80, 0, 0x07, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The withdrawal is recognised by the lowest bit of its first byte, which must be clear; the
    // other flag bits are left open.
    EXPECT_EQ(reg[1][0] & 1, 0);
}

// The service takes the answer on the registered reply identifier only: a
// wrong --reply-id gets no answer, as at the bench.
TEST_F(CliTest, UsdtHearsTheAnswerOnTheRegisteredReplyIdOnly) {
    // Both spellings are tried, since eight digits make a 4-byte identifier and three digits a
    // 2-byte one.
    for (const char* request : {"000007E0#22F190", "7E0#22F190"}) {
        // The short --timeout keeps the test quick, because this run has to wait until it expires.
        Result r = Brivet({"--timeout", "500", "usdt", "1", request, "--reply-id", "7E9"});
        EXPECT_EQ(r.code, 1) << request << ": " << r.out;
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The rest of the message is not pinned down.
        EXPECT_EQ(r.err.rfind("brivet: ch1: waiting for the reply: status 13: timed out", 0), 0u) << r.err;
        // The same request with the right reply identifier succeeds, which shows that the
        // identifier alone caused the timeout before.
        r = Brivet({"usdt", "1", request, "--reply-id", "7E8"});
        EXPECT_EQ(r.code, 0) << request << ": " << r.err;
        EXPECT_NE(r.out.find("62 F1 90"), std::string::npos) << r.out;
    }
}

TEST_F(CliTest, UsdtWithoutAnAnswerTimesOut) {
    // The simulated ECU gives no answer to this request, so the run ends by its timeout and exits
    // with 1.
    const Result r = Brivet({"--timeout", "300", "usdt", "1", "000007E0#1901"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("brivet: ch1: waiting for the reply: status 13: timed out", 0), 0u) << r.err;
}

TEST_F(CliTest, TimeReadsAndSetsTheDeviceClock) {
    // The exact comparison below needs a clock that does not move on between this call and the
    // reading.
    sim->SetDeviceTime(5000, true);
    Result r = Brivet({"time"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "device time 5000\n");
    // The value needs more than 32 bits. Cut to 32 bits it would be 0x3456789A and print as
    // 878082202, so a truncation on the way to the device or back would show.
    r = Brivet({"time", "set", "0x123456789A"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "device time 78187493530\n");
    EXPECT_EQ(sim->DeviceTime(), 0x123456789Aull);
    // `set` without a value is refused as a usage error and not taken for a plain reading.
    r = Brivet({"time", "set"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "brivet: time takes nothing or: set VALUE\n");
}

TEST_F(CliTest, UploadStartAndStopAProgram) {
    Scratch dir;
    std::string content;
    // The cast keeps the low byte, and as 7 is odd, each run of 256 bytes contains every byte
    // value once. Zero bytes and line ends are among them, so a transfer that treated the file as
    // text would change the content.
    for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7);
    const std::string file = dir.Write("tester.bin", content);

    Result r = Brivet({"upload", file, "--exec", "--description", "bench tester"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Only the start is compared, because the duration differs from run to run.
    EXPECT_EQ(r.out.rfind("uploaded tester.bin: 10000 bytes in ", 0), 0u) << r.out;
    auto files = sim->Files();
    // The entry is asserted before it is read, as operator[] would otherwise add an empty one and
    // hide that the file is missing.
    ASSERT_EQ(files.count("tester.bin"), 1u);
    EXPECT_EQ(std::string(files["tester.bin"].begin(), files["tester.bin"].end()), content);

    // The name is taken on the device by now, and without --force a second upload is refused by
    // the device.
    r = Brivet({"upload", file});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brivet: uploading tester.bin: status 6: invalid parameter(s): Program is already loaded\n");
    // --name stores the same file under a second name; tester.bin stays on the device and is
    // started below.
    r = Brivet({"upload", file, "--force", "--exec", "--name", "copy.bin"});
    EXPECT_EQ(r.code, 0) << r.err;
    files = sim->Files();
    ASSERT_EQ(files.count("copy.bin"), 1u);
    EXPECT_EQ(files["copy.bin"].size(), content.size());

    // "--" ends the options of brivet itself, so that -v reaches the program as its argument.
    r = Brivet({"start", "tester.bin", "--", "-v", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    unsigned id = 0;
    // The number is parsed from the output because the following steps address the program by it,
    // as a user would. sscanf returns 1 only if the text before the number matched too.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "started tester.bin: client %u", &id), 1) << r.out;
    EXPECT_EQ(sim->Programs()[static_cast<int>(id)], "tester.bin -v 2");

    r = Brivet({"stop", std::to_string(id)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "stopped client " + std::to_string(id) + "\n");
    EXPECT_TRUE(sim->Programs().empty());
    // The client is gone after the first stop, so the same number is now refused by the device
    // with exit code 1.
    r = Brivet({"stop", std::to_string(id)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brivet: stopping client " + std::to_string(id) + ": status 6: invalid parameter(s)\n");
}

// Why the device does not start a program, and what to do; an upload over a
// program without --exec leaves a data file and says so.
TEST_F(CliTest, StartSaysWhetherTheFileIsMissingOrNoProgram) {
    Scratch dir;
    const std::string file = dir.Write("tester.bin", "0123456789");
    // The steps build on each other: no file, a program, a data file of the same name, a program
    // again. The device reports a missing file with status 16 and a file that is no program with
    // status 6, and each status gets its own advice in brackets.
    Result r = Brivet({"start", "tester.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "brivet: starting tester.bin: status 16: no such job (the device holds no file tester.bin: upload it "
              "with brivet upload FILE --exec)\n");

    r = Brivet({"upload", file, "--exec"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This replaces the program with a data file. The upload itself succeeds with exit code 0, so
    // the note on the error output is the one sign that `start` will not work.
    r = Brivet({"upload", file, "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err,
              "brivet: tester.bin is stored as a data file, not as a program: upload it with --exec for brivet "
              "start\n");
    r = Brivet({"start", "tester.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "brivet: starting tester.bin: status 6: invalid parameter(s) (tester.bin is no program on the device "
              "(uploaded without --exec?): upload it again with --exec --force)\n");

    // The advice from the message is followed here, which proves that it helps: the next start
    // succeeds.
    r = Brivet({"upload", file, "--force", "--exec"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = Brivet({"start", "tester.bin"});
    EXPECT_EQ(r.code, 0) << r.err;
}

// The device keeps names of up to 32 bytes; a longer one is refused before
// anything is sent, whether it comes from --name or from the file.
TEST_F(CliTest, UploadNamesLongerThanTheDeviceTakesAreRefused) {
    Scratch dir;
    // The two lengths lie on either side of the limit: 32 must pass and 33 must not.
    const std::string name32(32, 'n'), name33(33, 'n');
    const std::string file = dir.Write("tester.bin", "0123456789");
    const std::string longFile = dir.Write(name33, "0123456789");
    const std::string longError = "brivet: the name '" + name33 +
                                  "' has 33 bytes, the device takes at most 32 (--name gives another)\n";

    Result r = Brivet({"upload", file, "--name", name33});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, longError);
    r = Brivet({"upload", longFile});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, longError);
    EXPECT_TRUE(sim->Files().empty());
    // The record covers both refused runs. It has to be checked before the uploads below, which
    // fill it.
    EXPECT_TRUE(sim->Record().empty());

    r = Brivet({"upload", file, "--name", name32});
    EXPECT_EQ(r.code, 0) << r.err;
    // --name takes the place of the file's own name before the length is checked, so a file with a
    // name that is too long can still be uploaded.
    r = Brivet({"upload", longFile, "--name", "short.bin"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto files = sim->Files();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.count(name32), 1u);
    EXPECT_EQ(files.count("short.bin"), 1u);
}

TEST_F(CliTest, ScheduleRunsOnTheDeviceAndIsWaitedFor) {
    Scratch dir;
    // A line gives the channel, delay, count, interval and message. Two iterations of two
    // transmissions on ch1 and one on ch2 make 4 + 2 = 6 frames, and the four on ch1 are answered,
    // which gives the 10 frames of the last line. The comments in the text check that the parser
    // skips them, on a line of their own and behind a message.
    const std::string file = dir.Write("tp.sched",
                                       "# tester present twice on ch1, one message on ch2, two rounds\n"
                                       "iterations 2\n"
                                       "ch1 0 2 5 7E0#023E000000000000\n"
                                       "ch2 0 1 0 18DAF110#11.22   # after\n");
    const Result r = Brivet({"schedule", file, "--wait"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The six transmissions and, as on the bus, the ECU's answer to each tester present.
    ASSERT_EQ(got.size(), 12u) << r.out;
    EXPECT_EQ(got.front(), "schedule 1 started: 2 messages, 2 iterations (Ctrl-C or brivet schedule stop 1 ends it)");
    EXPECT_EQ(got.back().rfind("schedule 1 finished: 10 frames in ", 0), 0u) << got.back();
    // The frames, each after its device timestamp "(   0.000000)".
    size_t ch1 = 0, ch2 = 0, answers = 0;
    // The first and last lines are left out. The frames of the two channels may interleave
    // differently from run to run, so they are counted and not compared in order.
    for (size_t i = 1; i + 1 < got.size(); ++i) {
        // The timestamp takes 13 characters, with its brackets at positions 0 and 12, so the frame
        // starts at 13. Shorter lines must fail here before they are indexed.
        ASSERT_GT(got[i].size(), 13u);
        EXPECT_EQ(got[i][0], '(');
        EXPECT_EQ(got[i][12], ')');
        if (got[i].substr(13) == "  ch1  7E0   [8]  02 3E 00 00 00 00 00 00") ++ch1;
        if (got[i].substr(13) == "  ch2  18DAF110   [2]  11 22") ++ch2;
        if (got[i].substr(13) == "  ch1  7E8   [8]  02 7E 00 AA AA AA AA AA") ++answers;
    }
    EXPECT_EQ(answers, 4u);
    EXPECT_EQ(ch1, 4u);
    EXPECT_EQ(ch2, 2u);
    // The bus record holds what the device transmitted, without the four answers of the ECU.
    EXPECT_EQ(sim->BusRecord().size(), 6u);
}

// A message sent once an iteration still keeps its interval: each iteration
// lasts at least delay + count x interval, so the third transmission of a
// 100 ms message comes 200 ms after the first at the earliest.
TEST_F(CliTest, ScheduleIterationsKeepTheMessagesInterval) {
    Scratch dir;
    // Three iterations of one message make three transmissions, and with the ECU's answer to each
    // the run counts 6 frames.
    const std::string file = dir.Write("every100.sched", "iterations 3\nch1 0 1 100 7E0#023E00\n");
    const auto start = std::chrono::steady_clock::now();
    const Result r = Brivet({"schedule", file, "--wait"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("schedule 1 started: 1 message, 3 iterations (Ctrl-C or brivet schedule stop 1 ends it)\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("schedule 1 finished: 6 frames in "), std::string::npos) << r.out;
    // The measured time includes connecting and closing, so it can only serve as a lower bound.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    // The device stamps each transmission; the schedule keeps its times from its
    // start, so only the first may leave late (a busy or instrumented run: 1.1 ms
    // under the thread sanitizer). Iterations that did not keep the interval would
    // put the three a few milliseconds apart.
    std::vector<double> stamps;
    std::istringstream lines(r.out);
    // The answers carry the identifier 7E8 and do not match. substr(1) drops the opening bracket;
    // stod then skips the blanks and stops at the closing one.
    for (std::string line; std::getline(lines, line);)
        if (line.find("  ch1  7E0   [3]  02 3E 00") != std::string::npos) stamps.push_back(std::stod(line.substr(1)));
    ASSERT_EQ(stamps.size(), 3u) << r.out;
    // On schedule the difference is 0.200 s. The 10 ms of slack allow for a first transmission
    // that left late.
    EXPECT_GE(stamps[2] - stamps[0], 0.190) << r.out;
}

// A schedule of iterations 0 runs until it is stopped: by Ctrl-C, by the id it
// printed from another run of brivet, or with "all". A schedule ends with the
// session that started it, so `schedule` stays while its schedule runs.
TEST_F(CliTest, AnEndlessScheduleIsStoppedByItsId) {
    Scratch dir;
    const std::string file = dir.Write("endless.sched", "iterations 0\nch1 0 1 50 7E0#023E00\n");
    // This is the part of the start line that does not depend on the id; the id stands in front of
    // it and again behind it.
    const std::string started = " started: 1 message, repeated until stopped (Ctrl-C or brivet schedule stop ";
    // The schedule count is polled because the schedule is started by a run in another thread, at
    // a moment the test does not know.
    const auto running = [&](size_t n) { return zrtest::Eventually([&] { return sim->ScheduleCount() == n; }); };

    // Stopped by id from another run: the first run learns that its schedule ended.
    Result first;
    // The flag is atomic because it is read while the thread may still be running. `first` is not
    // protected and must not be read before join().
    std::atomic<bool> firstEnded{false};
    brivet::StopFlag giveUp;
    std::thread owner([&] {
        first = Brivet({"schedule", file}, "brivet", &giveUp);
        firstEnded = true;
    });
    ASSERT_TRUE(running(1));
    Result r = Brivet({"schedule", "stop", "1"});
    const bool ended = zrtest::Eventually([&] { return firstEnded.load(); });
    giveUp = true;  // a run that missed the end is stopped, so the test fails rather than hangs
    owner.join();
    EXPECT_TRUE(ended) << "the run that started the schedule did not learn that it was stopped";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "schedule 1 stopped\n");
    // Being stopped from outside is no failure: the run exits with 0 and reports "ended after",
    // whereas a run that stops its own schedule prints "stopped".
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out.rfind("schedule 1" + started + "1 ends it)\nschedule 1 ended after ", 0), 0u) << first.out;
    EXPECT_EQ(sim->ScheduleCount(), 0u);
    const auto kills = Commands(0x10, 0, 0x71);
    // One command in total means that the first run did not send a stop of its own after it
    // learned of the end. The id is sent as four bytes, high byte first.
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0], (std::vector<uint8_t>{0, 0, 0, 1}));

    // The schedule no longer exists, so the same id is now answered with status 16 and exit code
    // 1.
    r = Brivet({"schedule", "stop", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "brivet: stopping schedule 1: status 16: no such job (it has ended, or the id is not one that "
              "schedule printed)\n");

    // Stopped by Ctrl-C: the run stops its own schedule.
    brivet::StopFlag stop;
    Result second;
    std::thread interrupted([&] { second = Brivet({"schedule", file}, "brivet", &stop); });
    ASSERT_TRUE(running(1));
    // The flag takes the place of Ctrl-C. It is set once the device is running the schedule, so
    // the run has something to stop.
    stop = true;
    interrupted.join();
    EXPECT_EQ(second.code, 0) << second.err;
    // The simulator counts its schedules upwards, so the second one has id 2 although the first
    // has ended.
    EXPECT_EQ(second.out, "schedule 2" + started + "2 ends it)\nschedule 2 stopped\n");
    EXPECT_EQ(sim->ScheduleCount(), 0u);

    // "all" ends every schedule of the device, and both runs end.
    Result third, fourth;
    // Both threads count up, so the counter is atomic. Each run writes a result of its own, which
    // is read after the joins.
    std::atomic<int> runsEnded{0};
    brivet::StopFlag giveUpBoth;
    std::thread a([&] {
        third = Brivet({"schedule", file}, "brivet", &giveUpBoth);
        ++runsEnded;
    });
    std::thread b([&] {
        fourth = Brivet({"schedule", file}, "brivet", &giveUpBoth);
        ++runsEnded;
    });
    // The result is kept and asserted after the joins. Leaving the test earlier would destroy
    // threads that are still joinable, and that ends the whole program.
    const bool bothRunning = running(2);
    r = Brivet({"schedule", "stop", "all"});
    const bool bothEnded = zrtest::Eventually([&] { return runsEnded.load() == 2; });
    giveUpBoth = true;
    a.join();
    b.join();
    ASSERT_TRUE(bothRunning);
    EXPECT_TRUE(bothEnded) << "a run did not learn that its schedule was stopped";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "every schedule stopped\n");
    EXPECT_EQ(sim->ScheduleCount(), 0u);
    // Which run gets id 3 and which gets 4 depends on which starts first, so the id is left out of
    // the comparison.
    EXPECT_NE(third.out.find(" ended after "), std::string::npos) << third.out;
    EXPECT_NE(fourth.out.find(" ended after "), std::string::npos) << fourth.out;

    // Ids start at 1. These are refused by the tool as usage errors with exit code 2, unlike a
    // valid number that the device does not know.
    for (const char* bad : {"0", "x", "-1"}) {
        r = Brivet({"schedule", "stop", bad});
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_EQ(r.err, "brivet: schedule stop takes the id that schedule printed, or all\n") << bad;
    }
}

// Every subcommand takes a channel as 1 or as ch1, the name its output uses.
TEST_F(CliTest, ChannelsAreTakenAsNumbersAndAsNames) {
    // The channel is the second element of each command, which the loop below relies on. Counts
    // and durations are given where a command would otherwise go on, so that each run ends by
    // itself.
    const std::vector<std::vector<std::string>> commands = {
        {"send", "ch1", "7E0#01"},        {"speeds", "ch2"},        {"speed", "ch2"},
        {"loopback", "ch3", "on"},        {"events", "ch2", "list"}, {"busload", "ch2", "--count", "1"},
        {"usdt", "ch1", "000007E0#22F190"}, {"gen", "ch1", "-n", "1", "-g", "0"}, {"dump", "ch1", "--duration", "1"},
        {"ioctl", "ch1", "0x00010002", "--size", "4"}};
    for (const auto& args : commands) {
        const Result r = Brivet(args);
        EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
        std::vector<std::string> numbered = args;
        // The two characters "ch" are cut off, so "ch2" is run again as "2".
        numbered[1] = numbered[1].substr(2);
        EXPECT_EQ(Brivet(numbered).code, 0) << numbered[0];
    }
    // The list has the values just outside the range (0 and 256), incomplete prefixes, letters in
    // place of a number and a number with something behind it.
    for (const char* bad : {"ch0", "ch256", "cha", "c1", "ch", "01x", "0"}) {
        const Result r = Brivet({"send", bad, "7E0#01"});
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_NE(r.err.find(std::string("a channel is 1 to 255 or ch1 to ch255, not '") + bad + "'"), std::string::npos)
            << r.err;
    }
}

// The system's own wording is used, since the text for a missing file differs between platforms.
std::string NoSuchFile() { return std::strerror(ENOENT); }

// One command line that must fail, with its exit code and message.
struct Failure {
    std::vector<std::string> args;
    // A null pointer runs the tool without a password, which is a failure of its own.
    const char* password;
    // In the table 1 is a refusal by the device or the connection, 2 is a refusal by the tool
    // itself, and 3 is a file that cannot be read or written.
    int code;
    std::string err;  // {port} stands for the simulator's port; empty: anything
};

// GoogleTest finds this function by the argument's namespace and prints a failing case as the
// command line that was run, instead of as raw bytes.
void PrintTo(const Failure& f, std::ostream* os) {
    *os << "brivet";
    for (const auto& a : f.args) *os << ' ' << a;
}

class Failures : public CliTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, ExitCodeAndMessage) {
    const Failure& f = GetParam();
    const Result r = Brivet(f.args, f.password);
    EXPECT_EQ(r.code, f.code) << r.err;
    // Where the wording is left open, there must still be some message.
    if (f.err.empty()) {
        EXPECT_NE(r.err, "");
    } else {
        // The table is built before the test's simulator has a port, so the port is filled in
        // here.
        EXPECT_EQ(r.err, Replace(f.err, "{port}", std::to_string(sim->Port())));
    }
}

// Wrong password and unknown user give the same message. A channel outside 1..255 is a usage error
// (2), while channel 9 is well formed but absent from this device (1). For "7E0#010" the odd third
// digit is refused and not padded. "-#01" spells out an empty identifier and fails like "#01". An
// unknown subcommand is named even when a global option stands in front of it.
INSTANTIATE_TEST_SUITE_P(
    Cli, Failures,
    ::testing::Values(
        Failure{{"info"}, "wrong", 1,
                "brivet: connecting to 127.0.0.1:{port}: status 11: authorization failed: Server registration failed\n"},
        Failure{{"--user", "nobody", "info"}, "brivet", 1,
                "brivet: connecting to 127.0.0.1:{port}: status 11: authorization failed: Server registration failed\n"},
        Failure{{"info"}, nullptr, 2, "brivet: no password: set BRIVET_PASSWORD or run on a terminal\n"},
        Failure{{"send", "1", "7E0-0102"}, "brivet", 2, "brivet: bad frame '7E0-0102': expected ID#DATA\n"},
        Failure{{"send", "1", "7E0#010"}, "brivet", 2, "brivet: bad frame '7E0#010': data bytes need two hex digits each\n"},
        Failure{{"usdt", "1", "#22F190"}, "brivet", 2, "brivet: a transport message needs an identifier of 1 to 4 bytes\n"},
        Failure{{"send", "9", "7E0#01"}, "brivet", 1,
                "brivet: ch9: status 4: invalid channel specified (the device has ch1 ch2 ch3 ch4)\n"},
        Failure{{"dump", "1", "7", "--count", "1"}, "brivet", 1,
                "brivet: ch7: status 4: invalid channel specified (the device has ch1 ch2 ch3 ch4)\n"},
        Failure{{"speeds", "0"}, "brivet", 2, ""},
        Failure{{"speeds", "256"}, "brivet", 2, ""},
        Failure{{"loopback", "1", "maybe"}, "brivet", 2, ""},
        Failure{{"events", "1", "on", "9"}, "brivet", 2, "brivet: ch1 has no event 9 (see events list)\n"},
        Failure{{"events", "1", "list", "1"}, "brivet", 2, "brivet: events list takes no ids\n"},
        Failure{{"filter", "1", "add"}, "brivet", 2, "brivet: filter add needs --pattern HEX\n"},
        Failure{{"filter", "1", "add", "--pattern", "11", "--mask", "FFFF"}, "brivet", 2,
                "brivet: --mask needs as many bytes as --pattern\n"},
        Failure{{"filter", "1", "mode"}, "brivet", 2, "brivet: filter mode needs a number 0..255\n"},
        Failure{{"ioctl", "1", "xyz"}, "brivet", 2, "brivet: bad IOCtl code 'xyz'\n"},
        Failure{{"ioctl", "1", "1", "0102", "--size", "1"}, "brivet", 2, "brivet: --size is smaller than the data\n"},
        Failure{{"schedule", "/nonexistent/brivet.sched"}, "brivet", 3,
                "brivet: cannot read /nonexistent/brivet.sched: " + NoSuchFile() + "\n"},
        Failure{{"upload", "/nonexistent/file.bin"}, "brivet", 3,
                "brivet: cannot read /nonexistent/file.bin: " + NoSuchFile() + "\n"},
        Failure{{"dump", "1", "--log", "/nonexistent/dir/x.log"}, "brivet", 3,
                "brivet: cannot write /nonexistent/dir/x.log: " + NoSuchFile() + "\n"},
        Failure{{"socketcand", "--listen", "::1:29638"}, "brivet", 2,
                "brivet: --listen takes ADDR:PORT with an IP address or localhost, e.g. 127.0.0.1:29536 or "
                "[::1]:29536, not '::1:29638'\n"},
        Failure{{"send", "1", "-#01"}, "brivet", 2,
                "brivet: ch1 cannot carry a message without identifier (it takes 2 or 4 bytes)\n"},
        Failure{{}, "brivet", 2, ""},
        Failure{{"frobnicate"}, "brivet", 2, "brivet: unknown subcommand 'frobnicate' (brivet --help lists them)\n"},
        Failure{{"--port", "7001", "frobnicate", "1"}, "brivet", 2,
                "brivet: unknown subcommand 'frobnicate' (brivet --help lists them)\n"},
        Failure{{"info", "--colour"}, "brivet", 2, ""}, Failure{{"--port", "0", "info"}, "brivet", 2, ""}));

TEST_F(CliTest, ARefusedChannelCommandGivesTheDevicesStatus) {
    // Mode 2 lies within the 0..255 that the tool accepts, so it is sent and the device refuses
    // it. The message names the step, the status and the device's own text.
    const Result r = Brivet({"filter", "2", "mode", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brivet: ch2: filter mode: status 6: invalid parameter(s): CMD_CARD_SET_FILTER_MODE failed\n");
}

TEST_F(CliTest, HelpIsNotAnError) {
    // Help that was asked for goes to the standard output with exit code 0; running without a
    // subcommand is a usage error with exit code 2.
    const Result r = Brivet({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Subcommands:"), std::string::npos);
    EXPECT_NE(r.out.find("dump"), std::string::npos);
}

TEST_F(CliTest, VersionNamesTheToolAndTheLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        const Result r = Brivet({flag});
        EXPECT_EQ(r.code, 0) << flag << ": " << r.err;
        EXPECT_EQ(r.out, "brivet 5.0.0\nlibrary 5.0\n") << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
}

// Where brivet would connect, as its password prompt names it (no password:
// nothing is connected), and the usage errors of the environment's defaults.
struct Defaults {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string prompt;  // empty: no prompt, exit 2 with err
    std::string err;
};

// The variables are printed in front of the command, as they would be typed in a shell.
void PrintTo(const Defaults& d, std::ostream* os) {
    for (const auto& [name, value] : d.env) *os << name << "=" << value << " ";
    *os << "brivet";
    for (const auto& a : d.args) *os << ' ' << a;
}

class EnvironmentDefaults : public CliTest, public ::testing::WithParamInterface<Defaults> {};

TEST_P(EnvironmentDefaults, HostAndPort) {
    const Defaults& d = GetParam();
    std::vector<std::string> args = d.args;
    args.push_back("info");
    std::string prompt;
    // The tool runs without an address from the fixture, since the prompt has to show what brivet
    // picks by itself. The null password makes it ask, and the prompt is captured.
    const Result r = BrivetAsIs(args, nullptr, nullptr, d.env, &prompt);
    // Each case ends with 2, either because no password was given or because the port from the
    // environment is unusable. A bad port is reported before the password is asked for, so its
    // prompt is empty.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(prompt, d.prompt);
    EXPECT_EQ(r.err, d.prompt.empty() ? d.err : "brivet: no password: set BRIVET_PASSWORD or run on a terminal\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, EnvironmentDefaults,
    ::testing::Values(
        Defaults{{}, {}, "Password for brivet@127.0.0.1:7000: ", ""},
        Defaults{{{"BRIVET_HOST", "bench-7"}}, {}, "Password for brivet@bench-7:7000: ", ""},
        Defaults{{{"BRIVET_HOST", "::1"}}, {}, "Password for brivet@[::1]:7000: ", ""},
        Defaults{{}, {"--host", "fd00::7", "--port", "7200"}, "Password for brivet@[fd00::7]:7200: ", ""},
        Defaults{{{"BRIVET_PORT", "7100"}}, {}, "Password for brivet@127.0.0.1:7100: ", ""},
        Defaults{{{"BRIVET_HOST", "bench-7"}, {"BRIVET_PORT", "7100"}}, {"--host", "rig-2", "--port", "7200"},
                 "Password for brivet@rig-2:7200: ", ""},
        Defaults{{{"BRIVET_HOST", ""}, {"BRIVET_PORT", ""}}, {}, "Password for brivet@127.0.0.1:7000: ", ""},
        Defaults{{{"BRIVET_PORT", "seven"}}, {"--port", "7200"}, "Password for brivet@127.0.0.1:7200: ", ""},
        Defaults{{{"BRIVET_PORT", "seven"}}, {}, "", "brivet: BRIVET_PORT=seven is not a port (1..65535)\n"},
        Defaults{{{"BRIVET_PORT", "0"}}, {}, "", "brivet: BRIVET_PORT=0 is not a port (1..65535)\n"},
        Defaults{{{"BRIVET_PORT", "65536"}}, {}, "", "brivet: BRIVET_PORT=65536 is not a port (1..65535)\n"}));

TEST_F(CliTest, AHostNameReachesTheDevice) {
    const Result r = Brivet({"--host", "localhost", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("device    Dravik Simulator\n", 0), 0u) << r.out;
}

TEST_F(CliTest, EnvironmentPortReachesTheDevice) {
    // No --port is given, so the simulator can be reached only through the variable.
    const Result r = BrivetAsIs({"info"}, "brivet", nullptr, {{"BRIVET_PORT", std::to_string(sim->Port())}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("device    Dravik Simulator\n", 0), 0u) << r.out;
}

TEST_F(CliTest, ConnectionRefusedGivesTheLibraryStatusAndTheSystemsReason) {
    // The port is read while the simulator is still running. After Stop() nothing listens on it,
    // so the connection is refused.
    const std::string port = std::to_string(sim->Port());
    sim->Stop();
    const Result r = BrivetAsIs({"--port", port, "--timeout", "2000", "info"});
    EXPECT_EQ(r.code, 1);
    const std::string library = "brivet: connecting to 127.0.0.1:" + port +
                                ": status 999999: Connect failed: socket pending error found (";
    ASSERT_EQ(r.err.rfind(library, 0), 0u) << r.err;
    // At least one character of reason must stand between the opening bracket and the two
    // characters ")\n". The check also makes sure that substr below starts inside the text.
    ASSERT_GE(r.err.size(), library.size() + 3) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n") << r.err;
#ifndef _WIN32
    // Outside Windows the reason is the text of strerror for ECONNREFUSED, so there the whole
    // message can be compared.
    EXPECT_EQ(r.err, library + std::strerror(ECONNREFUSED) + ")\n");
#endif
}

// A simulator on the IPv6 loopback; the cases skip where the machine has none.
class CliIpv6Test : public CliTest {
protected:
    // This takes the place of the SetUp of CliTest, so that the simulator listens on ::1 from the
    // start. A skip in SetUp also keeps the test body from running.
    void SetUp() override {
        sim = std::make_unique<brivetsim::Simulator>();
        if (!sim->Start("::1")) GTEST_SKIP() << "no IPv6 loopback (::1) to listen on here";
    }
};

TEST_F(CliIpv6Test, AnIpv6AddressReachesTheDevice) {
    const Result r = Brivet({"--host", "::1", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("device    Dravik Simulator\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(CliIpv6Test, ARefusedIpv6ConnectionGivesTheLibraryStatusAndTheSystemsReason) {
    const std::string port = std::to_string(sim->Port());
    sim->Stop();
    const Result r = BrivetAsIs({"--host", "::1", "--port", port, "--timeout", "2000", "info"});
    EXPECT_EQ(r.code, 1);
    // The message puts the address in brackets, although --host takes it without them.
    const std::string library = "brivet: connecting to [::1]:" + port +
                                ": status 999999: Connect failed: socket pending error found (";
    ASSERT_EQ(r.err.rfind(library, 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n") << r.err;
#ifndef _WIN32
    EXPECT_EQ(r.err, library + std::strerror(ECONNREFUSED) + ")\n");
#endif
}

}  // namespace
