/*
 * Turns the device's big-endian, fixed-width answers and events into plain values, keeping no
 * state between calls. Each decoder settles how many bytes it may read before it builds its
 * result. Short input gives zero-filled fields in the configuration, a refusal text for preset
 * speeds, fewer event names, and an empty optional for statistics and schedule events. The data
 * frame functions only measure: DataFrameOverrunsBody compares the need that DataFrameNeeds adds
 * up with the bytes present.
 */
#include "core/wire.h"

#include <algorithm>
#include <cstring>

#include <zrbrivet/frame.h>

namespace zrbrivet::wire {

namespace {

// Configuration response: the device block, then 80-byte channel blocks.
constexpr size_t kDeviceBlock = 64;
constexpr size_t kChannelBlock = 80;
// Offset of the count byte within the device block, not a number of channels.
constexpr size_t kChannelCount = 48;

// Preset speeds: two IOCtl codes, the record size and the record count.
constexpr size_t kSpeedsHeader = 10;

constexpr unsigned char kEventScheduleEnded = 4;
constexpr size_t kScheduleEndedData = 12;  // id, context, reserved, timestamp, schedule id

// The byte at off, zero beyond the data.
unsigned char At(const unsigned char* data, size_t length, size_t off) { return off < length ? data[off] : 0; }

// The result is width characters long whatever the data holds. Testing off first keeps length -
// off from wrapping below zero.
std::string TextAt(const unsigned char* data, size_t length, size_t off, size_t width) {
    std::string text(width, '\0');
    const size_t n = off < length ? std::min(width, length - off) : 0;
    if (n != 0) std::memcpy(text.data(), data + off, n);
    return text;
}

// Reads 80 bytes from b without a check, so the caller must pass a whole block.
zrChannelInfo ChannelRecord(const unsigned char* b) {
    zrChannelInfo c;
    c.name = Text(b, 20);
    c.version = Text(b + 20, 8);
    c.security = Text(b + 28, 16);
    c.validHeaderLengths = Be32(b + 44);
    c.dataMaxLength = Be16(b + 48);
    c.dataMinLength = Be16(b + 50);
    c.serial = Text(b + 52, 20);
    c.type = b[72];
    c.subtype = b[73];
    c.channelNumber = b[74];
    c.slot = b[75];
    c.extraMaxLength = Be16(b + 76);
    c.extraMinLength = Be16(b + 78);
    return c;
}

}  // namespace

std::string Text(const unsigned char* p, size_t width) { return std::string(reinterpret_cast<const char*>(p), width); }

void PutText(unsigned char* out, size_t width, const std::string& text) {
    const size_t n = std::min(text.size(), width);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, width - n);
}

Configuration DecodeConfiguration(const unsigned char* data, size_t length) {
    Configuration c;
    c.name = TextAt(data, length, 0, 20);
    c.version = TextAt(data, length, 20, 8);
    c.serial = TextAt(data, length, 28, 20);
    // The guard keeps the unsigned subtraction from wrapping on a short answer. With 230 bytes,
    // 166 follow the device block, which makes two whole channel blocks; a count byte of 5 is then
    // cut to 2.
    const size_t whole = length > kDeviceBlock ? (length - kDeviceBlock) / kChannelBlock : 0;
    const size_t count = std::min<size_t>(At(data, length, kChannelCount), whole);
    c.channels.reserve(count);
    for (size_t i = 0; i < count; ++i) c.channels.push_back(ChannelRecord(data + kDeviceBlock + kChannelBlock * i));
    return c;
}

PresetSpeedsResult DecodePresetSpeeds(const unsigned char* data, size_t length) {
    PresetSpeedsResult r;
    if (length < kSpeedsHeader) {
        r.refusal = "answer shorter than 10 bytes";
        return r;
    }
    const size_t size = data[8], count = data[9];
    // Three records of 5 bytes need 10 + 15 = 25 bytes; a longer answer passes and its tail is
    // ignored. Both factors come from single bytes, so the product cannot overflow.
    if (kSpeedsHeader + size * count > length) {
        r.refusal = "answer holds fewer presets than it counts";
        return r;
    }
    PresetSpeeds s;
    s.setSpeedIOCtl = Be32(data);
    s.getSpeedIOCtl = Be32(data + 4);
    s.recordSize = static_cast<unsigned char>(size);
    s.presets.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = data + kSpeedsHeader + size * i;
        s.presets.emplace_back(p, p + size);
    }
    r.speeds = std::move(s);
    return r;
}

std::vector<EventName> DecodeEventNames(const unsigned char* data, size_t length) {
    std::vector<EventName> names;
    names.reserve(length / kEventNameRecord);
    for (size_t at = 0; at + kEventNameRecord <= length; at += kEventNameRecord) {
        EventName n;
        n.id = data[at];
        // Copies all 19 bytes and adds no terminator, so meaning need not end in a zero byte.
        std::memcpy(n.meaning, data + at + 1, sizeof n.meaning);
        names.push_back(n);
    }
    return names;
}

std::optional<BusLoadStats> DecodeBusLoadStats(const unsigned char* d, size_t length) {
    if (length < kBusLoadStatsLength) return std::nullopt;
    BusLoadStats s;
    s.s1 = Be32(d);
    s.s2 = Be16(d + 4);
    s.s3 = Be16(d + 6);
    s.s4 = Be16(d + 8);
    s.s5 = Be16(d + 10);
    s.s6 = Be32(d + 12);
    s.s7 = Be32(d + 16);
    s.s8 = Be32(d + 20);
    s.s9 = Be32(d + 24);
    s.s10 = Be32(d + 28);
    s.s11 = Be32(d + 32);
    return s;
}

size_t DataFrameNeeds(const unsigned char* frame, size_t length) {
    if (length < zrFrame::kHeaderSize || frame[6] != zrFrame::Data) return 0;
    // Neither the announced length nor the received one is enough alone, so the smaller counts as
    // the body.
    const size_t body = std::min<size_t>(Be16(frame + 4), length - zrFrame::kHeaderSize);
    // The length fields read below lie in these 16 bytes, so a shorter body must return first.
    if (body < kDataFields) return kDataFields;
    const unsigned char* b = frame + zrFrame::kHeaderSize;
    // Lengths of 4, 8 and 0 give 16 + 4 + 8 + 0 = 28; a body of 20 bytes would then be overrun.
    return kDataFields + b[0] + Be16(b + 2) + b[4];
}

bool DataFrameOverrunsBody(const unsigned char* frame, size_t length) {
    if (length < zrFrame::kHeaderSize || frame[6] != zrFrame::Data) return false;
    return DataFrameNeeds(frame, length) > std::min<size_t>(Be16(frame + 4), length - zrFrame::kHeaderSize);
}

std::optional<uint32_t> DecodeScheduleEnded(const unsigned char* frame, size_t length) {
    // The length test comes first because the later operands index into the frame.
    if (length < zrFrame::kHeaderSize + kScheduleEndedData || frame[6] != zrFrame::Event ||
        frame[zrFrame::kHeaderSize] != kEventScheduleEnded)
        return std::nullopt;
    if (Be16(frame + 4) < kScheduleEndedData) return std::nullopt;
    return Be32(frame + zrFrame::kHeaderSize + 8);
}

}  // namespace zrbrivet::wire
