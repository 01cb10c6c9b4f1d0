#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zrbrivet/export.h>
#include <zrbrivet/status.h>

class zrBrivet;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// A file to keep on the device: its name (the same locally and on the
// device), a description, the local folder that holds it and whether it is
// executable. After a program start it carries the device's client id of the
// running program.
class ZRBRIVET_API zrFile : public zrBrivetLibObject {
public:
    static constexpr unsigned char kExecutable = 0x15;
    static constexpr unsigned char kNotExecutable = 0x16;

    static constexpr size_t kNameField = 32;
    static constexpr size_t kDescriptionField = 80;
    static constexpr size_t kDescriptionBody = 4 + kNameField + kDescriptionField;  // 116
    static constexpr size_t kOptionsBody = 12;
    static constexpr size_t kMaxArguments = 119;
    static constexpr size_t kMaxStartBody = kNameField + kMaxArguments + 1;  // 152
    static constexpr size_t kUploadBlock = 4095;

    zrFile();
    zrFile(const zrFile& other);
    zrFile(zrFile&& other);
    zrFile& operator=(const zrFile& other);
    zrFile& operator=(zrFile&& other);
    ~zrFile();

    // A null character pointer is refused with status 6.
    bool SetName(const std::string& name);
    bool SetName(const char* name);
    bool SetDescription(const std::string& description);
    bool SetDescription(const char* description);
    bool SetPath(const std::string& path);
    bool SetPath(const char* path);
    bool SetExecutable(bool executable);

private:
    friend class zrBrivet;
    friend struct zrbrivet::detail::BuilderAccess;

    void GetName(std::string* name) const;
    // 0 is refused: status 6, false.
    bool SetClientId(unsigned char clientId);
    // No client id: status 14, false, *clientId not written.
    bool GetClientId(unsigned char* clientId);

    unsigned char GetFileType() const { return m_fileType; }
    // The local file: path, the separator, name, joined as they stand.
    std::string LocalFileName() const;
    // The program description for a local file of fileSize bytes (116 bytes).
    // 4 GiB or more cannot be described: status 6, false, out untouched.
    bool DescriptionBody(uint64_t fileSize, unsigned char* out);
    // The name cut to 32 bytes and zero-padded (no terminator when it fills).
    void NameField(unsigned char* out) const;
    // Upload options for an upload handle and the caller's mode flags (12 bytes).
    void OptionsBody(unsigned char uploadHandle, int modeFlags, unsigned char* out) const;
    // Whether an upload with these mode flags sends the options.
    bool NeedsOptions(int modeFlags) const;
    // Name field, arguments cut to 119 bytes, a zero byte; out holds at least
    // kMaxStartBody bytes. Returns the body length (33..152).
    size_t StartBody(const std::string& arguments, unsigned char* out) const;

    std::string m_name;
    std::string m_description;
    std::string m_path;
    unsigned char m_fileType;
    unsigned char m_clientId;
};
