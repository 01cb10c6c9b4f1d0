/*
 * Writes UTC-stamped lines to one file at the selected levels. Start picks the levels and opens
 * the file, Write drops a line whose level is off, and Stop closes the file and clears the levels.
 * The three share one mutex, so lines from several threads do not mix.
 */
#include "log.h"

#include "settings.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace j2534d {

std::string Log::Start(uint32_t word, const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drops the append bit, so a word with only that bit set counts as no level and creates no
    // file.
    m_word = word & (kLogError | kLogTrace | kLogData);
    if (m_file.is_open()) m_file.close();
    m_path.clear();
    if (m_word == 0) return "";
    std::string dir = directory.empty() ? "." : directory;
    const char last = dir.back();
    if (last != '/' && last != '\\') dir += dir.find('\\') != std::string::npos ? '\\' : '/';
    const std::string path = dir + "j2534d.log";
    // Opening a stream need not set errno, so a stale value must not be reported as the reason.
    errno = 0;
    m_file.open(path, (word & kLogAppend) ? std::ios::app : std::ios::trunc);
    if (!m_file.is_open()) {
        const int error = errno;
        m_word = 0;
        std::string why = error != 0 ? std::strerror(error) : "cannot be opened";
        // Lowers only an ordinary capitalised word: "No such file" becomes "no such file", while
        // "I/O error" stays.
        if (why.size() > 1 && std::isupper(static_cast<unsigned char>(why[0])) &&
            std::islower(static_cast<unsigned char>(why[1])))
            why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return "cannot write " + path + ": " + why;
    }
    m_path = path;
    return "";
}

void Log::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.is_open()) m_file.close();
    m_word = 0;
}

void Log::Write(uint32_t level, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(m_word & level) || !m_file.is_open()) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    const char* kind = level == kLogError ? "ERROR" : level == kLogTrace ? "TRACE" : "DATA ";
    m_file << stamp << ' ' << kind << ' ' << line << '\n';
    // Hands each line to the system at once, so it survives a later crash of the process.
    m_file.flush();
}

std::string HexBytes(const unsigned char* data, size_t n) {
    std::string out;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
        out += b;
    }
    return out;
}

}  // namespace j2534d
