// ISO 15765-2 segmentation and reassembly for the simulated bus (transport.h).
#include "transport.h"

#include <algorithm>

namespace brivetsim::isotp {

std::chrono::microseconds Stmin(uint8_t code) {
    if (code <= 0x7F) return std::chrono::milliseconds(code);
    // Code F3 gives 100 * 3 = 300 microseconds. What both ranges leave over, 80 to F0 and FA to
    // FF, falls through to the 127 ms below.
    if (code >= 0xF1 && code <= 0xF9) return std::chrono::microseconds(100 * (code - 0xF0));
    return std::chrono::milliseconds(0x7F);
}

std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, uint8_t padCode) {
    static constexpr uint8_t kFill[] = {0x00, 0x00, 0xAA, 0x55};
    // Only the two low bits of padCode select the fill, so 5 acts as 1. The size check keeps
    // resize from cutting longer data.
    if ((padCode & 3) != 0 && bytes.size() < kFrameBytes) bytes.resize(kFrameBytes, kFill[padCode & 3]);
    return bytes;
}

std::vector<uint8_t> FlowControl(uint8_t status, uint8_t blockSize, uint8_t stmin) {
    return {static_cast<uint8_t>((kFlow << 4) | (status & 0x0F)), blockSize, stmin};
}

namespace {

// When the next consecutive frame may go: STmin after the last one, and a
// microsecond more, which the truncation of two microsecond stamps may take.
Clock::time_point NextAfter(const SimIsoTpSender& s) {
    // Needs lastConsecutive to be set: OnFlowControl tests it before the call, and Continue has
    // just assigned it.
    if (s.stmin.count() == 0) return *s.lastConsecutive;
    return *s.lastConsecutive + s.stmin + std::chrono::microseconds(1);
}

}  // namespace

bool Start(SimIsoTpSender& s, const std::vector<uint8_t>& header, std::vector<uint8_t> message,
           Clock::time_point now, const Emit& emit) {
    if (message.empty() || message.size() > kMessageMax) return false;
    // Drops a transfer still under way, even when the new message fits a single frame. A message
    // refused above leaves that transfer running.
    s = SimIsoTpSender{};
    s.header = header;
    if (message.size() <= kSingleMax) {
        std::vector<uint8_t> single{static_cast<uint8_t>(message.size())};
        single.insert(single.end(), message.begin(), message.end());
        emit(header, std::move(single));
        return true;
    }
    // The length is split over two bytes: 300 is 0x12C and gives 11 2C. The kMessageMax check
    // keeps the high part within its nibble.
    std::vector<uint8_t> first{static_cast<uint8_t>((kFirst << 4) | (message.size() >> 8)),
                               static_cast<uint8_t>(message.size())};
    first.insert(first.end(), message.begin(), message.begin() + 6);
    // All state is set before emit runs, so flow control that arrives from within emit already
    // finds a waiting sender.
    s.active = true;
    s.data = std::move(message);
    s.sent = 6;
    s.sequence = 1;
    s.waiting = true;
    s.due = now + kFlowTimeout;
    emit(header, std::move(first));
    return true;
}

void OnFlowControl(SimIsoTpSender& s, const uint8_t* data, size_t n, unsigned waitLimit, Clock::time_point now,
                   const Emit& emit) {
    if (!s.active || !s.waiting || n < 3 || (data[0] >> 4) != kFlow) return;
    switch (data[0] & 0x0F) {
        case kContinue:
            s.waiting = false;
            // Each continue restarts the count, so waitLimit applies to waits in a row.
            s.waits = 0;
            s.blockLeft = data[1];
            // Block size 0 means no limit, which blockLeft alone could not tell from a used-up
            // block.
            s.limited = data[1] != 0;
            s.stmin = Stmin(data[2]);
            // STmin also holds across a block boundary, counted from the previous block's last
            // frame. The first block has no such frame and starts at once.
            s.due = s.lastConsecutive ? std::max(now, NextAfter(s)) : now;
            Continue(s, now, emit);
            return;
        case kWait:
            // With a limit of 2, two waits are borne and the third ends the transfer; with 0 the
            // first one does.
            if (++s.waits > waitLimit) {
                s.active = false;
                return;
            }
            s.due = now + kFlowTimeout;
            return;
        default:  // overflow, or a status ISO 15765-2 does not define: the transfer ends
            s.active = false;
            return;
    }
}

void Continue(SimIsoTpSender& s, Clock::time_point now, const Emit& emit) {
    if (!s.active) return;
    if (s.waiting) {
        if (s.timesOut && now >= s.due) s.active = false;
        return;
    }
    // Without STmin, due stays put and the loop runs to the end of the block or message. A 20-byte
    // message goes out as 6 + 7 + 7.
    while (now >= s.due) {
        const size_t n = std::min<size_t>(kSingleMax, s.data.size() - s.sent);
        std::vector<uint8_t> consecutive{static_cast<uint8_t>((kConsecutive << 4) | (s.sequence & 0x0F))};
        consecutive.insert(consecutive.end(), s.data.begin() + static_cast<long>(s.sent),
                           s.data.begin() + static_cast<long>(s.sent + n));
        s.sent += n;
        s.sequence = static_cast<uint8_t>((s.sequence + 1) & 0x0F);
        emit(s.header, std::move(consecutive));
        // Taken after the frame got its time stamp, so that the stamps show STmin too.
        s.lastConsecutive = Clock::now();
        // Tested before the block count, so a message that ends together with a block does not
        // wait for more flow control.
        if (s.sent >= s.data.size()) {
            s.active = false;
            return;
        }
        if (s.limited && --s.blockLeft == 0) {
            s.waiting = true;
            s.due = now + kFlowTimeout;
            return;
        }
        if (s.stmin.count() > 0) {
            s.due = NextAfter(s);
            return;
        }
    }
}

// A waiting sender that never times out needs no pacer, as only a flow control frame can move it
// on.
bool Pending(const SimIsoTpSender& s) { return s.active && (!s.waiting || s.timesOut); }

Received Receive(SimIsoTpReceiver& r, const uint8_t* data, size_t n, uint8_t blockSize) {
    Received out;
    if (n == 0) return out;
    switch (data[0] >> 4) {
        case kSingle: {
            const size_t length = data[0] & 0x0F;
            // A malformed single frame leaves a reassembly in progress alone, while a valid one
            // abandons it.
            if (length == 0 || length > kSingleMax || n < 1 + length) return out;
            r.active = false;
            out.complete = true;
            out.message.assign(data + 1, data + 1 + length);
            return out;
        }
        case kFirst: {
            if (n < 2) return out;
            const size_t length = (size_t{data[0] & 0x0Fu} << 8) | data[1];
            if (length <= kSingleMax) return out;  // a first frame for what a single frame holds
            r = SimIsoTpReceiver{};
            r.active = true;
            r.expected = length;
            r.data.assign(data + 2, data + std::min(n, size_t{2} + 6));
            r.sequence = 1;
            out.sendFlowControl = true;
            return out;
        }
        case kConsecutive: {
            if (!r.active) return out;
            if ((data[0] & 0x0F) != r.sequence) {  // a frame lost or out of order: the message is gone
                r.active = false;
                return out;
            }
            // Cuts padding off the last frame: with 10 bytes expected and 6 held, only 4 are
            // taken. An active receiver holds less than expected, so the subtraction cannot wrap.
            const size_t take = std::min(n - 1, r.expected - r.data.size());
            r.data.insert(r.data.end(), data + 1, data + 1 + take);
            r.sequence = static_cast<uint8_t>((r.sequence + 1) & 0x0F);
            if (r.data.size() >= r.expected) {
                r.active = false;
                out.complete = true;
                out.message = std::move(r.data);
                r.data.clear();
                return out;
            }
            // Reached only while bytes are still missing, so no flow control follows the last
            // frame.
            if (blockSize != 0 && ++r.blockCount >= blockSize) {
                r.blockCount = 0;
                out.sendFlowControl = true;
            }
            return out;
        }
        default: return out;
    }
}

}  // namespace brivetsim::isotp
