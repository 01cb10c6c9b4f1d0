#include "log.h"

#include "settings.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace j2534d {

void Log::Start(uint32_t word, const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_word = word & (kLogError | kLogTrace | kLogData);
    if (m_file.is_open()) m_file.close();
    if (m_word == 0) return;
    std::string dir = directory.empty() ? "." : directory;
    const char last = dir.back();
    if (last != '/' && last != '\\') dir += dir.find('\\') != std::string::npos ? '\\' : '/';
    m_path = dir + "j2534d.log";
    m_file.open(m_path, (word & kLogAppend) ? std::ios::app : std::ios::trunc);
    if (!m_file.is_open()) m_word = 0;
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
    m_file.flush();
}

std::string HexBytes(const unsigned char* data, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
        out += b;
    }
    return out;
}

}  // namespace j2534d
