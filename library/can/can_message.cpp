/*
 * Converts between CAN messages and the library's data frames, in both directions. The identifier
 * becomes the bus header at the start of the payload, high byte first, and the data bytes follow
 * it. ToDataFrame builds that layout with HeaderOf, and FromDataFrame takes it apart with
 * IdOfHeader. Ids are checked with Valid both ways.
 */
#include <zrbrivet/can.h>

#include <cstring>

namespace zrcan {

// Returns the header length written to out, or 0 for an invalid id, which ToDataFrame takes as
// refusal. Standard 0x7E0 gives 07 E0; extended 0x18DAF110 gives 18 DA F1 10.
size_t HeaderOf(Id id, unsigned char* out) {
    if (!Valid(id)) return 0;
    if (!id.extended) {
        out[0] = static_cast<unsigned char>(id.value >> 8);
        out[1] = static_cast<unsigned char>(id.value);
        return kStandardHeader;
    }
    out[0] = static_cast<unsigned char>(id.value >> 24);
    out[1] = static_cast<unsigned char>(id.value >> 16);
    out[2] = static_cast<unsigned char>(id.value >> 8);
    out[3] = static_cast<unsigned char>(id.value);
    return kExtendedHeader;
}

bool IdOfHeader(const unsigned char* header, size_t length, Id* id) {
    if (length != kStandardHeader && length != kExtendedHeader) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) value = (value << 8) | header[i];
    // The header length alone decides whether the id is extended.
    const Id found{value, length == kExtendedHeader};
    if (!Valid(found)) return false;
    *id = found;
    return true;
}

bool ToDataFrame(const Message& message, zrDataFrame* frame) {
    if (message.length > kMaxData) return false;
    unsigned char payload[kExtendedHeader + kMaxData];
    const size_t header = HeaderOf(message.id, payload);
    if (header == 0) return false;
    std::memcpy(payload + header, message.data, message.length);
    // Lengths are set from zero up, so that no intermediate sum passes the frame.
    frame->SetExtraLength(0);
    frame->SetDataLength(0);
    frame->SetHeaderLength(static_cast<unsigned char>(header));
    frame->SetDataLength(message.length);
    frame->SetHeaderBits(message.id.extended ? 29 : 11);
    frame->SetPayload(payload);
    return true;
}

bool FromDataFrame(const zrDataFrame& frame, Message* message) {
    unsigned char header = 0, extra = 0;
    unsigned short length = 0;
    frame.GetHeaderLength(&header);
    frame.GetDataLength(&length);
    frame.GetExtraLength(&extra);
    // GetPayload takes no buffer size, so the lengths must be checked before it fills the fixed
    // array.
    if ((header != kStandardHeader && header != kExtendedHeader) || length > kMaxData || extra != 0) return false;
    unsigned char payload[kExtendedHeader + kMaxData];
    frame.GetPayload(payload);
    Message m;
    if (!IdOfHeader(payload, header, &m.id)) return false;
    m.length = static_cast<uint8_t>(length);
    std::memcpy(m.data, payload + header, length);
    *message = m;
    return true;
}

}  // namespace zrcan
