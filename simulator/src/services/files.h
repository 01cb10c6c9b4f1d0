#pragma once
// The device's file store: files described, then uploaded block by block, and
// deleted by name.
#include <brivetsim/simulator.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brivetsim::services {

class Files {
public:
    explicit Files(Simulator& sim) : m_sim(sim) {}

    void Install();
    // The complete files: name -> content.
    std::map<std::string, std::vector<uint8_t>> Contents() const;
    // Whether the store holds a complete file of this name that is a program.
    bool IsProgram(const std::string& name) const;
    // Whether the store holds a complete file of this name.
    bool Holds(const std::string& name) const;

private:
    struct Upload {
        std::string name, description;
        uint32_t size = 0;
        uint16_t nextBlock = 0;
        uint8_t fileType = kProgram, target = 11;
        std::vector<uint8_t> data;
    };
    static constexpr uint8_t kProgram = 0x15;  // the file type of an executable

    Reply Describe(const Request& req);
    Reply Options(const Request& req);
    Reply UploadBlock(const Request& req);
    Reply Delete(const Request& req);

    Simulator& m_sim;
    mutable std::mutex m_mutex;
    std::map<std::string, Upload> m_files;  // complete files by name
    std::map<uint8_t, Upload> m_uploads;    // uploads in progress by handle
    uint8_t m_nextUpload = 1;
};

}  // namespace brivetsim::services
