#pragma once
// Reading a local file for an upload, one block at a time. Internal.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace zrbrivet::detail {

// The size of a regular local file; false when it cannot be learned.
bool LocalFileSize(const std::string& name, uint64_t* size);

class LocalFileReader {
public:
    bool Open(const std::string& name);
    // Reads up to max bytes: the count (0 at the end), or -1 when the read failed.
    long Read(unsigned char* out, size_t max);
    void Close();

private:
    std::ifstream m_in;
    unsigned long m_reads = 0;
};

// Test hook: in the next upload the read after n good reads fails (-1: none).
void InjectLocalReadFailure(long afterReads);

}  // namespace zrbrivet::detail
