#pragma once

#include <cstddef>
#include <string>

#include <zrbrivet/export.h>

class zrChannel;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// An event that a channel can report: its one-byte id and its name as the
// device gave it (19 bytes, zero padding included). Event types are handed
// out by the channel; a default-constructed one has id 0, "not assigned".
class ZRBRIVET_API zrEventType {
public:
    static constexpr size_t kMeaningSize = 19;

    zrEventType();
    zrEventType(const zrEventType& other);
    zrEventType(zrEventType&& other) noexcept;
    zrEventType& operator=(const zrEventType& other);
    zrEventType& operator=(zrEventType&& other) noexcept;
    ~zrEventType();

    // Event types compare by their id alone.
    bool operator==(const zrEventType& other) const;
    bool operator!=(const zrEventType& other) const;
    bool operator<(const zrEventType& other) const;
    bool operator>(const zrEventType& other) const;

    unsigned char GetId() const;
    std::string GetMeaning() const;
    // strncpy-like: at most size bytes, stopping at the first zero byte of the
    // name and zero-filling the rest; unterminated when the name fills it.
    void GetMeaning(char* buffer, size_t size) const;
    void GetMeaning(std::string* meaning) const;

private:
    friend class zrChannel;
    friend struct zrbrivet::detail::BuilderAccess;

    bool SetId(unsigned char id);
    // Takes exactly 19 bytes from meaning, zero bytes included.
    void SetMeaning(const char* meaning);

    unsigned char m_id;
    std::string m_meaning;
};
