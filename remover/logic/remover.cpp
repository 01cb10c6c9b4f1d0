/*
 * Runs the uninstallers named by a list of registry keys and clears a temporary folder at the
 * start and after each process. Run takes the arguments in order: each is a COPY_INI or
 * UPDATE_UNWISE command or a key, whose UninstallString is either launched itself or leads to an
 * uninstaller and its INSTALL.LOG in one folder. Launches go through Launch, which waits for the
 * process, so two uninstallers do not overlap. Order counts: UPDATE_UNWISE affects only the keys
 * after it. System access goes through m_platform, and problems are mostly printed rather than
 * returned.
 */
#include "remover.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kestrune {
namespace {

char LowerC(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperC(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWith(const std::string& text, const char* prefix) {
    // compare stops at the end of a shorter text, which then simply does not match.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
    // call that writes.
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        // The extra byte is the string's own terminator, where vsnprintf puts its closing null.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

// Closes the key on each way out of a pass through Run's loop, whether continue, return or the
// end. The key therefore stays open while the uninstaller it named is running. Copying is disabled
// because a copy would close the handle twice.
class KeyCloser {
public:
    KeyCloser(Platform& platform, Handle key) : m_platform(platform), m_key(key) {}
    ~KeyCloser() { m_platform.CloseKey(m_key); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    Platform& m_platform;
    Handle m_key;
};

}  // namespace

// Only the letters A to Z are folded, one character for one, so the returned position is also
// valid in the original text. An empty pattern matches at 0.
std::optional<std::size_t> FindNoCase(std::string_view text, std::string_view pattern) {
    if (pattern.size() > text.size()) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < pattern.size() && same; ++i) {
            same = LowerC(text[at + i]) == LowerC(pattern[i]);
        }
        if (same) {
            return at;
        }
    }
    return std::nullopt;
}

void Remover::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty result or a formatting error prints nothing.
    if (size > 0) {
        std::string text(static_cast<std::size_t>(size), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, args);
        m_platform.Print(text);
    }
    va_end(args);
}

void Remover::ReportTooLong(const std::string& path) {
    Print("Error: path longer than %d characters\n%s\n", static_cast<int>(kPathChars), path.c_str());
}

// Returns 1 when at least one uninstaller was started, otherwise 0. An uninstaller's own exit code
// is printed but has no effect on the result.
int Remover::Run(const std::vector<std::string>& args) {
    // Comes before the argument check, so a call without arguments still clears the folder.
    DeleteFolderTree(kTempFolder);
    if (args.empty()) {
        Print("Not enough arguments passed in.");
        return 0;
    }
    if (args.size() > kSlotCount) {
        Print("Arguments after the fourth are ignored: %d\n", static_cast<int>(args.size() - kSlotCount));
    }

    bool updateUnwise = false;
    int result = 0;
    const std::size_t slots = std::min(args.size(), kSlotCount);
    for (std::size_t i = 0; i < slots; ++i) {
        const std::string& slot = args[i];
        // An empty argument ends the list: those after it are not looked at.
        if (slot.empty()) {
            break;
        }
        if (slot.size() > kSlotChars) {
            Print("Argument %d is longer than %d characters and is not used\n", static_cast<int>(i + 1),
                  static_cast<int>(kSlotChars));
            continue;
        }
        if (StartsWith(slot, "COPY_INI ")) {
            // The prefix is nine characters with its blank, so "COPY_INI app.ini" passes
            // "app.ini". The result is ignored, and a failed copy does not stop the remaining
            // arguments.
            CopyIniToTemp(slot.substr(9));
            continue;
        }
        if (StartsWith(slot, "UPDATE_UNWISE")) {
            updateUnwise = true;
            continue;
        }

        const std::optional<Handle> key = m_platform.OpenKey(slot);
        // A key that cannot be opened is skipped without a message, so the list may name keys that
        // are not present.
        if (!key) {
            continue;
        }
        KeyCloser closer(m_platform, *key);
        Print("Found UninstallKey:\n%s\n", slot.c_str());

        const ValueRead value = m_platform.QueryValue(*key, "UninstallString", kUninstallBytes);
        // The buffer holds 520 bytes, so the text in it has at most 519 characters and its end.
        std::string text = value.data.substr(0, value.data.find('\0'));
        // An Ok read can still be too long: 520 bytes without a null give a text of 520
        // characters, which leaves no room for its end. 519 characters pass.
        if (value.outcome == ValueRead::Outcome::TooLong ||
            (value.outcome == ValueRead::Outcome::Ok && text.size() >= kUninstallBytes)) {
            Print("UninstallString is longer than %d characters and is not used\n",
                  static_cast<int>(kUninstallBytes - 1));
            continue;
        }
        if (value.outcome != ValueRead::Outcome::Ok || value.data.empty()) {
            Print("UninstallString registry entry not found\n");
            continue;
        }
        Print("UninstallString found\n%s\n", text.c_str());

        // Another kind of uninstaller is run from its own command line, and the run ends there:
        // later arguments are not handled.
        if (!FindNoCase(text, "unwise.exe")) {
            if (RunUninstallString(text) != 0) {
                result = 1;
            }
            return result;
        }

        // Upper case lets the plain searches for ".EXE" here and "UNWISE.EXE" in
        // ReplaceWiseUninstaller match whatever case the registry holds. Windows paths ignore
        // case, so the files are still found.
        std::transform(text.begin(), text.end(), text.begin(), UpperC);
        if (updateUnwise) {
            ReplaceWiseUninstaller(text);
        }

        // Cut down to the folder in two steps: "C:\APP\UNWISE.EXE /A" becomes "C:\APP\UNWISE" and
        // then "C:\APP".
        std::string folder = text;
        const std::size_t exe = folder.find(".EXE");
        if (exe == std::string::npos) {
            Print("Error: UninstallPath missing .EXE\n%s\n", folder.c_str());
            return result;
        }
        folder.resize(exe);
        const std::size_t slash = folder.rfind('\\');
        if (slash != std::string::npos) {
            folder.resize(slash);
        }

        const std::string realPath = folder + "\\REALUNWISE.EXE";  // the longest of the three
        // Since the other two paths are shorter, this one check covers all three.
        if (realPath.size() > kPathChars) {
            ReportTooLong(realPath);
            continue;
        }
        const std::string logPath = folder + "\\INSTALL.LOG";
        Print("%s\n", logPath.c_str());
        const int realStatus = m_platform.FileStatus(realPath);
        const std::string unwisePath = folder + "\\UNWISE.EXE";
        Print("%s\n", unwisePath.c_str());
        const int unwiseStatus = m_platform.FileStatus(unwisePath);
        const int logStatus = m_platform.FileStatus(logPath);

        // REALUNWISE.EXE is preferred when both programs exist. Neither is started without
        // INSTALL.LOG, which is passed to it as an argument.
        if (realStatus == 0 && logStatus == 0) {
            if (RunWiseUninstaller(realPath, logPath) != 0) {
                result = 1;
            }
        } else if (unwiseStatus == 0 && logStatus == 0) {
            if (RunWiseUninstaller(unwisePath, logPath) != 0) {
                result = 1;
            }
        } else {
            Print("iEXEStatus = %d, iREALUNWISE_EXEStatus = %d, and iLOGStatus = %d (0=success)\n", unwiseStatus,
                  realStatus, logStatus);
        }
    }
    return result;
}

std::optional<std::string> Remover::ConvertToShort(const std::string& path) {
    const ShortPathResult converted = m_platform.ShortPathOf(path);
    // When the short form does not fit, length is the size needed and text is empty, so comparing
    // the two tells that case from success.
    const bool usable = converted.length != 0 && converted.length <= kPathChars &&
                        converted.text.size() == converted.length;
    Print("Convert to short path returned %d %s\n", static_cast<int>(converted.length),
          usable ? converted.text.c_str() : "");
    if (!usable) {
        return std::nullopt;
    }
    return converted.text;
}

// Returns 1 when the process was started and has been waited for, 0 when it could not be started.
int Remover::Launch(const std::string& commandLine) {
    Print("Launching Process:\n%s\n", commandLine.c_str());
    const StartResult started = m_platform.StartProcess(commandLine);
    if (!started.started) {
        Print("CreateProcess FAIL, GLE %d\n", static_cast<int>(started.error));
        return 0;
    }
    WaitForProcess(started.process);
    return 1;
}

int Remover::RunWiseUninstaller(const std::string& exePath, const std::string& logPath) {
    const std::string program = ConvertToShort(exePath).value_or(exePath);
    // A '~' marks the log path as a short one, which goes without quotes:
    // C:\PROGRA~1\APP\INSTALL.LOG is passed bare, C:\PROGRAM FILES\APP\INSTALL.LOG in quotes.
    const char* format = logPath.find('~') != std::string::npos ? "\"%s\" /S %s" : "\"%s\" /S \"%s\"";
    // Two formats chosen above, both with two %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::string commandLine = Format(format, program.c_str(), logPath.c_str());
#pragma GCC diagnostic pop
    return Launch(commandLine);
}

int Remover::RunUninstallString(const std::string& uninstallString) {
    // A leading quote already shows where the program name ends, so the string needs no splitting.
    if (!uninstallString.empty() && uninstallString[0] == '"') {
        return Launch(uninstallString);
    }
    const std::size_t dot = uninstallString.find('.');
    if (dot == std::string::npos) {
        return Launch(uninstallString);
    }
    const std::size_t blank = uninstallString.find(' ', dot);
    const std::string program = uninstallString.substr(0, blank);
    if (program.size() > kPathChars) {
        ReportTooLong(program);
        return 0;
    }
    const std::optional<std::string> shortProgram = ConvertToShort(program);
    // The short form removes the doubt about where an unquoted program name with blanks ends. With
    // no arguments or no short form, the original string is launched unchanged.
    if (blank != std::string::npos && shortProgram) {
        return Launch(*shortProgram + " " + uninstallString.substr(blank + 1));
    }
    return Launch(uninstallString);
}

int Remover::WaitForProcess(Handle process) {
    std::uint32_t exitCode = 0;
    // Handle 0 is never valid, so there is nothing to wait for or close, and exit code 0 is
    // reported.
    if (process != 0) {
        m_platform.WaitForExit(process);
        m_platform.Pause(10);
        // The code has to be read before CloseProcess gives up the handle. One that cannot be read
        // is shown as 0.
        exitCode = m_platform.ExitCodeOf(process).value_or(0);
        m_platform.CloseProcess(process);
    }
    Print("Process exit code %d.\n", static_cast<int>(exitCode));
    m_platform.Pause(2000);
    // Done only after the wait, so the folder is not emptied under a running uninstaller.
    DeleteFolderTree(kTempFolder);
    return 1;
}

// Copies the Unwise.exe that lies beside this tool over the installed one. Run calls it before
// building its paths, so the copy is in place when the uninstaller starts. Where it gives up or
// the copy fails, Run carries on with the program already there.
void Remover::ReplaceWiseUninstaller(const std::string& uninstallString) {
    Print("UpdateUnwiseExe\n");
    const std::string commandLine = m_platform.OwnCommandLine();
    const std::optional<std::size_t> toolName = FindNoCase(commandLine, "Kestrune.exe");
    if (!toolName) {
        return;
    }
    std::string source = commandLine.substr(0, *toolName) + "Unwise.exe";
    if (source[0] == '"') {
        source.erase(0, 1);
    }
    if (source.size() > kPathChars) {
        ReportTooLong(source);
        return;
    }

    std::string destination = uninstallString;
    if (!destination.empty() && destination[0] == '"') {
        destination.erase(0, 1);
    }
    // A case-sensitive search, which relies on Run having put the string in upper case.
    const std::size_t unwise = destination.find("UNWISE.EXE");
    if (unwise == std::string::npos) {
        return;
    }
    // Cuts off what follows the program name, such as arguments or a closing quote.
    destination.resize(unwise + std::strlen("UNWISE.EXE"));
    if (destination.size() > kPathChars) {
        ReportTooLong(destination);
        return;
    }

    const std::uint32_t error = m_platform.CopyFileOver(source, destination);
    if (error == 0) {
        Print("CopyFile SUCCESS %s, %s, returned %d\n", source.c_str(), destination.c_str(), 1);
    } else {
        Print("CopyFile FAIL %s, %s, returned %d, GLE %d\n", source.c_str(), destination.c_str(), 0,
              static_cast<int>(error));
    }
}

// Returns 0 when the file was copied, otherwise a different number for each kind of failure.
int Remover::CopyIniToTemp(const std::string& name) {
    const std::optional<std::string> windows = m_platform.WindowsDirectory();
    if (!windows || windows->empty() || windows->size() > kPathChars) {
        return 2;
    }
    const std::string source = *windows + "\\" + name;
    const std::string destination = *windows + "\\Temp\\" + name;
    // The source path is shorter by "Temp\", so checking the destination covers both.
    if (destination.size() > kPathChars) {
        ReportTooLong(destination);
        return 3;
    }

    const std::optional<Handle> in = m_platform.OpenForRead(source);
    if (!in) {
        Print("First CreateFile failed");
        return 1;
    }
    // Created only once the source is open, so a missing source does not touch an existing copy.
    const std::optional<Handle> out = m_platform.CreateForWrite(destination);
    if (!out) {
        Print("Second CreateFile failed");
        if (!m_platform.CloseFile(*in)) {
            Print("CloseHandle(hFile) failed");
            return 7;
        }
        return 4;
    }

    char block[200];
    for (;;) {
        std::size_t got = 0;
        if (!m_platform.ReadFile(*in, block, sizeof block, &got)) {
            Print("ReadFile failed");
            m_platform.CloseFile(*in);
            m_platform.CloseFile(*out);
            return 6;
        }
        if (got > 0 && !m_platform.WriteFile(*out, block, got)) {
            Print("WriteFile failed");
            m_platform.CloseFile(*in);
            m_platform.CloseFile(*out);
            return 5;
        }
        // A short block marks the end of the file: 450 bytes arrive as 200, 200 and 50. With
        // exactly 400, a third read returns 0 bytes and ends the loop without a write.
        if (got < sizeof block) {
            break;
        }
    }

    if (!m_platform.CloseFile(*in)) {
        Print("CloseHandle(hFile) failed");
        // The second file still has to be closed here, or its handle would stay open.
        m_platform.CloseFile(*out);
        return 7;
    }
    if (!m_platform.CloseFile(*out)) {
        Print("CloseHandle(hTempFile) failed");
        return 8;
    }
    return 0;
}

// Empties the folder depth first, because the system removes only empty folders. Returns 0 or the
// first error, which stops the work and leaves the remaining entries in place.
std::uint32_t Remover::DeleteFolderTree(const std::string& folder) {
    // Anyone can create the folder, and the tool often runs elevated: a junction or symbolic link,
    // the folder itself or an entry in it, is removed as a link and what it names is never entered.
    if (m_platform.Inspect(folder).isLink) {
        return m_platform.RemoveLink(folder);
    }
    const FolderListing listing = m_platform.ListFolder(folder);
    // A folder that cannot be listed, for example a missing one, counts as nothing to do. This is
    // the usual case when no temporary folder exists.
    if (!listing.opened) {
        return 0;
    }
    for (const FolderEntry& entry : listing.entries) {
        // Leaves out "." and "..", which would lead back into the folder itself or up to its
        // parent.
        if (!entry.name.empty() && entry.name[0] == '.') {
            continue;
        }
        const std::string path = folder + "\\" + entry.name;
        if (path.size() > kPathChars) {
            ReportTooLong(path);
            return kErrorPathTooLong;
        }
        if (entry.isLink) {
            const std::uint32_t error = m_platform.RemoveLink(path);
            if (error != 0) {
                return error;
            }
        } else if (entry.isFolder) {
            // The call inspects the path again, so an entry that has become a link since the
            // listing is removed as a link.
            const std::uint32_t error = DeleteFolderTree(path);
            if (error != 0) {
                return error;
            }
        } else {
            // Windows refuses to delete a read-only file, so the attributes are reset first.
            m_platform.SetAttributesNormal(path);
            const std::uint32_t error = m_platform.RemoveFile(path);
            if (error != 0) {
                return error;
            }
        }
    }
    // The listing broke off early, so entries may remain. Those listed are already gone, but the
    // folder itself is kept and the error passed on.
    if (listing.endError != kErrorNoMoreFiles) {
        return listing.endError;
    }
    m_platform.SetAttributesNormal(folder);
    return m_platform.RemoveFolder(folder);
}

}  // namespace kestrune
