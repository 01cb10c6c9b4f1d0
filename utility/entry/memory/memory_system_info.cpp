/*
 * Answers INI and file version queries from two maps filled through PutIni and PutVersion;
 * whatever was not put in reads as an empty text or as false.
 */
#include "memory_system_info.h"

#include <cctype>

namespace config {
namespace {

std::string IniKey(const std::string& section, const std::string& key) {
    // The line break keeps the two names apart: without it, section "ab" with key "c" would
    // collide with "a" and "bc".
    std::string text = section + "\n" + key;
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

void MemorySystemInfo::PutIni(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& text) {
    ini_[file][IniKey(section, key)] = text;
}

void MemorySystemInfo::PutVersion(const std::string& file, const FileVersionInfo& info) { versions_[file] = info; }

std::string MemorySystemInfo::ProfileString(const char* file, const char* section, const char* key,
                                            std::size_t capacity) {
    // Counted before the checks, so lookups that find nothing count too.
    ++profileReads;
    if (capacity == 0) {
        return {};
    }
    const auto f = ini_.find(file);
    if (f == ini_.end()) {
        return {};
    }
    const auto k = f->second.find(IniKey(section, key));
    if (k == f->second.end()) {
        return {};
    }
    // Leaves room for a terminating zero as in a caller's buffer: a capacity of 256 gives at most
    // 255 characters.
    return k->second.substr(0, capacity - 1);
}

bool MemorySystemInfo::FileVersion(const char* file, FileVersionInfo* info) {
    const auto it = versions_.find(file);
    if (it == versions_.end()) {
        return false;
    }
    *info = it->second;
    return true;
}

}  // namespace config
