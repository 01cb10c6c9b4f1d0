#pragma once
// A protocol the pass-thru device carries: one handler per protocol family,
// one row per protocol id in the table (protocols/table.cpp). The channel,
// filter, periodic and configuration parts do what every protocol shares and
// ask the handler for the rest: what a connect may ask for, how a message
// goes out, which filters the channel takes and what the device needs for
// them, the parameters of its own. A new protocol is one handler file and one
// row.

#include "channel.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace j2534d {

class Protocol {
public:
    virtual ~Protocol() = default;

    // ---- connecting
    // The bits PassThruConnect's flags may hold.
    virtual unsigned long ConnectFlags() const = 0;
    // Whether a pin-selected channel may run at rate (checked before J1962_PINS
    // binds a device channel, whose presets decide then).
    virtual bool PinSelectedRate(unsigned long rate) const = 0;
    // What the protocol needs on the device channel once it is set up (a
    // transport registration); the channel is not bound when it fails.
    virtual Result Bind(Channel& ch) const = 0;
    // LOOPBACK on a bound channel (on is 0 or 1).
    virtual Result SetLoopback(Channel& ch, bool on) const = 0;

    // ---- receiving
    // Whether the channel's messages come from the device's transport (source
    // USDT) rather than as bus frames from the device channel.
    virtual bool ViaTransport() const = 0;
    // The largest message, identifier included.
    virtual size_t MaxMessage() const = 0;
    // The message of a data frame for the channel (at most MaxMessage bytes):
    // its identifier as 4 bytes, then the data; RxStatus CAN_29BIT_ID when the
    // frame holds a 29-bit identifier (a 4-byte header). False when the frame
    // holds no message of the protocol.
    virtual bool Decode(const zrDataFrame& frame, Message* m) const = 0;
    // Whether received messages go through the channel's pass and block filters.
    virtual bool Filtered() const = 0;

    // ---- transmitting
    // The TxFlags message `index` of PassThruWriteMsgs may hold.
    virtual Result CheckTxFlags(unsigned long txFlags, unsigned long index) const = 0;
    // Sends one checked message (protocol, flags, size and identifier are the
    // channel's): a refusal, or *sent saying whether the device took it. The
    // caller holds ch.op; clock stamps copies the library makes.
    virtual Result Send(Channel& ch, zrBrivet& session, const DeviceClock& clock, const PASSTHRU_MSG& m,
                        bool* sent) const = 0;

    // ---- periodic messages
    // The largest periodic message, identifier included.
    virtual size_t MaxPeriodic() const = 0;
    // Fills the data frame the device repeats for a checked periodic message
    // (all but the context, which marks the copies as the periodic ones).
    virtual Result PeriodicFrame(const PASSTHRU_MSG& m, zrDataFrame* frame) const = 0;

    // ---- filters
    // Checks a filter of the type for the channel (the generic checks are
    // done: pointers, type, protocol ids, mask and pattern of equal length)
    // and fills in what it keeps beyond mask and pattern.
    virtual Result CheckFilter(const Channel& ch, unsigned long type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                               const PASSTHRU_MSG* flowControl, Channel::Filter* filter) const = 0;
    // Hands the channel's flow control filters to the device (nothing for a
    // protocol without them). The caller holds ch.op; the channel is bound.
    virtual Result ApplyFlowControl(Channel& ch) const = 0;

    // ---- configuration
    // GET_CONFIG and SET_CONFIG of a parameter of the protocol's own; nullopt
    // when the parameter is not one of them.
    virtual std::optional<Result> GetParameter(const Channel& ch, SCONFIG& c) const = 0;
    virtual std::optional<Result> SetParameter(Channel& ch, const SCONFIG& c) const = 0;
};

struct ProtocolRow {
    unsigned long id;
    // J1962_PINS picks the device channel (the _PS protocols); otherwise the
    // channel takes the one on pins 6 and 14.
    bool pinSelected;
    const Protocol* handler;
};

// The row of a protocol id; null for a protocol the device does not carry.
const ProtocolRow* FindProtocol(unsigned long id);

// The handlers (one file each).
const Protocol& CanProtocol();
const Protocol& Iso15765Protocol();

// Checks shared by the handlers.
// The rates of the device's CAN channels.
bool IsCanRate(unsigned long rate);
// TxFlags of message `index` within allowed.
Result CheckTxFlagsWithin(unsigned long txFlags, unsigned long allowed, unsigned long index);
// A pass or block filter: no flow control message, 1 to maxSize bytes, room left.
Result CheckPassBlockFilter(const Channel& ch, const PASSTHRU_MSG& mask, const PASSTHRU_MSG* flowControl, size_t maxSize);

}  // namespace j2534d
