#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zrbrivet/export.h>
#include <zrbrivet/status.h>

class zrBrivet;
namespace zrbrivet::detail {
struct FrameAccess;
}

// One Brivet frame exactly as it travels on the TCP stream: an 8-byte header
// (source, source channel, destination, destination channel, big-endian data
// length, frame type, reserved) and a body padded to a multiple of 4 bytes.
// Every frame object owns a 7192-byte buffer; the subclasses add no data and
// only give typed access to one body layout, so any frame can be assigned to
// an object of any other frame class.
class ZRBRIVET_API zrFrame : public zrBrivetLibObject {
public:
    static constexpr size_t kBufferSize = 7192;
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kMaxBody = kBufferSize - kHeaderSize;  // 7184, padding included

    enum Type : unsigned char { None = 0, Command = 1, Response = 2, Data = 3, Event = 4, Misc = 5, Text = 6 };

    zrFrame();
    zrFrame(const zrFrame& other);
    zrFrame(zrFrame&& other);
    zrFrame& operator=(const zrFrame& other);
    zrFrame& operator=(zrFrame&& other);
    ~zrFrame();

    bool operator==(const zrFrame& other) const;
    bool operator!=(const zrFrame& other) const;

    void GetSrc(unsigned char* v) const;
    void SetSrc(unsigned char v);
    void GetSrcChannel(unsigned char* v) const;
    void SetSrcChannel(unsigned char v);
    void GetDest(unsigned char* v) const;
    void SetDest(unsigned char v);
    void GetDestChannel(unsigned char* v) const;
    void SetDestChannel(unsigned char v);
    // The header's data length (body bytes without padding). Setting it does
    // not change the frame length.
    void GetDataLength(unsigned short* v) const;
    void SetDataLength(unsigned short v);
    // Reads the type byte the buffer holds now, whatever the object's class.
    virtual void GetFrameType(unsigned char* v) const;
    void SetFrameType(unsigned char v);

protected:
    unsigned char* Buffer() const { return m_buffer; }
    unsigned char* FrameBody() const { return m_buffer + kHeaderSize; }
    size_t Length() const { return static_cast<size_t>(m_frameLength); }
    // Accepts frame lengths up to 7192 (status 0, true); otherwise status 6, false.
    bool SetLength(size_t n);

    // Sets the header data length to n and the frame length to 8 + n rounded up to 4.
    void SetBodyLength(size_t n);
    // Header data length as a number.
    size_t HeaderDataLength() const;
    // Body bytes that can be read: the header data length, bounded by the buffer.
    size_t ReadableBody() const;

    static size_t PaddedLength(size_t dataLength) { return kHeaderSize + ((dataLength + 3) & ~size_t{3}); }
    static uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
    static uint32_t Get32(const unsigned char* p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    }
    static void Put16(unsigned char* p, uint16_t v) {
        p[0] = static_cast<unsigned char>(v >> 8);
        p[1] = static_cast<unsigned char>(v);
    }
    static void Put32(unsigned char* p, uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }

private:
    friend class zrBrivet;
    friend struct zrbrivet::detail::FrameAccess;

    unsigned char* m_buffer;
    uint64_t m_frameLength;
};

// Command frame (type 1): command id, context, two reserved bytes, command data.
class ZRBRIVET_API zrCmdFrame : public zrFrame {
public:
    static constexpr size_t kMaxCmdData = 7180;

    zrCmdFrame();
    zrCmdFrame(const zrCmdFrame& other);
    zrCmdFrame(zrCmdFrame&& other);
    zrCmdFrame& operator=(const zrCmdFrame& other);
    zrCmdFrame& operator=(zrCmdFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrCmdFrame();

    void GetCmdID(unsigned char* v) const;
    void SetCmdID(unsigned char v);
    void SetContext(unsigned char v);
    // Copies n bytes of command data (n = 0 removes earlier data). More than
    // 7180 bytes is refused with status 6 and the frame unchanged.
    bool SetCmdData(const unsigned char* data, size_t n);
};

// Response frame (type 2): command id and context answered, return code, data.
class ZRBRIVET_API zrRespFrame : public zrFrame {
public:
    zrRespFrame();
    zrRespFrame(const zrRespFrame& other);
    zrRespFrame(zrRespFrame&& other);
    zrRespFrame& operator=(const zrRespFrame& other);
    zrRespFrame& operator=(zrRespFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrRespFrame();

    void GetCmd(unsigned char* v) const;
    void GetContext(unsigned char* v) const;
    void GetReturnCode(unsigned int* v) const;
    // *got = min(max, response data length); copies that many bytes.
    void GetRespData(unsigned char* dst, size_t max, size_t* got) const;
};

// Data frame (type 3): bus-message header, data and extra bytes with their lengths.
class ZRBRIVET_API zrDataFrame : public zrFrame {
public:
    static constexpr size_t kMaxPayload = 7168;

    zrDataFrame();
    zrDataFrame(const zrDataFrame& other);
    zrDataFrame(zrDataFrame&& other);
    zrDataFrame& operator=(const zrDataFrame& other);
    zrDataFrame& operator=(zrDataFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrDataFrame();

    void GetHeaderLength(unsigned char* v) const;
    void GetHeaderBits(unsigned char* v) const;
    // The body's data length field (bus-message data bytes), not the header's.
    void GetDataLength(unsigned short* v) const;
    void GetExtraLength(unsigned char* v) const;
    void GetMode(unsigned char* v) const;
    void GetPriority(unsigned char* v) const;
    void GetErrorStatus(unsigned char* v) const;
    void GetTimestamp(unsigned int* v) const;
    void GetContext(unsigned char* v) const;

    void SetHeaderBits(unsigned char v);
    void SetMode(unsigned char v);
    void SetPriority(unsigned char v);
    void SetErrorStatus(unsigned char v);
    void SetContext(unsigned char v);

    // Each accepts a value when it and the two other lengths add up to at
    // most 7168 (status 0); otherwise status 8 and nothing changes.
    bool SetHeaderLength(unsigned char h);
    bool SetDataLength(unsigned short d);
    bool SetExtraLength(unsigned char e);

    // Copy header + data + extra length bytes into / out of the payload. A
    // payload that would pass the buffer is refused with status 6.
    bool SetPayload(const unsigned char* src);
    void GetPayload(unsigned char* dst) const;

private:
    size_t PayloadLength() const;
    bool SetLengths(size_t h, size_t d, size_t e);
};

// Event frame (type 4): event id, context, timestamp, event data.
class ZRBRIVET_API zrEventFrame : public zrFrame {
public:
    zrEventFrame();
    zrEventFrame(const zrEventFrame& other);
    zrEventFrame(zrEventFrame&& other);
    zrEventFrame& operator=(const zrEventFrame& other);
    zrEventFrame& operator=(zrEventFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrEventFrame();

    void GetEventId(unsigned char* v) const;
    void GetContext(unsigned char* v) const;
    void GetTimestamp(unsigned int* v) const;
    void GetData(unsigned char* dst, size_t max, size_t* got) const;
};

// Miscellaneous frame (type 5): raw body bytes, at most 7168.
class ZRBRIVET_API zrMiscFrame : public zrFrame {
public:
    zrMiscFrame();
    zrMiscFrame(const zrMiscFrame& other);
    zrMiscFrame(zrMiscFrame&& other);
    zrMiscFrame& operator=(const zrMiscFrame& other);
    zrMiscFrame& operator=(zrMiscFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrMiscFrame();

    bool SetData(const unsigned char* src, size_t n);
    void GetData(unsigned char* dst, size_t max, size_t* got) const;
};

// Text frame (type 6): one NUL-terminated text of at most 7167 characters.
class ZRBRIVET_API zrTextFrame : public zrFrame {
public:
    zrTextFrame();
    zrTextFrame(const zrTextFrame& other);
    zrTextFrame(zrTextFrame&& other);
    zrTextFrame& operator=(const zrTextFrame& other);
    zrTextFrame& operator=(zrTextFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrTextFrame();

    bool SetData(const std::string& s);
    bool SetData(const char* s);
    // strncpy-like: at most n characters, NUL-filled, unterminated when full.
    void GetData(char* dst, size_t n) const;
    void GetData(std::string* out) const;
};

// ISO 15765 transport message exchanged with a channel's USDT service.
class ZRBRIVET_API zrUSDTFrame : public zrDataFrame {
public:
    zrUSDTFrame();
    zrUSDTFrame(const zrUSDTFrame& other);
    zrUSDTFrame(zrUSDTFrame&& other);
    zrUSDTFrame& operator=(const zrUSDTFrame& other);
    zrUSDTFrame& operator=(zrUSDTFrame&& other);
    using zrFrame::operator=;  // any frame can be assigned to any frame class
    ~zrUSDTFrame();
};
