// The socketcand text protocol of `brivet socketcand`: element framing,
// requests as clients write them, and the server's answers.
#include "socketcand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sc = brivet::socketcand;

namespace {

using Bytes = std::vector<uint8_t>;

// Rows are positional, so a new field belongs at the end with a default. A row may stop after
// data: times then compare against 0 and bus against the empty string, which is what a command
// without them has to leave in the request.
struct ValidCase {
    const char* element;
    sc::Kind kind;
    uint32_t id;
    bool extended;
    // Whatever bytes the command carries: the payload for send, add and update, the mask for
    // filter, and the whole PDU for sendpdu. All of them are expected in frame.data.
    Bytes data;
    uint32_t seconds = 0, microseconds = 0;
    const char* bus = "";
};

// Every field is compared for every command, also those the command does not carry. "rawmode" must
// leave identifier 0, no data and zero times, so a parser that fills an unrelated field fails
// here.
TEST(SocketcandRequest, ValidCommands) {
    const ValidCase cases[] = {
        {"open ch1", sc::Kind::Open, 0, false, {}, 0, 0, "ch1"},
        {"  open   CAN1 ", sc::Kind::Open, 0, false, {}, 0, 0, "CAN1"},
        {"open 0123456789abcdef", sc::Kind::Open, 0, false, {}, 0, 0, "0123456789abcdef"},  // 16: the limit
        {"rawmode", sc::Kind::RawMode, 0, false, {}},
        {"bcmmode", sc::Kind::BcmMode, 0, false, {}},
        {" echo ", sc::Kind::Echo, 0, false, {}},
        // python-can writes "{:X}" identifiers, "{:X}" lengths and "{:x}" bytes.
        {"send 7E0 8 2 10 3 0 0 0 0 0", sc::Kind::Send, 0x7E0, false, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}},
        {"send 7e0 3 02 1a FF", sc::Kind::Send, 0x7E0, false, {0x02, 0x1A, 0xFF}},
        {"send 0 0", sc::Kind::Send, 0, false, {}},
        {"send 7FF 1 1", sc::Kind::Send, 0x7FF, false, {0x01}},
        // Eight digits: 29 bits, whatever the value.
        {"send 000007E0 2 1 F1", sc::Kind::Send, 0x7E0, true, {0x01, 0xF1}},
        {"send 1FFFFFFF 0", sc::Kind::Send, 0x1FFFFFFF, true, {}},
        // Fewer digits but beyond 7FF: 29 bits (python-can writes no leading zeros).
        {"send 800 0", sc::Kind::Send, 0x800, true, {}},
        {"send 1DAF110 1 5", sc::Kind::Send, 0x1DAF110, true, {0x05}},
        {"add 1 0 123 8 11 22 33 44 55 66 77 88", sc::Kind::Add, 0x123, false,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 1, 0},
        {"add 0 20000 18DAF110 2 42 42", sc::Kind::Add, 0x18DAF110, true, {0x42, 0x42}, 0, 20000},
        {"add 4294967295 999999 123 0", sc::Kind::Add, 0x123, false, {}, 4294967295u, 999999},
        {"update 123 3 11 22 33", sc::Kind::Update, 0x123, false, {0x11, 0x22, 0x33}},
        {"delete 123", sc::Kind::Delete, 0x123, false, {}},
        {"delete 00000123", sc::Kind::Delete, 0x123, true, {}},
        {"subscribe 0 500000 7E8", sc::Kind::Subscribe, 0x7E8, false, {}, 0, 500000},
        {"unsubscribe 18DAF110", sc::Kind::Unsubscribe, 0x18DAF110, true, {}},
        {"filter 1 500000 123 2 FF 00", sc::Kind::Filter, 0x123, false, {0xFF, 0x00}, 1, 500000},
        {"isotpmode", sc::Kind::IsoTpMode, 0, false, {}},
        {"sendpdu 00112233445566778899aabbccddeeff", sc::Kind::SendPdu, 0, false,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.element);
        // A fresh request for each row: fields the parser leaves alone show their defaults instead
        // of what the row before put there.
        sc::Request r;
        std::string error;
        // ASSERT leaves the test at the first refused row, since the fields of a refused request
        // have nothing to compare. The trace above names the element.
        ASSERT_TRUE(sc::ParseRequest(c.element, &r, &error)) << error;
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.bus, c.bus);
        EXPECT_EQ(r.frame.id, c.id);
        EXPECT_EQ(r.frame.extended, c.extended);
        EXPECT_EQ(r.frame.data, c.data);
        EXPECT_EQ(r.seconds, c.seconds);
        EXPECT_EQ(r.microseconds, c.microseconds);
    }
}

// Each row breaks one rule, often one step beyond a limit that ValidCommands accepts: a bus name
// of 17 characters against 16, 4294967296 seconds against 4294967295, nine data bytes against
// eight.
TEST(SocketcandRequest, InvalidCommands) {
    const struct {
        const char* element;
        const char* error;  // a part of the error text
    } cases[] = {
        {"", "empty command"},
        {"   ", "empty command"},
        {"bogus 1 2", "unknown command 'bogus'"},
        {"OPEN ch1", "unknown command"},
        {"open", "usage: open BUS"},
        {"open ch1 ch2", "usage: open BUS"},
        {"open 0123456789abcdefg", "longer than 16"},
        {"rawmode now", "usage: rawmode"},
        {"echo 1", "usage: echo"},
        {"send", "missing CAN identifier"},
        {"send 7E0", "missing CAN identifier and data length"},
        {"send G00 0", "bad CAN identifier 'G00'"},
        {"send 20000000 0", "bad CAN identifier"},     // beyond 29 bits
        {"send 123456789 0", "bad CAN identifier"},    // nine digits
        {"send -1 0", "bad CAN identifier"},
        {"send 7E0 9 1 2 3 4 5 6 7 8 9", "bad data length '9'"},
        {"send 7E0 40", "bad data length"},             // CAN FD lengths are not carried
        {"send 7E0 x", "bad data length"},
        {"send 7E0 2 11", "data length 2 but 1 data bytes"},
        {"send 7E0 1 11 22", "data length 1 but 2 data bytes"},
        {"send 7E0 1 123", "bad data byte '123'"},
        {"send 7E0 1 zz", "bad data byte"},
        {"add 1 7E0 1 11", "bad time"},
        {"add 4294967296 0 7E0 0", "bad time"},
        {"add 1", "usage: add"},
        {"add 0 0 7E0", "missing CAN identifier and data length"},
        {"update 7E0 2 1", "data length 2 but 1"},
        {"delete", "usage: delete ID"},
        {"delete 7E0 1", "usage: delete ID"},
        {"delete XYZ", "bad CAN identifier"},
        {"subscribe 0 0", "usage: subscribe"},
        {"subscribe 0 x 7E8", "bad time"},
        {"unsubscribe", "usage: unsubscribe ID"},
        {"filter 1", "usage: filter SECONDS MICROSECONDS ID LENGTH MASK..."},
        {"filter 0 0 123 9 FF", "bad data length"},
        {"isotpmode 1", "usage: isotpmode"},
        {"isotpconf 7E0 7E8 0 0", "usage: isotpconf"},
        {"isotpconf 7E0 7E8 0 0 0 0 AA 55 0 0 0", "usage: isotpconf"},  // one optional value too many
        {"isotpconf 7E0 XYZ 0 0 0", "bad CAN identifier 'XYZ'"},
        {"isotpconf 7E0 7E8 400 0 0", "bad flags '400'"},
        {"isotpconf 7E0 7E8 0 0 100", "bad value '100'"},
        {"sendpdu", "usage: sendpdu HEX"},
        {"sendpdu 11 22", "usage: sendpdu HEX"},
        {"sendpdu 123", "a PDU is 1 to 4095 bytes"},
        {"sendpdu 12G4", "bad hex pair 'G4'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        sc::Request r;
        // A marker that the parser would overwrite if it filled the request before it had checked
        // the whole element.
        r.bus = "unchanged";
        std::string error;
        EXPECT_FALSE(sc::ParseRequest(c.element, &r, &error));
        // Only a part of the text is looked for, so a row can leave out the quoted word or the
        // rest of a usage line. The full error is printed when the part is not in it.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(r.bus, "unchanged");  // a refused request leaves the result alone
    }
}

// What the reader gives for the chunks fed one after another: "E:text" for an
// element, "!" + text for an error.
std::vector<std::string> ReadAll(const std::vector<std::string>& chunks) {
    // One reader takes all the chunks, because an element may begin in one and end in a later one:
    // "< op", "en c", "h1 >" must come out as the single element " open ch1 ".
    sc::ElementReader reader;
    std::vector<std::string> out;
    for (const std::string& chunk : chunks) {
        reader.Feed(chunk);
        std::string element, error;
        // One chunk can complete several elements, so Next is asked until it has nothing more. "<
        // open ch1 >< rawmode >" gives two results from one Feed. An error does not end the loop
        // either: "garbage< echo >" gives the error first and then the element.
        for (;;) {
            const auto r = reader.Next(&element, &error);
            if (r == sc::ElementReader::Result::None) break;
            out.push_back(r == sc::ElementReader::Result::Element ? "E:" + element : "!" + error);
        }
    }
    return out;
}

// The transmit identifier arrives in frame.id and the receive identifier in rxId, each with its
// own format flag: "000007E0 7E8" mixes a 29-bit and an 11-bit one. All numbers are hexadecimal,
// so "F3" is an stMin of 0xF3.
TEST(SocketcandRequest, IsoTpConfiguration) {
    const struct {
        const char* element;
        uint32_t tx;
        bool txExtended;
        uint32_t rx;
        bool rxExtended;
        uint32_t flags;
        uint8_t blockSize, stMin, waitMax;
        // An int, since -1 has to differ from every byte value: the rows that end after waitMax
        // expect -1, while the row that gives "0" for it expects 0.
        int txPad;
    } cases[] = {
        {"isotpconf 7E0 7E8 0 0 0", 0x7E0, false, 0x7E8, false, 0, 0, 0, 0, -1},
        {"isotpconf 1F998877 1F998876 C 4 0 0 AA 55", 0x1F998877, true, 0x1F998876, true, 0xC, 4, 0, 0, 0xAA},
        {"isotpconf 000007E0 7E8 3ff F FF 0 0 0 0 0", 0x7E0, true, 0x7E8, false, 0x3FF, 0xF, 0xFF, 0, 0},
        {"isotpconf 7E0 7E8 4 8 F3 2", 0x7E0, false, 0x7E8, false, 4, 8, 0xF3, 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        sc::Request r;
        std::string error;
        ASSERT_TRUE(sc::ParseRequest(c.element, &r, &error)) << error;
        EXPECT_EQ(r.kind, sc::Kind::IsoTpConf);
        EXPECT_EQ(r.frame.id, c.tx);
        EXPECT_EQ(r.frame.extended, c.txExtended);
        EXPECT_EQ(r.rxId, c.rx);
        EXPECT_EQ(r.rxExtended, c.rxExtended);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.blockSize, c.blockSize);
        EXPECT_EQ(r.stMin, c.stMin);
        EXPECT_EQ(r.waitMax, c.waitMax);
        EXPECT_EQ(r.txPad, c.txPad);
    }
}

TEST(SocketcandRequest, LongestPdu) {
    // The longest transport message fits the element bound with its command.
    const std::string element = "sendpdu " + std::string(2 * sc::kMaxPdu, 'A');
    // The reader refuses elements above kMaxElement, so a PDU that the parser takes but the reader
    // does not could never arrive. Two hex digits for each byte and the eight characters of
    // "sendpdu " have to fit.
    ASSERT_LE(element.size(), sc::kMaxElement);
    sc::Request r;
    std::string error;
    ASSERT_TRUE(sc::ParseRequest(element, &r, &error)) << error;
    EXPECT_EQ(r.frame.data, Bytes(sc::kMaxPdu, 0xAA));
    // One byte more than the limit. The text is complete hex pairs, so the length alone is the
    // reason for the refusal.
    EXPECT_FALSE(sc::ParseRequest(element + "AA", &r, &error));
    EXPECT_NE(error.find("a PDU is 1 to 4095 bytes"), std::string::npos) << error;
}

TEST(SocketcandElements, Framing) {
    // The limit counts the characters between the brackets, not the brackets: "<" + longest + ">"
    // is accepted, and a single "b" more is refused.
    const std::string longest(sc::kMaxElement, 'a');
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        // Results in ReadAll's notation. Blanks inside the brackets are kept, as in "E: open ch1
        // "; splitting into words is left to ParseRequest.
        std::vector<std::string> expected;
    } cases[] = {
        {"one element", {"< open ch1 >"}, {"E: open ch1 "}},
        {"back to back", {"< open ch1 >< rawmode >"}, {"E: open ch1 ", "E: rawmode "}},
        {"split over reads", {"< op", "en c", "h1 >", "<echo>"}, {"E: open ch1 ", "E:echo"}},
        {"blanks and line ends between", {" \r\n< echo >\n\t< echo >  "}, {"E: echo ", "E: echo "}},
        {"text before an element", {"garbage< echo >"}, {"!text outside an element", "E: echo "}},
        {"one error for a stretch of text", {"junk junk\n", "more junk < echo >"},
         {"!text outside an element", "E: echo "}},
        {"an element not closed", {"< send 7E0 < echo >"}, {"!element not closed", "E: echo "}},
        {"a stray closing bracket", {"> < echo >"}, {"!text outside an element", "E: echo "}},
        {"the longest element", {"<" + longest + ">"}, {"E:" + longest}},
        {"one longer", {"<" + longest + "b>< echo >"},
         {"!element longer than " + std::to_string(sc::kMaxElement) + " characters", "E: echo "}},
        {"a long one fed in pieces", {"<" + longest, longest, longest + "><echo>"},
         {"!element longer than " + std::to_string(sc::kMaxElement) + " characters", "E:echo"}},
        {"nothing complete yet", {"< echo"}, {}},
        {"an empty element", {"<>"}, {"E:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the whole list fixes the order and the number of results too, so a second
        // error for the same stretch of bad text fails the row.
        EXPECT_EQ(ReadAll(c.chunks), c.expected);
    }
}

TEST(SocketcandElements, ReaderHoldsNoMoreThanOneElement) {
    // A client that never closes its element costs the server kMaxElement bytes, not more.
    sc::ElementReader reader;
    std::string element, error;
    int errors = 0;
    reader.Feed("<");
    // A million characters in a thousand pieces, with Next called after each piece. The element
    // becomes too long once; what follows has to be dropped without another error.
    for (int i = 0; i < 1000; ++i) {
        reader.Feed(std::string(1000, 'x'));
        while (reader.Next(&element, &error) == sc::ElementReader::Result::Error) ++errors;
    }
    EXPECT_EQ(errors, 1);
    // The opening bracket ends the dropping. The next result must be the new element itself, with
    // neither a leftover "x" nor a further error before it.
    reader.Feed("<echo>");
    EXPECT_EQ(reader.Next(&element, &error), sc::ElementReader::Result::Element);
    EXPECT_EQ(element, "echo");
}

// Identifiers are padded to three digits for 11 bits and to eight for 29 bits, and microseconds to
// six, so 7 is written as 0.000007. A frame without data keeps the blank after the time, which
// leaves two blanks before the closing bracket.
TEST(SocketcandAnswers, Texts) {
    const struct {
        std::string got, expected;
    } cases[] = {
        {sc::Hello(), "< hi >"},
        {sc::Ok(), "< ok >"},
        {sc::Echo(), "< echo >"},
        {sc::Error("no bus ch9"), "< error no bus ch9 >"},
        // The text cannot end the element early nor break the line.
        {sc::Error("bad <x> here\n"), "< error bad (x) here? >"},
        {sc::FormatFrame({0x7E8, false, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4, 0xAA}}, 1715000000, 123456),
         "< frame 7E8 1715000000.123456 065003003201F4AA >"},
        {sc::FormatFrame({0x12, false, {0x01}}, 0, 7), "< frame 012 0.000007 01 >"},
        {sc::FormatFrame({0x7E0, true, {0xAB, 0xCD}}, 5, 0), "< frame 000007E0 5.000000 ABCD >"},
        {sc::FormatFrame({0x18DAF110, true, {}}, 1, 999999), "< frame 18DAF110 1.999999  >"},
        {sc::FormatPdu({0x62, 0xF1, 0x90}, 1417687245, 814579), "< pdu 1417687245.814579 62F190 >"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(SocketcandAnswers, FrameReadsBackAsSent) {
    // The identifier of a frame the server writes reads back in the same format.
    const sc::CanFrame frames[] = {{0x000, false, {}}, {0x7FF, false, {1}}, {0x7E0, true, {2}},
                                   {0x000, true, {}}, {0x1FFFFFFF, true, {3, 4, 5, 6, 7, 8, 9, 10}}};
    // The number of digits is all that tells the two formats apart in the text: 0x000 is written
    // "000" as an 11-bit and "00000000" as a 29-bit identifier, and ParseCanId has to recover the
    // flag from that.
    for (const sc::CanFrame& f : frames) {
        const std::string text = sc::FormatFrame(f, 0, 0);
        // "< frame " is 8 characters long, so the identifier starts at index 8 and runs to the
        // next blank. In "< frame 7FF 0.000000 01 >" that blank is at 11, which gives the three
        // characters "7FF".
        const std::string id = text.substr(8, text.find(' ', 8) - 8);
        uint32_t value = 0;
        bool extended = false;
        ASSERT_TRUE(sc::ParseCanId(id, &value, &extended)) << text;
        EXPECT_EQ(value, f.id) << text;
        EXPECT_EQ(extended, f.extended) << text;
    }
}

// High byte first, two bytes for 11 bits and four for 29. The flag decides the length, not the
// value: 0x7E0 as a 29-bit identifier gets two leading zero bytes.
TEST(SocketcandAnswers, HeaderOfIdentifier) {
    EXPECT_EQ(sc::Header(0x7E0, false), (Bytes{0x07, 0xE0}));
    EXPECT_EQ(sc::Header(0x7E0, true), (Bytes{0x00, 0x00, 0x07, 0xE0}));
    EXPECT_EQ(sc::Header(0x18DAF110, true), (Bytes{0x18, 0xDA, 0xF1, 0x10}));
}

}  // namespace
