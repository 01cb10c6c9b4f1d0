/*
 * Checks how zrFile stores its name, folder, description, type and client id, and the exact bytes
 * it builds from them. The tests set values mostly through the public setters, then read the
 * results through BuilderAccess and the last status through StatusOf. Output buffers start filled
 * with 0xEE, so a byte that was not written, or one written past the end, shows up. The
 * table-driven suites each pair a case struct with a fixture, one test body and a list of named
 * cases.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <string>

#include "core/builder_access.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/status.h"

namespace {

using zrtest::Bytes;
using zrtest::Concat;
using zrtest::Hex;
using zrtest::StatusOf;
using zrbrivet::detail::BuilderAccess;

#if defined(_WIN32)
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

// Adds no terminating zero, so expected bodies must spell out any zero they need.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(File, NewFileIsExecutableWithoutClientId) {
    zrFile f;
    EXPECT_EQ(BuilderAccess::FileType(f), 0x15);
    // A marker value: the failed read must leave the caller's variable as it was.
    unsigned char id = 0x77;
    EXPECT_FALSE(BuilderAccess::GetClientId(f, &id));
    EXPECT_EQ(id, 0x77);
    EXPECT_EQ(StatusOf(f).code, 14u);
    EXPECT_EQ(StatusOf(f).text, "unavailable: Valid client Id: ");
    EXPECT_TRUE(f.SetExecutable(false));
    EXPECT_EQ(BuilderAccess::FileType(f), 0x16);
    EXPECT_TRUE(f.SetExecutable(true));
    EXPECT_EQ(BuilderAccess::FileType(f), 0x15);
}

TEST(File, ClientIdZeroIsRefused) {
    zrFile f;
    EXPECT_FALSE(BuilderAccess::SetClientId(f, 0));
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_EQ(StatusOf(f).text, "invalid parameter(s): Client Id: ");
    ASSERT_TRUE(BuilderAccess::SetClientId(f, 9));
    EXPECT_FALSE(BuilderAccess::SetClientId(f, 0));  // keeps 9
    unsigned char id = 0;
    ASSERT_TRUE(BuilderAccess::GetClientId(f, &id));
    EXPECT_EQ(id, 9);
    // The successful read has also cleared the code 6 that the refused zero left behind.
    EXPECT_EQ(StatusOf(f).code, 0u);
}

struct PathCase {
    const char* name;
    std::string path;
    std::string file;
    std::string local;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PathCase. The same goes for the other PrintTo overloads.
void PrintTo(const PathCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class FileLocalName : public ::testing::TestWithParam<PathCase> {};

TEST_P(FileLocalName, JoinsFolderSeparatorAndName) {
    const PathCase& c = GetParam();
    zrFile f;
    ASSERT_TRUE(f.SetPath(c.path));
    ASSERT_TRUE(f.SetName(c.file.c_str()));
    EXPECT_EQ(BuilderAccess::LocalFileName(f), c.local);
}

// The separator is added unconditionally: a folder that already ends in one gets a second, and an
// empty folder still gives a leading one.
INSTANTIATE_TEST_SUITE_P(Cases, FileLocalName,
                         ::testing::Values(PathCase{"Folder", "progs", "run.bin", "progs" + kSep + "run.bin"},
                                           PathCase{"TrailingSeparatorKept", "progs" + kSep, "a",
                                                    "progs" + kSep + kSep + "a"},
                                           PathCase{"EmptyFolder", "", "a", kSep + "a"},
                                           PathCase{"EmptyName", "d", "", "d" + kSep}),
                         zrtest::CaseName());

// The body is 4 bytes of big-endian size, 32 of name and 80 of description, 116 in all.
struct DescCase {
    const char* name;
    std::string file;
    std::string description;
    uint64_t size;
    Bytes body;
};
void PrintTo(const DescCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class FileDescription : public ::testing::TestWithParam<DescCase> {};

TEST_P(FileDescription, IsTheExact116Bytes) {
    const DescCase& c = GetParam();
    zrFile f;
    f.SetName(c.file);
    f.SetDescription(c.description.c_str());
    Bytes body(116, 0xEE);
    ASSERT_TRUE(BuilderAccess::DescriptionBody(f, c.size, body.data()));
    EXPECT_EQ(body, c.body);
    // One byte more than the field, to catch a terminator written behind a full name.
    Bytes name(33, 0xEE);
    BuilderAccess::NameField(f, name.data());
    // The name field on its own must equal bytes 4 to 35 of the description body.
    EXPECT_EQ(Bytes(name.begin(), name.begin() + 32), Bytes(c.body.begin() + 4, c.body.begin() + 36));
    EXPECT_EQ(name[32], 0xEE);
}

// Expected content of a fixed-width field: the text cut to width, or filled up with zeros.
Bytes Field(const std::string& s, size_t width) {
    Bytes b(width, 0);
    std::copy(s.begin(), s.begin() + static_cast<long>(std::min(s.size(), width)), b.begin());
    return b;
}

const std::string k32(32, 'N');
// 40 characters, of which the last 8 must vanish in a 32-byte field.
const std::string k40 = std::string(32, 'L') + "overflow";
const std::string k100(100, 'D');

// Size 0x12345 becomes 00 01 23 45, and 0xffffffff is the largest the four bytes hold. Texts that
// fill their field exactly, or are cut to it, have no zero after them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileDescription,
    ::testing::Values(
        DescCase{"Short", "abc", "hello", 0x12345, Concat({Hex("00 01 23 45"), Field("abc", 32), Field("hello", 80)})},
        DescCase{"NameOf32HasNoZero", k32, "", 0, Concat({Hex("00 00 00 00"), Text(k32), Bytes(80, 0)})},
        DescCase{"LongNameAndDescriptionCut", k40, k100, 0xffffffff,
                 Concat({Hex("ff ff ff ff"), Text(std::string(32, 'L')), Text(std::string(80, 'D'))})}),
    zrtest::CaseName());

TEST(File, FourGibibytesOrMoreCannotBeDescribed) {
    zrFile f;
    f.SetName("big");
    Bytes body(116, 0xEE);
    // One more than the 32-bit size field can hold. The refusal must come before anything is
    // written, as the untouched body shows.
    EXPECT_FALSE(BuilderAccess::DescriptionBody(f, 0x100000000ull, body.data()));
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_EQ(StatusOf(f).text, "invalid parameter(s): File of 4 GiB or more cannot be described: ");
    EXPECT_EQ(body, Bytes(116, 0xEE));
}

struct OptionsCase {
    const char* name;
    bool executable;
    int mode;
    bool sent;
    Bytes body;
};
void PrintTo(const OptionsCase& c, std::ostream* os) { zrtest::PrintCase(c, os); }

class FileOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(FileOptions, SentWhenNotExecutableOrAskedFor) {
    const OptionsCase& c = GetParam();
    zrFile f;
    f.SetExecutable(c.executable);
    EXPECT_EQ(BuilderAccess::NeedsOptions(f, c.mode), c.sent);
    Bytes body(12, 0xEE);
    // Built even where NeedsOptions says false, so the body is checked for those modes too.
    BuilderAccess::OptionsBody(f, 0x5c, c.mode, body.data());
    EXPECT_EQ(body, c.body);
}

// Byte 0 is the 0x5c passed in and byte 10 the file type. Modes 2 and 3 have bit 1 set and turn
// byte 6 from 0b into 0c; 0x7c has that bit clear and gives the same body as mode 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileOptions,
    ::testing::Values(OptionsCase{"ExecutableMode0", true, 0, false, Hex("5c 00 00 00 01 01 0b 00 02 01 15 00")},
                      OptionsCase{"ExecutableMode1", true, 1, false, Hex("5c 00 00 00 01 01 0b 00 02 01 15 00")},
                      OptionsCase{"ExecutableMode2", true, 2, true, Hex("5c 00 00 00 01 01 0c 00 02 01 15 00")},
                      OptionsCase{"ExecutableMode3", true, 3, true, Hex("5c 00 00 00 01 01 0c 00 02 01 15 00")},
                      OptionsCase{"DataMode0", false, 0, true, Hex("5c 00 00 00 01 01 0b 00 02 01 16 00")},
                      OptionsCase{"DataOtherBitsIgnored", false, 0x7c, true,
                                  Hex("5c 00 00 00 01 01 0b 00 02 01 16 00")}),
    zrtest::CaseName());

TEST(File, StartBodyWithoutArgumentsIsNameAndOneZero) {
    zrFile f;
    f.SetName("prog");
    Bytes body(zrFile::kMaxStartBody + 1, 0xEE);
    // 32 bytes of name plus the single zero that ends the empty arguments.
    ASSERT_EQ(BuilderAccess::StartBody(f, "", body.data()), 33u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 33), Concat({Field("prog", 32), Hex("00")}));
    EXPECT_EQ(body[33], 0xEE);
}

TEST(File, StartBodyCutsArgumentsTo119Bytes) {
    zrFile f;
    f.SetName("prog");
    std::string args;
    // The repeating alphabet makes a shifted or wrongly cut copy differ from the expected text.
    for (int i = 0; i < 200; ++i) args += static_cast<char>('a' + i % 26);
    Bytes body(zrFile::kMaxStartBody + 1, 0xEE);
    // 32 for the name, 119 of the 200 argument characters and the closing zero make 152.
    ASSERT_EQ(BuilderAccess::StartBody(f, args, body.data()), 152u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 152), Concat({Field("prog", 32), Text(args.substr(0, 119)), Hex("00")}));
    EXPECT_EQ(body[152], 0xEE);
    Bytes shortBody(zrFile::kMaxStartBody, 0xEE);
    // Short arguments are not padded: 32 + 4 + 1 = 37.
    ASSERT_EQ(BuilderAccess::StartBody(f, "-v 2", shortBody.data()), 37u);
    EXPECT_EQ(Bytes(shortBody.begin() + 32, shortBody.begin() + 37), Hex("2d 76 20 32 00"));
}

TEST(File, NullTextsAreRefusedAndChangeNothing) {
    zrFile f;
    f.SetName("keep");
    f.SetDescription("desc");
    f.SetPath("dir");
    EXPECT_FALSE(f.SetName(static_cast<const char*>(nullptr)));
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_FALSE(f.SetDescription(static_cast<const char*>(nullptr)));
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_FALSE(f.SetPath(static_cast<const char*>(nullptr)));
    EXPECT_EQ(StatusOf(f).code, 6u);
    // The earlier values must survive the three refusals, not merely the error be reported.
    EXPECT_EQ(BuilderAccess::FileName(f), "keep");
    EXPECT_EQ(BuilderAccess::LocalFileName(f), "dir" + kSep + "keep");
    Bytes body(116, 0);
    ASSERT_TRUE(BuilderAccess::DescriptionBody(f, 1, body.data()));
    // The description starts at offset 36, behind the 4 size bytes and the 32 of the name.
    EXPECT_EQ(Bytes(body.begin() + 36, body.begin() + 40), Text("desc"));
}

TEST(File, CopiesAndMovesCarryEverythingWithTheStatus) {
    zrFile f;
    f.SetName("n");
    f.SetDescription(std::string("d"));
    f.SetPath(std::string("p"));
    f.SetExecutable(false);
    BuilderAccess::SetClientId(f, 12);
    // The refusal keeps id 12, so the object now carries both a real id and an error.
    BuilderAccess::SetClientId(f, 0);  // status 6 travels too
    zrFile copy(f);
    zrFile assigned;
    assigned = f;
    // Uses up copy, which is why the loop below checks moved in its place; the copy constructor is
    // thus tested through it.
    zrFile moved(std::move(copy));
    zrFile moveAssigned;
    // The temporary makes this a move assignment, while f itself stays intact.
    moveAssigned = zrFile(f);
    for (zrFile* c : {&assigned, &moved, &moveAssigned}) {
        // Read first, because the successful GetClientId further down resets the status.
        EXPECT_EQ(StatusOf(*c).code, 6u);
        EXPECT_EQ(BuilderAccess::LocalFileName(*c), "p" + kSep + "n");
        EXPECT_EQ(BuilderAccess::FileType(*c), 0x16);
        unsigned char id = 0;
        EXPECT_TRUE(BuilderAccess::GetClientId(*c, &id));
        EXPECT_EQ(id, 12);
        Bytes body(116, 0);
        BuilderAccess::DescriptionBody(*c, 0, body.data());
        EXPECT_EQ(body[36], 'd');
    }
}

}  // namespace
