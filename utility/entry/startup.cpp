/*
 * Decides from the command line whether to show the main dialog or to remove the device entry, and
 * carries out the removal. RunConfigApp leads the way: SelectStartMode judges the first argument
 * that is not a switch, taken from the list SplitCommandLine builds. RemoveEntry recognises the
 * entry by its Vendor and Name values, not by its key name, and then tries to remove the root key
 * as well.
 */
#include "startup.h"

#include <cctype>
#include <cstring>

#include "entry.h"

namespace config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsNoCase(const std::string& text, const char* word) {
    const std::size_t length = std::strlen(word);
    if (text.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

constexpr int kReopenAttempts = 100;

}  // namespace

// Null gives an empty list; otherwise element 0 is the program name, even when that is empty, and
// the arguments start at 1.
std::vector<std::string> SplitCommandLine(const char* commandLine) {
    std::vector<std::string> args;
    if (commandLine == nullptr) {
        return args;
    }
    const char* p = commandLine;
    // The program name: quoted up to the next quote, otherwise up to a blank; no escapes.
    std::string program;
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') {
            program += *p++;
        }
        if (*p == '"') {
            ++p;
        }
    } else {
        while (*p != '\0' && !IsBlank(*p)) {
            program += *p++;
        }
    }
    args.push_back(program);
    for (;;) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (*p != '\0' && (quoted || !IsBlank(*p))) {
            if (*p == '\\') {
                std::size_t slashes = 0;
                while (*p == '\\') {
                    ++slashes;
                    ++p;
                }
                // Backslashes are special only before a quote: each pair gives one, and an odd one
                // left over makes the quote literal. Three and a quote give one backslash and a
                // quote; two and a quote give one backslash, and the quote is left for the next
                // pass to open or close quoting.
                if (*p == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++p;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (*p == '"') {
                if (quoted && p[1] == '"') {
                    arg += '"';  // a doubled quote inside quotes stands for one
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            arg += *p++;
        }
        args.push_back(arg);
    }
    return args;
}

// An empty argument ("") counts as plain and ends the search, so a word after it is not seen.
std::string PlainArgument(const char* commandLine) {
    const auto args = SplitCommandLine(commandLine);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || (arg[0] != '/' && arg[0] != '-')) {
            return arg;
        }
    }
    return {};
}

// The whole word must match in any letter case: "/x DELETE" selects Unregister, "deleted" the
// dialog.
StartMode SelectStartMode(const char* commandLine) {
    return EqualsNoCase(PlainArgument(commandLine), "delete") ? StartMode::Unregister : StartMode::Dialog;
}

void RemoveEntry(Registry& registry) {
    RegKey root = kNoKey;
    if (registry.OpenKey(kLocalMachine, kPassThruRoot, &root) != kErrorSuccess) {
        return;
    }
    char name[kTextBufferBytes];
    for (std::uint32_t index = 0; registry.EnumKey(root, index, name, sizeof name) == kErrorSuccess; ++index) {
        RegKey sub = kNoKey;
        if (registry.OpenKey(root, name, &sub) != kErrorSuccess) {
            break;  // an unreadable subkey ends the removal; nothing is deleted
        }
        std::uint8_t text[kTextBufferBytes];
        auto matches = [&](const char* valueName, const char* expected) {
            // One byte is held back for the zero written at text[size], since registry text may be
            // stored without one. A value too long for the buffer fails the query and counts as no
            // match.
            std::uint32_t size = sizeof text - 1;
            std::uint32_t type = 0;
            if (registry.QueryValue(sub, valueName, &type, text, &size) != kErrorSuccess) {
                return false;
            }
            text[size] = 0;
            return std::strcmp(reinterpret_cast<const char*>(text), expected) == 0;
        };
        const bool isEntry = matches("Vendor", kVendorText) && matches("Name", kNameText);
        // Closed before the delete, so that this code holds no handle to the key while it is being
        // removed.
        registry.CloseKey(sub);
        if (!isEntry) {
            continue;
        }
        registry.DeleteKey(root, name);
        bool stillThere = false;
        // DeleteKey's result is not used; reopening decides. One successful open means the key
        // remains, and only 100 failed ones in a row count as gone.
        for (int attempt = 0; attempt < kReopenAttempts && !stillThere; ++attempt) {
            RegKey again = kNoKey;
            if (registry.OpenKey(root, name, &again) == kErrorSuccess) {
                registry.CloseKey(again);
                stillThere = true;
            }
        }
        if (!stillThere) {
            // Refused while other devices' entries remain under the root.
            registry.CloseKey(root);
            // Keeps the close at the end from closing the same handle twice.
            root = kNoKey;
            registry.DeleteKey(kLocalMachine, kPassThruRoot);
        }
        // Only the first matching entry is handled per run; the deletion may also have shifted the
        // indexes.
        break;
    }
    if (root != kNoKey) {
        registry.CloseKey(root);
    }
}

// Returns false in both modes, once the removal or the dialog call has returned.
bool RunConfigApp(const char* commandLine, const EntryEnv& env, ConfigUi& ui) {
    if (SelectStartMode(commandLine) == StartMode::Unregister) {
        RemoveEntry(env.registry);
    } else {
        ui.RunMainDialog(env, commandLine);
    }
    return false;
}

}  // namespace config
