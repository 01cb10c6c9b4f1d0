#pragma once
// ISO 15765-2 on a simulated CAN bus: the frames (single, first, consecutive,
// flow control), padding, and the two halves every node that speaks it runs,
// a sender that segments one message under the receiver's flow control and a
// receiver that collects one. The nodes are the simulated ECUs and the
// device's transport service (channels.cpp); the halves only say which frames
// go on the bus, the channel model puts them there.
#include <brivetsim/channels.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace brivetsim::isotp {

using Clock = std::chrono::steady_clock;

// Frame kinds: the high nibble of the first data byte.
enum : uint8_t { kSingle = 0, kFirst = 1, kConsecutive = 2, kFlow = 3 };
// Flow status: the low nibble of a flow control frame.
enum : uint8_t { kContinue = 0, kWait = 1, kOverflow = 2 };

// Data bytes of a classic CAN frame, and what a single frame carries.
constexpr size_t kFrameBytes = 8;
constexpr size_t kSingleMax = 7;
// Longest message: the 12-bit length of a first frame.
constexpr size_t kMessageMax = 4095;
// How long a sender waits for flow control before it gives up (N_Bs).
constexpr std::chrono::milliseconds kFlowTimeout{1000};

// The spacing an STmin byte asks for: 00-7F milliseconds, F1-F9 100-900
// microseconds; a reserved value counts as the longest, 127 ms.
std::chrono::microseconds Stmin(uint8_t code);

// A frame's data padded per a registration's padding code: 0 as it is, 1 to 8
// bytes with 00, 2 with AA, 3 with 55.
std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, uint8_t padCode);

std::vector<uint8_t> FlowControl(uint8_t status, uint8_t blockSize, uint8_t stmin);

// A frame a node puts on the bus: its identifier (header bytes) and data, unpadded.
using Emit = std::function<void(const std::vector<uint8_t>& header, std::vector<uint8_t> data)>;

// Starts sending a message on header: a single frame when it fits (and the
// sender is done), else a first frame, after which the sender waits for flow
// control. False when the message is empty or longer than kMessageMax.
bool Start(SimIsoTpSender& s, const std::vector<uint8_t>& header, std::vector<uint8_t> message,
           Clock::time_point now, const Emit& emit);
// A flow control frame (its data) for a sender that waits for one: continue
// sends consecutive frames as the block size and STmin allow, wait is counted
// against waitLimit, overflow or anything else ends the transfer.
void OnFlowControl(SimIsoTpSender& s, const uint8_t* data, size_t n, unsigned waitLimit,
                   Clock::time_point now, const Emit& emit);
// Sends the consecutive frames that are due at now: all that the block allows
// without STmin, one with it (the next one becomes due STmin later). A sender
// that waits for flow control and timesOut gives up at its due time.
void Continue(SimIsoTpSender& s, Clock::time_point now, const Emit& emit);
// Whether a pacer has to come back to the sender, and when.
bool Pending(const SimIsoTpSender& s);

// What a receiver does with a frame on its identifier.
struct Received {
    bool complete = false;               // message holds a whole message
    std::vector<uint8_t> message;
    bool sendFlowControl = false;        // send flow control (continue) now
};
// A single, first or consecutive frame (its data) for the receiver; blockSize
// is the receiver's own, for when to send flow control again.
Received Receive(SimIsoTpReceiver& r, const uint8_t* data, size_t n, uint8_t blockSize);

}  // namespace brivetsim::isotp
