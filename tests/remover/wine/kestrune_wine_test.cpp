// Kestrune.exe under Wine with the real registry, files and processes. The suite lays
// out C:\ZRTest with a copy of the tool, an Unwise.exe beside it and four packages whose
// uninstallers are fake programs (see fake_uninstaller.cpp), registers their uninstall
// keys with reg.exe, then runs the tool and checks what ran and what changed on disk.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The path constants are built from one another while the program starts, so each must stay below
// the ones it uses. The folder itself can't be renamed here alone, since the fake uninstaller
// writes its log to this same path as a literal.
const std::string kRoot = "C:\\ZRTest";
const std::string kTool = kRoot + "\\tool";
// Lies outside kRoot, so it needs its own clean-up. The fake uninstaller names this folder
// literally too.
const std::string kTempFolder = "C:\\ZRTempDelete";
const std::string kRunsLog = kRoot + "\\runs.log";
const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kKeyA = kUninstall + "ZRTest_WiseA";
const std::string kKeyB = kUninstall + "ZRTest_WiseB";
const std::string kKeyC = kUninstall + "ZRTest_WiseC";
const std::string kKeyPlain = kUninstall + "ZRTest_Plain";
const std::string kKeyQuoted = kUninstall + "ZRTest_Quoted";
const std::string kKeyMissing = kUninstall + "ZRTest_Missing";
const std::string kFolderA = kRoot + "\\Wise Package A";
const std::string kFolderB = kRoot + "\\PKGB";
const std::string kFolderC = kRoot + "\\PKGC";
const std::string kPlainProgram = kRoot + "\\Plain Uninstaller\\uninst.exe";
const std::string kIniName = "zrtest_kestrune.ini";

// The cast to unsigned char matters because toupper is undefined for negative char values.
std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Ignores case only and doesn't resolve 8.3 names, so both sides must be in long form. The fake
// uninstaller logs its long path for this reason.
bool SamePath(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

std::string OwnFolder() {
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path = module;
    return path.substr(0, path.rfind('\\'));
}

std::string WindowsFolder() {
    char folder[MAX_PATH] = {};
    GetWindowsDirectoryA(folder, MAX_PATH);
    return folder;
}

// GetShortPathName returns 0 on failure, the needed size when the buffer is too small, and the
// length without the terminator on success. Only the last gives a name here; the others give an
// empty string. The path must exist already.
std::string ShortOf(const std::string& path) {
    char buffer[MAX_PATH] = {};
    const DWORD length = GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
    return length != 0 && length < MAX_PATH ? std::string(buffer, length) : std::string();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Opens in binary mode so programs and log bytes come back unchanged. A file that can't be opened
// gives the same empty string as an empty file, so a caller that must tell them apart has to check
// Exists.
std::string ReadAll(const std::string& path) {
    std::string data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
            data.append(block, got);
        }
        std::fclose(f);
    }
    return data;
}

// Replaces the whole file. A failure to open is silent and shows only when a later read or
// comparison fails.
void WriteAll(const std::string& path, const std::string& data) {
    // A read-only file can't be opened for writing, so the attribute is cleared first; for a new
    // file the call fails harmlessly.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

// Works depth first, because RemoveDirectory accepts only an empty folder. A folder that doesn't
// exist is simply passed over. The walk enters each entry marked as a directory, folder links
// included, so links must be taken away before calling this on a tree that holds them.
void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            // Descending into these two entries would recurse without end or climb out of the
            // tree. The continue still reaches FindNextFile in the loop condition.
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                // DeleteFile refuses read-only files, and both SetUp and the fake uninstaller
                // leave some behind.
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(search, &found));
        // Closed before the folder is removed, since an open search keeps the folder in use.
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

// One argument quoted for the C run time's command-line parser.
std::string Quote(const std::string& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special to the parser only in front of a quote. There they are doubled
        // and one more escapes the quote itself; before other characters they are written as
        // counted. So a\"b, with one backslash, becomes a\\\"b with three.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// The exit code means something only when started is true. It stays 0 after a failed start, which
// is why the tests assert started before looking at the code.
struct Finished {
    bool started = false;
    DWORD exitCode = 0;
    std::string output;  // standard output with line ends as written by the program
};

// Waits without a time limit, so a program that asks a question would hang the suite. Output goes
// through a file under kRoot, which must exist by then; a file, unlike a pipe, can't fill up and
// block the child while this side waits. The file is truncated on each call, so calls must not
// overlap.
Finished RunProgram(const std::string& commandLine) {
    const std::string outPath = kRoot + "\\stdout.txt";
    // The child can write to the file only if the handle is inheritable and CreateProcess is told
    // to inherit handles; both are set.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    // Both streams share one handle and so one file position, which keeps error text in its place
    // among the normal output.
    startup.hStdError = out;
    PROCESS_INFORMATION info = {};
    // CreateProcess takes a writable, null-terminated buffer, so the string is copied with its end
    // added.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    Finished finished;
    finished.started =
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info) != FALSE;
    if (finished.started) {
        WaitForSingleObject(info.hProcess, INFINITE);
        GetExitCodeProcess(info.hProcess, &finished.exitCode);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    CloseHandle(out);
    // Carriage returns are dropped wherever they occur, so expected texts can be written with
    // plain newlines.
    for (char c : ReadAll(outPath)) {
        if (c != '\r') {
            finished.output.push_back(c);
        }
    }
    return finished;
}

// Each vector element reaches the tool as one argument. "COPY_INI zrtest_kestrune.ini" holds a
// blank, so Quote wraps it and it isn't split in two.
Finished RunTool(const std::vector<std::string>& args) {
    std::string commandLine = "\"" + kTool + "\\Kestrune.exe\"";
    for (const std::string& arg : args) {
        commandLine += " " + Quote(arg);
    }
    return RunProgram(commandLine);
}

// Failures come back as marker texts, so a comparison in SetUp prints what went wrong instead of
// an empty string.
std::string ReadUninstallString(const std::string& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return "<no key>";
    }
    char data[1024] = {};
    // One byte is held back so the zeroed buffer stays terminated even if the stored value lacks
    // its null. A value longer than 1023 bytes makes the query fail and yields the no-value
    // marker.
    DWORD size = sizeof data - 1;
    const LONG status =
        RegQueryValueExA(opened, "UninstallString", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(opened);
    return status == ERROR_SUCCESS ? std::string(data) : "<no value>";
}

// One line of the log written by the fake uninstaller, in the order of its fields.
struct Record {
    std::string id, program, commandLine;
    unsigned long exitCode = 0;
};

// Records come in the order the uninstallers ran, because each run appends to the log. A log that
// was never created gives an empty list, and that is how tests show that nothing ran.
std::vector<Record> Runs() {
    std::vector<Record> records;
    const std::string text = ReadAll(kRunsLog);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        start = end + 1;
        const std::size_t a = line.find('|');
        const std::size_t b = line.find('|', a + 1);
        // The exit code is found from the right so that bars inside the command line survive:
        // x|p|a|b|3 gives the command line a|b and code 3. With only two bars this position equals
        // the second one, and the line is reported as bad.
        const std::size_t c = line.rfind('|');
        if (a == std::string::npos || b == std::string::npos || c <= b) {
            ADD_FAILURE() << "bad record: " << line;
            continue;
        }
        records.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1, c - b - 1),
                           std::stoul(line.substr(c + 1))});
    }
    return records;
}

// Builds the opening lines expected for each key, up to and including the uninstall string as
// registered.
std::string Found(const std::string& key, const std::string& text) {
    return "Found UninstallKey:\n" + key + "\nUninstallString found\n" + text + "\n";
}

// Programs, folders and registry keys are laid out once per suite; SetUp then restores before each
// test what a run of the tool may change. GoogleTest also calls the inherited suite set-up and
// tear-down for the derived links fixture, so both must work when repeated in one process.
class KestruneUnderWine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string bin = OwnFolder();
        s_fake = ReadAll(bin + "\\zr_fake_uninstaller.exe");
        s_updated = ReadAll(bin + "\\zr_fake_unwise_new.exe");
        RemoveTree(kRoot);
        // CreateDirectory makes one level only, so parents are listed before their children.
        for (const std::string& folder :
             {kRoot, kTool, kFolderA, kFolderB, kFolderC, kRoot + "\\Plain Uninstaller"}) {
            CreateDirectoryA(folder.c_str(), nullptr);
        }
        WriteAll(kTool + "\\Kestrune.exe", ReadAll(bin + "\\Kestrune.exe"));
        WriteAll(kTool + "\\Unwise.exe", s_updated);
        // The three Wise folders differ on purpose: A has a REALUNWISE.EXE that exits with 3, B
        // has only a log, and C has neither. Each leads the tool down another path.
        WriteAll(kFolderA + "\\REALUNWISE.EXE", s_fake);
        WriteAll(kFolderA + "\\REALUNWISE.EXE.exit", "3");
        WriteAll(kFolderA + "\\INSTALL.LOG", "log A");
        WriteAll(kFolderB + "\\INSTALL.LOG", "log B");
        WriteAll(kPlainProgram, s_fake);
        WriteAll(kPlainProgram + ".exit", "5");

        // Can be asked for only once the folder exists, and must be known before the table below
        // uses it.
        s_shortA = ShortOf(kFolderA);
        // The table drives both the registration and the expected output. A uses short names
        // because its folder has blanks, B has lower-case names to show the change of case, and
        // the plain program is registered both without and with quotes around its blank.
        s_strings = {
            {kKeyA, s_shortA + "\\UNWISE.EXE " + s_shortA + "\\INSTALL.LOG"},
            {kKeyB, kFolderB + "\\unwise.exe " + kFolderB + "\\install.log"},
            {kKeyC, kFolderC + "\\UNWISE.EXE " + kFolderC + "\\INSTALL.LOG"},
            {kKeyPlain, kPlainProgram + " /quiet"},
            {kKeyQuoted, "\"" + kPlainProgram + "\" /remove"},
            {kKeyMissing, kRoot + "\\missing\\gone.exe /x"},
        };
        for (const auto& [key, text] : s_strings) {
            // Quote also escapes the quotes inside the kKeyQuoted text, so reg.exe stores them as
            // part of the value. The /f switch stops it from asking before it overwrites a key,
            // which would block the endless wait in RunProgram.
            const Finished added = RunProgram("reg.exe add " + Quote("HKLM\\" + key) +
                                              " /v UninstallString /t REG_SZ /d " + Quote(text) + " /f");
            // Problems are gathered instead of asserted here; SetUp then fails each test with the
            // full list.
            s_setUpProblem += added.started && added.exitCode == 0 ? "" : "reg add failed for " + key + "; ";
        }
    }

    // The keys, the temporary folder and both copies of the ini file lie outside kRoot, so
    // removing that tree alone would leave them on the system.
    static void TearDownTestSuite() {
        for (const auto& entry : s_strings) {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, entry.first.c_str());
        }
        RemoveTree(kRoot);
        RemoveTree(kTempFolder);
        DeleteFileA((WindowsFolder() + "\\" + kIniName).c_str());
        DeleteFileA((WindowsFolder() + "\\Temp\\" + kIniName).c_str());
    }

    void SetUp() override {
        ASSERT_EQ(s_setUpProblem, "");
        ASSERT_FALSE(s_fake.empty());
        // If the two programs were identical, a replaced UNWISE.EXE couldn't be told from the old
        // one.
        ASSERT_NE(s_fake, s_updated);
        // Reads the values back to prove that they survived the quoting on the way through
        // reg.exe.
        for (const auto& [key, text] : s_strings) {
            ASSERT_EQ(ReadUninstallString(key), text) << key;
        }
        // UPDATE_UNWISE overwrites these files, so the first program is put back before each test.
        for (const std::string& folder : {kFolderA, kFolderB, kFolderC}) {
            WriteAll(folder + "\\UNWISE.EXE", s_fake);
        }
        DeleteFileA(kRunsLog.c_str());
        RemoveTree(kTempFolder);
        // The folder is filled with a nested file and a read-only file, so it disappears only if
        // the tool descends into subfolders and copes with the attribute.
        CreateDirectoryA(kTempFolder.c_str(), nullptr);
        CreateDirectoryA((kTempFolder + "\\sub").c_str(), nullptr);
        WriteAll(kTempFolder + "\\sub\\old.txt", "old");
        WriteAll(kTempFolder + "\\kept.ro", "read-only");
        SetFileAttributesA((kTempFolder + "\\kept.ro").c_str(), FILE_ATTRIBUTE_READONLY);
    }

    // A key that isn't in the table gives an empty string, which then shows up as a mismatch in
    // the expected output.
    static std::string String(const std::string& key) {
        for (const auto& entry : s_strings) {
            if (entry.first == key) {
                return entry.second;
            }
        }
        return {};
    }

    static inline std::string s_fake, s_updated, s_shortA, s_setUpProblem;
    static inline std::vector<std::pair<std::string, std::string>> s_strings;
};

// The expected text has no newline at its end, and the comparison is exact.
TEST_F(KestruneUnderWine, NoArgumentsClearsTemporaryFolderAndEndsWithZero) {
    const Finished run = RunTool({});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.output, "Not enough arguments passed in.");
    EXPECT_FALSE(Exists(kTempFolder));
    EXPECT_TRUE(Runs().empty());
}

TEST_F(KestruneUnderWine, CopiesIniReplacesUnwiseAndRunsTwoWisePackages) {
    // Without 8.3 names the string for A would contain blanks, and the test would exercise another
    // case than the one intended.
    ASSERT_NE(s_shortA.find('~'), std::string::npos) << s_shortA;
    std::string ini;
    // The letters repeat every 26 places, so lost or misplaced pieces are noticeable; the last
    // one, at 1233, is L. The length is no multiple of a usual block size, so a final partial
    // block is covered as well.
    for (int i = 0; i < 1234; ++i) {
        ini.push_back(static_cast<char>('A' + i % 26));
    }
    WriteAll(WindowsFolder() + "\\" + kIniName, ini);
    // An old copy must go first, or the check at the end could pass without any copying in this
    // run.
    DeleteFileA((WindowsFolder() + "\\Temp\\" + kIniName).c_str());

    // UPDATE_UNWISE stands before the keys because it affects only packages that come after it;
    // the test with package C shows the opposite order.
    const Finished run = RunTool({"COPY_INI " + kIniName, "UPDATE_UNWISE", kKeyA, kKeyB});
    ASSERT_TRUE(run.started);
    // The tool reports 1 here although the uninstallers ended with 3 and 0, so their codes aren't
    // passed through.
    EXPECT_EQ(run.exitCode, 1u);

    const std::string upperA = Upper(s_shortA);
    // The short name is asked from the system instead of written out, because the generated part
    // can differ between machines.
    const std::string realA = ShortOf(upperA + "\\REALUNWISE.EXE");
    const std::string commandA = "\"" + realA + "\" /S " + upperA + "\\INSTALL.LOG";
    const std::string upperB = Upper(kFolderB);
    const std::string unwiseB = ShortOf(upperB + "\\UNWISE.EXE");
    // The log path is expected in quotes for B but bare for A; the comparisons below hold the tool
    // to both forms.
    const std::string commandB = "\"" + unwiseB + "\" /S \"" + upperB + "\\INSTALL.LOG\"";
    const std::string source = kTool + "\\Unwise.exe";
    EXPECT_EQ(run.output,
              Found(kKeyA, String(kKeyA)) + "UpdateUnwiseExe\nCopyFile SUCCESS " + source + ", " + upperA +
                  "\\UNWISE.EXE, returned 1\n" + upperA + "\\INSTALL.LOG\n" + upperA + "\\UNWISE.EXE\n" +
                  "Convert to short path returned " + std::to_string(realA.size()) + " " + realA +
                  "\nLaunching Process:\n" + commandA + "\nProcess exit code 3.\n" + Found(kKeyB, String(kKeyB)) +
                  "UpdateUnwiseExe\nCopyFile SUCCESS " + source + ", " + upperB + "\\UNWISE.EXE, returned 1\n" +
                  upperB + "\\INSTALL.LOG\n" + upperB + "\\UNWISE.EXE\n" + "Convert to short path returned " +
                  std::to_string(unwiseB.size()) + " " + unwiseB + "\nLaunching Process:\n" + commandB +
                  "\nProcess exit code 0.\n");

    const std::vector<Record> runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    // A ran REALUNWISE.EXE, which the update leaves alone, so its record carries the first
    // program's id even though its UNWISE.EXE was replaced.
    EXPECT_EQ(runs[0].id, "original");
    EXPECT_PRED2(SamePath, runs[0].program, kFolderA + "\\REALUNWISE.EXE");
    EXPECT_EQ(runs[0].commandLine, commandA);
    EXPECT_EQ(runs[0].exitCode, 3u);
    EXPECT_EQ(runs[1].id, "updated");  // B's UNWISE.EXE had been replaced before it ran
    EXPECT_PRED2(SamePath, runs[1].program, kFolderB + "\\UNWISE.EXE");
    EXPECT_EQ(runs[1].commandLine, commandB);
    EXPECT_EQ(runs[1].exitCode, 0u);

    EXPECT_EQ(ReadAll(kFolderA + "\\UNWISE.EXE"), s_updated);
    EXPECT_EQ(ReadAll(kFolderB + "\\UNWISE.EXE"), s_updated);
    EXPECT_EQ(ReadAll(WindowsFolder() + "\\Temp\\" + kIniName), ini);
    EXPECT_FALSE(Exists(kTempFolder));  // including what the uninstallers left there
}

// The key comes before UPDATE_UNWISE, so package C is handled while no update is in force and
// keeps its file. With no INSTALL.LOG in the folder, the tool prints its three status values and
// launches nothing.
TEST_F(KestruneUnderWine, WisePackageWithoutLogStartsNothingAndLateUpdateReplacesNothing) {
    const Finished run = RunTool({kKeyC, "UPDATE_UNWISE"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    const std::string upperC = Upper(kFolderC);
    EXPECT_EQ(run.output, Found(kKeyC, String(kKeyC)) + upperC + "\\INSTALL.LOG\n" + upperC + "\\UNWISE.EXE\n" +
                              "iEXEStatus = 0, iREALUNWISE_EXEStatus = -1, and iLOGStatus = -1 (0=success)\n");
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(ReadAll(kFolderC + "\\UNWISE.EXE"), s_fake);
    EXPECT_FALSE(Exists(kTempFolder));
}

// kKeyA is passed second, yet only one record appears. In the two-package test, by contrast, the
// run went on after a Wise uninstaller returned 3.
TEST_F(KestruneUnderWine, ProgramInFolderWithBlanksRunsAsShortFormAndStopsProcessing) {
    const Finished run = RunTool({kKeyPlain, kKeyA});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 1u);
    const std::string shortProgram = ShortOf(kPlainProgram);
    // A blank in the short form would mean that no 8.3 name was available, and the unquoted
    // command line below would no longer be a fair expectation.
    ASSERT_EQ(shortProgram.find(' '), std::string::npos) << shortProgram;
    EXPECT_EQ(run.output, Found(kKeyPlain, String(kKeyPlain)) + "Convert to short path returned " +
                              std::to_string(shortProgram.size()) + " " + shortProgram +
                              "\nLaunching Process:\n" + shortProgram + " /quiet\nProcess exit code 5.\n");
    const std::vector<Record> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_PRED2(SamePath, runs[0].program, kPlainProgram);
    EXPECT_EQ(runs[0].commandLine, shortProgram + " /quiet");
    EXPECT_EQ(runs[0].exitCode, 5u);
}

// A string that starts with a quote gets no short-path line in the output, and the command line
// seen by the child must equal the registered text character for character.
TEST_F(KestruneUnderWine, QuotedUninstallStringRunsExactlyAsRead) {
    const Finished run = RunTool({kKeyQuoted});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, Found(kKeyQuoted, String(kKeyQuoted)) + "Launching Process:\n" + String(kKeyQuoted) +
                              "\nProcess exit code 5.\n");
    const std::vector<Record> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].commandLine, String(kKeyQuoted));
}

TEST_F(KestruneUnderWine, UninstallerThatCannotStartIsReportedWithItsCode) {
    const Finished run = RunTool({kKeyMissing});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    const std::string expected = Found(kKeyMissing, String(kKeyMissing)) +
                                 "Convert to short path returned 0 \nLaunching Process:\n" + String(kKeyMissing) +
                                 "\nCreateProcess FAIL, GLE ";
    // The system's error number can vary, so only the text before it is compared exactly. Being
    // fatal, this check also protects the next substr, which would throw if the output were
    // shorter than expected.
    ASSERT_EQ(run.output.substr(0, expected.size()), expected);
    const std::string code = run.output.substr(expected.size());
    // Both the folder and the program are absent, so file not found (2) and path not found (3) are
    // equally acceptable.
    EXPECT_TRUE(code == "2\n" || code == "3\n") << code;
    EXPECT_TRUE(Runs().empty());
}

// Links in and as the temporary folder. Windows makes symbolic links (with the right or in developer
// mode) and junctions; Wine 8 does neither (CreateSymbolicLink reports success and makes nothing, a
// junction is refused), so there the host's own symbolic links are made with ln: Wine shows one that
// names a folder as a reparse point, follows one that names a file without saying so, and cannot
// remove either as a link (it removes what they name instead). Whatever the kind, nothing that a
// link names may be touched; a link that the system can remove as itself must be gone.
enum class LinkKind { None, Windows, Host };

const std::string kVictim = "C:\\ZRVictim";

// The attributes are those of the link itself, not of its target. The failure value has all bits
// set and would pass the flag test, so it is ruled out first.
bool IsReparsePoint(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Polls up to 200 times at 25 ms, about five seconds, because a host program can't be waited for
// through its process handle.
bool WaitFor(const std::string& path, bool present) {
    for (int i = 0; i < 200; ++i) {
        if (Exists(path) == present) {
            return true;
        }
        Sleep(25);
    }
    return false;
}

// The host's name of a Windows path under Wine; empty elsewhere.
std::string HostName(const std::string& path) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName =
        reinterpret_cast<UnixName>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    // Only Wine exports this function, so the lookup doubles as the test for running under Wine.
    if (!unixName) {
        return {};
    }
    // Widening character by character is right for plain ASCII paths, which the test folders are.
    std::wstring wide(path.begin(), path.end());
    char* name = unixName(wide.c_str());
    if (!name) {
        return {};
    }
    std::string result = name;
    // Wine allocates the name on the process heap, so it is freed there, after the copy has been
    // taken.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Starts a host program under Wine (which does not let a Windows program wait for it).
bool StartHost(const std::string& commandLine) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    // The handles are of no use for waiting, so they are closed at once. A true result means
    // started, not finished; callers watch for the effect with WaitFor.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

// A junction begins as an empty folder that is then given reparse data. If that fails the folder
// is removed again, so the name is free for the next kind of link that MakeLink tries.
bool MakeJunction(const std::string& link, const std::string& target) {
    if (!CreateDirectoryA(link.c_str(), nullptr)) {
        return false;
    }
    // Backup semantics are required to open a folder at all, and the second flag opens the link
    // itself rather than what it names.
    HANDLE folder = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
        const std::wstring substitute = L"\\??\\" + std::wstring(target.begin(), target.end());
        const std::wstring print(target.begin(), target.end());
        const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
        const WORD printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
        // Mount point reparse data: tag, data length, reserved, then the two names with their ends.
        std::vector<unsigned char> data(16 + substituteBytes + 2 + printBytes + 2, 0);
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        const WORD length = static_cast<WORD>(data.size() - 8);
        // Offsets and lengths are in bytes and leave out the terminators. For C:\ZRVictim, 11
        // characters, the print name takes 22 bytes and the substitute name with its
        // four-character prefix 30. That gives 0, 30, 32, 22 here, 72 bytes in all, and a data
        // length of 64 because the first 8 bytes aren't counted.
        const WORD offsets[4] = {0, substituteBytes, static_cast<WORD>(substituteBytes + 2), printBytes};
        std::memcpy(data.data(), &tag, 4);
        std::memcpy(data.data() + 4, &length, 2);
        std::memcpy(data.data() + 8, offsets, 8);
        std::memcpy(data.data() + 16, substitute.data(), substituteBytes);
        std::memcpy(data.data() + 16 + substituteBytes + 2, print.data(), printBytes);
        DWORD returned = 0;
        made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                               0, &returned, nullptr) != FALSE;
        CloseHandle(folder);
    }
    if (!made) {
        RemoveDirectoryA(link.c_str());
    }
    return made && IsReparsePoint(link);
}

// Tries a symbolic link, then a junction for folders only, then the host's ln, and returns the
// first that can be seen to exist. Success codes alone aren't enough, so each attempt is confirmed
// on disk. The result tells the caller how strict to be and how to remove the link later.
LinkKind MakeLink(const std::string& link, const std::string& target, bool folder) {
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkA(link.c_str(), target.c_str(), flags) && IsReparsePoint(link)) {
        return LinkKind::Windows;
    }
    if (folder && MakeJunction(link, target)) {
        return LinkKind::Windows;
    }
    const std::string hostLink = HostName(link), hostTarget = HostName(target);
    if (!hostLink.empty() && !hostTarget.empty() && StartHost("/bin/ln -s " + Quote(hostTarget) + " " + Quote(hostLink)) &&
        WaitFor(link, true)) {
        return LinkKind::Host;
    }
    return LinkKind::None;
}

// The way to remove a link depends on how it was made. A host link has to go through the host's
// rm, as Wine would act on the target instead; Windows links need the folder or the file call to
// match their type. Kind None does nothing.
void RemoveLink(const std::string& link, LinkKind kind, bool folder) {
    if (kind == LinkKind::Host) {
        const std::string hostLink = HostName(link);
        if (!hostLink.empty() && StartHost("/bin/rm -f " + Quote(hostLink))) {
            WaitFor(link, false);
        }
    } else if (kind == LinkKind::Windows && folder) {
        RemoveDirectoryA(link.c_str());
    } else if (kind == LinkKind::Windows) {
        DeleteFileA(link.c_str());
    }
}

class KestruneLinksUnderWine : public KestruneUnderWine {
protected:
    void SetUp() override {
        // The base must run first: it rebuilds the temporary folder in which the tests then place
        // their links.
        KestruneUnderWine::SetUp();
        RemoveTree(kVictim);
        CreateDirectoryA(kVictim.c_str(), nullptr);
        CreateDirectoryA((kVictim + "\\sub").c_str(), nullptr);
        WriteAll(kVictim + "\\keep.txt", "keep");
        // The attribute acts as a tripwire: a run that reached this file through a link and
        // cleared read-only before deleting would be noticed even if the deletion failed.
        SetFileAttributesA((kVictim + "\\keep.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        WriteAll(kVictim + "\\sub\\deep.txt", "deep");
    }

    // GoogleTest runs this even after a fatal assertion in the test, so links are removed on every
    // such path. They go in reverse order of creation.
    void TearDown() override {
        // Links first: the clean-up below would follow them.
        for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
            RemoveLink(it->path, it->kind, it->folder);
        }
        RemoveTree(kVictim);
    }

    // Tests make links through this method so that TearDown knows about them. A failed attempt is
    // recorded too, which is harmless because RemoveLink ignores that kind. The printed line shows
    // which kind the run really covered.
    LinkKind Link(const std::string& link, const std::string& target, bool folder) {
        const LinkKind kind = MakeLink(link, target, folder);
        links_.push_back({link, kind, folder});
        std::printf("%s -> %s: %s\n", link.c_str(), target.c_str(),
                    kind == LinkKind::Windows ? "Windows link" : kind == LinkKind::Host ? "host symbolic link" : "none");
        return kind;
    }

    void ExpectVictimUntouched() {
        EXPECT_EQ(ReadAll(kVictim + "\\keep.txt"), "keep");
        // A file that is gone would pass this bit test, since the failure value has every bit set;
        // the content check above catches that case.
        EXPECT_NE(GetFileAttributesA((kVictim + "\\keep.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
            << "the target's attributes are left alone";
        EXPECT_EQ(ReadAll(kVictim + "\\sub\\deep.txt"), "deep");
    }

    struct MadeLink {
        std::string path;
        LinkKind kind;
        bool folder;
    };
    std::vector<MadeLink> links_;
};

TEST_F(KestruneLinksUnderWine, FolderLinkInTheTemporaryFolderIsNotFollowed) {
    const std::string link = kTempFolder + "\\victim";
    const LinkKind kind = Link(link, kVictim, true);
    ASSERT_NE(kind, LinkKind::None) << "no link could be made";
    // Proves that the link works before the tool runs. With a dead link the victim would stay
    // whole whatever the tool did.
    ASSERT_EQ(ReadAll(link + "\\sub\\deep.txt"), "deep") << "the link leads to the victim";
    const Finished run = RunTool({});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    ExpectVictimUntouched();
    // Only a link that the system can remove as itself must disappear; for a host link the test
    // asks just that the victim is unharmed.
    if (kind == LinkKind::Windows) {
        EXPECT_FALSE(Exists(kTempFolder)) << "the link went, then the folder";
    }
}

TEST_F(KestruneLinksUnderWine, FileLinkInTheTemporaryFolderIsNotFollowed) {
    const std::string link = kTempFolder + "\\keep.lnk";
    // With folder set to false the junction attempt is skipped, as junctions can name only
    // folders.
    const LinkKind kind = Link(link, kVictim + "\\keep.txt", false);
    ASSERT_NE(kind, LinkKind::None) << "no link could be made";
    ASSERT_EQ(ReadAll(link), "keep") << "the link leads to the victim's file";
    const Finished run = RunTool({});
    ASSERT_TRUE(run.started);
    ExpectVictimUntouched();
    if (kind == LinkKind::Windows) {
        EXPECT_FALSE(Exists(kTempFolder));
    }
}

TEST_F(KestruneLinksUnderWine, TemporaryFolderThatIsALinkLosesOnlyTheLink) {
    // SetUp has made a real folder under this name, and a link can't be created until the name is
    // free.
    RemoveTree(kTempFolder);
    ASSERT_FALSE(Exists(kTempFolder));
    const LinkKind kind = Link(kTempFolder, kVictim, true);
    ASSERT_NE(kind, LinkKind::None) << "no link could be made";
    ASSERT_EQ(ReadAll(kTempFolder + "\\sub\\deep.txt"), "deep") << "the link leads to the victim";
    const Finished run = RunTool({});
    ASSERT_TRUE(run.started);
    // The usual message shows that the tool got through its normal course even though its folder
    // was a link.
    EXPECT_EQ(run.output, "Not enough arguments passed in.");
    ExpectVictimUntouched();
    EXPECT_TRUE(Exists(kVictim));
    if (kind == LinkKind::Windows) {
        EXPECT_FALSE(Exists(kTempFolder)) << "the link itself is removed";
    }
}

}  // namespace
