// Text forms of bus messages: parsing ID#DATA and the dump's display and log lines.
#include "frame_text.h"

#include <zrbrivet/can.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace brivet {

namespace {

// Gives -1 for a character that is no hex digit. Callers must check for that before they use the
// result as a value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint8_t b) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
}

// The separator goes between bytes only, so there is none in front or behind, and n == 0 appends
// nothing.
void AppendHex(std::string& out, const uint8_t* bytes, size_t n, std::string_view separator) {
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        AppendHex(out, bytes[i]);
    }
}

// The CAN identifier a header holds, if it holds one.
bool CanIdOf(const std::vector<uint8_t>& header, zrcan::Id* id) {
    return zrcan::IdOfHeader(header.data(), header.size(), id);
}

// Picks one of three forms: "-" for an empty header, which ParseIdentifier reads back as empty,
// the CAN form for a CAN identifier, and otherwise the plain hex bytes of the header.
void AppendIdentifier(std::string& out, const std::vector<uint8_t>& header) {
    zrcan::Id id;
    if (header.empty()) {
        out += '-';
    } else if (CanIdOf(header, &id)) {
        // candump's forms: three digits for 11 bits, eight for 29.
        for (int shift = id.extended ? 28 : 8; shift >= 0; shift -= 4) out += kDigits[(id.value >> shift) & 15];
    } else {
        AppendHex(out, header.data(), header.size(), "");
    }
}

// n in decimal, at least width digits (zeros in front, or blanks with pad ' ').
void AppendNumber(std::string& out, unsigned long long n, int width, char pad = '0') {
    // 24 characters are enough for the 20 digits of the largest 64-bit number, so to_chars cannot
    // run out of room and its error code needs no check.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    const int length = static_cast<int>(r.ptr - digits);
    // width is a minimum: a longer number is written in full and never cut.
    if (length < width) out.append(static_cast<size_t>(width - length), pad);
    out.append(digits, r.ptr);
}

// Turns the text before '#' into header bytes. The length of the text picks the form: three or
// eight digits are a CAN identifier with a range check, and any other length is taken as raw
// bytes. The header is cleared first and stays empty on failure.
bool ParseIdentifier(std::string_view id, std::vector<uint8_t>* header, std::string* error) {
    header->clear();
    if (id.empty() || id == "-") return true;
    // At most 31 bytes: a channel's valid header lengths are bits 0..31 of its mask.
    if (id.size() > 62) {
        *error = "identifier longer than 31 bytes";
        return false;
    }
    // Checking all characters up front lets the conversions below use HexDigit without looking for
    // -1.
    for (char c : id) {
        if (HexDigit(c) < 0) {
            *error = "identifier has a non-hex character '" + Visible(std::string_view(&c, 1)) + "'";
            return false;
        }
    }
    // candump's two forms: three digits an 11-bit identifier, eight digits a 29-bit one.
    if (id.size() == 3 || id.size() == 8) {
        zrcan::Id can{0, id.size() == 8};
        for (char c : id) can.value = (can.value << 4) | static_cast<uint32_t>(HexDigit(c));
        unsigned char bytes[zrcan::kExtendedHeader];
        const size_t length = zrcan::HeaderOf(can, bytes);
        // A length of 0 is how HeaderOf reports an identifier too large for its format, such as
        // "800" with three digits.
        if (length == 0) {
            *error = can.extended ? "a 29-bit identifier goes up to 1FFFFFFF"
                                  : "an 11-bit identifier goes up to 7FF (eight digits make a 29-bit one)";
            return false;
        }
        header->assign(bytes, bytes + length);
        return true;
    }
    size_t at = 0;
    // With an odd number of digits the first one makes a byte of its own, as if a zero stood
    // before it: "12345" gives 01 23 45.
    if (id.size() % 2 != 0) {
        header->push_back(static_cast<uint8_t>(HexDigit(id[0])));
        at = 1;
    }
    for (; at < id.size(); at += 2)
        header->push_back(static_cast<uint8_t>(HexDigit(id[at]) * 16 + HexDigit(id[at + 1])));
    return true;
}

}  // namespace

// Makes text fit for a message or a line of output: a newline becomes \x0A. max counts characters
// of the input, so the result can be up to four times as long, plus the "..." that marks a cut.
std::string Visible(std::string_view text, size_t max) {
    std::string out;
    const size_t n = std::min(text.size(), max);
    for (size_t i = 0; i < n; ++i) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, and would
        // index kDigits out of range below.
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a \x in the result always begins an escape and never
        // comes from the text itself.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char kDigits[] = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    if (n < text.size()) out += "...";
    return out;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '.' || c == ' ') {
            ++i;
            continue;
        }
        const int high = HexDigit(c);
        if (high < 0) {
            *error = "data has a non-hex character '" + Visible(std::string_view(&c, 1)) + "'";
            return false;
        }
        // The length test comes first so that text[i + 1] is not read past the end.
        if (i + 1 >= text.size() || HexDigit(text[i + 1]) < 0) {
            *error = "data bytes need two hex digits each";
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(high * 16 + HexDigit(text[i + 1])));
        i += 2;
    }
    return true;
}

// Reads decimal, or hex after 0x, up to and including max. *value is written only on success.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    unsigned base = 10;
    // At least one character must follow the prefix. A bare "0x" stays decimal and fails at the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        // A digit above max is refused here because the next line subtracts it from max, and the
        // unsigned difference would wrap.
        if (d < 0 || static_cast<unsigned>(d) >= base || static_cast<uint64_t>(d) > max) return false;
        // Tests for the limit before multiplying, so v cannot overflow. With max 255 and v = 25,
        // digit 5 passes (250 / 10 = 25), and digit 6 is refused (249 / 10 = 24).
        if (v > (max - static_cast<unsigned>(d)) / base) return false;
        v = v * base + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

// Splits at the first '#' and parses into a local message, so *message keeps its old content when
// any part is refused.
bool ParseFrameText(std::string_view text, BusMessage* message, std::string* error) {
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        *error = "expected ID#DATA";
        return false;
    }
    BusMessage m;
    if (!ParseIdentifier(text.substr(0, hash), &m.header, error)) return false;
    std::string_view data = text.substr(hash + 1);
    if (!data.empty() && data[0] == '#') {
        // A long frame as candump logs it: one flags digit, then the data.
        if (data.size() < 2 || HexDigit(data[1]) < 0) {
            *error = "expected a flags digit after ##";
            return false;
        }
        // Drops the second '#' and the flags digit, whose value is not kept: "123##1AABB" leaves
        // AABB as the data.
        data.remove_prefix(2);
    } else if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        *error = "remote frames are not supported";
        return false;
    }
    if (!ParseHexBytes(data, &m.data, error)) return false;
    // The frame's payload holds header and data together, so the limit applies to their sum.
    if (m.header.size() + m.data.size() > zrDataFrame::kMaxPayload) {
        *error = "message longer than " + std::to_string(zrDataFrame::kMaxPayload) + " bytes";
        return false;
    }
    *message = std::move(m);
    return true;
}

std::string HexText(const uint8_t* bytes, size_t n, std::string_view separator) {
    std::string s;
    // Reserves room for a separator after each byte, one more than is written, so that the appends
    // need no further allocation.
    s.reserve(n * (2 + separator.size()));
    AppendHex(s, bytes, n, separator);
    return s;
}

std::string FormatIdentifier(const std::vector<uint8_t>& header) {
    std::string s;
    AppendIdentifier(s, header);
    return s;
}

// Splits the microsecond count into seconds and a six-digit remainder: 12345678 gives "(
// 12.345678)". The largest 32-bit count is 4294 seconds, so four places always suffice and the
// column keeps its width.
void AppendDeviceTime(std::string& out, uint32_t timestamp) {
    out += '(';
    AppendNumber(out, timestamp / 1000000u, 4, ' ');
    out += '.';
    AppendNumber(out, timestamp % 1000000u, 6);
    out += ')';
}

std::string FormatDeviceTime(uint32_t timestamp) {
    std::string s;
    AppendDeviceTime(s, timestamp);
    return s;
}

bool ParseChannelText(std::string_view text, unsigned* channel) {
    if (text.size() > 2 && text.substr(0, 2) == "ch") text.remove_prefix(2);
    uint64_t v = 0;
    // The first character must be 1 to 9, which refuses 0 and leading zeros. The digits-only test
    // keeps out the 0x form that ParseNumber would otherwise take, and ParseNumber then applies
    // the limit of 255.
    if (text.empty() || text[0] < '1' || text[0] > '9' || text.find_first_not_of("0123456789") != std::string_view::npos ||
        !ParseNumber(text, 255, &v))
        return false;
    *channel = static_cast<unsigned>(v);
    return true;
}

// Blanks fill the name up to width so that columns line up. A longer name is not shortened.
std::string ChannelName(unsigned channel, size_t width) {
    std::string s = "ch" + std::to_string(channel);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Appends to what the line already holds and adds no line break, so a caller can put the time in
// front and reuse the string. A message without data shows [0] and no hex, and extra bytes appear
// only when there are some.
void AppendDisplayLine(std::string& out, const std::string& channelName, const BusMessage& message) {
    out += "  ";
    out += channelName;
    out += "  ";
    AppendIdentifier(out, message.header);
    out += "   [";
    AppendNumber(out, message.data.size(), 1);
    out += ']';
    if (!message.data.empty()) {
        out += "  ";
        AppendHex(out, message.data.data(), message.data.size(), " ");
    }
    if (!message.extra.empty()) {
        out += "  extra [";
        AppendNumber(out, message.extra.size(), 1);
        out += "]  ";
        AppendHex(out, message.extra.data(), message.extra.size(), " ");
    }
}

std::string FormatDisplayLine(const std::string& channelName, const BusMessage& message) {
    std::string line;
    AppendDisplayLine(line, channelName, message);
    return line;
}

std::optional<zrcan::Id> CanIdentifier(const std::vector<uint8_t>& header) {
    zrcan::Id id;
    if (!CanIdOf(header, &id)) return std::nullopt;
    return id;
}

// The empty header is tested first because it holds no CAN identifier either and would otherwise
// be reported as NotCanIdentifier. Extra bytes play no part in the decision.
LogSkip LogForm(const BusMessage& message) {
    if (message.header.empty()) return LogSkip::NoIdentifier;
    if (!CanIdentifier(message.header)) return LogSkip::NotCanIdentifier;
    if (message.data.size() > kMaxClassicData) return LogSkip::LongData;
    return LogSkip::None;
}

// Does not check the message itself: only one for which LogForm gives None yields a proper line,
// such as "(1715000000.000042) ch2 7E8#0210". microseconds must be below 1000000 to keep its six
// digits. Extra bytes are not written, and neither is a line break.
void AppendLogLine(std::string& out, int64_t seconds, uint32_t microseconds, const std::string& channelName,
                   const BusMessage& message) {
    out += '(';
    // A time before 1970 is written as 0, since a negative count would turn into a huge number in
    // the unsigned cast.
    AppendNumber(out, static_cast<unsigned long long>(std::max<int64_t>(seconds, 0)), 10);
    out += '.';
    AppendNumber(out, microseconds, 6);
    out += ") ";
    out += channelName;
    out += ' ';
    AppendIdentifier(out, message.header);
    out += '#';
    AppendHex(out, message.data.data(), message.data.size(), "");
}

std::string FormatLogLine(int64_t seconds, uint32_t microseconds, const std::string& channelName,
                          const BusMessage& message) {
    std::string line;
    AppendLogLine(line, seconds, microseconds, channelName, message);
    return line;
}

// Cuts the frame's payload into its three parts, which lie one after another: header, data, extra.
// With lengths 2, 8 and 0, bytes 0 to 1 are the header and 2 to 9 the data. On false, *message is
// unchanged.
bool MessageFromFrame(const zrDataFrame& frame, BusMessage* message) {
    unsigned char h = 0, e = 0;
    unsigned short d = 0;
    frame.GetHeaderLength(&h);
    frame.GetDataLength(&d);
    frame.GetExtraLength(&e);
    const size_t total = size_t{h} + d + e;
    // Must come before GetPayload and the assigns, because the buffer below holds kMaxPayload
    // bytes and the lengths are used as offsets into it.
    if (total > zrDataFrame::kMaxPayload) return false;
    unsigned char payload[zrDataFrame::kMaxPayload];
    frame.GetPayload(payload);
    message->header.assign(payload, payload + h);
    message->data.assign(payload + h, payload + h + d);
    message->extra.assign(payload + h + d, payload + total);
    return true;
}

// Takes one of two ways. A CAN identifier with short data and no extra bytes goes through
// zrcan::ToDataFrame; everything else has its lengths and payload set by hand. id holds a value
// only when can is true.
bool MessageToFrame(const BusMessage& message, zrDataFrame* frame, std::string* error) {
    zrcan::Id id;
    const bool can = CanIdOf(message.header, &id);
    if (can && message.extra.empty() && message.data.size() <= zrcan::kMaxData) {
        zrcan::Message m;
        m.id = id;
        m.length = static_cast<uint8_t>(message.data.size());
        std::copy(message.data.begin(), message.data.end(), m.data);
        if (!zrcan::ToDataFrame(m, frame)) {
            *error = "message does not fit a data frame";
            return false;
        }
        return true;
    }
    // The same order that MessageFromFrame cuts apart. The sizes are compared with 255 and 0xFFFF
    // before the casts below, since a 256-byte header would otherwise be cast to length 0. The
    // payload is set last, when the lengths are in place.
    std::vector<uint8_t> payload(message.header);
    payload.insert(payload.end(), message.data.begin(), message.data.end());
    payload.insert(payload.end(), message.extra.begin(), message.extra.end());
    // Lengths are set from zero up so that no intermediate sum is refused.
    if (!frame->SetHeaderLength(0) || !frame->SetDataLength(0) || !frame->SetExtraLength(0) ||
        message.extra.size() > 255 || message.header.size() > 255 || message.data.size() > 0xFFFF ||
        !frame->SetHeaderLength(static_cast<unsigned char>(message.header.size())) ||
        !frame->SetDataLength(static_cast<unsigned short>(message.data.size())) ||
        !frame->SetExtraLength(static_cast<unsigned char>(message.extra.size())) ||
        !frame->SetPayload(payload.data())) {
        *error = "message does not fit a data frame";
        return false;
    }
    // A transport message or a long frame with a CAN identifier says its format too.
    if (can) frame->SetHeaderBits(id.extended ? 29 : 11);
    return true;
}

}  // namespace brivet
