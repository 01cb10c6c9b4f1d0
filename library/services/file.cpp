/*
 * Holds what an upload needs to know about a file (name, description, folder, type, client id) and
 * lays out the byte bodies that carry it. The setters store a value and record the outcome as the
 * object's last status. The body methods write into buffers that the caller provides and sizes,
 * and NeedsOptions tells whether an options body is called for.
 */
#include <zrbrivet/file.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/wire.h"

namespace {
// The local file is the folder, this separator and the name, joined as they
// stand (the separator is added even after a trailing one or to an empty
// folder). Windows paths use the backslash; other systems their slash.
#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif


constexpr int kModeForceOptions = 0x02;
constexpr unsigned char kOptionTarget = 1;
constexpr unsigned char kOptionFileType = 2;
}  // namespace

// A new file counts as executable, and client id 0 means that none has been set.
zrFile::zrFile() : m_fileType(kExecutable), m_clientId(0) {}
zrFile::zrFile(const zrFile& other) = default;
zrFile::zrFile(zrFile&& other) = default;
zrFile& zrFile::operator=(const zrFile& other) = default;
zrFile& zrFile::operator=(zrFile&& other) = default;
zrFile::~zrFile() = default;

bool zrFile::SetName(const std::string& name) {
    m_name = name;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFile::SetName(const char* name) {
    // Must come before the conversion, since building a std::string from null is undefined. The
    // stored name is kept on refusal.
    if (name == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No file name: ");
        return false;
    }
    // The explicit std::string selects the other overload; passing name itself would call this one
    // again without end.
    return SetName(std::string(name));
}

bool zrFile::SetDescription(const std::string& description) {
    m_description = description;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFile::SetDescription(const char* description) {
    if (description == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No file description: ");
        return false;
    }
    return SetDescription(std::string(description));
}

bool zrFile::SetPath(const std::string& path) {
    m_path = path;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFile::SetPath(const char* path) {
    if (path == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No file path: ");
        return false;
    }
    return SetPath(std::string(path));
}

bool zrFile::SetExecutable(bool executable) {
    m_fileType = executable ? kExecutable : kNotExecutable;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

void zrFile::GetName(std::string* name) const { *name = m_name; }

bool zrFile::SetClientId(unsigned char clientId) {
    // Zero marks a missing id, so it cannot be set, and a refused call keeps the earlier id.
    if (clientId == 0) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Client Id: ");
        return false;
    }
    m_clientId = clientId;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFile::GetClientId(unsigned char* clientId) {
    // On failure *clientId is not written, so the caller must look at the result before using it.
    if (m_clientId == 0) {
        SetLastOpStatus(zrStatus::Unavailable, "Valid client Id: ");
        return false;
    }
    *clientId = m_clientId;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// On a system with the slash, "/tmp" and "a.bin" give "/tmp/a.bin"; an empty folder gives
// "/a.bin", in the root.
std::string zrFile::LocalFileName() const {
    std::string local = m_path;
    local += kSeparator;
    local += m_name;
    return local;
}

bool zrFile::DescriptionBody(uint64_t fileSize, unsigned char* out) {
    // The size field has 32 bits: without this test a file of exactly 4 GiB would be described as
    // having 0 bytes. It comes before the first write, so a refusal leaves out untouched. Success
    // sets no status.
    if (fileSize > 0xFFFFFFFFu) {
        SetLastOpStatus(zrStatus::InvalidParameter, "File of 4 GiB or more cannot be described: ");
        return false;
    }
    zrbrivet::wire::PutBe32(out, static_cast<uint32_t>(fileSize));
    zrbrivet::wire::PutText(out + 4, kNameField, m_name);
    zrbrivet::wire::PutText(out + 4 + kNameField, kDescriptionField, m_description);
    return true;
}

void zrFile::NameField(unsigned char* out) const { zrbrivet::wire::PutText(out, kNameField, m_name); }

bool zrFile::NeedsOptions(int modeFlags) const {
    // An executable sent without the 0x02 flag needs no options body; another file type always
    // does.
    return m_fileType != kExecutable || (modeFlags & kModeForceOptions) != 0;
}

void zrFile::OptionsBody(unsigned char uploadHandle, int modeFlags, unsigned char* out) const {
    // Bytes 1 to 3 and 7 are not written below and must go out as zero, not as what the buffer
    // held before.
    std::memset(out, 0, kOptionsBody);
    out[0] = uploadHandle;
    // Two entries of the same shape start at bytes 4 and 8: option number, 1, value. With handle 3
    // and flag 0x02 set, the body begins 3 0 0 0 1 1 12 0 2 1, followed by the file type.
    out[4] = kOptionTarget;
    out[5] = 1;
    out[6] = (modeFlags & kModeForceOptions) ? 12 : 11;
    out[8] = kOptionFileType;
    out[9] = 1;
    out[10] = m_fileType;
}

size_t zrFile::StartBody(const std::string& arguments, unsigned char* out) const {
    NameField(out);
    // Longer arguments are cut without an error. The buffer must hold kNameField + kMaxArguments +
    // 1 bytes. Five characters give a body of kNameField + 6; empty arguments still send their
    // NUL.
    const size_t n = std::min(arguments.size(), kMaxArguments);
    std::memcpy(out + kNameField, arguments.data(), n);
    out[kNameField + n] = 0;
    return kNameField + n + 1;
}
