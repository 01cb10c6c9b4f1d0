#pragma once
// The socketcand text protocol as `brivet socketcand` speaks it: elements
// "< ... >" on a TCP stream, read and written by the functions here (no
// sockets, no session: the server in socketcand_server.cpp uses them).
//
//   server -> client                 client -> server
//   < hi >                           < open ch1 >
//   < ok >                           < rawmode >   < bcmmode >   < echo >
//   < frame 7E8 2.809395 065003003201F4AA >
//                                    < send 7E0 3 2 10 3 >
//   < echo >                         < add 0 100000 7E0 3 02 3E 00 >
//   < error TEXT >                   < update 7E0 3 02 3E 80 >   < delete 7E0 >
//                                    < subscribe 0 0 7E8 >   < unsubscribe 7E8 >
//                                    < filter 0 0 7E8 2 FF FF >
//   < pdu 2.809395 62F190... >      < isotpmode >   < isotpconf 7E0 7E8 0 0 0 >
//                                    < sendpdu 22F190 >
//
// CAN identifiers are hex. Written by the server: three digits for an 11-bit
// identifier, eight for a 29-bit one ("7E0", "000007E0"). Read from a client:
// eight digits are a 29-bit identifier; fewer digits an 11-bit one when the
// value fits 7FF, else a 29-bit one (python-can writes "{:X}", without
// leading zeros). The data length and the data bytes are hex too, a byte one
// or two digits ("2 10 3" is 02 10 03); frames carry 0 to 8 data bytes. The
// data of a frame the server writes is its bytes as hex pairs without
// spaces, as socketcand writes it and python-can reads it. The time of a
// frame or PDU is the device's time stamp, a microsecond count, as seconds
// and microseconds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivet::socketcand {

constexpr unsigned kDefaultPort = 29536;
// The longest element a client may send, between "<" and ">": a sendpdu of
// the longest transport message (4095 bytes) and some room.
constexpr size_t kMaxPdu = 4095;
constexpr size_t kMaxElement = 8256;
// The longest bus name (socketcand's limit).
constexpr size_t kMaxBusName = 16;

struct CanFrame {
    uint32_t id = 0;
    bool extended = false;  // 29-bit
    std::vector<uint8_t> data;
    bool operator==(const CanFrame&) const = default;
};

enum class Kind {
    Open, RawMode, BcmMode, Echo, Send, Add, Update, Delete, Subscribe, Unsubscribe, Filter,
    IsoTpMode, IsoTpConf, SendPdu,
};

// isotpconf's flags (socketcand takes those of Linux's ISO-TP sockets).
constexpr uint32_t kIsoTpListenMode = 0x001;
constexpr uint32_t kIsoTpExtendAddr = 0x002;
constexpr uint32_t kIsoTpTxPadding = 0x004;
constexpr uint32_t kIsoTpRxExtAddr = 0x200;
constexpr uint32_t kIsoTpAllFlags = 0x3FF;

struct Request {
    Kind kind = Kind::Echo;
    std::string bus;          // Open
    CanFrame frame;           // Send, Add, Update; Delete, Subscribe and Unsubscribe: the id only;
                              // Filter: the id and the content mask
    uint32_t seconds = 0;     // Add: the interval; Subscribe, Filter: the throttle time
    uint32_t microseconds = 0;
    // IsoTpConf: frame.id is the transmit identifier, these the receive one, the
    // flags, the block size and STmin the bridge asks the peer for, the FC.WAIT
    // frames it accepts in a row and the transmit padding byte (when given);
    // the other optional values are read and not used. SendPdu: the message
    // bytes in frame.data.
    uint32_t rxId = 0;
    bool rxExtended = false;
    uint32_t flags = 0;
    uint8_t blockSize = 0;
    uint8_t stMin = 0;
    uint8_t waitMax = 0;
    int txPad = -1;  // -1: not given
};

// Parses the text between "<" and ">"; false with *error saying what is wrong.
bool ParseRequest(std::string_view element, Request* request, std::string* error);
// A CAN identifier as a client writes it (see above).
bool ParseCanId(std::string_view text, uint32_t* id, bool* extended);

// Splits what a client sends into elements. Text outside an element, an
// element that does not end before the next "<" and one longer than
// kMaxElement are errors; the reader then skips to the next "<" and goes on.
// It never holds more than kMaxElement characters.
class ElementReader {
public:
    enum class Result { None, Element, Error };
    void Feed(std::string_view bytes) { m_pending.append(bytes); }
    // The next element (its text without the brackets) or error; None when
    // the bytes fed so far hold no more.
    Result Next(std::string* element, std::string* error);

private:
    enum class State { Outside, Inside, Skipping };
    State m_state = State::Outside;
    std::string m_pending;  // fed, not yet read
    size_t m_pos = 0;
    std::string m_element;
};

std::string Hello();  // "< hi >"
std::string Ok();     // "< ok >"
std::string Echo();   // "< echo >"
// "< error TEXT >"; brackets in the text become parentheses.
std::string Error(std::string_view text);
// "< frame 7E8 2.809395 065003003201F4AA >"
std::string FormatFrame(const CanFrame& frame, int64_t seconds, uint32_t microseconds);
// "< pdu 2.809395 62F190 >"
std::string FormatPdu(const std::vector<uint8_t>& data, int64_t seconds, uint32_t microseconds);

// The message header of the identifier: two bytes for 11 bits, four for 29.
std::vector<uint8_t> Header(uint32_t id, bool extended);

}  // namespace brivet::socketcand
