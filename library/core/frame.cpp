/*
 * Implements the frames exchanged with the device as typed views over one owned byte buffer.
 * zrFrame manages the buffer and the eight header bytes; the derived classes read and write fields
 * at fixed offsets in the body behind it. Two lengths are kept: the header's data length, which
 * counts the body, and m_frameLength, the padded total. SetBodyLength sets both together. Received
 * frames may carry any data length, so the readers of variable data clamp before copying.
 */
#include <zrbrivet/frame.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// Header offsets.
constexpr size_t kSrc = 0, kSrcChannel = 1, kDest = 2, kDestChannel = 3, kDataLen = 4, kType = 6, kReserved = 7;
// Data body offsets.
constexpr size_t kDHeaderLen = 0, kDHeaderBits = 1, kDDataLen = 2, kDExtraLen = 4, kDMode = 5, kDPriority = 6,
                 kDErrorStatus = 7, kDTimestamp = 8, kDContext = 12, kDPayload = 16;
}  // namespace

// ---- zrFrame ---------------------------------------------------------------

zrFrame::zrFrame() : m_buffer(new unsigned char[kBufferSize]()), m_frameLength(kHeaderSize) {
    // The buffer is already zeroed by its value-initialisation, so a new frame has an empty body
    // and type None.
    m_buffer[kReserved] = 0;
    m_buffer[kType] = None;
    Put16(m_buffer + kDataLen, 0);
}

// Gets its own full-size buffer, so a later, longer body fits. Just the used bytes are copied; the
// rest stays zero, and the last status is not taken over.
zrFrame::zrFrame(const zrFrame& other)
    : zrBrivetLibObject(), m_buffer(new unsigned char[kBufferSize]()), m_frameLength(other.m_frameLength) {
    std::memcpy(m_buffer, other.m_buffer, other.Length());
}

// Moving never hands over the buffer: the source keeps its bytes.
zrFrame::zrFrame(zrFrame&& other) : zrFrame(static_cast<const zrFrame&>(other)) {}

// Reuses the existing buffer, as all frames have the same capacity. Bytes beyond the copied length
// keep their old contents.
zrFrame& zrFrame::operator=(const zrFrame& other) {
    if (this != &other) {
        std::memcpy(m_buffer, other.m_buffer, other.Length());
        m_frameLength = other.m_frameLength;
    }
    return *this;
}

zrFrame& zrFrame::operator=(zrFrame&& other) { return *this = static_cast<const zrFrame&>(other); }

zrFrame::~zrFrame() { delete[] m_buffer; }

// Compares the whole used length, header included, so equal bodies with different addresses are
// unequal. The last status plays no part.
bool zrFrame::operator==(const zrFrame& other) const {
    if (this == &other) return true;
    return m_frameLength == other.m_frameLength && std::memcmp(m_buffer, other.m_buffer, Length()) == 0;
}

bool zrFrame::operator!=(const zrFrame& other) const { return !(*this == other); }

void zrFrame::GetSrc(unsigned char* v) const { *v = m_buffer[kSrc]; }
void zrFrame::SetSrc(unsigned char v) { m_buffer[kSrc] = v; }
void zrFrame::GetSrcChannel(unsigned char* v) const { *v = m_buffer[kSrcChannel]; }
void zrFrame::SetSrcChannel(unsigned char v) { m_buffer[kSrcChannel] = v; }
void zrFrame::GetDest(unsigned char* v) const { *v = m_buffer[kDest]; }
void zrFrame::SetDest(unsigned char v) { m_buffer[kDest] = v; }
void zrFrame::GetDestChannel(unsigned char* v) const { *v = m_buffer[kDestChannel]; }
void zrFrame::SetDestChannel(unsigned char v) { m_buffer[kDestChannel] = v; }
void zrFrame::GetDataLength(unsigned short* v) const { *v = Get16(m_buffer + kDataLen); }
// Changes the header field alone and leaves m_frameLength as it was; SetBodyLength is the call
// that keeps them in step.
void zrFrame::SetDataLength(unsigned short v) { Put16(m_buffer + kDataLen, v); }
void zrFrame::GetFrameType(unsigned char* v) const { *v = m_buffer[kType]; }
void zrFrame::SetFrameType(unsigned char v) { m_buffer[kType] = v; }

// Sets the total length without touching the header's data length. A length above the buffer size
// is refused and the old one stays.
bool zrFrame::SetLength(size_t n) {
    if (n > kBufferSize) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    m_frameLength = n;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Does not check n, which is narrowed to 16 bits here, so callers have to apply their limits
// first.
void zrFrame::SetBodyLength(size_t n) {
    Put16(m_buffer + kDataLen, static_cast<uint16_t>(n));
    m_frameLength = PaddedLength(n);
}

// Reads the frame header directly, because zrDataFrame declares a GetDataLength of its own that
// returns a field of the body.
size_t zrFrame::HeaderDataLength() const { return Get16(m_buffer + kDataLen); }

// Caps the claimed length at what the buffer can hold. A header claiming 65535 bytes yields
// kMaxBody, so loops and copies based on this stay inside the buffer.
size_t zrFrame::ReadableBody() const { return std::min(HeaderDataLength(), kMaxBody); }

// ---- zrCmdFrame ------------------------------------------------------------

zrCmdFrame::zrCmdFrame() {
    // A command body opens with four bytes: the id, the context and two that stay zero. Without
    // data, these four are the entire body.
    SetFrameType(Command);
    std::memset(FrameBody(), 0, 4);
    SetBodyLength(4);
}
zrCmdFrame::zrCmdFrame(const zrCmdFrame& other) : zrFrame(other) {}
// A named rvalue reference is an lvalue, so this picks the copying base constructor, and the
// source keeps its frame.
zrCmdFrame::zrCmdFrame(zrCmdFrame&& other) : zrFrame(other) {}
zrCmdFrame& zrCmdFrame::operator=(const zrCmdFrame& other) { zrFrame::operator=(other); return *this; }
zrCmdFrame& zrCmdFrame::operator=(zrCmdFrame&& other) { zrFrame::operator=(other); return *this; }
zrCmdFrame::~zrCmdFrame() = default;

void zrCmdFrame::GetCmdID(unsigned char* v) const { *v = FrameBody()[0]; }
void zrCmdFrame::SetCmdID(unsigned char v) { FrameBody()[0] = v; }
void zrCmdFrame::SetContext(unsigned char v) { FrameBody()[1] = v; }

// Writes behind the four leading bytes, so id and context may be set before or after. Ten data
// bytes give a body of 14; zero bytes, for which null is allowed, cut it back to 4. Success leaves
// the last status as it was.
bool zrCmdFrame::SetCmdData(const unsigned char* data, size_t n) {
    if (n > kMaxCmdData || (n != 0 && data == nullptr)) {
        SetLastOpStatus(zrStatus::InvalidParameter, "command data does not fit into a frame");
        return false;
    }
    if (n != 0) std::memcpy(FrameBody() + 4, data, n);
    SetBodyLength(n + 4);
    return true;
}

// ---- zrRespFrame -----------------------------------------------------------

zrRespFrame::zrRespFrame() {
    // A response body opens with eight bytes: command id, context, two further bytes and the
    // return code at 4 to 7. Response data follows from byte 8.
    SetFrameType(Response);
    std::memset(FrameBody(), 0, 8);
    SetBodyLength(8);
}
zrRespFrame::zrRespFrame(const zrRespFrame& other) : zrFrame(other) {}
zrRespFrame::zrRespFrame(zrRespFrame&& other) : zrFrame(other) {}
zrRespFrame& zrRespFrame::operator=(const zrRespFrame& other) { zrFrame::operator=(other); return *this; }
zrRespFrame& zrRespFrame::operator=(zrRespFrame&& other) { zrFrame::operator=(other); return *this; }
zrRespFrame::~zrRespFrame() = default;

void zrRespFrame::GetCmd(unsigned char* v) const { *v = FrameBody()[0]; }
void zrRespFrame::GetContext(unsigned char* v) const { *v = FrameBody()[1]; }
// Reads at a fixed offset whatever the frame's length, which is always inside the buffer.
void zrRespFrame::GetReturnCode(unsigned int* v) const { *v = Get32(FrameBody() + 4); }

// Copies at most max bytes and reports the count in *got, which must not be null. A body of 20
// bytes holds 12 data bytes, so max = 8 copies 8.
void zrRespFrame::GetRespData(unsigned char* dst, size_t max, size_t* got) const {
    const size_t body = ReadableBody();
    // The comparison guards the unsigned subtraction: a short body of 5 bytes would otherwise wrap
    // to a huge count instead of giving 0.
    const size_t n = std::min(max, body > 8 ? body - 8 : 0);
    if (n != 0) std::memcpy(dst, FrameBody() + 8, n);
    *got = n;
}

// ---- zrDataFrame -----------------------------------------------------------

zrDataFrame::zrDataFrame() {
    // Priority and timestamp are not written here; they are zero from the buffer's initialisation.
    SetFrameType(Data);
    unsigned char* b = FrameBody();
    b[kDHeaderLen] = 0;
    b[kDHeaderBits] = 0;
    Put16(b + kDDataLen, 0);
    b[kDExtraLen] = 0;
    b[kDMode] = 0;
    b[kDErrorStatus] = 0;
    b[kDContext] = 0;
    // 16 is the fixed part in front of the payload, the same value as kDPayload.
    SetBodyLength(16);
}
zrDataFrame::zrDataFrame(const zrDataFrame& other) : zrFrame(other) {}
zrDataFrame::zrDataFrame(zrDataFrame&& other) : zrFrame(other) {}
zrDataFrame& zrDataFrame::operator=(const zrDataFrame& other) { zrFrame::operator=(other); return *this; }
zrDataFrame& zrDataFrame::operator=(zrDataFrame&& other) { zrFrame::operator=(other); return *this; }
zrDataFrame::~zrDataFrame() = default;

void zrDataFrame::GetHeaderLength(unsigned char* v) const { *v = FrameBody()[kDHeaderLen]; }
void zrDataFrame::GetHeaderBits(unsigned char* v) const { *v = FrameBody()[kDHeaderBits]; }
// Gives the length of the payload's middle part. It hides the base method of the same name, which
// returns the length of the whole body.
void zrDataFrame::GetDataLength(unsigned short* v) const { *v = Get16(FrameBody() + kDDataLen); }
void zrDataFrame::GetExtraLength(unsigned char* v) const { *v = FrameBody()[kDExtraLen]; }
void zrDataFrame::GetMode(unsigned char* v) const { *v = FrameBody()[kDMode]; }
void zrDataFrame::GetPriority(unsigned char* v) const { *v = FrameBody()[kDPriority]; }
void zrDataFrame::GetErrorStatus(unsigned char* v) const { *v = FrameBody()[kDErrorStatus]; }
void zrDataFrame::GetTimestamp(unsigned int* v) const { *v = Get32(FrameBody() + kDTimestamp); }
void zrDataFrame::GetContext(unsigned char* v) const { *v = FrameBody()[kDContext]; }

void zrDataFrame::SetHeaderBits(unsigned char v) { FrameBody()[kDHeaderBits] = v; }
void zrDataFrame::SetMode(unsigned char v) { FrameBody()[kDMode] = v; }
void zrDataFrame::SetPriority(unsigned char v) { FrameBody()[kDPriority] = v; }
void zrDataFrame::SetErrorStatus(unsigned char v) { FrameBody()[kDErrorStatus] = v; }
void zrDataFrame::SetContext(unsigned char v) { FrameBody()[kDContext] = v; }

// Every change of a part length passes through here, so the three fields, the header's data length
// and the frame length stay consistent. Lengths 4, 100 and 2 give a body of 16 + 106 = 122 bytes.
// A refused sum changes none of them. h and e are stored in one byte each and must not exceed 255.
bool zrDataFrame::SetLengths(size_t h, size_t d, size_t e) {
    if (h + d + e > kMaxPayload) {
        SetLastOpStatus(zrStatus::InvalidLength, "");
        return false;
    }
    unsigned char* b = FrameBody();
    b[kDHeaderLen] = static_cast<unsigned char>(h);
    Put16(b + kDDataLen, static_cast<uint16_t>(d));
    b[kDExtraLen] = static_cast<unsigned char>(e);
    SetBodyLength(16 + h + d + e);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Each of the three setters combines its new value with the other two as stored, so the limit
// applies to the sum at every step. When one part shrinks and another grows, shrink first. The
// payload bytes are not moved; only the boundaries between the parts shift.
bool zrDataFrame::SetHeaderLength(unsigned char h) {
    return SetLengths(h, Get16(FrameBody() + kDDataLen), FrameBody()[kDExtraLen]);
}
bool zrDataFrame::SetDataLength(unsigned short d) {
    return SetLengths(FrameBody()[kDHeaderLen], d, FrameBody()[kDExtraLen]);
}
bool zrDataFrame::SetExtraLength(unsigned char e) {
    return SetLengths(FrameBody()[kDHeaderLen], Get16(FrameBody() + kDDataLen), e);
}

// Sums the fields as they stand in the frame. In a received frame they are unchecked and can reach
// 255 + 65535 + 255 = 66045, so SetPayload and GetPayload apply the limit themselves.
size_t zrDataFrame::PayloadLength() const {
    const unsigned char* b = FrameBody();
    return size_t{b[kDHeaderLen]} + Get16(b + kDDataLen) + size_t{b[kDExtraLen]};
}

// The lengths must be set first, since they decide how many bytes are read from src. Header, data
// and extra bytes are expected back to back there, and src may be null only when their sum is 0.
bool zrDataFrame::SetPayload(const unsigned char* src) {
    const size_t n = PayloadLength();
    if (n > kMaxPayload) {
        SetLastOpStatus(zrStatus::InvalidParameter, "payload lengths do not fit into a frame");
        return false;
    }
    if (n != 0) std::memcpy(FrameBody() + kDPayload, src, n);
    return true;
}

void zrDataFrame::GetPayload(unsigned char* dst) const {
    // A received frame may claim lengths its buffer cannot hold; never read past it.
    const size_t n = std::min(PayloadLength(), kMaxPayload);
    // The number of bytes copied is not reported, so dst must have room for the clamped payload
    // length.
    if (n != 0) std::memcpy(dst, FrameBody() + kDPayload, n);
}

// ---- zrEventFrame ----------------------------------------------------------

zrEventFrame::zrEventFrame() {
    // An event body opens with eight bytes, laid out like a response: id, context, two further
    // bytes, then the timestamp at 4 to 7 and the event data from byte 8.
    SetFrameType(Event);
    std::memset(FrameBody(), 0, 8);
    SetBodyLength(8);
}
zrEventFrame::zrEventFrame(const zrEventFrame& other) : zrFrame(other) {}
zrEventFrame::zrEventFrame(zrEventFrame&& other) : zrFrame(other) {}
zrEventFrame& zrEventFrame::operator=(const zrEventFrame& other) { zrFrame::operator=(other); return *this; }
zrEventFrame& zrEventFrame::operator=(zrEventFrame&& other) { zrFrame::operator=(other); return *this; }
zrEventFrame::~zrEventFrame() = default;

void zrEventFrame::GetEventId(unsigned char* v) const { *v = FrameBody()[0]; }
void zrEventFrame::GetContext(unsigned char* v) const { *v = FrameBody()[1]; }
void zrEventFrame::GetTimestamp(unsigned int* v) const { *v = Get32(FrameBody() + 4); }

void zrEventFrame::GetData(unsigned char* dst, size_t max, size_t* got) const {
    const size_t body = ReadableBody();
    // The same guard as in GetRespData: a body of 8 bytes or fewer gives 0 rather than a wrapped
    // difference.
    const size_t n = std::min(max, body > 8 ? body - 8 : 0);
    if (n != 0) std::memcpy(dst, FrameBody() + 8, n);
    *got = n;
}

// ---- zrMiscFrame -----------------------------------------------------------

zrMiscFrame::zrMiscFrame() {
    // Has no fixed fields: the data starts at the first body byte, so an empty frame has body
    // length 0.
    SetFrameType(Misc);
    SetBodyLength(0);
}
zrMiscFrame::zrMiscFrame(const zrMiscFrame& other) : zrFrame(other) {}
zrMiscFrame::zrMiscFrame(zrMiscFrame&& other) : zrFrame(other) {}
zrMiscFrame& zrMiscFrame::operator=(const zrMiscFrame& other) { zrFrame::operator=(other); return *this; }
zrMiscFrame& zrMiscFrame::operator=(zrMiscFrame&& other) { zrFrame::operator=(other); return *this; }
zrMiscFrame::~zrMiscFrame() = default;

// The size limit is the payload limit of a data frame. An oversized request leaves the old data
// and lengths in place.
bool zrMiscFrame::SetData(const unsigned char* src, size_t n) {
    if (n > zrDataFrame::kMaxPayload) {
        SetLastOpStatus(zrStatus::InvalidLength, "");
        return false;
    }
    if (n != 0) std::memcpy(FrameBody(), src, n);
    SetBodyLength(n);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

void zrMiscFrame::GetData(unsigned char* dst, size_t max, size_t* got) const {
    const size_t n = std::min(max, ReadableBody());
    if (n != 0) std::memcpy(dst, FrameBody(), n);
    *got = n;
}

// ---- zrTextFrame -----------------------------------------------------------

zrTextFrame::zrTextFrame() {
    SetFrameType(Text);
    SetBodyLength(0);
}
zrTextFrame::zrTextFrame(const zrTextFrame& other) : zrFrame(other) {}
zrTextFrame::zrTextFrame(zrTextFrame&& other) : zrFrame(other) {}
zrTextFrame& zrTextFrame::operator=(const zrTextFrame& other) { zrFrame::operator=(other); return *this; }
zrTextFrame& zrTextFrame::operator=(zrTextFrame&& other) { zrFrame::operator=(other); return *this; }
zrTextFrame::~zrTextFrame() = default;

bool zrTextFrame::SetData(const std::string& s) {
    // Equality is refused too, because the terminating NUL needs one byte of the same limit.
    if (s.size() >= zrDataFrame::kMaxPayload) {
        SetLastOpStatus(zrStatus::InvalidLength, "");
        return false;
    }
    // The NUL is sent as part of the body, so "abc" has length 4. A NUL inside the string is
    // copied as well, but GetData ends the text there.
    std::memcpy(FrameBody(), s.c_str(), s.size() + 1);
    SetBodyLength(s.size() + 1);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Null is treated as empty text, which gives a body of one NUL byte.
bool zrTextFrame::SetData(const char* s) { return SetData(std::string(s ? s : "")); }

// The text ends at its NUL or at the header's data length, whichever comes first:
// pad bytes and whatever the buffer held past the frame are not part of it.
void zrTextFrame::GetData(char* dst, size_t n) const {
    // Text that fills dst completely gets no terminator: "abcd" with n = 4 copies four characters.
    // Shorter text is followed by zeros up to n.
    const size_t c = std::min(strnlen(reinterpret_cast<const char*>(FrameBody()), ReadableBody()), n);
    if (c != 0) std::memcpy(dst, FrameBody(), c);
    if (c < n) std::memset(dst + c, 0, n - c);
}

void zrTextFrame::GetData(std::string* out) const {
    const char* text = reinterpret_cast<const char*>(FrameBody());
    // The length is bounded by the readable body, so a received text without a NUL is still read
    // correctly.
    out->assign(text, strnlen(text, ReadableBody()));
}

// ---- zrUSDTFrame -----------------------------------------------------------

zrUSDTFrame::zrUSDTFrame() = default;
// Adds no fields to a data frame and keeps its Data type. The assignments go straight to zrFrame,
// which suffices because the fields all live in the buffer.
zrUSDTFrame::zrUSDTFrame(const zrUSDTFrame& other) : zrDataFrame(other) {}
zrUSDTFrame::zrUSDTFrame(zrUSDTFrame&& other) : zrDataFrame(other) {}
zrUSDTFrame& zrUSDTFrame::operator=(const zrUSDTFrame& other) { zrFrame::operator=(other); return *this; }
zrUSDTFrame& zrUSDTFrame::operator=(zrUSDTFrame&& other) { zrFrame::operator=(other); return *this; }
zrUSDTFrame::~zrUSDTFrame() = default;
