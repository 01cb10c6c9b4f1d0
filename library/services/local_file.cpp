/*
 * Measures a local file and reads it as raw bytes in caller-sized blocks, reporting failures by
 * false or -1. Open restarts the read count that Read compares with a process-wide failure
 * setting, so the setting counts reads per opening.
 */
#include "services/local_file.h"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace zrbrivet::detail {

namespace {
std::atomic<long> g_failAfter{-1};
}

void InjectLocalReadFailure(long afterReads) { g_failAfter = afterReads; }

bool LocalFileSize(const std::string& name, uint64_t* size) {
    std::error_code ec;
    const std::filesystem::path path(name);
    if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
    const auto n = std::filesystem::file_size(path, ec);
    if (ec) return false;
    *size = static_cast<uint64_t>(n);
    return true;
}

bool LocalFileReader::Open(const std::string& name) {
    m_reads = 0;
    m_in.open(std::filesystem::path(name), std::ios::in | std::ios::binary);
    return m_in.is_open();
}

long LocalFileReader::Read(unsigned char* out, size_t max) {
    const long failAfter = g_failAfter.load();
    // With failAfter 2 the first two reads go through and the third returns -1; the setting then
    // disarms itself.
    if (failAfter >= 0 && m_reads == static_cast<unsigned long>(failAfter)) {
        g_failAfter = -1;
        return -1;
    }
    ++m_reads;
    m_in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(max));
    // Reaching the end sets eofbit and failbit but not badbit, so a short last block still returns
    // its count.
    if (m_in.bad()) return -1;
    return static_cast<long>(m_in.gcount());
}

void LocalFileReader::Close() {
    if (m_in.is_open()) m_in.close();
}

}  // namespace zrbrivet::detail
