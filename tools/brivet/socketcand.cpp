// The socketcand text protocol: element framing, requests, answers.
#include "socketcand.h"

#include "frame_text.h"

#include <cstdio>

namespace brivet::socketcand {

namespace {

// Translates between the bytes of a socketcand client and typed requests and answers. Fed bytes
// collect in ElementReader, whose Next cuts out the text between '<' and '>'; that text suits
// ParseRequest, which splits it into words and lets the first choose the fields to fill. A failed
// check there sets *error through Fail and returns false up the chain. The other direction is
// plain formatting: frames and PDUs become elements, and Error makes a message fit inside one.
// Only ElementReader keeps state between calls.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The views point into text, so they are valid only as long as the caller keeps it; ParseRequest
// copies what it stores.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !IsSpace(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex of at most maxDigits digits.
bool ParseHex(std::string_view text, size_t maxDigits, uint32_t* value) {
    // maxDigits must not pass 8, or the shifts below would push the first digits out of 32 bits.
    if (text.empty() || text.size() > maxDigits) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Decimal up to 2^32 - 1.
bool ParseDecimal(std::string_view text, uint32_t* value) {
    // Ten digits cannot overflow the 64-bit sum, so the limit can be tested once at the end:
    // 4294967295 passes, 4294967296 does not.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

std::string Quoted(std::string_view word) {
    std::string text(word.substr(0, 24));
    if (word.size() > 24) text += "...";
    return "'" + text + "'";
}

bool Fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
}

bool IdWord(std::string_view word, CanFrame* frame, std::string* error) {
    if (!ParseCanId(word, &frame->id, &frame->extended))
        return Fail(error, "bad CAN identifier " + Quoted(word) + " (hex, up to 7FF or, eight digits, 1FFFFFFF)");
    return true;
}

// "ID DLC DATA..." from words[first]: the identifier, the length and exactly that many bytes.
bool FrameWords(const std::vector<std::string_view>& words, size_t first, CanFrame* frame, std::string* error) {
    if (words.size() < first + 2) return Fail(error, "missing CAN identifier and data length");
    if (!IdWord(words[first], frame, error)) return false;
    uint32_t length = 0;
    if (!ParseHex(words[first + 1], 2, &length) || length > kMaxClassicData)
        return Fail(error, "bad data length " + Quoted(words[first + 1]) + " (0 to 8)");
    // The size check above keeps this from going below zero. For "send 7E0 3 2 10 3" there are six
    // words and first is 1, so 6 - 1 - 2 = 3 bytes are given, which matches the length 3.
    const size_t given = words.size() - first - 2;
    if (given != length)
        return Fail(error, "data length " + std::to_string(length) + " but " + std::to_string(given) + " data bytes");
    frame->data.clear();
    for (size_t i = first + 2; i < words.size(); ++i) {
        uint32_t byte = 0;
        if (!ParseHex(words[i], 2, &byte)) return Fail(error, "bad data byte " + Quoted(words[i]) + " (hex 0 to FF)");
        frame->data.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// The microseconds are not held below one second: "0 1500000" passes and stands for 1.5 seconds
// when the two are added.
bool TimeWords(std::string_view s, std::string_view us, Request* r, std::string* error) {
    if (!ParseDecimal(s, &r->seconds) || !ParseDecimal(us, &r->microseconds))
        return Fail(error, "bad time " + Quoted(s) + " " + Quoted(us) + " (seconds and microseconds in decimal)");
    return true;
}

bool Count(const std::vector<std::string_view>& words, size_t n, const char* usage, std::string* error) {
    if (words.size() == n) return true;
    return Fail(error, std::string("usage: ") + usage);
}

}  // namespace

// Both the digit count and the value decide: "7E0" is an 11-bit identifier, "000007E0" a 29-bit
// one with the same value, and "800" a 29-bit one because it does not fit 7FF. "20000000" is
// refused. The outputs are written only on success.
bool ParseCanId(std::string_view text, uint32_t* id, bool* extended) {
    uint32_t value = 0;
    if (!ParseHex(text, 8, &value)) return false;
    if (text.size() == 8 || value > kMaxStandardId) {
        if (value > kMaxExtendedId) return false;
        *extended = true;
    } else {
        *extended = false;
    }
    *id = value;
    return true;
}

bool ParseRequest(std::string_view element, Request* request, std::string* error) {
    const std::vector<std::string_view> words = Words(element);
    if (words.empty()) return Fail(error, "empty command");
    // Filled here and moved out at the end, so a refused command leaves the caller's request as it
    // was.
    Request r;
    const std::string_view command = words[0];
    if (command == "open") {
        r.kind = Kind::Open;
        if (!Count(words, 2, "open BUS", error)) return false;
        if (words[1].size() > kMaxBusName)
            return Fail(error, "bus name longer than " + std::to_string(kMaxBusName) + " characters");
        r.bus = std::string(words[1]);
    } else if (command == "rawmode" || command == "bcmmode" || command == "echo") {
        r.kind = command == "rawmode" ? Kind::RawMode : command == "bcmmode" ? Kind::BcmMode : Kind::Echo;
        // The string copy supplies the terminating zero that a view into the element lacks; it
        // lives until Count returns.
        if (!Count(words, 1, std::string(command).c_str(), error)) return false;
    } else if (command == "send") {
        r.kind = Kind::Send;
        if (!FrameWords(words, 1, &r.frame, error)) return false;
    } else if (command == "add" || command == "filter") {
        // A time, then a frame: the cyclic frame of add, the content filter of filter.
        r.kind = command == "add" ? Kind::Add : Kind::Filter;
        if (words.size() < 3)
            return Fail(error, command == "add" ? "usage: add SECONDS MICROSECONDS ID LENGTH DATA..."
                                                : "usage: filter SECONDS MICROSECONDS ID LENGTH MASK...");
        if (!TimeWords(words[1], words[2], &r, error) || !FrameWords(words, 3, &r.frame, error)) return false;
    } else if (command == "update") {
        r.kind = Kind::Update;
        if (!FrameWords(words, 1, &r.frame, error)) return false;
    } else if (command == "delete" || command == "unsubscribe") {
        r.kind = command == "delete" ? Kind::Delete : Kind::Unsubscribe;
        if (!Count(words, 2, command == "delete" ? "delete ID" : "unsubscribe ID", error) ||
            !IdWord(words[1], &r.frame, error))
            return false;
    } else if (command == "subscribe") {
        r.kind = Kind::Subscribe;
        if (!Count(words, 4, "subscribe SECONDS MICROSECONDS ID", error) ||
            !TimeWords(words[1], words[2], &r, error) || !IdWord(words[3], &r.frame, error))
            return false;
    } else if (command == "isotpmode") {
        r.kind = Kind::IsoTpMode;
        if (!Count(words, 1, "isotpmode", error)) return false;
    } else if (command == "isotpconf") {
        r.kind = Kind::IsoTpConf;
        if (words.size() < 6 || words.size() > 11)
            return Fail(error, "usage: isotpconf TX_ID RX_ID FLAGS BLOCKSIZE STMIN [WFTMAX TXPAD RXPAD EXT RXEXT]");
        if (!IdWord(words[1], &r.frame, error)) return false;
        if (!ParseCanId(words[2], &r.rxId, &r.rxExtended))
            return Fail(error, "bad CAN identifier " + Quoted(words[2]) + " (hex, up to 7FF or, eight digits, 1FFFFFFF)");
        // Three digits reach FFF, so the mask is what refuses values above 3FF, such as 400.
        if (!ParseHex(words[3], 3, &r.flags) || (r.flags & ~kIsoTpAllFlags) != 0)
            return Fail(error, "bad flags " + Quoted(words[3]) + " (hex, up to 3FF)");
        for (size_t i = 4; i < words.size(); ++i) {
            uint32_t value = 0;
            if (!ParseHex(words[i], 2, &value)) return Fail(error, "bad value " + Quoted(words[i]) + " (hex 0 to FF)");
            const auto byte = static_cast<uint8_t>(value);
            // i is the word's position, 4 being the block size. Words 8 to 10 must still be good
            // hex, but no field takes them.
            switch (i) {
                case 4: r.blockSize = byte; break;
                case 5: r.stMin = byte; break;
                case 6: r.waitMax = byte; break;
                // txPad is a wider int, so a given 00 differs from -1, which means no padding byte
                // was sent.
                case 7: r.txPad = byte; break;
                default: break;
            }
        }
    } else if (command == "sendpdu") {
        r.kind = Kind::SendPdu;
        if (!Count(words, 2, "sendpdu HEX", error)) return false;
        const std::string_view hex = words[1];
        // Words never yields an empty word, so an even length means at least one byte. The limit
        // counts bytes: 4095 of them are 8190 digits.
        if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxPdu)
            return Fail(error, "a PDU is 1 to " + std::to_string(kMaxPdu) + " bytes as hex pairs");
        for (size_t i = 0; i < hex.size(); i += 2) {
            uint32_t byte = 0;
            if (!ParseHex(hex.substr(i, 2), 2, &byte)) return Fail(error, "bad hex pair " + Quoted(hex.substr(i, 2)));
            r.frame.data.push_back(static_cast<uint8_t>(byte));
        }
    } else {
        return Fail(error, "unknown command " + Quoted(command));
    }
    *request = std::move(r);
    return true;
}

// Returns at the first element or error and leaves later bytes in m_pending, so the caller has to
// repeat the call until it gives None. An element split over several Feeds survives in m_element
// and m_state.
ElementReader::Result ElementReader::Next(std::string* element, std::string* error) {
    Result result = Result::None;
    while (result == Result::None && m_pos < m_pending.size()) {
        const char c = m_pending[m_pos++];
        switch (m_state) {
            case State::Outside:
                if (c == '<') {
                    m_state = State::Inside;
                    m_element.clear();
                } else if (!IsSpace(c)) {
                    *error = "text outside an element";
                    // Skipping reports a run of stray text once, not once for each character.
                    m_state = State::Skipping;
                    result = Result::Error;
                }
                break;
            case State::Skipping:
                if (c == '<') {
                    m_state = State::Inside;
                    m_element.clear();
                }
                break;
            case State::Inside:
                if (c == '>') {
                    *element = std::move(m_element);
                    m_element.clear();
                    m_state = State::Outside;
                    result = Result::Element;
                } else if (c == '<') {
                    *error = "element not closed";
                    // The state stays Inside, because this '<' already opens the next element:
                    // "<a<b>" gives an error and then "b".
                    m_element.clear();
                    result = Result::Error;
                } else if (m_element.size() >= kMaxElement) {
                    *error = "element longer than " + std::to_string(kMaxElement) + " characters";
                    m_element.clear();
                    // The rest of the long element, its '>' included, is dropped up to the next
                    // '<'. One of exactly kMaxElement characters still passes, since '>' is tested
                    // before the size.
                    m_state = State::Skipping;
                    result = Result::Error;
                } else {
                    m_element += c;
                }
                break;
        }
    }
    // The buffer is emptied only when all of it is read; until then m_pos marks where the next
    // call goes on.
    if (m_pos == m_pending.size()) {
        m_pending.clear();
        m_pos = 0;
    }
    return result;
}

std::string Hello() { return "< hi >"; }
std::string Ok() { return "< ok >"; }
std::string Echo() { return "< echo >"; }

std::string Error(std::string_view text) {
    std::string clean(text);
    for (char& c : clean) {
        // A bracket in the message would end the element early or seem to open another, so
        // "ID<DATA>" goes out as "ID(DATA)".
        if (c == '<') c = '(';
        else if (c == '>') c = ')';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    return "< error " + clean + " >";
}

std::string FormatFrame(const CanFrame& frame, int64_t seconds, uint32_t microseconds) {
    char head[64];
    // The digit count tells the two kinds apart, since ParseCanId also reads eight digits as
    // 29-bit. %06u keeps the zeros: 9395 microseconds after 2 seconds is 2.009395, not 2.9395.
    std::snprintf(head, sizeof head, frame.extended ? "< frame %08X %lld.%06u " : "< frame %03X %lld.%06u ",
                  static_cast<unsigned>(frame.id), static_cast<long long>(seconds), static_cast<unsigned>(microseconds));
    return head + HexText(frame.data, "") + " >";
}

std::string FormatPdu(const std::vector<uint8_t>& data, int64_t seconds, uint32_t microseconds) {
    char head[48];
    std::snprintf(head, sizeof head, "< pdu %lld.%06u ", static_cast<long long>(seconds),
                  static_cast<unsigned>(microseconds));
    return head + HexText(data, "") + " >";
}

// High byte first: the 11-bit 0x7E0 becomes 07 E0 and the 29-bit 0x18DAF110 becomes 18 DA F1 10.
std::vector<uint8_t> Header(uint32_t id, bool extended) {
    if (extended)
        return {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                static_cast<uint8_t>(id)};
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

}  // namespace brivet::socketcand
