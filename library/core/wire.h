#pragma once
// The device's wire formats: big-endian numbers, fixed-width texts, and the
// decoders of the answers and events whose data the library takes apart. The
// decoders are pure: bytes in, a value out, nothing else touched; a decoder
// that can refuse its input says why in the value it returns.
// Internal; not installed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zrbrivet/session.h>

namespace zrbrivet::wire {

inline uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void PutBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A text field of exactly width characters, zero bytes included.
std::string Text(const unsigned char* p, size_t width);
// Writes text cut to width bytes and zero-fills the rest of the field.
void PutText(unsigned char* out, size_t width, const std::string& text);

// The configuration response: the device's texts and a record for each channel
// block. Fields that the data does not reach read as zero; records are built
// only from whole blocks, however many the count byte claims.
struct Configuration {
    std::string name, version, serial;  // 20, 8 and 20 characters
    std::vector<zrChannelInfo> channels;
};
Configuration DecodeConfiguration(const unsigned char* data, size_t length);

// The answer to a request for a channel's preset speeds: the two IOCtl codes,
// then count records of size bytes each.
struct PresetSpeeds {
    uint32_t setSpeedIOCtl = 0, getSpeedIOCtl = 0;
    unsigned char recordSize = 0;
    std::vector<std::vector<unsigned char>> presets;  // in the answer's order: preset id i + 1
};
struct PresetSpeedsResult {
    std::optional<PresetSpeeds> speeds;
    std::string refusal;  // why there are none (status 7)
};
PresetSpeedsResult DecodePresetSpeeds(const unsigned char* data, size_t length);

// A channel's event names: 20-byte records (id, 19 bytes of meaning); a part
// record at the end is not one.
struct EventName {
    unsigned char id = 0;
    char meaning[19] = {};
};
constexpr size_t kEventNameRecord = 20;
std::vector<EventName> DecodeEventNames(const unsigned char* data, size_t length);

// A channel's bus load statistics: eleven big-endian figures in 36 bytes.
struct BusLoadStats {
    uint32_t s1 = 0;
    uint16_t s2 = 0, s3 = 0, s4 = 0, s5 = 0;
    uint32_t s6 = 0, s7 = 0, s8 = 0, s9 = 0, s10 = 0, s11 = 0;
};
constexpr size_t kBusLoadStatsLength = 36;
std::optional<BusLoadStats> DecodeBusLoadStats(const unsigned char* data, size_t length);

// A data frame's body is 16 bytes of fields (lengths, mode, timestamp, context)
// followed by its header, data and extra bytes. The bytes that a whole received
// frame (header included, length bytes in all) announces for them; 0 when it
// is no data frame. A data frame needs more than its body holds when this
// exceeds its header's data length, or when that is below the 16 bytes of fields.
constexpr size_t kDataFields = 16;
size_t DataFrameNeeds(const unsigned char* frame, size_t length);
// True for a data frame whose body cannot hold what it announces (see above):
// its getters would read past its own bytes.
bool DataFrameOverrunsBody(const unsigned char* frame, size_t length);

// The scheduler's end-of-schedule event (event 4) in a whole received frame:
// the id of the schedule that ended. Empty for any other frame, and for one
// whose body or announced data length is shorter than the event's 12 bytes.
std::optional<uint32_t> DecodeScheduleEnded(const unsigned char* frame, size_t length);

}  // namespace zrbrivet::wire
