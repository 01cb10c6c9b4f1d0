#pragma once
// CAN messages as the device's data frames carry them, for every program that
// puts CAN traffic on a channel or reads it back.
//
// The identifier is the frame's header read as a big-endian number, and the
// header's length is the frame format: a two-byte header holds an 11-bit
// (standard) identifier up to 7FF, a four-byte header a 29-bit (extended) one
// up to 1FFFFFFF. The same number in the two formats is two identifiers on the
// bus: 7E0 (header 07 E0) and 000007E0 (header 00 00 07 E0). Frames built here
// say 11 or 29 in their header-bits field as well; a receiver decides by the
// header's length alone. The device has no remote or error frames: every CAN
// message is a data frame of at most 8 data bytes.
//
// Transport (ISO 15765) messages use the same identifier model with up to 4095
// data bytes: HeaderOf and IdOfHeader serve them.

#include <cstddef>
#include <cstdint>

#include <zrbrivet/export.h>
#include <zrbrivet/frame.h>

namespace zrcan {

constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr size_t kMaxData = 8;
// Header lengths of the two frame formats.
constexpr size_t kStandardHeader = 2;
constexpr size_t kExtendedHeader = 4;

struct Id {
    uint32_t value = 0;
    bool extended = false;  // 29-bit
    bool operator==(const Id& o) const { return value == o.value && extended == o.extended; }
    bool operator!=(const Id& o) const { return !(*this == o); }
};

// Whether the value fits the identifier's format.
constexpr bool Valid(Id id) { return id.value <= (id.extended ? kMaxExtendedId : kMaxStandardId); }

// Writes the identifier's header (2 or 4 bytes) to out, which holds at least
// 4; the header's length, or 0 when the value does not fit the format.
ZRBRIVET_API size_t HeaderOf(Id id, unsigned char* out);
// The identifier a header holds; false when it is none (a length other than
// 2 or 4, or a two-byte value above 7FF, or a four-byte one above 1FFFFFFF).
ZRBRIVET_API bool IdOfHeader(const unsigned char* header, size_t length, Id* id);

struct Message {
    Id id;
    uint8_t length = 0;  // data bytes, 0 to 8
    uint8_t data[kMaxData] = {};
};

// Fills a data frame with the message: header length and bits, data length,
// no extra bytes, the payload. The frame's other fields (context, mode, ...)
// are left as they are. False when the identifier does not fit its format or
// the message holds more than 8 bytes; the frame is then unchanged.
ZRBRIVET_API bool ToDataFrame(const Message& message, zrDataFrame* frame);
// The CAN message of a data frame; false when its header is no CAN identifier
// or it holds more than 8 data bytes or any extra bytes.
ZRBRIVET_API bool FromDataFrame(const zrDataFrame& frame, Message* message);

}  // namespace zrcan
