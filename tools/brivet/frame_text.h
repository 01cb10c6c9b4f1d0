#pragma once
// The text forms of a bus message, shared by every brivet subcommand:
//
//   ID#DATA        what `send`, `usdt` and schedule files take, in the manner
//                  of cansend: ID is the message header (the identifier) in
//                  hex, DATA the data bytes in hex pairs, '.' allowed between
//                  bytes. ID#  is a message without data; ID##F DATA (a flags
//                  digit after "##") is accepted as in candump logs of long
//                  frames, the flags are not used. An empty ID or "-" is a
//                  message without header.
//   display line   what `dump` prints:  "  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00"
//   log line       candump's log format: "(1715000000.123456) ch2 18DAF110#0210030000000000"
//
// The header's byte count follows from the digits: two digits a byte, an odd
// count padded with a leading zero ("7E0" is 07 E0, "18DAF110" four bytes).
// A two-byte header up to 7FF is written as three digits, as candump writes
// an 11-bit identifier, so that the log reads as a standard CAN frame.
#include <zrbrivet/frame.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

struct BusMessage {
    std::vector<uint8_t> header;  // the identifier bytes
    std::vector<uint8_t> data;
    std::vector<uint8_t> extra;   // no text syntax; shown by the display line only
    bool operator==(const BusMessage&) const = default;
};

// Parses ID#DATA; false with *error naming what is wrong.
bool ParseFrameText(std::string_view text, BusMessage* message, std::string* error);
// Hex pairs with optional '.' or ' ' between bytes ("11.22 33"); empty text is no bytes.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes, std::string* error);
// A number in decimal or, with 0x, hex; false unless it fits max.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value);

// "18DAF110", "7E0", "-" for no header.
std::string FormatIdentifier(const std::vector<uint8_t>& header);
// Bytes as upper-case hex pairs joined by separator.
std::string HexText(const uint8_t* bytes, size_t n, std::string_view separator);
inline std::string HexText(const std::vector<uint8_t>& bytes, std::string_view separator) {
    return HexText(bytes.data(), bytes.size(), separator);
}
// A device timestamp (a 32-bit microsecond count) as seconds: "(  12.345678)".
std::string FormatDeviceTime(uint32_t timestamp);
// "ch2" padded on the right to width.
std::string ChannelName(unsigned channel, size_t width = 0);
// "  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00" (extra bytes follow as "  extra [n]  ..").
std::string FormatDisplayLine(const std::string& channelName, const BusMessage& message);
// "(1715000000.123456) ch2 18DAF110#0210030000000000"; more than 8 data bytes use "ID##0DATA".
std::string FormatLogLine(int64_t seconds, uint32_t microseconds, const std::string& channelName,
                          const BusMessage& message);

// The message of a data frame; false when its lengths pass the frame.
bool MessageFromFrame(const zrDataFrame& frame, BusMessage* message);
// Fills a data frame (or transport frame) with the message; false with *error when it does not fit.
bool MessageToFrame(const BusMessage& message, zrDataFrame* frame, std::string* error);

}  // namespace brivet
