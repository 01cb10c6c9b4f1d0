/*
 * Takes files in over several requests: a description opens an upload and returns a handle,
 * options may then adjust it, and numbered blocks fill it. An upload moves to the complete files
 * only when its last byte has arrived, so readers of the store do not see partial content. One
 * mutex guards both maps and the handle counter.
 */
#include "services/files.h"

#include <utility>

#include "services/service.h"
#include "wire.h"

namespace brivetsim::services {

namespace {
enum : uint8_t { kCmdPgmDesc = 0x90, kCmdPgmUpload = 0x91, kCmdPgmDelete = 0x92, kCmdPgmOptions = 0x97 };
}  // namespace

void Files::Install() {
    On(m_sim, kDestPrograms, kCmdPgmDesc, this, &Files::Describe);
    On(m_sim, kDestPrograms, kCmdPgmOptions, this, &Files::Options);
    On(m_sim, kDestPrograms, kCmdPgmUpload, this, &Files::UploadBlock);
    On(m_sim, kDestPrograms, kCmdPgmDelete, this, &Files::Delete);
}

std::map<std::string, std::vector<uint8_t>> Files::Contents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& [name, u] : m_files) out[name] = u.data;
    return out;
}

bool Files::Holds(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.count(name) != 0;
}

bool Files::IsProgram(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(name);
    return it != m_files.end() && it->second.fileType == kProgram;
}

Reply Files::Describe(const Request& req) {
    // The fixed layout is 4 bytes of size, 32 of name and 80 of description, 116 in all.
    if (req.DataSize() < 116) return wire::Code(wire::kInvalidLength);
    const uint8_t* p = req.Data();
    Upload u;
    u.size = wire::Get32(p);
    u.name = wire::GetText(p + 4, 32);
    u.description = wire::GetText(p + 36, 80);
    if (u.name.empty()) return wire::Code(wire::kInvalidParameter);
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool already = m_files.count(u.name) != 0;
    uint8_t handle = m_nextUpload++;
    // The 8-bit counter wraps from 255 to 0, which is skipped, so handles run from 1 to 255.
    if (m_nextUpload == 0) m_nextUpload = 1;
    if (u.size == 0) m_files[u.name] = u;  // nothing to upload
    else m_uploads[handle] = u;
    Reply r;
    r.data = {static_cast<uint8_t>(already ? 1 : 0), handle};
    return r;
}

Reply Files::Options(const Request& req) {
    if (req.DataSize() < 12) return wire::Code(wire::kInvalidLength);
    const uint8_t* p = req.Data();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_uploads.find(p[0]);
    if (it == m_uploads.end()) {
        // An empty file is complete at its description; its options still count.
        return Reply{};
    }
    // Two four-byte entries follow at offsets 4 and 8: the first byte selects the option, the
    // third holds its value. Unknown selectors are ignored.
    for (size_t off = 4; off + 4 <= 12; off += 4) {
        if (p[off] == 1) it->second.target = p[off + 2];
        if (p[off] == 2) it->second.fileType = p[off + 2];
    }
    return Reply{};
}

Reply Files::UploadBlock(const Request& req) {
    if (req.DataSize() < 4) return wire::Code(wire::kInvalidLength);
    const uint8_t* p = req.Data();
    const uint16_t block = wire::Get16(p);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_uploads.find(p[2]);
    if (it == m_uploads.end()) return wire::Code(wire::kInvalidParameter);
    Upload& u = it->second;
    // Blocks count from 0 and must come in order; a repeated or skipped one is refused and leaves
    // the upload as it was.
    if (block != u.nextBlock) return wire::Code(wire::kInvalidParameter);
    const size_t n = req.DataSize() - 3;
    // With a size of 10, blocks of 6 and 4 bytes complete the file, while 6 and 5 are refused at
    // the second block.
    if (u.data.size() + n > u.size) return wire::Code(wire::kInvalidLength);
    u.data.insert(u.data.end(), p + 3, p + 3 + n);
    ++u.nextBlock;
    if (u.data.size() == u.size) {
        // u refers into m_uploads, so it has to be moved out before the erase. A complete file of
        // the same name stays available until this assignment replaces it.
        m_files[u.name] = std::move(u);
        m_uploads.erase(it);
    }
    return Reply{};
}

Reply Files::Delete(const Request& req) {
    if (req.DataSize() < 32) return wire::Code(wire::kInvalidLength);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.erase(wire::GetText(req.Data(), 32)) ? Reply{} : wire::Code(wire::kInvalidParameter);
}

}  // namespace brivetsim::services
