// Files and programs: the upload in blocks, the options, start and stop.
#include "services/services_fixture.h"

#include <filesystem>
#include <fstream>

#include "services/local_file.h"

namespace servicestest {
namespace {

namespace fs = std::filesystem;

// Uploads, starts, stops and deletes files through the session, then compares the commands the
// simulator recorded with the bytes expected. Each test gets its own temporary directory, where a
// local file with known content is written and described by a zrFile. Adding that file sends a
// description, sometimes options, then the blocks; starting and stopping use the same zrFile
// afterwards. Tests that look at a later command clear the record first, so that the upload does
// not count.
class ProgramTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        // The name of a parameterised test contains a slash, as in
        // "FileGoesInBlocksOf4095/OneByte", so this path can be two levels deep and needs
        // create_directories.
        dir = fs::temp_directory_path() /
              ("zr_services_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The injected failure is set through a free function and not through the fixture, so it
        // is put back here; otherwise one armed by a test could reach the next.
        zrbrivet::detail::InjectLocalReadFailure(-1);
        // With an error code remove_all reports failure without throwing, so the base class
        // teardown still runs.
        std::error_code ec;
        fs::remove_all(dir, ec);
        ServicesTest::TearDown();
    }
    // A local file of n bytes counting up, and a zrFile for it.
    zrFile Local(const std::string& name, size_t n, bool executable = true) {
        Bytes content(n);
        // The pattern repeats every 256 bytes, which does not divide 4095, so neighbouring blocks
        // differ: the first starts with 1, the second with 250. Swapped or repeated blocks are
        // therefore noticed.
        for (size_t i = 0; i < n; ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                          static_cast<std::streamsize>(n));
        contents[name] = content;
        zrFile f;
        f.SetName(name);
        f.SetDescription("test program");
        f.SetPath(dir.string());
        f.SetExecutable(executable);
        return f;
    }
    std::vector<Sent> Uploads() const {
        std::vector<Sent> out;
        for (const Sent& s : Commands(0x21))
            if (s.id == 0x91) out.push_back(s);
        return out;
    }

    fs::path dir;
    std::map<std::string, Bytes> contents;
};

// The blocks are the expected file bytes per upload command, without the header, and add up to the
// size. An empty file expects no upload command at all.
struct BlockCase {
    const char* name;
    size_t size;
    std::vector<size_t> blocks;
};
void PrintTo(const BlockCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class UploadBlocksTest : public ProgramTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(UploadBlocksTest, FileGoesInBlocksOf4095) {
    zrFile f = Local("prog.bin", GetParam().size);
    ASSERT_TRUE(session.AddFile(&f, 0)) << StatusOf(session).text;
    const auto all = Commands();
    ASSERT_FALSE(all.empty());
    const Sent& desc = all[0];
    EXPECT_EQ(desc.id, 0x90);
    // 4 bytes of size, 32 of name and 80 of description.
    ASSERT_EQ(desc.data.size(), 116u);
    const uint32_t size = static_cast<uint32_t>(GetParam().size);
    // The size goes high byte first: 10000 is sent as 00 00 27 10.
    EXPECT_EQ(Bytes(desc.data.begin(), desc.data.begin() + 4),
              (Bytes{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)}));
    const auto blocks = Uploads();
    ASSERT_EQ(blocks.size(), GetParam().blocks.size());
    size_t offset = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& d = blocks[i].data;
        // Three header bytes come before the file's bytes: the block number from 0 in two bytes,
        // high byte first, then the handle. A full block is thus 4098 bytes long.
        ASSERT_EQ(d.size(), 3 + GetParam().blocks[i]);
        EXPECT_EQ(d[0], uint8_t(i >> 8));
        EXPECT_EQ(d[1], uint8_t(i));
        EXPECT_EQ(d[2], 1);  // the device's upload handle
        const Bytes& c = contents["prog.bin"];
        EXPECT_TRUE(std::equal(d.begin() + 3, d.end(), c.begin() + static_cast<long>(offset)));
        offset += GetParam().blocks[i];
    }
    // One context for the whole upload.
    for (const Sent& s : all) EXPECT_EQ(s.context, desc.context);
    EXPECT_EQ(sim.Files()["prog.bin"], contents["prog.bin"]);
}

// The sizes sit on both sides of the block limit. 8190 fills two blocks exactly and must not be
// followed by an empty third one.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadBlocksTest,
                         ::testing::Values(BlockCase{"Empty", 0, {}}, BlockCase{"OneByte", 1, {1}},
                                           BlockCase{"OneBlock", 4095, {4095}},
                                           BlockCase{"OneMore", 4096, {4095, 1}},
                                           BlockCase{"TwoBlocks", 8190, {4095, 4095}},
                                           BlockCase{"ThreeBlocks", 10000, {4095, 4095, 1810}}),
                         CaseName());

struct OptionsCase {
    const char* name;
    bool executable;
    int mode;
    const char* options;  // empty: no options command
};
void PrintTo(const OptionsCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class UploadOptionsTest : public ProgramTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(UploadOptionsTest, OptionsBetweenDescriptionAndBlocks) {
    zrFile f = Local("a.bin", 10, GetParam().executable);
    ASSERT_TRUE(session.AddFile(&f, GetParam().mode)) << StatusOf(session).text;
    const auto all = Commands();
    std::vector<uint8_t> ids;
    for (const Sent& s : all) ids.push_back(s.id);
    if (std::string(GetParam().options).empty()) {
        EXPECT_EQ(ids, (std::vector<uint8_t>{0x90, 0x91}));
    } else {
        // This has to stop the test on a mismatch, because the next line indexes the second
        // command.
        ASSERT_EQ(ids, (std::vector<uint8_t>{0x90, 0x97, 0x91}));
        EXPECT_EQ(all[1].data, Hex(GetParam().options));
    }
}

// An executable with mode 0 or 1 goes without an options command, while a data file sends one even
// with mode 0.
INSTANTIATE_TEST_SUITE_P(Modes, UploadOptionsTest,
                         ::testing::Values(OptionsCase{"Executable", true, 0, ""},
                                           OptionsCase{"ExecutableReplaceOnly", true, 1, ""},
                                           OptionsCase{"ExecutableForced", true, 2, "01 00 00 00 01 01 0C 00 02 01 15 00"},
                                           OptionsCase{"Data", false, 0, "01 00 00 00 01 01 0B 00 02 01 16 00"},
                                           OptionsCase{"DataForced", false, 3, "01 00 00 00 01 01 0C 00 02 01 16 00"}),
                         CaseName());

TEST_F(ProgramTest, DescriptionFieldsAreCutAndPadded) {
    const std::string name(40, 'n');
    zrFile f = Local(name, 3);
    f.SetDescription(std::string(90, 'd'));
    ASSERT_TRUE(session.AddFile(&f, 0)) << StatusOf(session).text;
    const Bytes d = Commands()[0].data;
    // A field that is cut fills its whole width, with no zero at the end: 40 characters become 32,
    // and 90 become 80.
    EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 36), Bytes(32, 'n'));
    EXPECT_EQ(Bytes(d.begin() + 36, d.end()), Bytes(80, 'd'));
    sim.ClearRecord();
    ASSERT_TRUE(session.DeleteFile(&f));
    const Sent s = Only();
    EXPECT_EQ(s.id, 0x92);
    // The delete cuts the name just as the description did, so both commands carry the same 32
    // bytes.
    EXPECT_EQ(s.data, Bytes(32, 'n'));
}

TEST_F(ProgramTest, AlreadyLoadedStopsUnlessReplacing) {
    zrFile f = Local("p.bin", 5000);
    ASSERT_TRUE(session.AddFile(&f, 0));
    sim.ClearRecord();
    EXPECT_FALSE(session.AddFile(&f, 0));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): Program is already loaded. ");
    // Only the description went out; its refusal ended the upload before any block.
    EXPECT_EQ(Commands().size(), 1u);
    sim.ClearRecord();
    ASSERT_TRUE(session.AddFile(&f, 1)) << StatusOf(session).text;
    // 5000 bytes make two blocks, 4095 and 905, so the whole file is sent again.
    EXPECT_EQ(Uploads().size(), 2u);
}

// The local file is looked up before the first command, so a missing one leaves the device
// untouched.
TEST_F(ProgramTest, MissingLocalFileSendsNothing) {
    zrFile f;
    f.SetName("absent.bin");
    f.SetPath(dir.string());
    EXPECT_FALSE(session.AddFile(&f, 0));
    EXPECT_STATUS(session, 14u, "unavailable: Cannot obtain file information. ");
    EXPECT_TRUE(Commands().empty());
}

// A read that fails part-way must not end as a successful upload.
TEST_F(ProgramTest, ReadFailurePartWayFails) {
    zrFile f = Local("r.bin", 10000);
    // The argument 1 lets one block be read and sent before reading fails, as the status text and
    // the upload count below show.
    zrbrivet::detail::InjectLocalReadFailure(1);
    EXPECT_FALSE(session.AddFile(&f, 0));
    EXPECT_STATUS(session, 14u, "unavailable: Reading the local file failed after 1 blocks: ");
    EXPECT_EQ(Uploads().size(), 1u);
    EXPECT_EQ(sim.Files().count("r.bin"), 0u);
}

TEST_F(ProgramTest, RefusedBlockStopsTheUpload) {
    zrFile f = Local("b.bin", 9000);
    // The simulator answers the block command with return code 17, which must come out as the
    // session's status. 9000 bytes would need three blocks, but only the first is sent.
    sim.SetBehaviour(0x21, 0x91, brivetsim::Behaviour{brivetsim::Behaviour::ReturnCode, 0, 17});
    EXPECT_FALSE(session.AddFile(&f, 0));
    EXPECT_STATUS(session, 17u, "not enough room on disk: CMD_PGM_UPLOAD failed: ");
    EXPECT_EQ(Uploads().size(), 1u);
}

#if !defined(_WIN32)
// The description carries the size in 32 bits: 4 GiB cannot be described.
TEST_F(ProgramTest, FileOf4GiBIsRefusedBeforeSending) {
    const fs::path big = dir / "big.bin";
    std::ofstream(big).close();
    std::error_code ec;
    // This is the first size that does not fit: cut to 32 bits it would read as 0. File systems
    // that cannot make such a file skip the test.
    fs::resize_file(big, uint64_t{1} << 32, ec);  // sparse
    if (ec) GTEST_SKIP() << "cannot make a sparse 4 GiB file: " << ec.message();
    zrFile f;
    f.SetName("big.bin");
    f.SetPath(dir.string());
    EXPECT_FALSE(session.AddFile(&f, 0));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): File of 4 GiB or more cannot be uploaded: ");
    EXPECT_TRUE(Commands().empty());
}
#endif

// The body is a 32-byte name, the arguments and a closing zero, so "-v 2" gives 32 + 4 + 1 = 37
// bytes.
struct StartCase {
    const char* name;
    std::string arguments;
    size_t bodySize;
};
void PrintTo(const StartCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class StartTest : public ProgramTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, StartBodyThenStopByClientId) {
    zrFile f = Local("run", 100);
    ASSERT_TRUE(session.AddFile(&f, 0));
    sim.ClearRecord();
    ASSERT_TRUE(session.StartProgram(&f, GetParam().arguments)) << StatusOf(session).text;
    const Sent s = Only();
    EXPECT_EQ(s.id, 0x94);
    ASSERT_EQ(s.data.size(), GetParam().bodySize);
    EXPECT_EQ(Bytes(s.data.begin(), s.data.begin() + 4), Hex("72 75 6E 00"));
    // What remains after the name and the closing zero: with a body of 152 bytes, 119 of the 200
    // characters are kept.
    const size_t args = GetParam().bodySize - 33;
    EXPECT_EQ(std::string(s.data.begin() + 32, s.data.begin() + 32 + static_cast<long>(args)),
              GetParam().arguments.substr(0, args));
    EXPECT_EQ(s.data.back(), 0);
    const auto programs = sim.Programs();
    ASSERT_EQ(programs.size(), 1u);
    const int id = programs.begin()->first;
    // The program runs under a client id of its own, not the session's, and the stop below must
    // send that id.
    EXPECT_NE(id, client);

    sim.ClearRecord();
    ASSERT_TRUE(session.StopProgram(&f)) << StatusOf(session).text;
    EXPECT_EQ(Only().id, 0x95);
    EXPECT_EQ(Only().data, Bytes{uint8_t(id)});
    EXPECT_TRUE(sim.Programs().empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, StartTest,
                         ::testing::Values(StartCase{"None", "", 33}, StartCase{"Short", "-v 2", 37},
                                           StartCase{"Cut", std::string(200, 'a'), 152}),
                         CaseName());

TEST_F(ProgramTest, StartTakesTheAnswerFromAnySourceAndContext) {
    zrFile f = Local("x", 4);
    ASSERT_TRUE(session.AddFile(&f, 0));
    sim.SetBehaviour(0x21, 0x94, brivetsim::Behaviour{brivetsim::Behaviour::WrongContext, 0, 0});
    EXPECT_TRUE(session.StartProgram(&f, "")) << StatusOf(session).text;
    // This replaces the behaviour set above, so context and source are each tried alone.
    sim.SetBehaviour(0x21, 0x94, brivetsim::Behaviour{brivetsim::Behaviour::WrongSource, 0, 0});
    EXPECT_TRUE(session.StartProgram(&f, "")) << StatusOf(session).text;
}

// Unlike the start, the stop is answered to its own context only.
TEST_F(ProgramTest, StopTakesOnlyTheAnswerWithItsContext) {
    zrFile f = Local("c", 4);
    ASSERT_TRUE(session.AddFile(&f, 0));
    ASSERT_TRUE(session.StartProgram(&f, "")) << StatusOf(session).text;
    // Set after the start and for the stop command only, so the program has a valid client id by
    // then.
    sim.SetBehaviour(0x21, 0x95, brivetsim::Behaviour{brivetsim::Behaviour::WrongContext, 0, 0});
    // The answer with the wrong context comes at once; its own never does.
    ASSERT_TRUE(session.SetTimeout(300));
    // The stop passes over the foreign answer and waits until the timeout, which ends it with
    // status 13.
    EXPECT_FALSE(session.StopProgram(&f));
    EXPECT_EQ(StatusOf(session).code, 13u) << StatusOf(session).text;
}

TEST_F(ProgramTest, ClientIdZeroIsRefused) {
    zrFile f = Local("z", 4);
    // The handler answers the start itself with client id 0, so the file need not be uploaded
    // first.
    sim.SetHandler(0x21, 0x94, [](brivetsim::Simulator&, const brivetsim::Request&) {
        brivetsim::Reply r;
        r.data = {0};
        return r;
    });
    EXPECT_FALSE(session.StartProgram(&f, "a"));
    EXPECT_STATUS(session, 6u, "invalid parameter(s): Client Id: ");
    // The failure is recorded on the file object as well as on the session.
    EXPECT_EQ(StatusOf(f).code, 6u);
}

TEST_F(ProgramTest, StopWithoutStartSendsNothing) {
    zrFile f = Local("s", 4);
    // The client id comes from an earlier start with the same zrFile; without one the stop is
    // refused locally, before any command.
    EXPECT_FALSE(session.StopProgram(&f));
    EXPECT_STATUS(session, 14u, "unavailable: Valid client Id: ");
    EXPECT_EQ(StatusOf(f).text, "unavailable: Valid client Id: ");
    EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace servicestest
