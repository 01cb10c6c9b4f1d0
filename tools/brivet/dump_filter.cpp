// dump's channel arguments: candump's filter syntax, the host's test and the
// part of it that the device can run.
#include "dump_filter.h"

namespace brivet {

namespace {

// Each constant is both the largest identifier of its format and the mask that cuts a value down
// to its identifier bits.
constexpr uint32_t kStandardBits = 0x7FF;
constexpr uint32_t kExtendedBits = 0x1FFFFFFF;

// 1 to 8 hex digits.
bool ParseHex32(std::string_view text, uint32_t* value) {
    // The limit of eight digits keeps the shift below from pushing a digit out of the 32 bits.
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Reads up to three decimal digits, so v stays at 999 or less before the range check. Leading
// zeros are taken ("007" is channel 7), and a bare "ch" keeps its letters and fails as a
// non-digit.
bool ParseChannel(std::string_view text, unsigned* channel) {
    if (text.size() > 2 && text.substr(0, 2) == "ch") text.remove_prefix(2);
    if (text.empty() || text.size() > 3) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 255) return false;
    *channel = v;
    return true;
}

bool ParseItem(std::string_view item, ChannelFilter* out, std::string* error) {
    if (item == "j" || item == "J") {
        out->join = true;
        return true;
    }
    if (!item.empty() && item[0] == '#') {
        uint32_t mask = 0;
        if (!ParseHex32(item.substr(1), &mask)) {
            *error = "'" + std::string(item) + "': #MASK takes 1 to 8 hex digits";
            return false;
        }
        // This tests whether a mask was given, not its value, so a second #MASK is refused even
        // after #0.
        if (out->events) {
            *error = "'" + std::string(item) + "': one #MASK per channel";
            return false;
        }
        out->events = mask;
        return true;
    }
    // The first ':' or '~' splits the item. A second one ends up in the MASK text and fails there
    // as a non-hex character.
    const size_t at = item.find_first_of(":~");
    if (at == std::string_view::npos) {
        *error = "'" + std::string(item) + "' is no filter (ID:MASK, ID~MASK, #MASK or j)";
        return false;
    }
    const std::string_view idText = item.substr(0, at), maskText = item.substr(at + 1);
    CanFilter f;
    f.inverted = item[at] == '~';
    if (!ParseHex32(idText, &f.id)) {
        *error = "'" + std::string(item) + "': the ID takes 1 to 8 hex digits";
        return false;
    }
    if (!ParseHex32(maskText, &f.mask)) {
        *error = "'" + std::string(item) + "': the MASK takes 1 to 8 hex digits";
        return false;
    }
    // The number of digits decides the format, not the value: "7E8" stays 000007E8, while
    // "000007E8" becomes 800007E8 and stands for a 29-bit identifier.
    if (idText.size() == 8) {
        if (f.id > kExtendedBits) {
            *error = "'" + std::string(item) + "': a 29-bit identifier (8 digits) is at most 1FFFFFFF";
            return false;
        }
        f.id |= kExtendedFlag;
    } else if (f.id > kStandardBits) {
        *error = "'" + std::string(item) + "': an 11-bit identifier is at most 7FF (8 digits give a 29-bit one)";
        return false;
    }
    out->filters.push_back(f);
    return true;
}

// Most significant byte first, the order of the header bytes: 0x7E8 in two bytes gives 07 E8.
std::vector<uint8_t> BigEndian(uint32_t v, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    return out;
}

// The header tests of one filter that is not inverted: an 11-bit one on a
// two-byte header when 11-bit frames can pass it, a 29-bit one on a four-byte
// header when 29-bit frames can. false when a test would take every frame.
bool TestsOf(const CanFilter& f, std::vector<HeaderTest>* tests) {
    // Bits a received 11-bit frame has above its identifier: none.
    if ((f.id & f.mask & ~kStandardBits) == 0) {
        // With no identifier bit in the mask, the test would take every 11-bit header and narrow
        // nothing.
        if ((f.mask & kStandardBits) == 0) return false;
        tests->push_back({BigEndian(f.id & kStandardBits, 2), BigEndian(f.mask & kStandardBits, 2)});
    }
    // A received 29-bit frame has the flag and nothing else above its identifier.
    if (((f.id ^ kExtendedFlag) & f.mask & ~kExtendedBits) == 0) {
        if ((f.mask & kExtendedBits) == 0) return false;
        // A mask without bit 31 reaches both blocks. 7E8:7FF adds pattern 07 E8 under 07 FF, then
        // 00 00 07 E8 under 00 00 07 FF.
        tests->push_back({BigEndian(f.id & kExtendedBits, 4), BigEndian(f.mask & kExtendedBits, 4)});
    }
    return true;
}

}  // namespace

// Resets *out first, so nothing from an earlier call survives. After a failure *out may hold the
// items read before the wrong one.
bool ParseChannelFilter(std::string_view text, ChannelFilter* out, std::string* error) {
    *out = ChannelFilter{};
    const size_t comma = text.find(',');
    const std::string_view channel = text.substr(0, comma);
    if (!ParseChannel(channel, &out->channel)) {
        *error = "'" + std::string(channel) + "' is no channel (1..255)";
        return false;
    }
    if (comma == std::string_view::npos) return true;
    std::string_view rest = text.substr(comma + 1);
    for (;;) {
        const size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        // This also refuses a trailing comma: "1," leaves an empty rest, which counts as an empty
        // item.
        if (item.empty()) {
            *error = "an empty filter between commas";
            return false;
        }
        if (!ParseItem(item, out, error)) return false;
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    // Checked only after the loop because j may stand anywhere in the list, even ahead of the
    // filters it joins.
    if (out->join && out->filters.empty()) {
        *error = "j joins ID filters, and there are none";
        return false;
    }
    return true;
}

bool Passes(const ChannelFilter& filter, const std::vector<uint8_t>& header) {
    if (filter.filters.empty()) return true;
    const std::optional<zrcan::Id> id = CanIdentifier(header);
    if (!id) return false;
    const uint32_t received = id->value | (id->extended ? kExtendedFlag : 0);
    for (const CanFilter& f : filter.filters) {
        // The comparison gives the plain match, and != f.inverted turns it round for '~'. For
        // 7E8:800007FF a 29-bit frame keeps bit 31 after masking while the ID has it clear, so the
        // two differ.
        const bool match = ((received & f.mask) == (f.id & f.mask)) != f.inverted;
        if (filter.join && !match) return false;
        if (!filter.join && match) return true;
    }
    // The loop ran out without a decision: joined filters have then all matched (true), and
    // unjoined ones have all missed (false).
    return filter.join;
}

bool EventSelected(uint32_t mask, unsigned id) {
    if (mask == 0xFFFFFFFFu) return true;
    // The range is tested before the shift because shifting a 32-bit value by 32 or more is
    // undefined. With mask 5, event 3 is selected (5 >> 2 is odd) and event 2 is not.
    return id >= 1 && id <= 32 && (mask >> (id - 1)) & 1u;
}

std::optional<std::vector<HeaderTest>> DeviceTests(const ChannelFilter& filter) {
    if (filter.filters.empty()) return std::nullopt;
    if (filter.join) {
        // What passes them all passes each one: the first that the device can run narrows enough.
        for (const CanFilter& f : filter.filters) {
            // A fresh list for each filter, since only the tests of the one that is returned may
            // count.
            std::vector<HeaderTest> tests;
            if (!f.inverted && TestsOf(f, &tests)) return tests;
        }
        return std::nullopt;
    }
    // Here a frame may pass through any one filter, so each needs its tests in the list. A single
    // filter without tests makes the whole answer none, because the device would hold back frames
    // that this filter lets through.
    std::vector<HeaderTest> tests;
    for (const CanFilter& f : filter.filters)
        if (f.inverted || !TestsOf(f, &tests)) return std::nullopt;
    return tests;
}

}  // namespace brivet
