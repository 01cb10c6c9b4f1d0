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
// CAN identifiers: a two-byte header holds an 11-bit (standard) identifier up
// to 7FF, a four-byte header a 29-bit (extended) one up to 1FFFFFFF; the
// identifier is the header read as a big-endian number. In text they take
// candump's forms: three digits an 11-bit identifier ("7E0" is the header
// 07 E0), eight digits a 29-bit one ("000007E0" is 00 00 07 E0): the same
// number 7E0 in the two frame formats. Other digit counts give headers of
// other channel kinds, two digits a byte, an odd count padded with a leading
// zero ("ABCDE" is 0A BC DE); they are no CAN identifiers.
// A two-byte header up to 7FF is written as three digits, as candump writes
// an 11-bit identifier, so that the log reads as a standard CAN frame.
#include <zrbrivet/can.h>
#include <zrbrivet/frame.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

constexpr uint32_t kMaxStandardId = zrcan::kMaxStandardId;
constexpr uint32_t kMaxExtendedId = zrcan::kMaxExtendedId;
constexpr size_t kMaxClassicData = zrcan::kMaxData;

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

// Text from outside (a log's word) fit for a message: at most max characters
// of it, control and non-ASCII bytes as \xNN, "..." when it was cut.
std::string Visible(std::string_view text, size_t max = 24);

// "18DAF110", "7E0", "-" for no header.
std::string FormatIdentifier(const std::vector<uint8_t>& header);
// Bytes as upper-case hex pairs joined by separator.
std::string HexText(const uint8_t* bytes, size_t n, std::string_view separator);
inline std::string HexText(const std::vector<uint8_t>& bytes, std::string_view separator) {
    return HexText(bytes.data(), bytes.size(), separator);
}
// A device timestamp (a 32-bit microsecond count) as seconds: "(  12.345678)".
std::string FormatDeviceTime(uint32_t timestamp);
void AppendDeviceTime(std::string& out, uint32_t timestamp);
// "ch2" padded on the right to width.
std::string ChannelName(unsigned channel, size_t width = 0);
// A channel as the command line names it: "2" or "ch2", 1 to 255.
bool ParseChannelText(std::string_view text, unsigned* channel);
// "  ch2  18DAF110   [8]  02 10 03 00 00 00 00 00" (extra bytes follow as "  extra [n]  ..").
std::string FormatDisplayLine(const std::string& channelName, const BusMessage& message);
// The same, appended to out (a dump reuses one line's memory for every frame).
void AppendDisplayLine(std::string& out, const std::string& channelName, const BusMessage& message);
// The identifier of a header that holds a CAN identifier (see above).
std::optional<zrcan::Id> CanIdentifier(const std::vector<uint8_t>& header);

// Why a message has no candump log line (None: it has one). The log carries
// classic CAN frames only, the form that every reader of candump logs takes:
// a CAN identifier and at most 8 data bytes. Extra bytes are not part of it.
enum class LogSkip { None, NoIdentifier, NotCanIdentifier, LongData };
LogSkip LogForm(const BusMessage& message);
// "(1715000000.123456) ch2 18DAF110#0210030000000000", for a message whose LogForm is None.
std::string FormatLogLine(int64_t seconds, uint32_t microseconds, const std::string& channelName,
                          const BusMessage& message);
void AppendLogLine(std::string& out, int64_t seconds, uint32_t microseconds, const std::string& channelName,
                   const BusMessage& message);

// The message of a data frame; false when its lengths pass the frame.
bool MessageFromFrame(const zrDataFrame& frame, BusMessage* message);
// Fills a data frame (or transport frame) with the message; false with *error
// when it does not fit. A header that holds a CAN identifier sets the frame's
// header bits to 11 or 29 as well.
bool MessageToFrame(const BusMessage& message, zrDataFrame* frame, std::string* error);

}  // namespace brivet
