/*
 * Turns settings text and environment values into a DeviceSettings record. ParseSettingsText
 * strips each line of comment and blanks, splits it at the first '=', checks the value as its name
 * requires and writes it straight into the caller's record, so a setting without a line keeps what
 * it held. ResolveCredentials fills in user and password and needs the host set beforehand,
 * because IsLoopbackHost decides whether the default password may be used. That test reads the
 * host's text itself and looks up no names.
 */
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace j2534d {

namespace {

// The '\r' matters for files with Windows line ends: std::getline removes only the '\n'.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A decimal number, or a hexadecimal one after "0x" (the logging word is bits).
// Leading zeros are decimal: "07404" is 7404, never octal.
bool Number(const std::string& text, uint32_t* value) {
    size_t i = 0;
    unsigned base = 10;
    // A bare "0x" is too short for this branch; it is read as decimal and refused at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        v = v * base + digit;
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and the 64-bit
        // product cannot overflow. "4294967296" is refused at its last digit.
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// A line without its comment: '#' starts one at the start of the line or after a blank.
std::string WithoutComment(const std::string& line) {
    // A '#' inside a word stays: "C:\logs#1" is kept whole, while "7000 # port" becomes "7000 ".
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
    return line;
}

// A dotted-quad IPv4 address in canonical form (four decimal parts 0 to 255, no
// leading zeros): what a resolver reads as the same address and nothing else.
bool ParseIpv4(const std::string& text, uint8_t out[4]) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        const size_t start = pos;
        unsigned v = 0;
        // Stops after three digits, which also keeps v small. A fourth digit then fails as a
        // missing dot or, in the last part, as text left over at the end.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        const size_t digits = pos - start;
        if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return false;
        out[part] = static_cast<uint8_t>(v);
    }
    return pos == text.size();
}

// An IPv6 address of hexadecimal groups with at most one "::" (no embedded IPv4
// part, no zone), as its eight 16-bit groups.
bool ParseIpv6(const std::string& text, uint16_t out[8]) {
    auto groups = [](const std::string& part, std::vector<uint16_t>* into) {
        // An empty side of "::" is valid and adds no groups, as the left side of "::1". The whole
        // text being empty is still refused, by the count of eight.
        if (part.empty()) return true;
        size_t pos = 0;
        for (;;) {
            const size_t start = pos;
            unsigned v = 0;
            while (pos < part.size() && std::isxdigit(static_cast<unsigned char>(part[pos])) && pos - start < 4) {
                const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(part[pos++])));
                v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            }
            // Catches a missing group, such as after the trailing colon in "1:".
            if (pos == start) return false;
            into->push_back(static_cast<uint16_t>(v));
            if (pos == part.size()) return true;
            if (part[pos] != ':') return false;
            ++pos;
        }
    };
    std::vector<uint16_t> head, tail;
    const size_t gap = text.find("::");
    if (gap == std::string::npos) {
        if (!groups(text, &head) || head.size() != 8) return false;
    } else {
        // Searching from gap + 1 rather than gap + 2 also refuses ":::", where the two matches
        // overlap.
        if (text.find("::", gap + 1) != std::string::npos) return false;
        if (!groups(text.substr(0, gap), &head) || !groups(text.substr(gap + 2), &tail)) return false;
        // At most seven written groups, so "::" stands for at least one zero group.
        if (head.size() + tail.size() > 7) return false;
    }
    std::fill(out, out + 8, uint16_t{0});
    std::copy(head.begin(), head.end(), out);
    // The tail is aligned to the end: for "::1" it holds one group, which lands in out[7], and the
    // zeros filled in before remain in front of it.
    std::copy(tail.begin(), tail.end(), out + 8 - tail.size());
    return true;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    uint8_t v4[4];
    if (ParseIpv4(host, v4)) return v4[0] == 127;
    uint16_t v6[8];
    if (ParseIpv6(host, v6)) {
        static const uint16_t kLoopback[8] = {0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(v6, v6 + 8, kLoopback);
    }
    return false;
}

bool ResolveCredentials(const char* envUser, const char* envPassword, DeviceSettings* settings, std::string* error) {
    if (envUser && *envUser) settings->user = envUser;
    if (settings->user.empty()) settings->user = DefaultUser();
    // A variable that is set but empty replaces the stored password too, unlike an empty user
    // above, and then counts as no password.
    if (envPassword) settings->password = envPassword;
    if (settings->password.empty()) {
        if (!IsLoopbackHost(settings->host)) {
            *error = "no password for the device's server: set BRIVET_PASSWORD or store a credential";
            return false;
        }
        settings->password = "brivet";
    }
    return true;
}

// Stops at the first bad line. Values from the lines before it are already in *settings, so after
// false the record may be partly changed.
bool ParseSettingsText(const std::string& text, DeviceSettings* settings, std::string* error) {
    // A byte-order mark (editors on Windows write one) is not part of the first name.
    static const char kBom[] = "\xEF\xBB\xBF";
    std::istringstream in(text.compare(0, 3, kBom) == 0 ? text.substr(3) : text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The comment goes first, so an '=' inside it is not taken for the separator.
        const std::string t = Trim(WithoutComment(line));
        if (t.empty()) continue;
        // Splitting at the first '=' lets a value contain further ones.
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            *error = "line " + std::to_string(number) + ": expected Name = value";
            return false;
        }
        const std::string name = Trim(t.substr(0, eq));
        const std::string value = Trim(t.substr(eq + 1));
        uint32_t n = 0;
        auto bad = [&] {
            *error = "line " + std::to_string(number) + ": bad value for " + name;
            return false;
        };
        if (name == "IPAddress") {
            settings->host = value;
        } else if (name == "PortNum") {
            // The upper limit makes the cast to 16 bits lossless.
            if (!Number(value, &n) || n == 0 || n > 65535) return bad();
            settings->port = static_cast<uint16_t>(n);
        } else if (name == "Logging") {
            if (!Number(value, &n)) return bad();
            settings->logging = n;
        } else if (name == "LoggingDirectory") {
            settings->loggingDirectory = value;
        } else if (name == "DWCAN J1962 Pins 6, 14" || name == "DWCAN J1962 Pins 3, 11" ||
                   name == "DWCAN J1962 Pins 12, 13" || name == "FTCAN J1962 Pins 1, 9" ||
                   name == "DWCAN J1962 Pins 1, 9") {
            if (!Number(value, &n) || n > 255) return bad();
            // The name is known to be one of the five above, so the last branch is left for pins
            // 1, 9. Both of its names fill the same slot, and the later line wins.
            const PinPair pair = name.find("6, 14") != std::string::npos    ? kPins6_14
                                 : name.find("3, 11") != std::string::npos  ? kPins3_11
                                 : name.find("12, 13") != std::string::npos ? kPins12_13
                                                                            : kPins1_9;
            settings->pinChannel[pair] = n;
        } else if (name == "Password" || name == "User" || name == "UserName") {
            *error = "line " + std::to_string(number) + ": no credentials here: use BRIVET_USER and BRIVET_PASSWORD";
            return false;
        } else {
            *error = "line " + std::to_string(number) + ": unknown setting " + name;
            return false;
        }
    }
    return true;
}

}  // namespace j2534d
