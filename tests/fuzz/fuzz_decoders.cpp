// The wire decoders on arbitrary data, called directly: input byte 0 picks the
// decoder (or the data frame length check of the receive path), the rest is its data. Each result is checked field by field against
// the bytes it came from, and nothing may be read past the data (the data sits
// in a buffer of exactly its length).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/wire.h"
#include "fuzz_common.h"

namespace {

namespace wire = zrbrivet::wire;
using fuzzing::Be16;
using fuzzing::Be32;
using fuzzing::Field;

void CheckConfiguration(const std::vector<uint8_t>& d, const unsigned char* data) {
    const wire::Configuration c = wire::DecodeConfiguration(data, d.size());
    if (c.name != Field(d, 0, 20) || c.version != Field(d, 20, 8) || c.serial != Field(d, 28, 20))
        fuzzing::Fail("device texts");
    const size_t claimed = d.size() > 48 ? d[48] : 0;
    const size_t whole = d.size() >= 64 ? (d.size() - 64) / 80 : 0;
    if (c.channels.size() != std::min(claimed, whole)) fuzzing::Fail("records other than the whole blocks claimed");
    for (size_t i = 0; i < c.channels.size(); ++i) {
        const std::vector<uint8_t> block(d.begin() + static_cast<long>(64 + 80 * i),
                                         d.begin() + static_cast<long>(64 + 80 * (i + 1)));
        fuzzing::CheckChannelRecord(c.channels[i], block);
    }
}

void CheckPresetSpeeds(const std::vector<uint8_t>& d, const unsigned char* data) {
    const wire::PresetSpeedsResult r = wire::DecodePresetSpeeds(data, d.size());
    const size_t size = d.size() >= 10 ? d[8] : 0, count = d.size() >= 10 ? d[9] : 0;
    if (d.size() < 10 || 10 + size * count > d.size()) {
        if (r.speeds || r.refusal.empty()) fuzzing::Fail("a short or over-counted answer was not refused");
        return;
    }
    if (!r.speeds || !r.refusal.empty()) fuzzing::Fail("a whole answer was refused");
    const wire::PresetSpeeds& s = *r.speeds;
    if (s.setSpeedIOCtl != Be32(&d[0]) || s.getSpeedIOCtl != Be32(&d[4]) || s.recordSize != size)
        fuzzing::Fail("IOCtl codes or record size");
    if (s.presets.size() != count) fuzzing::Fail("preset count");
    for (size_t i = 0; i < count; ++i)
        if (s.presets[i] != std::vector<uint8_t>(d.begin() + static_cast<long>(10 + size * i),
                                                 d.begin() + static_cast<long>(10 + size * (i + 1))))
            fuzzing::Fail("preset bytes");
}

void CheckEventNames(const std::vector<uint8_t>& d, const unsigned char* data) {
    const std::vector<wire::EventName> names = wire::DecodeEventNames(data, d.size());
    if (names.size() != d.size() / 20) fuzzing::Fail("records other than the whole ones");
    for (size_t n = 0; n < names.size(); ++n)
        if (names[n].id != d[20 * n] || std::memcmp(names[n].meaning, &d[20 * n + 1], 19) != 0)
            fuzzing::Fail("event record");
}

void CheckBusLoadStats(const std::vector<uint8_t>& d, const unsigned char* data) {
    const auto s = wire::DecodeBusLoadStats(data, d.size());
    if (d.size() < 36) {
        if (s) fuzzing::Fail("statistics from a short answer");
        return;
    }
    if (!s) fuzzing::Fail("a whole answer was refused");
    const uint8_t* p = d.data();
    if (s->s1 != Be32(p) || s->s2 != Be16(p + 4) || s->s3 != Be16(p + 6) || s->s4 != Be16(p + 8) ||
        s->s5 != Be16(p + 10) || s->s6 != Be32(p + 12) || s->s7 != Be32(p + 16) || s->s8 != Be32(p + 20) ||
        s->s9 != Be32(p + 24) || s->s10 != Be32(p + 28) || s->s11 != Be32(p + 32))
        fuzzing::Fail("a figure differs from its field");
}

void CheckScheduleEnded(const std::vector<uint8_t>& d, const unsigned char* data) {
    const auto id = wire::DecodeScheduleEnded(data, d.size());
    const bool ended = d.size() >= 20 && d[6] == 4 && d[8] == 4 && Be16(&d[4]) >= 12;
    if (id.has_value() != ended) fuzzing::Fail("end event recognised wrongly");
    if (ended && *id != Be32(&d[16])) fuzzing::Fail("schedule id");
}

// A whole received frame: a data frame (type 3) needs 16 bytes of fields, then
// its header, data and extra bytes, within the body its header announces and
// the bytes hold.
void CheckDataFrameLengths(const std::vector<uint8_t>& d, const unsigned char* data) {
    const size_t needs = wire::DataFrameNeeds(data, d.size());
    const bool overruns = wire::DataFrameOverrunsBody(data, d.size());
    if (d.size() < 8 || d[6] != 3) {
        if (needs != 0 || overruns) fuzzing::Fail("lengths of a frame that is no data frame");
        return;
    }
    const size_t body = std::min<size_t>(Be16(&d[4]), d.size() - 8);
    const size_t expected = body < 16 ? 16 : 16 + d[8] + Be16(&d[10]) + d[12];
    if (needs != expected) fuzzing::Fail("bytes a data frame needs");
    if (overruns != (expected > body)) fuzzing::Fail("a data frame's lengths checked against its body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> d(input + 1, input + size);
    // A buffer of exactly the data's length, so that a read past it is caught.
    std::unique_ptr<unsigned char[]> data(new unsigned char[d.size()]);
    if (!d.empty()) std::memcpy(data.get(), d.data(), d.size());
    switch (input[0] % 6) {
        case 0: CheckConfiguration(d, data.get()); break;
        case 1: CheckPresetSpeeds(d, data.get()); break;
        case 2: CheckEventNames(d, data.get()); break;
        case 3: CheckBusLoadStats(d, data.get()); break;
        case 4: CheckScheduleEnded(d, data.get()); break;
        default: CheckDataFrameLengths(d, data.get()); break;
    }
    return 0;
}
