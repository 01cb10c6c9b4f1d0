/*
 * Pins down the wire layout, length arithmetic, size limits and status codes of the frame classes.
 * Typed frames are filled through their setters and then compared as raw bytes or read back
 * through getters. Received frames are imitated by putting arbitrary body bytes into a zrMiscFrame
 * and assigning it to another frame class, which takes over the bytes unchanged. The limits follow
 * from a buffer of 7192 bytes, an 8-byte header plus 7184 body bytes, and refused setters are
 * expected to leave the earlier contents in place.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/case_name.h"
#include "support/status.h"

namespace {

using zrtest::Bytes;
using zrtest::StatusOf;
using zrtest::StatusText;

// Opens the protected buffer accessors for inspection.
template <class F>
struct Open : F {
    using F::operator=;
    using F::Buffer;
    using F::Length;
    using F::SetLength;
};

// The buffer and length accessors are protected, so the frame is first assigned into an
// Open<zrFrame>. The result covers the frame length, pad bytes included, and not the whole buffer.
Bytes WireOf(const zrFrame& f) {
    Open<zrFrame> o;
    o = f;
    return Bytes(o.Buffer(), o.Buffer() + o.Length());
}

// Byte images of freshly built frames, with source and destination set so
// that every header byte is defined.
struct ImageCase {
    const char* name;
    std::function<zrFrame()> build;
    Bytes expected;
};

// Returns the same class it was given, so the caller can go on using setters of the derived type.
// The four values become the first four wire bytes, 3 9 1 2.
template <class F>
F Addressed(F f) {
    f.SetSrc(3);
    f.SetSrcChannel(9);
    f.SetDest(1);
    f.SetDestChannel(2);
    return f;
}

// Prints just the name, as the build function has no useful printed form.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class FrameImage : public testing::TestWithParam<ImageCase> {};

TEST_P(FrameImage, MatchesWireBytes) {
    EXPECT_EQ(WireOf(GetParam().build()), GetParam().expected);
}

const unsigned char kFive[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// In every image bytes 0 to 3 are the addresses, 4 and 5 the data length with the high byte first,
// 6 the frame type and 7 zero. The body follows, padded to a multiple of four.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameImage,
    testing::Values(
        ImageCase{"generic", [] { return Addressed(zrFrame()); }, {3, 9, 1, 2, 0, 0, 0, 0}},
        ImageCase{"command", [] { return zrFrame(Addressed(zrCmdFrame())); }, {3, 9, 1, 2, 0, 4, 1, 0, 0, 0, 0, 0}},
        ImageCase{"command_id_context",
                  [] {
                      zrCmdFrame c = Addressed(zrCmdFrame());
                      c.SetCmdID(0x40);
                      c.SetContext(0x11);
                      return zrFrame(c);
                  },
                  {3, 9, 1, 2, 0, 4, 1, 0, 0x40, 0x11, 0, 0}},
        ImageCase{"command_five_bytes",
                  [] {
                      zrCmdFrame c = Addressed(zrCmdFrame());
                      c.SetCmdID(0x41);
                      // The data length counts the four fixed command bytes as well: 4 + 5 = 9.
                      c.SetCmdData(kFive, 5);
                      return zrFrame(c);
                  },
                  // data length 9, frame length 20: three pad bytes follow (zero in a new buffer)
                  {3, 9, 1, 2, 0, 9, 1, 0, 0x41, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0, 0}},
        ImageCase{"command_data_removed",
                  [] {
                      zrCmdFrame c = Addressed(zrCmdFrame());
                      c.SetCmdData(kFive, 5);
                      // A null pointer with size 0 removes the data. The data length drops from 9
                      // back to 4, so the old bytes fall outside the frame and the image equals
                      // that of a plain command.
                      c.SetCmdData(nullptr, 0);
                      return zrFrame(c);
                  },
                  {3, 9, 1, 2, 0, 4, 1, 0, 0, 0, 0, 0}},
        ImageCase{"response", [] { return zrFrame(Addressed(zrRespFrame())); },
                  {3, 9, 1, 2, 0, 8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        ImageCase{"event", [] { return zrFrame(Addressed(zrEventFrame())); },
                  {3, 9, 1, 2, 0, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        ImageCase{"misc_empty", [] { return zrFrame(Addressed(zrMiscFrame())); }, {3, 9, 1, 2, 0, 0, 5, 0}},
        ImageCase{"misc_three",
                  [] {
                      zrMiscFrame m = Addressed(zrMiscFrame());
                      m.SetData(kFive, 3);
                      return zrFrame(m);
                  },
                  {3, 9, 1, 2, 0, 3, 5, 0, 0xA1, 0xA2, 0xA3, 0}},
        ImageCase{"text_hi",
                  [] {
                      zrTextFrame tf = Addressed(zrTextFrame());
                      // The terminating zero is part of the data, so two characters give a data
                      // length of 3 and one pad byte follows.
                      tf.SetData("hi");
                      return zrFrame(tf);
                  },
                  {3, 9, 1, 2, 0, 3, 6, 0, 'h', 'i', 0, 0}},
        ImageCase{"data_full",
                  [] {
                      zrDataFrame d = Addressed(zrDataFrame());
                      // The lengths must precede SetPayload, which takes no size and relies on
                      // them: 4 + 3 + 1 = 8 bytes are copied.
                      d.SetHeaderLength(4);
                      d.SetDataLength(3);
                      d.SetExtraLength(1);
                      d.SetHeaderBits(29);
                      d.SetMode(2);
                      d.SetPriority(6);
                      d.SetErrorStatus(0x80);
                      d.SetContext(0x33);
                      const unsigned char payload[] = {0x18, 0xDA, 0xF1, 0x10, 1, 2, 3, 0xEE};
                      d.SetPayload(payload);
                      return zrFrame(d);
                  },
                  // header length 4, bits 29, data length 0x0003, extra 1, mode 2, prio 6, err 0x80,
                  // timestamp 0 (new buffer), context 0x33, payload; data length 24, frame length 32
                  {3, 9, 1, 2, 0, 24, 3, 0, 4, 29, 0, 3, 1, 2, 6, 0x80, 0, 0, 0, 0, 0x33, 0, 0, 0,
                   0x18, 0xDA, 0xF1, 0x10, 1, 2, 3, 0xEE}}),
    zrtest::CaseName());

// The frame length is 8 plus the data length rounded up to a multiple of four. Five data bytes
// occupy eight, giving 16; 7167 rounds up to 7168, giving 7176, the same as 7168 itself.
TEST(Frame, PaddedLengthRule) {
    struct Case {
        unsigned short dataLength;
        size_t frameLength;
    } cases[] = {{0, 8}, {1, 12}, {4, 12}, {5, 16}, {8, 16}, {7167, 7176}, {7168, 7176}};
    for (const auto& c : cases) {
        zrMiscFrame m;
        std::vector<unsigned char> data(c.dataLength, 0x5A);
        ASSERT_TRUE(m.SetData(data.data(), data.size()));
        Open<zrFrame> o;
        // Assigning to the opened base class gives access to Length() without changing the frame's
        // bytes.
        o = m;
        EXPECT_EQ(o.Length(), c.frameLength) << "data length " << c.dataLength;
    }
}

TEST(Frame, CmdDataLengthsAndCapacity) {
    Open<zrCmdFrame> c;
    EXPECT_EQ(c.Length(), 12u);
    // One byte more than a command can carry, so that the same array serves the accepted and the
    // refused call.
    std::vector<unsigned char> data(7181, 0x77);
    ASSERT_TRUE(c.SetCmdData(data.data(), 5));
    unsigned short dl = 0;
    c.GetDataLength(&dl);
    EXPECT_EQ(dl, 9);
    EXPECT_EQ(c.Length(), 20u);

    // The command fills the buffer exactly: 7180 + 4 fixed bytes = 7184, and with the 8-byte
    // header 7192.
    ASSERT_TRUE(c.SetCmdData(data.data(), 7180));
    c.GetDataLength(&dl);
    EXPECT_EQ(dl, 7184);
    EXPECT_EQ(c.Length(), 7192u);

    // Taken after the largest accepted command, so the later comparison shows that the refused
    // call changed neither the header nor any data byte.
    const Bytes before = WireOf(c);
    EXPECT_FALSE(c.SetCmdData(data.data(), 7181));
    EXPECT_EQ(StatusOf(c).code, 6u);
    EXPECT_EQ(WireOf(c), before);
}

TEST(Frame, DataFrameLengthSetters) {
    Open<zrDataFrame> d;
    EXPECT_EQ(d.Length(), 24u);
    ASSERT_TRUE(d.SetHeaderLength(4));
    ASSERT_TRUE(d.SetDataLength(8));
    ASSERT_TRUE(d.SetExtraLength(0));
    unsigned short hdl = 0;
    // The qualification matters: the plain GetDataLength of a data frame reads the length field
    // inside its body, while the base version reads the header's data length. Here that is 16
    // fixed bytes + 4 + 8 = 28.
    d.zrFrame::GetDataLength(&hdl);
    EXPECT_EQ(hdl, 28);
    EXPECT_EQ(d.Length(), 36u);

    // Header, data and extra bytes together may reach 7168. With a 4-byte header, 7165 gives 7169
    // and is refused, while 7164 below just fits.
    EXPECT_FALSE(d.SetDataLength(7165));
    EXPECT_EQ(StatusOf(d).code, 8u);
    EXPECT_EQ(StatusText(d), "invalid length field");
    unsigned short dl = 0;
    d.GetDataLength(&dl);
    EXPECT_EQ(dl, 8);
    EXPECT_EQ(d.Length(), 36u);

    EXPECT_TRUE(d.SetDataLength(7164));
    // A setter that succeeds clears the status left by the earlier refusal.
    EXPECT_EQ(StatusOf(d).code, 0u);
    d.GetDataLength(&dl);
    EXPECT_EQ(dl, 7164);
    EXPECT_EQ(d.Length(), 8u + 16u + 7168u);

    // The payload is already at its limit, so one more header byte or one extra byte is refused
    // and the old lengths stay.
    EXPECT_FALSE(d.SetHeaderLength(5));
    EXPECT_FALSE(d.SetExtraLength(1));
    unsigned char h = 0, e = 9;
    d.GetHeaderLength(&h);
    d.GetExtraLength(&e);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(e, 0);
}

TEST(Frame, DataPayloadRoundTrip) {
    zrDataFrame d;
    d.SetHeaderLength(2);
    d.SetDataLength(3);
    d.SetExtraLength(2);
    const unsigned char in[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(d.SetPayload(in));
    unsigned char out[9] = {};
    // The lengths add up to 2 + 3 + 2 = 7, so index 7 is the first byte GetPayload must not touch.
    out[7] = 0xCC;
    d.GetPayload(out);
    EXPECT_EQ(std::memcmp(in, out, 7), 0);
    EXPECT_EQ(out[7], 0xCC);
}

// A frame whose body claims lengths beyond the buffer (as a peer could send)
// never makes a reader or writer pass the buffer.
TEST(Frame, ClaimedLengthsBeyondBufferAreBounded) {
    zrMiscFrame raw;
    unsigned char body[16] = {255, 0, 0xFF, 0xFF, 255};  // header 255, data 65535, extra 255
    raw.SetData(body, sizeof body);
    zrDataFrame d;
    d = raw;
    // Larger than the claimed 255 + 65535 + 255 = 66045 bytes, so the test's own memory suffices
    // whatever length the frame classes go by.
    std::vector<unsigned char> sink(70000, 0);
    d.GetPayload(sink.data());
    EXPECT_FALSE(d.SetPayload(sink.data()));
    EXPECT_EQ(StatusOf(d).code, 6u);

    zrFrame g;
    // Sets the header's length field to far more than the body can hold. Assigning g to the other
    // classes below carries this claim along.
    g.SetDataLength(0xFFFF);
    zrRespFrame r;
    r = g;
    size_t got = 0;
    r.GetRespData(sink.data(), sink.size(), &got);
    // Responses and events have eight fixed bytes ahead of their data, so the bounded count is
    // 7184 - 8. A misc frame has none and yields the full 7184.
    EXPECT_EQ(got, 7184u - 8u);
    zrMiscFrame m;
    m = g;
    m.GetData(sink.data(), sink.size(), &got);
    EXPECT_EQ(got, 7184u);
    zrEventFrame ev;
    ev = g;
    ev.GetData(sink.data(), sink.size(), &got);
    EXPECT_EQ(got, 7184u - 8u);
}

TEST(Frame, TextLimits) {
    Open<zrTextFrame> t;
    // 7167 characters and their terminating zero make 7168, the largest text accepted. One
    // character more is refused, and the old text can still be read.
    EXPECT_TRUE(t.SetData(std::string(7167, 'x')));
    unsigned short dl = 0;
    t.GetDataLength(&dl);
    EXPECT_EQ(dl, 7168);
    EXPECT_EQ(t.Length(), 7176u);
    EXPECT_FALSE(t.SetData(std::string(7168, 'y')));
    EXPECT_EQ(StatusOf(t).code, 8u);
    std::string back;
    t.GetData(&back);
    EXPECT_EQ(back, std::string(7167, 'x'));
}

// A larger buffer is filled up with zeros, one of exactly the text's size gets no terminator, and
// a smaller one receives the leading characters. The '#' fill shows which bytes were written.
TEST(Frame, TextGetDataHasStrncpySemantics) {
    zrTextFrame t;
    t.SetData("hello");
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    t.GetData(buf, 8);
    EXPECT_EQ(std::memcmp(buf, "hello\0\0\0", 8), 0);
    std::memset(buf, '#', sizeof buf);
    t.GetData(buf, 5);
    EXPECT_EQ(std::memcmp(buf, "hello###", 8), 0);  // not terminated when full
    std::memset(buf, '#', sizeof buf);
    t.GetData(buf, 3);
    EXPECT_EQ(std::memcmp(buf, "hel#####", 8), 0);
}

// A text frame as it arrives: body bytes (pad bytes included) and the header's
// data length, taken into an object that already held another text.
struct ReceivedTextCase {
    const char* name;
    std::string held;        // what the receiving object held before
    std::string body;        // the body bytes on the wire, pad bytes included
    unsigned short length;   // the header's data length
    std::string expected;    // the text read back
};

std::ostream& operator<<(std::ostream& out, const ReceivedTextCase& c) { return out << c.name; }

class ReceivedText : public ::testing::TestWithParam<ReceivedTextCase> {
protected:
    // The frame as the receive path copies it in: whole padded body, then the header's data length.
    static zrTextFrame Receive(const ReceivedTextCase& c) {
        // The old text goes in first so that, after the shorter frame is assigned, any of its
        // characters still lying in the buffer would be noticed if the reader ran past the data
        // length.
        zrTextFrame t;
        EXPECT_TRUE(t.SetData(c.held));
        zrMiscFrame wire;
        EXPECT_TRUE(wire.SetData(reinterpret_cast<const unsigned char*>(c.body.data()), c.body.size()));
        // A zrMiscFrame marks itself as type 5, so the type has to be set to 6 for a text frame.
        wire.SetFrameType(6);
        // Has to come after SetData, which stores the body size as the data length. For the body
        // "ABCD" that would be 4, and this call lowers it to 3, making 'D' a pad byte.
        wire.SetDataLength(c.length);
        t = wire;
        return t;
    }
};

TEST_P(ReceivedText, EndsAtTheDataLengthOrAnEarlierZero) {
    const ReceivedTextCase& c = GetParam();
    const zrTextFrame t = Receive(c);
    // A non-empty start value proves that an empty text is really written to the string.
    std::string text = "unchanged";
    t.GetData(&text);
    EXPECT_EQ(text, c.expected);

    // The buffer form: the text, then zeros to the end of the buffer.
    std::vector<char> wide(c.expected.size() + 4, '#');
    // The buffer is four bytes longer than the text, so exactly four zeros must follow it.
    t.GetData(wide.data(), wide.size());
    EXPECT_EQ(std::string(wide.data(), wide.size()), c.expected + std::string(4, '\0'));
    // A buffer one short of the text is filled and not terminated.
    if (!c.expected.empty()) {
        // For "ABC" the storage is "###!" and GetData is told 2. The result must be "AB#!", with
        // the byte after the claimed size untouched.
        std::vector<char> narrow(c.expected.size(), '#');
        narrow.push_back('!');
        t.GetData(narrow.data(), c.expected.size() - 1);
        EXPECT_EQ(std::string(narrow.data(), c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
        EXPECT_EQ(narrow[c.expected.size() - 1], '#');
    }
}

// The rows vary where the text ends. In EarlierZero the length is 6 but a zero at index 2 cuts the
// text to "AB"; in NoZeroOverLongerOldText no zero arrives, so the length 4 alone must stop the
// reader before the old digits. Bodies with embedded zeros pass an explicit size to std::string,
// which would otherwise stop at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Frame, ReceivedText,
    ::testing::Values(
        ReceivedTextCase{"PadByteAfterText", "", "ABCD", 3, "ABC"},
        ReceivedTextCase{"NoZeroOverLongerOldText", "0123456789", "ABCD", 4, "ABCD"},
        ReceivedTextCase{"EmptyOverOldText", "XYZ", "", 0, ""},
        ReceivedTextCase{"EmptyWithPadBytes", "XYZ", "QRS", 0, ""},
        ReceivedTextCase{"TerminatedTextInLength", "0123456789", std::string("hi\0!", 4), 3, "hi"},
        ReceivedTextCase{"EarlierZero", "", std::string("AB\0CD\0\0\0", 8), 6, "AB"},
        ReceivedTextCase{"ZeroFirst", "old", std::string("\0ABC", 4), 4, ""},
        ReceivedTextCase{"LengthInsidePadding", "0123456789", "ABCDEFG", 5, "ABCDE"}),
    zrtest::CaseName());

// A data length beyond the buffer (as a peer could claim) reads no further than the buffer.
TEST(Frame, TextWithLengthBeyondBufferIsBounded) {
    zrMiscFrame wire;
    const std::string body(7168, 'x');
    ASSERT_TRUE(wire.SetData(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    Open<zrTextFrame> t;
    t = wire;
    t.SetDataLength(0xFFFF);
    // Fill the rest of the buffer, the part no frame of this length covers.
    std::memset(t.Buffer() + 8 + body.size(), 'y', 7184 - body.size());
    std::string text;
    t.GetData(&text);
    // Neither the body nor the fill holds a zero, so the end of the buffer is what stops the
    // reader: 7168 'x' and 16 'y'.
    EXPECT_EQ(text.size(), 7184u);
    EXPECT_EQ(text.substr(0, 7168), body);
}

TEST(Frame, MiscLimits) {
    std::vector<unsigned char> data(7169, 1);
    Open<zrMiscFrame> m;
    // A misc body has no fixed part, so the whole 7168 is available for data.
    EXPECT_TRUE(m.SetData(data.data(), 7168));
    EXPECT_EQ(m.Length(), 7176u);
    EXPECT_FALSE(m.SetData(data.data(), 7169));
    EXPECT_EQ(StatusOf(m).code, 8u);
    EXPECT_EQ(m.Length(), 7176u);
    // Size 0 is valid: it leaves a bare 8-byte header and also clears status 8 from the refused
    // call.
    EXPECT_TRUE(m.SetData(data.data(), 0));
    EXPECT_EQ(m.Length(), 8u);
    EXPECT_EQ(StatusOf(m).code, 0u);
}

TEST(Frame, MiscGetDataTakesSmallerOfMaxAndLength) {
    zrMiscFrame m;
    const unsigned char in[6] = {9, 8, 7, 6, 5, 4};
    m.SetData(in, 6);
    unsigned char out[6] = {};
    size_t got = 0;
    m.GetData(out, 4, &got);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::memcmp(out, in, 4), 0);
    // Asking for more than the frame holds reports the actual 6 bytes, not the requested 100.
    m.GetData(out, 100, &got);
    EXPECT_EQ(got, 6u);
}

TEST(Frame, EqualityComparesFrameBytesIncludingPadding) {
    zrMiscFrame a, b;
    const unsigned char one[1] = {1};
    a.SetData(one, 1);
    b.SetData(one, 1);
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a == b);
    // Different pad byte: write 2 bytes, then shrink the header to 1 byte of data.
    const unsigned char two[2] = {1, 0x55};
    b.SetData(two, 2);
    // The base setter changes the header field and leaves the body alone. Both frames now state
    // one data byte and span 12 bytes, but the second body byte is 0 in a and 0x55 in b.
    b.zrFrame::SetDataLength(1);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
}

TEST(Frame, CopyConstructionResetsStatusAssignmentKeepsIt) {
    zrMiscFrame failed;
    std::vector<unsigned char> data(7169, 0);
    failed.SetData(data.data(), data.size());
    ASSERT_EQ(StatusOf(failed).code, 8u);
    zrMiscFrame copy(failed);
    EXPECT_EQ(StatusOf(copy).code, 0u);
    // Equality looks at frame bytes and not at the status, so the two are equal even though one
    // reports 8 and the other 0.
    EXPECT_EQ(copy, failed);

    zrMiscFrame target;
    target.SetData(data.data(), data.size());  // target status 8
    zrMiscFrame ok;
    ok.SetData(data.data(), 3);
    // Assignment takes over the bytes of ok, while target goes on reporting its own earlier
    // failure.
    target = ok;
    EXPECT_EQ(StatusOf(target).code, 8u);
    EXPECT_EQ(target, ok);
}

// For frames a move behaves as a copy: the source keeps its bytes and can still be read
// afterwards.
TEST(Frame, MoveKeepsSourceBytes) {
    zrTextFrame t;
    t.SetData("keep");
    const Bytes before = WireOf(t);
    zrTextFrame moved(std::move(t));
    EXPECT_EQ(WireOf(moved), before);
    EXPECT_EQ(WireOf(t), before);
    zrTextFrame assigned;
    assigned = std::move(moved);
    EXPECT_EQ(WireOf(assigned), before);
    EXPECT_EQ(WireOf(moved), before);
}

TEST(Frame, AnyFrameAssignsToAnyClassAndReportsBufferType) {
    zrEventFrame ev;
    zrRespFrame r;
    // The type is a byte in the buffer and is copied with the rest. The zrRespFrame object
    // therefore reports 4, an event, instead of the 2 it was created with.
    r = ev;
    unsigned char type = 0;
    r.GetFrameType(&type);
    EXPECT_EQ(type, 4);
    const zrFrame& asBase = r;
    asBase.GetFrameType(&type);
    EXPECT_EQ(type, 4);
}

TEST(Frame, SetLengthBounds) {
    Open<zrFrame> f;
    // 7192 is the whole buffer, header included. One more is refused and the length stays as it
    // was.
    EXPECT_TRUE(f.SetLength(7192));
    EXPECT_EQ(f.Length(), 7192u);
    EXPECT_FALSE(f.SetLength(7193));
    EXPECT_EQ(StatusOf(f).code, 6u);
    EXPECT_EQ(StatusText(f), "invalid parameter(s)");
    EXPECT_EQ(f.Length(), 7192u);
}

TEST(Frame, ResponseAndEventAccessorsReadBigEndian) {
    zrMiscFrame raw;
    // Responses and events share this layout: byte 0 is the command or event id, byte 1 the
    // context, bytes 4 to 7 a 32-bit number with the high byte first, and data starts at byte 8.
    // Ten bytes thus leave two of data.
    const unsigned char body[] = {0x40, 0x07, 0, 0, 0x00, 0x01, 0x02, 0x03, 0xAA, 0xBB};
    raw.SetData(body, sizeof body);
    zrRespFrame r;
    r = raw;
    unsigned char cmd = 0, ctx = 0;
    unsigned int rc = 0;
    r.GetCmd(&cmd);
    r.GetContext(&ctx);
    r.GetReturnCode(&rc);
    EXPECT_EQ(cmd, 0x40);
    EXPECT_EQ(ctx, 7);
    EXPECT_EQ(rc, 0x00010203u);
    unsigned char data[4] = {};
    size_t got = 0;
    r.GetRespData(data, sizeof data, &got);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_EQ(data[1], 0xBB);

    zrEventFrame e;
    e = raw;
    unsigned char id = 0;
    unsigned int ts = 0;
    e.GetEventId(&id);
    e.GetContext(&ctx);
    e.GetTimestamp(&ts);
    EXPECT_EQ(id, 0x40);
    EXPECT_EQ(ctx, 7);
    EXPECT_EQ(ts, 0x00010203u);

    zrMiscFrame shortRaw;
    // Six bytes do not even cover the eight fixed ones. The count must be 0; an unsigned 6 - 8
    // would wrap to a huge value.
    shortRaw.SetData(body, 6);
    r = shortRaw;
    r.GetRespData(data, sizeof data, &got);
    EXPECT_EQ(got, 0u);
}

TEST(Frame, DataTimestampAndDataLengthAreBigEndian) {
    zrMiscFrame raw;
    // Within a data frame's body the data length sits at offset 2, the timestamp at 8 and the
    // context at 12.
    const unsigned char body[16] = {0, 0, 0x12, 0x34, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x5C};
    raw.SetData(body, sizeof body);
    zrDataFrame d;
    d = raw;
    unsigned short dl = 0;
    unsigned int ts = 0;
    unsigned char ctx = 0;
    d.GetDataLength(&dl);
    d.GetTimestamp(&ts);
    d.GetContext(&ctx);
    EXPECT_EQ(dl, 0x1234);
    EXPECT_EQ(ts, 0xDEADBEEFu);
    EXPECT_EQ(ctx, 0x5C);
}

TEST(Frame, VersionText) {
    char two[2] = {'x', 'x'};
    // Two bytes hold '5' and a terminator, so the version is cut short but still terminated,
    // unlike a text frame's buffer form. With size 0 nothing is written.
    zrLibGetVersion(two, 2);
    EXPECT_EQ(two[0], '5');
    EXPECT_EQ(two[1], '\0');
    char none = 'n';
    zrLibGetVersion(&none, 0);
    EXPECT_EQ(none, 'n');
    std::string v;
    zrLibGetVersion(&v);
    EXPECT_EQ(v, "5.0");
}

}  // namespace
