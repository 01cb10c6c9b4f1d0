// The simulated device: its description, its configuration file and the
// server commands (registration and configuration).
#include <brivetsim/simulator.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wire.h"

namespace brivetsim {

namespace {

using wire::Put16;
using wire::Put32;
using wire::PutText;

// Characters stripped include '\r', so a configuration file with CRLF line endings reads the same
// as one with plain newlines.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A blank string has no first character to keep; without this return, substr would be called
    // with npos and throw.
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Base 0 lets the prefix choose the radix: "20" is 20, "0x14" is also 20, and "024" is octal for
// 20. The whole string must be consumed, so "8x" and "08" fail, the latter because octal parsing
// stops after the 0. stoul throws on empty or overflowing text, and the catch turns that into
// false. *out is written only on success.
bool ParseNumber(const std::string& s, unsigned long max, unsigned long* out) {
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(s, &used, 0);
        if (used != s.size() || v > max) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// Fills *ch from space-separated key=value fields. Because the text is split at whitespace, a
// value cannot contain a space. A repeated field overwrites the earlier one, and a field that is
// not given keeps whatever *ch already held. On failure *ch may be partly filled, so the caller
// has to drop it.
bool ParseChannel(const std::string& value, ChannelConfig* ch, std::string* error) {
    std::istringstream in(value);
    std::string token;
    while (in >> token) {
        // Only the first '=' separates key from value; later ones stay in the value.
        const auto eq = token.find('=');
        if (eq == std::string::npos) {
            *error = "channel field without '=': " + token;
            return false;
        }
        const std::string key = token.substr(0, eq), v = token.substr(eq + 1);
        unsigned long n = 0;
        // Parses v into n within the given limit. Each numeric field passes the maximum of its own
        // type, so the narrowing casts below cannot lose bits.
        auto number = [&](unsigned long max) {
            if (ParseNumber(v, max, &n)) return true;
            *error = "bad number for channel field " + key + ": " + v;
            return false;
        };
        if (key == "name") ch->name = v;
        else if (key == "version") ch->version = v;
        else if (key == "security") ch->security = v;
        else if (key == "serial") ch->serial = v;
        else if (key == "mask") { if (!number(0xFFFFFFFFul)) return false; ch->headerMask = static_cast<uint32_t>(n); }
        else if (key == "datamax") { if (!number(0xFFFF)) return false; ch->dataMax = static_cast<uint16_t>(n); }
        else if (key == "datamin") { if (!number(0xFFFF)) return false; ch->dataMin = static_cast<uint16_t>(n); }
        else if (key == "extramax") { if (!number(0xFFFF)) return false; ch->extraMax = static_cast<uint16_t>(n); }
        else if (key == "extramin") { if (!number(0xFFFF)) return false; ch->extraMin = static_cast<uint16_t>(n); }
        else if (key == "type") { if (!number(0xFF)) return false; ch->type = static_cast<uint8_t>(n); }
        else if (key == "subtype") { if (!number(0xFF)) return false; ch->subtype = static_cast<uint8_t>(n); }
        else if (key == "number") { if (!number(0xFF)) return false; ch->number = static_cast<uint8_t>(n); }
        else if (key == "slot") { if (!number(0xFF)) return false; ch->slot = static_cast<uint8_t>(n); }
        else {
            *error = "unknown channel field: " + key;
            return false;
        }
    }
    // Zero doubles as "not given", which is why it is refused both when the field is missing and
    // when it is written out as number=0.
    if (ch->number == 0) {
        *error = "a channel needs number=1..255";
        return false;
    }
    return true;
}

// Hex digits in pairs ("10", "F190", "62 F1 90" as separate tokens); false on anything else.
bool ParseHexBytes(const std::string& token, std::vector<uint8_t>* out) {
    if (token.empty() || token.size() % 2 != 0) return false;
    for (size_t i = 0; i < token.size(); i += 2) {
        const std::string pair = token.substr(i, 2);
        // Both characters are checked first because stoul alone would accept a pair such as "+5".
        // The casts matter because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

std::string HexText(const std::vector<uint8_t>& bytes, const char* separator) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) s += separator;
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// One ecu line: CHANNEL REQUEST-ID REPLY-ID REQUEST -> ANSWER, or
// CHANNEL REQUEST-ID REPLY-ID * -> negative. Lines with the same channel and
// request identifier describe one ECU.
bool ParseEcu(const std::string& value, std::vector<EcuConfig>* ecus, std::string* error) {
    const auto arrow = value.find("->");
    if (arrow == std::string::npos) {
        *error = "an ecu line needs REQUEST -> ANSWER";
        return false;
    }
    std::istringstream left(value.substr(0, arrow)), right(value.substr(arrow + 2));
    std::vector<std::string> lhs, rhs;
    for (std::string t; left >> t;) lhs.push_back(t);
    for (std::string t; right >> t;) rhs.push_back(t);
    if (lhs.size() < 4) {
        *error = "an ecu line needs CHANNEL REQUEST-ID REPLY-ID REQUEST -> ANSWER";
        return false;
    }
    unsigned long channel = 0;
    if (!ParseNumber(lhs[0], 0xFF, &channel) || channel == 0) {
        *error = "bad ecu channel: " + lhs[0] + " (1 to 255)";
        return false;
    }
    std::vector<uint8_t> requestHeader, replyHeader;
    for (auto [token, header] : {std::pair{&lhs[1], &requestHeader}, std::pair{&lhs[2], &replyHeader}}) {
        // Three digits are an 11-bit CAN identifier, as candump writes it.
        const bool standard = token->size() == 3;
        // The added zero makes the digit count even: "7E0" becomes "07E0", then the bytes 07 E0.
        // "FFF" also parses as hex, but its value exceeds 0x7FF, so CanIdentifier returns -1 and
        // the token is refused.
        if (!ParseHexBytes(standard ? "0" + *token : *token, header) || header->size() > 4 ||
            (standard && CanIdentifier(*header) < 0)) {
            *error = "bad ecu identifier: " + *token + " (7E0 for an 11-bit one, 000007E0 for a 29-bit one, or 1 to 4 bytes in hex)";
            return false;
        }
    }
    EcuConfig::Answer answer;
    bool any = false, negative = false;
    // '*' counts as the wildcard only when it stands alone. Next to other request bytes it goes
    // through the hex parser and is rejected there.
    if (lhs.size() == 4 && lhs[3] == "*") {
        any = true;
    } else {
        for (size_t i = 3; i < lhs.size(); ++i) {
            if (!ParseHexBytes(lhs[i], &answer.request)) {
                *error = "bad ecu byte: " + lhs[i];
                return false;
            }
        }
    }
    if (rhs.size() == 1 && rhs[0] == "negative") {
        negative = true;
    } else {
        for (const std::string& t : rhs) {
            if (!ParseHexBytes(t, &answer.answer)) {
                *error = "bad ecu byte: " + t;
                return false;
            }
        }
    }
    // The two words are valid only as a pair, so a line is either "* -> negative" or bytes on both
    // sides.
    if (any != negative) {
        *error = any ? "'*' (any other request) takes 'negative' as its answer"
                     : "'negative' answers only '*' (any other request)";
        return false;
    }
    if (!any && answer.answer.empty()) {
        *error = "an ecu answer needs at least one byte";
        return false;
    }
    if (answer.request.size() > EcuConfig::kMaxMessage || answer.answer.size() > EcuConfig::kMaxMessage) {
        *error = "an ecu request or answer holds at most " + std::to_string(EcuConfig::kMaxMessage) + " bytes";
        return false;
    }
    // Hears compares CAN identifiers by value, so a line with 7E0 and a line with 000007E0 on the
    // same channel extend the same ECU.
    auto ecu = std::find_if(ecus->begin(), ecus->end(), [&](const EcuConfig& e) {
        return e.channel == channel && e.Hears(requestHeader);
    });
    const std::string name = "ecu " + std::to_string(channel) + " " +
                             HexText(ecu == ecus->end() ? requestHeader : ecu->requestHeader, "");
    if (ecu == ecus->end()) {
        EcuConfig e;
        e.channel = static_cast<uint8_t>(channel);
        e.requestHeader = requestHeader;
        e.replyHeader = replyHeader;
        ecus->push_back(e);
        // The iterator is taken again because push_back may have reallocated the vector. The reply
        // identifier of a further line is compared after the stored one has been brought to the
        // same length, so 7E8 agrees with 000007E8 but 7E9 is an error.
        ecu = ecus->end() - 1;
    } else if (ecu->ReplyHeaderFor(replyHeader.size()) != replyHeader) {
        *error = name + " answers on " + HexText(ecu->replyHeader, "") + ", not " + HexText(replyHeader, "");
        return false;
    }
    // The wildcard only sets a flag and adds no entry to answers, so repeating the line does no
    // harm.
    if (any) {
        ecu->negative = true;
        return true;
    }
    // Respond takes the first match, so a second answer for the same request could never be sent;
    // it is reported as an error instead.
    for (const auto& a : ecu->answers) {
        if (a.request == answer.request) {
            *error = name + " already answers " + HexText(answer.request, " ");
            return false;
        }
    }
    ecu->answers.push_back(answer);
    return true;
}

}  // namespace

// Reads the header as a big-endian number: 07 E0 gives 0x7E0. Two bytes must fit 11 bits and four
// bytes 29 bits; any other length or a larger value gives -1, meaning "not a CAN identifier". The
// signed 64-bit result leaves room for that -1 beside every 32-bit value.
int64_t CanIdentifier(const std::vector<uint8_t>& header) {
    if (header.size() != 2 && header.size() != 4) return -1;
    int64_t id = 0;
    for (uint8_t b : header) id = (id << 8) | b;
    return id <= (header.size() == 2 ? 0x7FF : 0x1FFFFFFF) ? id : -1;
}

// The inverse of CanIdentifier: 0x7E0 becomes 07 E0, or 00 00 07 E0 when extended. Bits above the
// 11 or 29 allowed are dropped, so the result is always a header CanIdentifier accepts.
std::vector<uint8_t> CanHeader(uint32_t value, bool extended) {
    if (!extended) return {static_cast<uint8_t>((value >> 8) & 0x07), static_cast<uint8_t>(value)};
    value &= 0x1FFFFFFFu;
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// For a CAN identifier the value counts and not the length, so an ECU set up with 00 00 07 E0 also
// hears 07 E0. Headers that are not CAN identifiers must match byte for byte.
bool EcuConfig::Hears(const std::vector<uint8_t>& header) const {
    const int64_t own = CanIdentifier(requestHeader);
    if (own < 0) return header == requestHeader;
    return CanIdentifier(header) == own;
}

// Gives the reply identifier in the length the request used, so a tester sending 2-byte headers
// gets 2-byte headers back. ParseEcu also uses it to compare reply identifiers written in
// different lengths.
std::vector<uint8_t> EcuConfig::ReplyHeaderFor(size_t requestHeaderLength) const {
    const int64_t reply = CanIdentifier(replyHeader);
    if (reply < 0 || (requestHeaderLength != 2 && requestHeaderLength != 4)) return replyHeader;
    // A reply above 0x7FF cannot be expressed in two bytes, so it stays at four even for a 2-byte
    // request. For 0x7E8 in two bytes, the loop below shifts by 8 and then 0, giving 07 E8.
    const size_t length = requestHeaderLength == 2 && reply <= 0x7FF ? 2 : 4;
    std::vector<uint8_t> header(length);
    for (size_t i = 0; i < length; ++i) header[i] = static_cast<uint8_t>(reply >> (8 * (length - 1 - i)));
    return header;
}

// The request must equal a configured one in full; a matching prefix is not enough. Returning
// false means the ECU stays silent, and *answer is then left unchanged.
bool EcuConfig::Respond(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) const {
    for (const Answer& a : answers) {
        if (a.request == request) {
            *answer = a.answer;
            return true;
        }
    }
    // An empty request has no service byte to echo, so it gets no refusal. Otherwise an unmatched
    // 22 F1 91 is answered with 7F 22 11.
    if (!negative || request.empty()) return false;
    *answer = {0x7F, request[0], 0x11};  // service not supported
    return true;
}

DeviceConfig DeviceConfig::Default() {
    DeviceConfig d;
    d.name = "Dravik Simulator";
    d.version = "5.0.0";
    d.serial = "DRV-SIM-0001";
    for (uint8_t i = 1; i <= 4; ++i) {
        ChannelConfig c;
        c.name = "CAN" + std::to_string(i);
        c.version = "1.0";
        c.security = "none";
        c.serial = "DRV-SIM-CAN" + std::to_string(i);
        // Bit n stands for a header of n bytes: 0x14 is bit 2 plus bit 4.
        c.headerMask = 0x14;  // 2- and 4-byte identifiers
        c.dataMax = 8;
        c.dataMin = 0;
        c.type = 1;
        c.subtype = i <= 2 ? 0 : 1;
        c.number = i;
        // Two channels share a slot: 1 and 2 get slot 1, 3 and 4 get slot 2.
        c.slot = static_cast<uint8_t>((i + 1) / 2);
        d.channels.push_back(c);
    }
    // An engine ECU on channel 1: extended diagnostic session, the VIN, tester present.
    EcuConfig ecu;
    ecu.channel = 1;
    ecu.requestHeader = {0x00, 0x00, 0x07, 0xE0};
    ecu.replyHeader = {0x00, 0x00, 0x07, 0xE8};
    const std::string vin = "ZRB0SIM0000000001";
    // A positive answer starts with the service byte plus 0x40, here 0x22 to 0x62, followed by the
    // echoed data identifier. With the 17 characters of the VIN the answer is 20 bytes long.
    std::vector<uint8_t> vinAnswer = {0x62, 0xF1, 0x90};
    vinAnswer.insert(vinAnswer.end(), vin.begin(), vin.end());
    ecu.answers = {{{0x10, 0x03}, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
                   {{0x22, 0xF1, 0x90}, vinAnswer},
                   {{0x3E, 0x00}, {0x7E, 0x00}}};
    d.ecus.push_back(ecu);
    return d;
}

// Everything is collected in a local DeviceConfig and assigned to *this only after the last check,
// so a failed load leaves the current configuration as it was. The device texts have defaults, but
// the four channels and the ECU of Default() are not carried over; the file has to list its own.
bool DeviceConfig::Load(const std::string& path, std::string* error) {
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    DeviceConfig d;
    d.name = "Dravik Simulator";
    d.version = "5.0.0";
    d.serial = "DRV-SIM-0001";
    std::string line;
    int lineNo = 0;
    std::vector<std::pair<uint8_t, int>> ecuLines;  // channel and line of each ecu line
    while (std::getline(in, line)) {
        ++lineNo;
        line = Trim(line);
        // '#' starts a comment only at the beginning of a line; later in a line it belongs to the
        // value.
        if (line.empty() || line[0] == '#') continue;
        // Splitting at the first '=' leaves the inner ones of a channel line for ParseChannel.
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            *error = path + ":" + std::to_string(lineNo) + ": expected key = value";
            return false;
        }
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "user") d.user = value;
        else if (key == "password") d.password = value;
        else if (key == "name") d.name = value;
        else if (key == "version") d.version = value;
        else if (key == "serial") d.serial = value;
        else if (key == "channel") {
            ChannelConfig c;
            std::string why;
            if (!ParseChannel(value, &c, &why)) {
                *error = path + ":" + std::to_string(lineNo) + ": " + why;
                return false;
            }
            d.channels.push_back(c);
        } else if (key == "ecu") {
            std::string why;
            if (!ParseEcu(value, &d.ecus, &why)) {
                *error = path + ":" + std::to_string(lineNo) + ": " + why;
                return false;
            }
            unsigned long channel = 0;
            std::istringstream(value) >> channel;
            ecuLines.emplace_back(static_cast<uint8_t>(channel), lineNo);
        } else {
            *error = path + ":" + std::to_string(lineNo) + ": unknown key " + key;
            return false;
        }
    }
    // With 88 channels the response is 64 + 80 * 88 = 7104 bytes. The limit also keeps the count
    // within the single byte Configuration gives it.
    if (d.channels.size() > 88) {
        *error = "at most 88 channels fit into a configuration response";
        return false;
    }
    // Checked only after the whole file is read, so an ecu line may come before the channel line
    // it refers to. The remembered line number lets the message still point at the right place.
    for (const auto& [channel, at] : ecuLines) {
        // A plain copy, because a structured binding cannot be captured by a lambda before C++20.
        const uint8_t number = channel;
        if (std::none_of(d.channels.begin(), d.channels.end(), [&](const ChannelConfig& c) { return c.number == number; })) {
            *error = path + ":" + std::to_string(at) + ": ecu on channel " + std::to_string(channel) +
                     ", which the device does not have";
            return false;
        }
    }
    *this = d;
    return true;
}

// Registration: 16-byte user, 32-byte password; answers the client id or refuses with code 11.
static Reply Register(Simulator& sim, const Request& req) {
    Reply r;
    // Both fields have to be present in full, 16 + 32 bytes, before they are read; a shorter
    // request gets code 8. Bytes after them are ignored.
    if (req.DataSize() < 48) {
        r.code = 8;
        return r;
    }
    const char* data = reinterpret_cast<const char*>(req.Data());
    // strnlen stops at the first zero byte or at the end of the field, so a name filling all 16
    // bytes needs no terminator and cannot run on into the password.
    const std::string user(data, strnlen(data, 16));
    const std::string password(data + 16, strnlen(data + 16, 32));
    if (user != sim.Config().user || password != sim.Config().password) {
        r.code = 11;
        return r;
    }
    r.data.push_back(static_cast<uint8_t>(req.client));
    return r;
}

// Configuration: device texts, channel count and one 80-byte block per channel.
static Reply Configuration(Simulator& sim, const Request&) {
    const DeviceConfig& d = sim.Config();
    Reply r;
    // Zero filling means the bytes that are never written, such as 49 to 63, go out as 0. The
    // default four channels give 64 + 320 = 384 bytes.
    r.data.assign(64 + 80 * d.channels.size(), 0);
    PutText(r.data, 0, d.name, 20);
    PutText(r.data, 20, d.version, 8);
    PutText(r.data, 28, d.serial, 20);
    r.data[48] = static_cast<uint8_t>(d.channels.size());
    for (size_t i = 0; i < d.channels.size(); ++i) {
        const ChannelConfig& c = d.channels[i];
        // Blocks follow the order of the channel list and not the channel number: the first starts
        // at 64, the second at 144. The offsets below fill all 80 bytes, so a new field would need
        // a different layout.
        const size_t b = 64 + 80 * i;
        PutText(r.data, b + 0, c.name, 20);
        PutText(r.data, b + 20, c.version, 8);
        PutText(r.data, b + 28, c.security, 16);
        Put32(r.data, b + 44, c.headerMask);
        Put16(r.data, b + 48, c.dataMax);
        Put16(r.data, b + 50, c.dataMin);
        PutText(r.data, b + 52, c.serial, 20);
        r.data[b + 72] = c.type;
        r.data[b + 73] = c.subtype;
        r.data[b + 74] = c.number;
        r.data[b + 75] = c.slot;
        Put16(r.data, b + 76, c.extraMax);
        Put16(r.data, b + 78, c.extraMin);
    }
    return r;
}

// A new server command needs its handler registered here, since the handler functions are static
// and cannot be named from another source file.
void Simulator::InstallServerHandlers() {
    SetHandler(kDestServer, kCmdRegister, Register);
    SetHandler(kDestServer, kCmdConfig, Configuration);
}

}  // namespace brivetsim
