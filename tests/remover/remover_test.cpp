/*
 * Runs the remover against an in-memory platform and compares the complete output text, the
 * command lines started, the returned codes and the files left behind. The larger groups are
 * tables: a function builds the rows, a row's setup fills a fresh MemoryPlatform, and the
 * parameterised test then creates a Remover on it, makes one call and checks the platform's
 * records. Process behaviour is scripted through the platform's plans, which are used up in the
 * order the uninstallers start. Expected texts are put together from shared constants, so a change
 * in a message's wording or order usually belongs there and not in the single rows.
 */
#include "logic/remover.h"
#include "platform/memory/memory_platform.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kestrune::MemoryPlatform;
using kestrune::Remover;

// Ends in a backslash, so a key name can be appended directly.
const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// A Wise package registered in short paths, written in mixed case.
const std::string kWiseKeyA = kUninstall + "OldRP1210A";
// The mixed case matters: the output repeats this string as registered, but the paths worked out
// from it are expected in upper case, as in kFolderA.
const std::string kWiseA = R"(C:\Progra~1\OldRP1~1\UNWISE.EXE C:\Progra~1\OldRP1~1\INSTALL.LOG)";
const std::string kFolderA = R"(C:\PROGRA~1\OLDRP1~1)";
// A second Wise package in a folder without short names.
const std::string kWiseKeyB = kUninstall + "OldRP1210B";
// This folder has no shortened parts. The expected command line puts the log path in quotes here,
// while for the first package it stays unquoted.
const std::string kWiseB = R"(C:\OLDRP\PKGB\UNWISE.EXE C:\OLDRP\PKGB\INSTALL.LOG)";
const std::string kFolderB = R"(C:\OLDRP\PKGB)";
// Windows Installer package.
const std::string kMsiKey = kUninstall + "{6E1A2B3C-0000-4000-8000-000000000001}";
const std::string kMsi = "MsiExec.exe /X{6E1A2B3C-0000-4000-8000-000000000001}";
// A program in a folder with blanks.
const std::string kPlainKey = kUninstall + "OldPlain";
const std::string kPlainProgram = R"(C:\Program Files\Old Driver\uninst.exe)";
const std::string kPlainShort = R"(C:\PROGRA~1\OLDDRI~1\uninst.exe)";

// The three flags choose which of the files exist, so that each outcome of the file tests can be
// set up separately. The folder is added in any case, so a missing file is not mistaken for a
// missing folder.
void AddWise(MemoryPlatform& p, const std::string& key, const std::string& text, const std::string& folder, bool real,
             bool unwise, bool log) {
    // SetValue takes the raw bytes of the value, so the terminating null has to be added by hand.
    // The size limit cases depend on this.
    p.SetValue(key, "UninstallString", text + std::string(1, '\0'));
    p.AddFolder(folder);
    if (real) {
        p.AddFile(folder + "\\REALUNWISE.EXE", "real");
    }
    if (unwise) {
        p.AddFile(folder + "\\UNWISE.EXE", "old");
    }
    if (log) {
        p.AddFile(folder + "\\INSTALL.LOG", "log");
    }
}
void WiseA(MemoryPlatform& p, bool real, bool unwise, bool log) {
    AddWise(p, kWiseKeyA, kWiseA, kFolderA, real, unwise, log);
    // Gives REALUNWISE.EXE a short form that differs from its long name, so the output shows which
    // of the two was started. UNWISE.EXE already fits the short form and gets none.
    p.SetShortName(kFolderA + "\\REALUNWISE.EXE", kFolderA + "\\REALUN~1.EXE");
}
void WiseB(MemoryPlatform& p) { AddWise(p, kWiseKeyB, kWiseB, kFolderB, false, true, true); }
// No file is added for MsiExec.exe, so the conversion to a short path finds nothing and returns 0.
void Msi(MemoryPlatform& p) { p.SetValue(kMsiKey, "UninstallString", kMsi + std::string(1, '\0')); }
// The text is a parameter because the rows vary quoting and switches, while the program file and
// its short form stay the same.
void Plain(MemoryPlatform& p, const std::string& text) {
    p.SetValue(kPlainKey, "UninstallString", text + std::string(1, '\0'));
    p.AddFile(kPlainProgram, "plain");
    p.SetShortName(kPlainProgram, kPlainShort);
}

// The lines printed once a key is open and its value has been read, before any path is examined.
std::string Found(const std::string& key, const std::string& text) {
    return "Found UninstallKey:\n" + key + "\nUninstallString found\n" + text + "\n";
}
// Strings at this level are initialised from top to bottom, so a constant must stand below the
// ones it is built from.
const std::string kFoundA = Found(kWiseKeyA, kWiseA);
const std::string kPathsA = kFolderA + "\\INSTALL.LOG\n" + kFolderA + "\\UNWISE.EXE\n";
// The number is the length of the converted path without its terminating null: 21 characters for
// the folder and its backslash plus 12 for REALUN~1.EXE give 33. With UNWISE.EXE, 10 characters,
// the same sum gives 31.
const std::string kRealRunA = "Convert to short path returned 33 " + kFolderA + "\\REALUN~1.EXE\n" +
                              "Launching Process:\n\"" + kFolderA + "\\REALUN~1.EXE\" /S " + kFolderA +
                              "\\INSTALL.LOG\n";
const std::string kUnwiseRunA = "Convert to short path returned 31 " + kFolderA + "\\UNWISE.EXE\n" +
                                "Launching Process:\n\"" + kFolderA + "\\UNWISE.EXE\" /S " + kFolderA +
                                "\\INSTALL.LOG\n";
const std::string kRunB = Found(kWiseKeyB, kWiseB) + kFolderB + "\\INSTALL.LOG\n" + kFolderB + "\\UNWISE.EXE\n" +
                          "Convert to short path returned 24 " + kFolderB + "\\UNWISE.EXE\n" +
                          "Launching Process:\n\"" + kFolderB + "\\UNWISE.EXE\" /S \"" + kFolderB +
                          "\\INSTALL.LOG\"\n";
// With a result of 0 the path after the number is empty, which leaves a blank at the end of the
// line. The command is then started as registered.
const std::string kMsiRun =
    Found(kMsiKey, kMsi) + "Convert to short path returned 0 \nLaunching Process:\n" + kMsi + "\n";
// Also what a run prints when no plan was queued: a process without a plan starts and ends with
// code 0.
const std::string kExit0 = "Process exit code 0.\n";
// The returned 1 is the result of CopyFile. The source folder C:\Tools is taken from the tool's
// own command line, not from the registry.
const std::string kCopySuccessA =
    "UpdateUnwiseExe\nCopyFile SUCCESS C:\\Tools\\Unwise.exe, " + kFolderA + "\\UNWISE.EXE, returned 1\n";

// One call of Run with everything it should leave behind. The status tells whether at least one
// uninstaller was started (1) or none (0); it is not the uninstaller's exit code, so a program
// that ends with 3 still gives status 1.
struct RunCase {
    const char* name;
    std::function<void(MemoryPlatform&)> setup;
    std::vector<std::string> args;
    std::string output;
    int status;
    // Complete command lines in the order of their start. An attempt that fails to start is not
    // among them, although its command line still appears in the output.
    std::vector<std::string> started;
    // Extra checks on the platform after the run; null when the output, status and started list
    // say enough.
    std::function<void(const MemoryPlatform&)> check;
};

// Found by GoogleTest through the type's namespace. Without it a failing row would be printed as
// raw bytes instead of its name.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::vector<RunCase> RunCases() {
    // One character over the limit of 254 for an argument, paired with fullKey, which lies exactly
    // on it.
    const std::string longKey(255, 'K');
    const std::string fullKey(254, 'K');
    // With the terminating null this makes exactly 520 bytes, the largest value that is still
    // accepted.
    const std::string text519(519, 'x');
    // 253 characters. Adding \REALUNWISE.EXE, 15 more, gives 268 and so passes the path limit of
    // 259.
    const std::string longFolder = "C:\\" + std::string(250, 'D');
    const std::string longProgram = "C:\\" + std::string(300, 'P') + ".exe";
    return {
        {"NoArgumentsStillClearsTheTemporaryFolder",
         [](MemoryPlatform& p) {
             // Read-only, so the clearing has to deal with the attribute as well. It takes place
             // even though Run has no key to work on.
             p.AddFile(R"(C:\ZRTempDelete\a.txt)", "a", true);
             p.AddFile(R"(C:\ZRTempDelete\sub\b.txt)", "b");
         },
         {},
         "Not enough arguments passed in.",
         0,
         {},
         [](const MemoryPlatform& p) { EXPECT_FALSE(p.Exists(R"(C:\ZRTempDelete)")); }},
        {"MsiExecStartedUnchangedWhenNotInCurrentFolder", Msi, {kMsiKey}, kMsiRun + kExit0, 1, {kMsi}, nullptr},
        {"ProgramWithBlanksStartedAsShortFormAndSwitch",
         [](MemoryPlatform& p) {
             Plain(p, kPlainProgram + " /S");
             // The fields of a plan are, in order: whether the start fails, the error code for
             // that, the exit code, whether the exit code can be read, and an action carried out
             // when the process starts. This one starts normally and ends with 3.
             p.plans.push_back({false, 0, 3, true, nullptr});
         },
         {kPlainKey},
         Found(kPlainKey, kPlainProgram + " /S") + "Convert to short path returned 31 " + kPlainShort +
             "\nLaunching Process:\n" + kPlainShort + " /S\nProcess exit code 3.\n",
         1,
         {kPlainShort + " /S"},
         nullptr},
        {"QuotedStringStartedExactlyAsRead",
         [](MemoryPlatform& p) { Plain(p, "\"" + kPlainProgram + "\" /remove"); },
         {kPlainKey},
         Found(kPlainKey, "\"" + kPlainProgram + "\" /remove") + "Launching Process:\n\"" + kPlainProgram +
             "\" /remove\n" + kExit0,
         1,
         {"\"" + kPlainProgram + "\" /remove"},
         nullptr},
        {"StringWithoutDotStartedUnchanged",
         [](MemoryPlatform& p) { Plain(p, "uninstall-old /quiet"); },
         {kPlainKey},
         Found(kPlainKey, "uninstall-old /quiet") + "Launching Process:\nuninstall-old /quiet\n" + kExit0,
         1,
         {"uninstall-old /quiet"},
         nullptr},
        {"ShortFormThatDoesNotFitIsNotUsed",
         [](MemoryPlatform& p) {
             Plain(p, kPlainProgram + " /S");
             // The short form has 273 characters, and the reported 274 is the size needed
             // including the terminating null. The path after the number is therefore blank, and
             // the registered long form is started.
             p.SetShortName(kPlainProgram, "C:\\" + std::string(270, 'S'));
         },
         {kPlainKey},
         Found(kPlainKey, kPlainProgram + " /S") + "Convert to short path returned 274 \nLaunching Process:\n" +
             kPlainProgram + " /S\n" + kExit0,
         1,
         {kPlainProgram + " /S"},
         nullptr},
        {"WiseWithRealUnwiseStartsRealUnwiseWithUnquotedShortLog",
         [](MemoryPlatform& p) { WiseA(p, true, true, true); },
         {kWiseKeyA},
         kFoundA + kPathsA + kRealRunA + kExit0,
         1,
         {"\"" + kFolderA + "\\REALUN~1.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         nullptr},
        {"WiseWithUnwiseAndLogStartsUnwise",
         [](MemoryPlatform& p) { WiseA(p, false, true, true); },
         {kWiseKeyA},
         kFoundA + kPathsA + kUnwiseRunA + kExit0,
         1,
         {"\"" + kFolderA + "\\UNWISE.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         nullptr},
        {"WiseWithoutLogReportsTheFileTestsAndStartsNothing",
         [](MemoryPlatform& p) { WiseA(p, false, true, false); },
         {kWiseKeyA},
         kFoundA + kPathsA +
             "iEXEStatus = 0, iREALUNWISE_EXEStatus = -1, and iLOGStatus = -1 (0=success)\n",
         0,
         {},
         nullptr},
        {"RealUnwiseWithoutLogIsNotStarted",
         [](MemoryPlatform& p) { WiseA(p, true, false, false); },
         {kWiseKeyA},
         kFoundA + kPathsA +
             "iEXEStatus = -1, iREALUNWISE_EXEStatus = 0, and iLOGStatus = -1 (0=success)\n",
         0,
         {},
         nullptr},
        {"UpdateUnwiseBeforeKeyReplacesUnwiseFirst",
         [](MemoryPlatform& p) {
             // The old and new contents differ, so the final check can tell that the file was
             // really replaced. The copy message stands between the found string and the path
             // lines: the replacement happens after the value is read and before the file tests.
             WiseA(p, false, true, true);
             p.AddFile(R"(C:\Tools\Unwise.exe)", "new");
             // The directive reaches Run through the arguments; the command line serves to find
             // the folder that holds the replacement Unwise.exe.
             p.commandLine = "\"C:\\Tools\\Kestrune.exe\" UPDATE_UNWISE " + kWiseKeyA;
         },
         {"UPDATE_UNWISE", kWiseKeyA},
         kFoundA + kCopySuccessA + kPathsA + kUnwiseRunA + kExit0,
         1,
         {"\"" + kFolderA + "\\UNWISE.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         [](const MemoryPlatform& p) { EXPECT_EQ(p.Content(kFolderA + "\\UNWISE.EXE"), "new"); }},
        {"UpdateUnwiseAfterKeyReplacesNothing",
         [](MemoryPlatform& p) {
             // Arguments are handled from left to right, so the directive comes too late for the
             // key before it. Everything needed for a copy is present, which makes the empty list
             // of copies meaningful.
             WiseA(p, false, true, true);
             p.AddFile(R"(C:\Tools\Unwise.exe)", "new");
         },
         {kWiseKeyA, "UPDATE_UNWISE"},
         kFoundA + kPathsA + kUnwiseRunA + kExit0,
         1,
         {"\"" + kFolderA + "\\UNWISE.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         [](const MemoryPlatform& p) {
             EXPECT_EQ(p.Content(kFolderA + "\\UNWISE.EXE"), "old");
             EXPECT_TRUE(p.copies.empty());
         }},
        {"UpdateUnwiseWithTextAfterTheDirectiveStillCounts",
         [](MemoryPlatform& p) {
             // The directive is recognised by its beginning. Without a log no uninstaller starts,
             // yet the replacement has already been made, because it does not wait for the file
             // tests.
             WiseA(p, false, true, false);
             p.AddFile(R"(C:\Tools\Unwise.exe)", "new");
         },
         {"UPDATE_UNWISE_NOW", kWiseKeyA},
         kFoundA + kCopySuccessA + kPathsA +
             "iEXEStatus = 0, iREALUNWISE_EXEStatus = -1, and iLOGStatus = -1 (0=success)\n",
         0,
         {},
         nullptr},
        {"MissingUnwiseBesideToolIsReportedAndDoesNotStop",
         [](MemoryPlatform& p) { WiseA(p, false, true, true); },
         {"UPDATE_UNWISE", kWiseKeyA},
         kFoundA + "UpdateUnwiseExe\nCopyFile FAIL C:\\Tools\\Unwise.exe, " + kFolderA +
             "\\UNWISE.EXE, returned 0, GLE 2\n" + kPathsA + kUnwiseRunA + kExit0,
         1,
         {"\"" + kFolderA + "\\UNWISE.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         nullptr},
        {"TwoWiseKeysBothRunInOrder",
         [](MemoryPlatform& p) {
             // After a Wise uninstaller the remaining keys are still processed. The two packages
             // also show both forms of the log argument in one run.
             WiseA(p, true, true, true);
             WiseB(p);
         },
         {kWiseKeyA, kWiseKeyB},
         kFoundA + kPathsA + kRealRunA + kExit0 + kRunB + kExit0,
         1,
         {"\"" + kFolderA + "\\REALUN~1.EXE\" /S " + kFolderA + "\\INSTALL.LOG",
          "\"" + kFolderB + "\\UNWISE.EXE\" /S \"" + kFolderB + "\\INSTALL.LOG\""},
         nullptr},
        {"NonWiseKeyStopsProcessing",
         [](MemoryPlatform& p) {
             // Once an uninstaller that is not a Wise one has started, the run ends. The Wise
             // package is complete and would start, so its absence from the output shows the stop.
             Msi(p);
             WiseA(p, true, true, true);
         },
         {kMsiKey, kWiseKeyA},
         kMsiRun + kExit0,
         1,
         {kMsi},
         nullptr},
        {"CopyIniAsTwoArgumentsIsTakenAsTwoKeys",
         [](MemoryPlatform& p) {
             // Both words exist as keys, so the output proves that they were looked up in the
             // registry. The file and the Temp folder are there too, so a copy would have
             // succeeded had the first word been taken as a directive.
             p.AddKey("COPY_INI");
             p.AddKey("setup.ini");
             p.AddFile(R"(C:\WINDOWS\setup.ini)", "[x]");
             p.AddFolder(R"(C:\WINDOWS\Temp)");
         },
         {"COPY_INI", "setup.ini"},
         "Found UninstallKey:\nCOPY_INI\nUninstallString registry entry not found\n"
         "Found UninstallKey:\nsetup.ini\nUninstallString registry entry not found\n",
         0,
         {},
         [](const MemoryPlatform& p) { EXPECT_FALSE(p.Exists(R"(C:\WINDOWS\Temp\setup.ini)")); }},
        {"LowerCaseDirectivesAreKeyPaths",
         [](MemoryPlatform& p) {
             // Directives are compared with regard to letter case. The keys exist under the lower
             // case names, and an ini file and a new Unwise.exe are ready, so a wrong match would
             // leave a visible trace.
             p.AddKey("copy_ini setup.ini");
             p.AddKey("update_unwise");
             p.AddFile(R"(C:\WINDOWS\setup.ini)", "[x]");
             p.AddFolder(R"(C:\WINDOWS\Temp)");
             WiseA(p, false, true, true);
             p.AddFile(R"(C:\Tools\Unwise.exe)", "new");
         },
         {"copy_ini setup.ini", "update_unwise", kWiseKeyA},
         "Found UninstallKey:\ncopy_ini setup.ini\nUninstallString registry entry not found\n"
         "Found UninstallKey:\nupdate_unwise\nUninstallString registry entry not found\n" +
             kFoundA + kPathsA + kUnwiseRunA + kExit0,
         1,
         {"\"" + kFolderA + "\\UNWISE.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         [](const MemoryPlatform& p) {
             EXPECT_FALSE(p.Exists(R"(C:\WINDOWS\Temp\setup.ini)"));
             EXPECT_EQ(p.Content(kFolderA + "\\UNWISE.EXE"), "old");
         }},
        {"CopyIniThenKeyCopiesBeforeTheUninstaller",
         [](MemoryPlatform& p) {
             // The directive and the file name form a single argument here, unlike in the row with
             // two arguments. A successful copy prints nothing, so the output holds only the lines
             // of the uninstaller.
             p.AddFile(R"(C:\WINDOWS\setup.ini)", std::string(450, 'i'));
             p.AddFolder(R"(C:\WINDOWS\Temp)");
             Msi(p);
         },
         {"COPY_INI setup.ini", kMsiKey},
         kMsiRun + kExit0,
         1,
         {kMsi},
         [](const MemoryPlatform& p) {
             EXPECT_EQ(p.Content(R"(C:\WINDOWS\Temp\setup.ini)"), std::string(450, 'i'));
         }},
        {"KeyThatCannotBeOpenedIsSkippedSilently", Msi, {"SOFTWARE\\NoSuchKey", kMsiKey}, kMsiRun + kExit0, 1,
         {kMsi}, nullptr},
        {"EmptyArgumentStopsProcessing", Msi, {"SOFTWARE\\NoSuchKey", "", kMsiKey}, "", 0, {}, nullptr},
        {"ArgumentsAfterTheFourthAreIgnoredWithOneLine",
         Msi,
         {"X1", "X2", "X3", "X4", kMsiKey, kMsiKey},
         "Arguments after the fourth are ignored: 2\n",
         0,
         {},
         nullptr},
        {"ArgumentOver254CharactersIsRefused",
         [longKey](MemoryPlatform& p) {
             // The key exists, so it is its length that keeps it from being used, not a failed
             // open. The next argument is still processed.
             p.AddKey(longKey);
             Msi(p);
         },
         {longKey, kMsiKey},
         "Argument 1 is longer than 254 characters and is not used\n" + kMsiRun + kExit0,
         1,
         {kMsi},
         nullptr},
        {"ArgumentOf254CharactersIsUsed",
         [fullKey](MemoryPlatform& p) { p.AddKey(fullKey); },
         {fullKey},
         "Found UninstallKey:\n" + fullKey + "\nUninstallString registry entry not found\n",
         0,
         {},
         nullptr},
        {"MissingAndEmptyValuesAreNotFound",
         [](MemoryPlatform& p) {
             // K1 has no value at all and K2 has one of zero bytes. Both must give the same
             // message, and neither stops the run.
             p.AddKey("K1");
             p.SetValue("K2", "UninstallString", "");
         },
         {"K1", "K2"},
         "Found UninstallKey:\nK1\nUninstallString registry entry not found\n"
         "Found UninstallKey:\nK2\nUninstallString registry entry not found\n",
         0,
         {},
         nullptr},
        {"ValueOver520BytesIsRefusedAndNextKeyRuns",
         [](MemoryPlatform& p) {
             // 531 bytes with the terminating null, well over the 520 allowed. A refused value
             // counts as nothing started, so the next key gets its turn.
             p.SetValue("K1", "UninstallString", std::string(530, 'x') + std::string(1, '\0'));
             Msi(p);
         },
         {"K1", kMsiKey},
         "Found UninstallKey:\nK1\nUninstallString is longer than 519 characters and is not used\n" + kMsiRun +
             kExit0,
         1,
         {kMsi},
         nullptr},
        {"Value520BytesWithoutEndIsRefused",
         [](MemoryPlatform& p) { p.SetValue("K1", "UninstallString", std::string(520, 'x')); },
         {"K1"},
         "Found UninstallKey:\nK1\nUninstallString is longer than 519 characters and is not used\n",
         0,
         {},
         nullptr},
        {"Value520BytesWithEndIsUsed",
         [text519](MemoryPlatform& p) { p.SetValue("K1", "UninstallString", text519 + std::string(1, '\0')); },
         {"K1"},
         Found("K1", text519) + "Launching Process:\n" + text519 + "\n" + kExit0,
         1,
         {text519},
         nullptr},
        {"UninstallerThatCannotStartIsReportedAndNotCounted",
         [](MemoryPlatform& p) {
             Msi(p);
             // The start fails with error 2. The command line is printed beforehand, but the
             // status stays 0 because no process ran.
             p.plans.push_back({true, 2, 0, true, nullptr});
         },
         {kMsiKey},
         kMsiRun + "CreateProcess FAIL, GLE 2\n",
         0,
         {},
         nullptr},
        {"FailedStartAfterStartedWiseKeepsStatusOne",
         [](MemoryPlatform& p) {
             WiseA(p, true, true, true);
             Msi(p);
             // A default plan for the Wise uninstaller, which starts and ends with 0. It has to be
             // queued so that the failing plan falls to the second start; the first success then
             // keeps the status at 1.
             p.plans.push_back({});
             p.plans.push_back({true, 193, 0, true, nullptr});
         },
         {kWiseKeyA, kMsiKey},
         kFoundA + kPathsA + kRealRunA + kExit0 + kMsiRun + "CreateProcess FAIL, GLE 193\n",
         1,
         {"\"" + kFolderA + "\\REALUN~1.EXE\" /S " + kFolderA + "\\INSTALL.LOG"},
         nullptr},
        {"UnreadableExitCodeIsShownAsZeroAndLargeCodesAsSigned",
         [](MemoryPlatform& p) {
             WiseA(p, true, true, true);
             WiseB(p);
             // The exit code 7 is marked as unreadable, so the output must show 0 and not 7.
             p.plans.push_back({false, 0, 7, false, nullptr});
             // Exit codes are printed as signed 32-bit numbers: 0xC0000005 is 3221225477, and less
             // 4294967296 that is -1073741819.
             p.plans.push_back({false, 0, 0xC0000005u, true, nullptr});
         },
         {kWiseKeyA, kWiseKeyB},
         kFoundA + kPathsA + kRealRunA + kExit0 + kRunB + "Process exit code -1073741819.\n",
         1,
         {"\"" + kFolderA + "\\REALUN~1.EXE\" /S " + kFolderA + "\\INSTALL.LOG",
          "\"" + kFolderB + "\\UNWISE.EXE\" /S \"" + kFolderB + "\\INSTALL.LOG\""},
         nullptr},
        {"WiseFolderTooLongIsRefusedAndNextKeyRuns",
         [longFolder](MemoryPlatform& p) {
             // The string names UNWISE.EXE, so the Wise handling applies and builds the path of
             // REALUNWISE.EXE in the same folder. At 268 characters that path is the one reported,
             // and the next key still runs.
             p.SetValue("K1", "UninstallString", longFolder + "\\UNWISE.EXE" + std::string(1, '\0'));
             Msi(p);
         },
         {"K1", kMsiKey},
         Found("K1", longFolder + "\\UNWISE.EXE") + "Error: path longer than 259 characters\n" + longFolder +
             "\\REALUNWISE.EXE\n" + kMsiRun + kExit0,
         1,
         {kMsi},
         nullptr},
        {"ProgramPathTooLongIsRefusedAndNothingStarts",
         [longProgram](MemoryPlatform& p) {
             // The program alone has 307 characters. The message names it without its switch, and
             // the long command line is not started as a fallback.
             p.SetValue("K1", "UninstallString", longProgram + " /x" + std::string(1, '\0'));
         },
         {"K1"},
         Found("K1", longProgram + " /x") + "Error: path longer than 259 characters\n" + longProgram + "\n",
         0,
         {},
         nullptr},
    };
}

class RemoverRun : public testing::TestWithParam<RunCase> {};

TEST_P(RemoverRun, PrintsStartsAndEndsAsExpected) {
    const RunCase& c = GetParam();
    MemoryPlatform p;
    if (c.setup) {
        c.setup(p);
    }
    // Created after the setup and working on the same platform object, whose records are read
    // below.
    Remover remover(p);
    EXPECT_EQ(remover.Run(c.args), c.status);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.started, c.started);
    // Checked for every row, so a key, process or file handle left open on an early exit or error
    // path fails that row even when its output is right.
    EXPECT_EQ(p.OpenKeyCount(), 0);
    EXPECT_EQ(p.OpenProcessCount(), 0);
    EXPECT_EQ(p.OpenFileCount(), 0);
    if (c.check) {
        c.check(p);
    }
}

// The generator supplies the readable test names. GoogleTest requires these to be unique within
// the suite and made of letters and digits, which the row names must respect.
INSTANTIATE_TEST_SUITE_P(Cases, RemoverRun, testing::ValuesIn(RunCases()),
                         zrtest::CaseName());

TEST(RemoverProcess, TemporaryFolderIsClearedAfterEachUninstaller) {
    MemoryPlatform p;
    WiseA(p, true, true, true);
    WiseB(p);
    std::vector<bool> presentAtSecondStart;
    // Plays an uninstaller that leaves files in the temporary folder, one of them read-only and
    // one in a subfolder, while it runs.
    auto fill = [](MemoryPlatform& m) {
        m.AddFile(R"(C:\ZRTempDelete\GLxxxx.tmp)", "x", true);
        m.AddFile(R"(C:\ZRTempDelete\sub\_ISDEL.EXE)", "y");
    };
    p.plans.push_back({false, 0, 0, true, fill});
    // Records whether the leftovers of the first uninstaller are still there when the second
    // starts. A vector also proves that this happened exactly once: if the second process never
    // started, it would be empty and not equal to {false}.
    p.plans.push_back({false, 0, 0, true, [&presentAtSecondStart](MemoryPlatform& m) {
                           presentAtSecondStart.push_back(m.Exists(R"(C:\ZRTempDelete)"));
                       }});
    Remover remover(p);
    EXPECT_EQ(remover.Run({kWiseKeyA, kWiseKeyB}), 1);
    EXPECT_EQ(presentAtSecondStart, std::vector<bool>{false});
    EXPECT_FALSE(p.Exists(R"(C:\ZRTempDelete)"));
    // The platform adds up the requested pauses instead of waiting. Two uninstallers with 10 and
    // 2000 milliseconds each make 4020.
    EXPECT_EQ(p.pausedMilliseconds, 2u * (10u + 2000u));
}

struct CopyIniCase {
    const char* name;
    std::function<void(MemoryPlatform&)> setup;
    // 0 means success. The other values tell which step failed and are fixed by the rows below, so
    // renumbering them changes what callers receive.
    int code;
    std::string output;
    // No value means that the file must not exist; an empty string means that it was created but
    // nothing was written.
    std::optional<std::string> copy;  // content of C:\WINDOWS\Temp\zr.ini afterwards
};

void PrintTo(const CopyIniCase& c, std::ostream* os) { *os << c.name; }

const std::string kIniSource = R"(C:\WINDOWS\zr.ini)";
const std::string kIniCopy = R"(C:\WINDOWS\Temp\zr.ini)";

// Content that depends on the position, so that reordered stretches show up in a comparison.
// Letters(28) runs through the alphabet once and ends in "ab".
std::string Letters(std::size_t size) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    return content;
}

// Both conditions for a successful copy, the source and the Temp folder. Rows that test a missing
// one add only the other.
void IniFiles(MemoryPlatform& p, std::size_t size) {
    p.AddFile(kIniSource, Letters(size));
    p.AddFolder(R"(C:\WINDOWS\Temp)");
}

std::vector<CopyIniCase> CopyIniCases() {
    return {
        {"CopiesShortFile", [](MemoryPlatform& p) { IniFiles(p, 5); }, 0, "", Letters(5)},
        {"CopiesAcrossBlocks", [](MemoryPlatform& p) { IniFiles(p, 450); }, 0, "", Letters(450)},
        {"CopiesWholeBlocks", [](MemoryPlatform& p) { IniFiles(p, 400); }, 0, "", Letters(400)},
        {"CopiesEmptyFile", [](MemoryPlatform& p) { IniFiles(p, 0); }, 0, "", std::string()},
        {"ReplacesOldCopy",
         [](MemoryPlatform& p) {
             // The old copy is much longer than the new content. Unless the file is cut when it is
             // opened, 897 old bytes would remain behind the 3 new ones.
             IniFiles(p, 3);
             p.AddFile(kIniCopy, std::string(900, 'o'));
         },
         0, "", Letters(3)},
        {"NoWindowsDirectory", [](MemoryPlatform& p) { p.windowsDirectory.reset(); }, 2, "", std::nullopt},
        {"MissingSource", [](MemoryPlatform& p) { p.AddFolder(R"(C:\WINDOWS\Temp)"); }, 1, "First CreateFile failed",
         std::nullopt},
        {"MissingTempFolder", [](MemoryPlatform& p) { p.AddFile(kIniSource, "x"); }, 4, "Second CreateFile failed",
         std::nullopt},
        {"MissingTempFolderAndSourceCloseFails",
         [](MemoryPlatform& p) {
             p.AddFile(kIniSource, "x");
             // The failure lists are filled with upper case paths, here and below, although the
             // files are added in mixed case. When two steps fail, the later code 7 replaces the
             // 4, and both messages appear without a line break between them.
             p.closeFailures.insert(R"(C:\WINDOWS\ZR.INI)");
         },
         7, "Second CreateFile failedCloseHandle(hFile) failed", std::nullopt},
        {"ReadFails",
         [](MemoryPlatform& p) {
             // The destination is created before the first read, so a failed read leaves an empty
             // copy behind and not a missing one.
             IniFiles(p, 5);
             p.readFailures.insert(R"(C:\WINDOWS\ZR.INI)");
         },
         6, "ReadFile failed", std::string()},
        {"WriteFails",
         [](MemoryPlatform& p) {
             IniFiles(p, 5);
             p.writeFailures.insert(R"(C:\WINDOWS\TEMP\ZR.INI)");
         },
         5, "WriteFile failed", std::string()},
        {"SourceCloseFails",
         [](MemoryPlatform& p) {
             // The data has been copied in full by the time the handles are closed. The failure is
             // reported all the same, with the complete copy left in place.
             IniFiles(p, 5);
             p.closeFailures.insert(R"(C:\WINDOWS\ZR.INI)");
         },
         7, "CloseHandle(hFile) failed", Letters(5)},
        {"DestinationCloseFails",
         [](MemoryPlatform& p) {
             IniFiles(p, 5);
             p.closeFailures.insert(R"(C:\WINDOWS\TEMP\ZR.INI)");
         },
         8, "CloseHandle(hTempFile) failed", Letters(5)},
    };
}

class RemoverCopyIni : public testing::TestWithParam<CopyIniCase> {};

TEST_P(RemoverCopyIni, ReturnsCodeAndMessage) {
    const CopyIniCase& c = GetParam();
    MemoryPlatform p;
    c.setup(p);
    Remover remover(p);
    EXPECT_EQ(remover.CopyIniToTemp("zr.ini"), c.code);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.Content(kIniCopy), c.copy);
    // Both handles must be gone after a failure too, including the rows in which the second file
    // could not be opened.
    EXPECT_EQ(p.OpenFileCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoverCopyIni, testing::ValuesIn(CopyIniCases()),
                         zrtest::CaseName());

TEST(RemoverCopyIniLimits, NameMakingTooLongPathIsRefused) {
    MemoryPlatform p;
    // Both paths pass the limit of 259: the source has 11 + 250 = 261 characters and the
    // destination 16 + 250 = 266. The expected message names the destination.
    const std::string name(250, 'n');
    p.AddFile("C:\\WINDOWS\\" + name, "x");
    p.AddFolder(R"(C:\WINDOWS\Temp)");
    Remover remover(p);
    EXPECT_EQ(remover.CopyIniToTemp(name), 3);
    EXPECT_EQ(p.output, "Error: path longer than 259 characters\nC:\\WINDOWS\\Temp\\" + name + "\n");
    EXPECT_FALSE(p.Exists("C:\\WINDOWS\\Temp\\" + name));
}

struct DeleteCase {
    const char* name;
    std::function<void(MemoryPlatform&)> setup;
    // 0 or the Windows error code of the step that stopped the deletion.
    std::uint32_t code;
    bool folderRemains;
    std::string output;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

void TempTree(MemoryPlatform& p) {
    p.AddFile(R"(C:\ZRTempDelete\a.txt)", "a", true);
    // This entry is skipped, so removing its folder fails with 145, the Windows code for a
    // directory that is not empty. The skip is no error in itself; the code comes from the folder.
    p.AddFile(R"(C:\ZRTempDelete\.hidden)", "h");
    p.AddFile(R"(C:\ZRTempDelete\sub\deeper\b.txt)", "b", true);
    p.AddFolder(R"(C:\ZRTempDelete\empty)");
}

std::vector<DeleteCase> DeleteCases() {
    return {
        {"MissingFolderIsNoError", [](MemoryPlatform&) {}, 0, false, ""},
        {"EmptyFolderIsRemoved", [](MemoryPlatform& p) { p.AddFolder(R"(C:\ZRTempDelete)"); }, 0, false, ""},
        {"ReadOnlyFilesAndSubfoldersAreRemoved",
         [](MemoryPlatform& p) {
             // Windows refuses to delete a read-only file, so the attribute has to be cleared
             // first, at the top level and in subfolders alike.
             p.AddFile(R"(C:\ZRTempDelete\a.txt)", "a", true);
             p.AddFile(R"(C:\ZRTempDelete\sub\deeper\b.txt)", "b", true);
             p.AddFolder(R"(C:\ZRTempDelete\empty)");
         },
         0, false, ""},
        // Entries whose name begins with a dot are passed over, so their folder stays.
        {"DotEntryIsSkippedAndFolderStays", TempTree, 145, true, ""},
        {"FileThatCannotBeDeletedStopsWithItsCode",
         [](MemoryPlatform& p) {
             p.AddFile(R"(C:\ZRTempDelete\locked.dll)", "l");
             // The error table is keyed by the upper case path. The code must come back unchanged,
             // and the folder stays because its entry does.
             p.removeFileErrors[R"(C:\ZRTEMPDELETE\LOCKED.DLL)"] = 32;
         },
         32, true, ""},
        {"FailureInSubfolderIsReturned",
         [](MemoryPlatform& p) {
             // An error found deeper down has to travel up through each level without being
             // replaced by the "not empty" code of a parent folder.
             p.AddFile(R"(C:\ZRTempDelete\sub\locked.dll)", "l");
             p.removeFileErrors[R"(C:\ZRTEMPDELETE\SUB\LOCKED.DLL)"] = 5;
         },
         5, true, ""},
        {"EnumerationErrorIsReturned",
         [](MemoryPlatform& p) {
             p.AddFile(R"(C:\ZRTempDelete\a.txt)", "a");
             // Makes the listing end with an error instead of the normal end of entries. Taking
             // the two for the same would hide a folder that was only partly read.
             p.listEndErrors[R"(C:\ZRTEMPDELETE)"] = 21;
         },
         21, true, ""},
        {"EntryPathTooLongIsRefused",
         [](MemoryPlatform& p) { p.AddFile("C:\\ZRTempDelete\\" + std::string(250, 'f'), "f"); }, 206, true,
         "Error: path longer than 259 characters\nC:\\ZRTempDelete\\" + std::string(250, 'f') + "\n"},
    };
}

class RemoverDeleteTree : public testing::TestWithParam<DeleteCase> {};

TEST_P(RemoverDeleteTree, RemovesOrReportsCode) {
    const DeleteCase& c = GetParam();
    MemoryPlatform p;
    c.setup(p);
    Remover remover(p);
    EXPECT_EQ(remover.DeleteFolderTree(kestrune::kTempFolder), c.code);
    // Compared with the flag and not simply expected to be false, because stopping on an error
    // must leave the folder in place.
    EXPECT_EQ(p.Exists(kestrune::kTempFolder), c.folderRemains);
    EXPECT_EQ(p.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoverDeleteTree, testing::ValuesIn(DeleteCases()),
                         zrtest::CaseName());

// The temporary folder lies where any user can create it, and the tool often runs elevated: a
// junction or symbolic link in it, or the folder itself as one, is removed as a link and what it names
// is never touched.
const std::string kVictim = R"(C:\Victim)";

// The tree a link points to. One file is read-only so that an attribute cleared through the link
// can be noticed, and one lies in a subfolder so that a descent through the link can be noticed.
void Victim(MemoryPlatform& p) {
    p.AddFile(kVictim + R"(\keep.txt)", "keep", true);
    p.AddFile(kVictim + R"(\sub\deep.txt)", "deep");
}

struct LinkCase {
    const char* name;
    std::function<void(MemoryPlatform&)> setup;
    std::vector<std::string> removedLinks;  // removed as links, in this order
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::vector<LinkCase> LinkCases() {
    return {
        {"FolderLinkInsideIsRemovedAsALink",
         [](MemoryPlatform& p) {
             p.AddFile(R"(C:\ZRTempDelete\a.txt)", "a");
             // The last argument tells a link to a folder (true) from a link to a file (false).
             // Windows removes the two kinds with different calls, so both have rows.
             p.AddLink(R"(C:\ZRTempDelete\link)", kVictim, true);
         },
         {R"(C:\ZRTempDelete\link)"}},
        {"FolderLinkDeeperDownIsRemovedAsALink",
         [](MemoryPlatform& p) { p.AddLink(R"(C:\ZRTempDelete\sub\deeper\junction)", kVictim, true); },
         {R"(C:\ZRTempDelete\sub\deeper\junction)"}},
        {"FileLinkIsRemovedNotItsReadOnlyTarget",
         [](MemoryPlatform& p) { p.AddLink(R"(C:\ZRTempDelete\keep.lnk)", kVictim + R"(\keep.txt)", false); },
         {R"(C:\ZRTempDelete\keep.lnk)"}},
        {"DanglingLinkIsRemoved",
         [](MemoryPlatform& p) { p.AddLink(R"(C:\ZRTempDelete\gone)", R"(C:\NoSuchFolder)", true); },
         {R"(C:\ZRTempDelete\gone)"}},
        {"TemporaryFolderThatIsAFolderLinkLosesOnlyTheLink",
         [](MemoryPlatform& p) { p.AddLink(kestrune::kTempFolder, kVictim, true); }, {kestrune::kTempFolder}},
        {"TemporaryFolderThatIsAFileLinkLosesOnlyTheLink",
         [](MemoryPlatform& p) { p.AddLink(kestrune::kTempFolder, kVictim + R"(\keep.txt)", false); },
         {kestrune::kTempFolder}},
    };
}

class RemoverDeleteTreeLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(RemoverDeleteTreeLinks, RemovesTheLinkNeverWhatItNames) {
    const LinkCase& c = GetParam();
    MemoryPlatform p;
    // The target has to exist before the link is followed or removed; otherwise the checks below
    // would have nothing to protect.
    Victim(p);
    c.setup(p);
    Remover remover(p);
    EXPECT_EQ(remover.DeleteFolderTree(kestrune::kTempFolder), 0u);
    EXPECT_FALSE(p.Exists(kestrune::kTempFolder));
    EXPECT_EQ(p.Content(kVictim + R"(\keep.txt)"), "keep");
    EXPECT_TRUE(p.IsReadOnly(kVictim + R"(\keep.txt)")) << "the target's attributes are left alone";
    EXPECT_EQ(p.Content(kVictim + R"(\sub\deep.txt)"), "deep");
    for (const std::string& removed : p.removed) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the removed path lies within the target tree.
        EXPECT_NE(removed.rfind(kVictim, 0), 0u) << "removed through a link: " << removed;
    }
    for (const std::string& link : c.removedLinks) {
        EXPECT_NE(std::find(p.removed.begin(), p.removed.end(), link), p.removed.end()) << link;
    }
    EXPECT_EQ(p.output, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoverDeleteTreeLinks, testing::ValuesIn(LinkCases()),
                         zrtest::CaseName());

// Covers the same rule through Run, whose cleanup also happens when there are no arguments. The
// earlier rows call DeleteFolderTree directly.
TEST(RemoverDeleteTreeLinks, RunWithoutArgumentsLeavesTheTargetOfALinkedTemporaryFolder) {
    MemoryPlatform p;
    Victim(p);
    p.AddLink(kestrune::kTempFolder, kVictim, true);
    Remover remover(p);
    EXPECT_EQ(remover.Run({}), 0);
    EXPECT_EQ(p.output, "Not enough arguments passed in.");
    EXPECT_FALSE(p.Exists(kestrune::kTempFolder));
    EXPECT_EQ(p.Content(kVictim + R"(\sub\deep.txt)"), "deep");
    EXPECT_EQ(p.Content(kVictim + R"(\keep.txt)"), "keep");
}

TEST(RemoverDeleteTreeLinks, LinkThatCannotBeRemovedStopsWithItsCode) {
    MemoryPlatform p;
    Victim(p);
    p.AddLink(R"(C:\ZRTempDelete\keep.lnk)", kVictim + R"(\keep.txt)", false);
    // The removal of the link itself fails. The code must be returned and the link kept, and there
    // must be no second attempt that deletes the target or clears its read-only attribute.
    p.removeLinkErrors[R"(C:\ZRTEMPDELETE\KEEP.LNK)"] = 5;
    Remover remover(p);
    EXPECT_EQ(remover.DeleteFolderTree(kestrune::kTempFolder), 5u);
    EXPECT_TRUE(p.IsLink(R"(C:\ZRTempDelete\keep.lnk)"));
    EXPECT_EQ(p.Content(kVictim + R"(\keep.txt)"), "keep");
    EXPECT_TRUE(p.IsReadOnly(kVictim + R"(\keep.txt)"));
}

struct ReplaceCase {
    const char* name;
    // The source folder is found by looking for the tool's file name in this text, without regard
    // to letter case. If the name is not there, as with remover.exe, nothing is copied and only
    // the heading line is printed.
    std::string commandLine;
    std::string uninstallString;
    std::string output;
    std::string copiedFrom;  // empty: nothing copied
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReplaceCase> ReplaceCases() {
    const std::string wise = R"(C:\PKG\UNWISE.EXE C:\PKG\INSTALL.LOG)";
    // The tool's folder has 253 characters, and \Unwise.exe adds 11, which makes 264 and passes
    // the limit of 259. longDest reaches the same length on the destination side, so each end is
    // refused on its own.
    const std::string longTool = "C:\\" + std::string(250, 't') + "\\Kestrune.exe";
    const std::string longDest = "C:\\" + std::string(250, 'd') + "\\UNWISE.EXE";
    return {
        {"QuotedCommandLine", R"("C:\Tools\Kestrune.exe" UPDATE_UNWISE KEY)", wise,
         "UpdateUnwiseExe\nCopyFile SUCCESS C:\\Tools\\Unwise.exe, C:\\PKG\\UNWISE.EXE, returned 1\n",
         R"(C:\Tools\Unwise.exe)"},
        {"UnquotedCommandLineInOtherCase", R"(C:\Tools\KESTRUNE.EXE UPDATE_UNWISE KEY)", wise,
         "UpdateUnwiseExe\nCopyFile SUCCESS C:\\Tools\\Unwise.exe, C:\\PKG\\UNWISE.EXE, returned 1\n",
         R"(C:\Tools\Unwise.exe)"},
        {"QuotedUninstallString", R"("C:\Tools\Kestrune.exe")", R"("C:\PKG\UNWISE.EXE" "C:\PKG\INSTALL.LOG")",
         "UpdateUnwiseExe\nCopyFile SUCCESS C:\\Tools\\Unwise.exe, C:\\PKG\\UNWISE.EXE, returned 1\n",
         R"(C:\Tools\Unwise.exe)"},
        {"ToolRenamedCopiesNothing", R"("C:\Tools\remover.exe" UPDATE_UNWISE)", wise, "UpdateUnwiseExe\n", ""},
        {"NoUnwiseInStringCopiesNothing", R"("C:\Tools\Kestrune.exe")", R"(C:\PKG\SETUP.EXE /U)",
         "UpdateUnwiseExe\n", ""},
        {"LongCommandLineAfterToolNameIsFine",
         "\"C:\\Tools\\Kestrune.exe\" UPDATE_UNWISE " + std::string(400, 'k'), wise,
         "UpdateUnwiseExe\nCopyFile SUCCESS C:\\Tools\\Unwise.exe, C:\\PKG\\UNWISE.EXE, returned 1\n",
         R"(C:\Tools\Unwise.exe)"},
        {"ToolFolderTooLongIsRefused", longTool, wise,
         "UpdateUnwiseExe\nError: path longer than 259 characters\nC:\\" + std::string(250, 't') +
             "\\Unwise.exe\n",
         ""},
        {"DestinationTooLongIsRefused", R"("C:\Tools\Kestrune.exe")", longDest + " C:\\PKG\\INSTALL.LOG",
         "UpdateUnwiseExe\nError: path longer than 259 characters\n" + longDest + "\n", ""},
    };
}

class RemoverReplace : public testing::TestWithParam<ReplaceCase> {};

TEST_P(RemoverReplace, CopiesUnwiseBesideTheTool) {
    const ReplaceCase& c = GetParam();
    MemoryPlatform p;
    p.commandLine = c.commandLine;
    // Present in every row, so a row that expects no copy cannot pass merely because the source is
    // missing.
    p.AddFile(R"(C:\Tools\Unwise.exe)", "new");
    p.AddFile(R"(C:\PKG\UNWISE.EXE)", "old");
    // The folder of the overlong destination exists, so the refusal in that row comes from the
    // length and not from a missing folder.
    p.AddFolder("C:\\" + std::string(250, 'd'));
    Remover remover(p);
    remover.ReplaceWiseUninstaller(c.uninstallString);
    EXPECT_EQ(p.output, c.output);
    if (c.copiedFrom.empty()) {
        EXPECT_TRUE(p.copies.empty());
        EXPECT_EQ(p.Content(R"(C:\PKG\UNWISE.EXE)"), "old");
    } else {
        // ASSERT ends the test here when the count is wrong, since the next line reads the first
        // element.
        ASSERT_EQ(p.copies.size(), 1u);
        EXPECT_EQ(p.copies[0].first, c.copiedFrom);
        EXPECT_EQ(p.Content(R"(C:\PKG\UNWISE.EXE)"), "new");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoverReplace, testing::ValuesIn(ReplaceCases()),
                         zrtest::CaseName());

struct FindCase {
    std::string text;
    std::string pattern;
    // Position of the first match, counted from 0; no value when the pattern does not occur.
    std::optional<std::size_t> at;
};
void PrintTo(const FindCase& c, std::ostream* os) {
    *os << zrtest::Clipped(c.pattern) << " in " << zrtest::Clipped(c.text);
}

class RemoverFindNoCase : public testing::TestWithParam<FindCase> {};

TEST_P(RemoverFindNoCase, FindsFirstOccurrence) {
    const FindCase& c = GetParam();
    EXPECT_EQ(kestrune::FindNoCase(c.text, c.pattern), c.at);
}

// In C:\REALUNWISE.EXE the match is at 7, so the name is also found inside a longer one. An empty
// pattern matches at 0. Only the letters A to Z are folded: \xC4 and \xE4, like [ and {, differ by
// 0x20 just as upper and lower case letters do, and must still count as different.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoverFindNoCase,
    testing::Values(FindCase{R"(C:\X\UnWise.EXE /s)", "unwise.exe", 5}, FindCase{"unwise.exe", "UNWISE.EXE", 0},
                    FindCase{"a unwise.exe b unwise.exe", "unwise.exe", 2}, FindCase{"unwise.ex", "unwise.exe", std::nullopt},
                    FindCase{"C:\\REALUNWISE.EXE", "unwise.exe", 7}, FindCase{"setup.exe", "unwise.exe", std::nullopt},
                    FindCase{"", "unwise.exe", std::nullopt}, FindCase{"abc", "", 0},
                    FindCase{"\xC4UNWISE.EXE", "\xE4unwise.exe", std::nullopt},
                    FindCase{"[UNWISE.EXE", "{unwise.exe", std::nullopt}));

}  // namespace
