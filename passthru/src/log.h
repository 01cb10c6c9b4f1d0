#pragma once
// The library's log file: one line per event, at the levels the logging word
// selects (errors, calls, message data). Credentials are never handed to it.

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace j2534d {

class Log {
public:
    // Opens <directory>/j2534d.log when the word selects any level; bit 31
    // appends to an earlier file, otherwise the file starts empty. When the
    // file cannot be opened, logging stays off and the reason is returned
    // ("cannot write /var/log/dravik/j2534d.log: no such file or directory");
    // "" otherwise.
    std::string Start(uint32_t word, const std::string& directory);
    void Stop();
    bool Wants(uint32_t level) const { return (m_word & level) != 0; }
    void Write(uint32_t level, const std::string& line);
    const std::string& Path() const { return m_path; }

private:
    std::mutex m_mutex;
    std::ofstream m_file;
    uint32_t m_word = 0;
    std::string m_path;
};

// "01 02 ab" for logging message data.
std::string HexBytes(const unsigned char* data, size_t n);

}  // namespace j2534d
