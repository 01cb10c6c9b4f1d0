/*
 * Keeps the code and text of the last operation on a library object. SetLastOpStatus builds the
 * text from a fixed table and the caller's detail, the copy operations carry the pair from one
 * object to another, and GetLastOpStatus hands it out in the caller's buffers. Code and text
 * change under one lock, so a reader on another thread doesn't get the code of one operation with
 * the text of another.
 */
#include <zrbrivet/status.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {
// The position is the status code, so a text inserted in the middle would shift the codes after
// it.
const char* const kTableTexts[] = {
    "OK",
    "unknown error",
    "unrecognized command",
    "unsupported",
    "invalid channel specified",
    "invalid destination specified",
    "invalid parameter(s)",
    "invalid message",
    "invalid length field",
    "transmit failed",
    "receive failed",
    "authorization failed",
    "memory allocation error",
    "timed out",
    "unavailable",
    "buffer full",
    "no such job",
    "not enough room on disk",
};
constexpr unsigned int kTableSize = sizeof(kTableTexts) / sizeof(kTableTexts[0]);

// An object's status pair may be read on one thread while an operation on
// another writes it (a session shared by several threads). Each pair is read
// and written whole under one of a few locks, chosen by the object's address,
// so the object keeps its layout. Nothing else is done while one is held.
std::mutex& PairLock(const zrBrivetLibObject* object) {
    static std::mutex locks[64];
    // Objects can share a lock: with an alignment of 16, addresses 0x1000 and 0x1400 both give
    // index 0.
    return locks[(reinterpret_cast<std::uintptr_t>(object) / alignof(std::max_align_t)) % 64];
}
}  // namespace

zrBrivetLibObject::zrBrivetLibObject() : m_statusCode(0), m_statusText{} {
    std::memcpy(m_statusText, "OK", 3);
}

// Only the source is locked, since no other thread can know the new object yet.
zrBrivetLibObject::zrBrivetLibObject(const zrBrivetLibObject& other) : m_statusCode(0) {
    std::lock_guard<std::mutex> lock(PairLock(&other));
    m_statusCode = other.m_statusCode;
    std::memcpy(m_statusText, other.m_statusText, kStatusTextSize);
}

// A move copies, so the source keeps its status.
zrBrivetLibObject::zrBrivetLibObject(zrBrivetLibObject&& other) : zrBrivetLibObject(static_cast<const zrBrivetLibObject&>(other)) {}

zrBrivetLibObject& zrBrivetLibObject::operator=(const zrBrivetLibObject& other) {
    if (this == &other) return *this;
    // The pair goes through locals so that two locks are never held together: both objects may map
    // to the same non-recursive mutex, and opposite assignments on two threads could deadlock.
    unsigned int code;
    char text[kStatusTextSize];
    {
        std::lock_guard<std::mutex> lock(PairLock(&other));
        code = other.m_statusCode;
        std::memcpy(text, other.m_statusText, kStatusTextSize);
    }
    std::lock_guard<std::mutex> lock(PairLock(this));
    m_statusCode = code;
    std::memcpy(m_statusText, text, kStatusTextSize);
    return *this;
}

zrBrivetLibObject& zrBrivetLibObject::operator=(zrBrivetLibObject&& other) {
    return *this = static_cast<const zrBrivetLibObject&>(other);
}

const char* zrBrivetLibObject::StatusTableText(unsigned int code) {
    return code < kTableSize ? kTableTexts[code] : nullptr;
}

// Code 13 with "x" gives "timed out: x"; code 18 is past the table and gives "x" alone.
void zrBrivetLibObject::SetLastOpStatus(unsigned int code, const std::string& text) {
    std::string message;
    if (const char* table = StatusTableText(code)) {
        message = table;
        if (!text.empty()) {
            message += ": ";
            message += text;
        }
    } else {
        message = text;
    }
    // Longer texts are cut here without an error.
    const size_t n = std::min(message.size(), kStatusTextMax);
    std::lock_guard<std::mutex> lock(PairLock(this));
    std::memcpy(m_statusText, message.data(), n);
    std::memset(m_statusText + n, 0, kStatusTextSize - n);
    m_statusCode = code;
}

void zrBrivetLibObject::CopyLastOpStatus(const zrBrivetLibObject& from) {
    zrBrivetLibObject::operator=(from);
}

// Either pointer may be null; text needs room for kStatusTextSize bytes.
void zrBrivetLibObject::GetLastOpStatus(unsigned int* code, char* text) const {
    std::lock_guard<std::mutex> lock(PairLock(this));
    if (code) *code = m_statusCode;
    if (text) {
        const size_t n = strnlen(m_statusText, kStatusTextSize - 1);
        std::memcpy(text, m_statusText, n);
        text[n] = '\0';
    }
}

void zrBrivetLibObject::GetLastOpStatus(unsigned int* code, char* text, size_t size) const {
    std::lock_guard<std::mutex> lock(PairLock(this));
    if (code) *code = m_statusCode;
    if (text) {
        const size_t n = std::min({strnlen(m_statusText, kStatusTextSize - 1), size, size_t{127}});
        std::memcpy(text, m_statusText, n);
        text[n] = '\0';
    }
}
