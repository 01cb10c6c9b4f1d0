#pragma once

#include <cstddef>
#include <string>

#include <zrbrivet/export.h>

// Every library object with operations remembers the outcome of its last
// operation: a numeric code and a one-line text of at most 126 characters.
//
// Codes 0..17 are shared with the device's return codes and have a table text;
// 999999 is any other library failure; 10000 and up are Windows Sockets error
// numbers (on every platform) for a broken connection.
class ZRBRIVET_API zrBrivetLibObject {
public:
    // Writes the code (when code is not null) and the whole text with its NUL
    // (when text is not null; text must hold 127 bytes).
    void GetLastOpStatus(unsigned int* code, char* text) const;
    // As above, but copies at most min(size, 127) characters and always
    // terminates: text must hold one byte more than the characters copied.
    void GetLastOpStatus(unsigned int* code, char* text, size_t size) const;

    zrBrivetLibObject& operator=(const zrBrivetLibObject& other);
    zrBrivetLibObject& operator=(zrBrivetLibObject&& other);

    // The table text of codes 0..17, or null for any other code.
    static const char* StatusTableText(unsigned int code);

protected:
    zrBrivetLibObject();
    zrBrivetLibObject(const zrBrivetLibObject& other);
    zrBrivetLibObject(zrBrivetLibObject&& other);
    ~zrBrivetLibObject() = default;

    // Stores code and the composed message: table text (codes 0..17), then
    // ": " and text when text is not empty; text alone for codes from 18 up.
    // The message is cut to 126 characters.
    void SetLastOpStatus(unsigned int code, const std::string& text);

    // Copies another object's status pair into this one.
    void CopyLastOpStatus(const zrBrivetLibObject& from);

    static constexpr size_t kStatusTextSize = 128;
    static constexpr size_t kStatusTextMax = 126;

private:
    unsigned int m_statusCode;
    char m_statusText[kStatusTextSize];
};

// Status codes that the library itself sets.
namespace zrStatus {
constexpr unsigned int OK = 0;
constexpr unsigned int UnknownError = 1;
constexpr unsigned int UnrecognizedCommand = 2;
constexpr unsigned int Unsupported = 3;
constexpr unsigned int InvalidChannel = 4;
constexpr unsigned int InvalidDestination = 5;
constexpr unsigned int InvalidParameter = 6;
constexpr unsigned int InvalidMessage = 7;
constexpr unsigned int InvalidLength = 8;
constexpr unsigned int TransmitFailed = 9;
constexpr unsigned int ReceiveFailed = 10;
constexpr unsigned int AuthorizationFailed = 11;
constexpr unsigned int MemoryAllocation = 12;
constexpr unsigned int TimedOut = 13;
constexpr unsigned int Unavailable = 14;
constexpr unsigned int BufferFull = 15;
constexpr unsigned int NoSuchJob = 16;
constexpr unsigned int DiskFull = 17;
constexpr unsigned int LibraryFailure = 999999;
}  // namespace zrStatus
