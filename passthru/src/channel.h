#pragma once
// A connected channel as the parts of the pass-thru device share it: its device
// channel, its receive queue, its filters and periodic messages, and the
// protocol handler that gives its messages their meaning. Also the small
// helpers every part uses.

#include <j2534d/j2534.h>

#include "device_clock.h"
#include "passthru.h"

#include <zrbrivet/can.h>
#include <zrbrivet/zrbrivet.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace j2534d {

class Protocol;

// Context byte of the data frames this library transmits, so that the device's
// copies of them (loopback, periodic messages) are told apart from bus traffic,
// which the device delivers with context 0.
constexpr unsigned char kTxContext = 0xA5;
constexpr unsigned char kPeriodicContext = 0xA6;
constexpr const char* kConnectionLost = "the connection to the device is lost";
// Wait for device commands.
constexpr unsigned int kCommandTimeoutMs = 1000;

// A received message as the queue keeps it: PASSTHRU_MSG's RxStatus, time
// stamp and data (identifier first).
struct Message {
    unsigned long rxStatus = 0;
    unsigned long timestamp = 0;
    std::vector<unsigned char> data;
};

struct Channel {
    unsigned long id = 0;
    unsigned long protocol = 0;
    // The handler of the protocol and whether J1962_PINS selects the device channel.
    const Protocol* handler = nullptr;
    bool pinSelected = false;
    unsigned long flags = 0;
    // The device channel's rate: a channel of the other protocol family on the
    // same device channel changes it too.
    std::atomic<unsigned long> rate{0};
    unsigned char number = 0;  // device channel; 0 while a pin-selected channel has no pins
    unsigned long pins = 0;
    std::unique_ptr<zrChannel> device;
    std::unique_ptr<zrUSDT> transport;
    // Read by the receiving thread: set once the device channel is ready.
    std::atomic<bool> bound{false};
    std::atomic<bool> loopback{false};
    // Set under op when the channel is disconnected or the device closed: a
    // caller that found the channel before then gets nothing more from it.
    std::atomic<bool> gone{false};

    // ISO 15765: what the device's transport asks the ECU for when it receives
    // (block size, STmin, FC.WAIT frames its sender accepts), the
    // application's values for sending (0xFFFF: the ECU's flow control
    // decides), and the registration's padding code (0 none, 1 0x00 to 8 bytes).
    unsigned long blockSize = 0, stMin = 0, waitFrames = 0;
    unsigned long blockSizeTx = 0xFFFF, stMinTx = 0xFFFF;
    unsigned char pad = 0;

    struct Filter {
        unsigned long id = 0;
        unsigned long type = 0;
        std::vector<unsigned char> mask, pattern, flow;
        // A flow control filter's identifiers are 29-bit.
        bool extended = false;
    };
    std::vector<Filter> filters;
    std::vector<std::unique_ptr<zrFilter>> deviceFilters;
    // The pass and block filters as the receiving thread applies them (under
    // queueMutex): the device's filters cannot tell the two frame formats
    // apart, so what they let through is decided here.
    std::shared_ptr<const std::vector<Filter>> rxFilters;
    unsigned long nextFilterId = 1;

    struct Periodic {
        unsigned long id = 0;
        std::unique_ptr<zrSchedule> schedule;
    };
    std::vector<Periodic> periodic;
    unsigned long nextPeriodicId = 1;

    // Device commands of this channel, one at a time.
    std::mutex op;
    // The receive queue.
    std::mutex queueMutex;
    std::condition_variable arrived;
    std::deque<Message> queue;
    bool overflowed = false;
    bool closed = false;
    // The connection to the device is lost: nothing more comes.
    bool lost = false;
    // The copy of an ISO 15765 message being sent, queued once the device took
    // it, or before anything the device delivers meanwhile (its answer), so
    // that the copy comes first without the queue being held while sending.
    std::optional<Message> pendingEcho;
    std::atomic<uint64_t> delivered{0};
    // Received messages longer than the protocol carries, dropped.
    std::atomic<uint64_t> dropped{0};
    // Readers waiting in PassThruReadMsgs.
    std::atomic<int> waiting{0};

    // Whether the channel receives messages of this format: both with
    // CAN_ID_BOTH, otherwise the one its CAN_29BIT_ID flag names.
    bool Takes(bool extended) const { return (flags & CAN_ID_BOTH) || extended == ((flags & CAN_29BIT_ID) != 0); }

    // Queues a message; the caller holds queueMutex and notifies afterwards.
    void PushLocked(Message m) {
        if (closed) return;
        if (pendingEcho) {
            Message echo = std::move(*pendingEcho);
            pendingEcho.reset();
            PushLocked(std::move(echo));
        }
        ++delivered;
        if (queue.size() >= PassThru::kRxQueueLimit) {
            queue.pop_front();
            overflowed = true;
        }
        queue.push_back(std::move(m));
    }
    void Push(Message m) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            PushLocked(std::move(m));
        }
        arrived.notify_all();
    }
};

// Whether the pass and block filters let a received message (the identifier
// as 4 bytes, then the data) through: no block filter matches it and a pass
// filter does. No filters: nothing passes.
bool Passes(const std::vector<Channel::Filter>* filters, const std::vector<unsigned char>& data);

// What a part that does not write LastError itself answers with: STATUS_NOERROR,
// or a J2534 status and the text PassThru fails with.
struct Result {
    long code = STATUS_NOERROR;
    std::string text;
    bool Ok() const { return code == STATUS_NOERROR; }
};
inline Result Refuse(long code, std::string text) { return Result{code, std::move(text)}; }

// "status 6: invalid parameter(s): ...": the code first, so that a text cut
// to fit PassThruGetLastError keeps it.
inline std::string StatusOf(const zrBrivetLibObject& o) {
    unsigned int code = 0;
    char text[128] = {};
    o.GetLastOpStatus(&code, text, 126);
    std::string detail = text;
    while (!detail.empty() && (detail.back() == ' ' || detail.back() == ':')) detail.pop_back();
    return "status " + std::to_string(code) + (detail.empty() ? "" : ": " + detail);
}

inline uint32_t Id32(const unsigned char* d) {
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
}

// The identifier of an application's message: its first 4 bytes, in the
// format its CAN_29BIT_ID flag names.
inline zrcan::Id IdOf(const unsigned char* data, unsigned long txFlags) {
    return zrcan::Id{Id32(data), (txFlags & CAN_29BIT_ID) != 0};
}

// The application's form of an identifier: 4 bytes, most significant first.
inline void PutId32(uint32_t v, unsigned char* out) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

inline std::string Hex32(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

}  // namespace j2534d
