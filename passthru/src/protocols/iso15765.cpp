// ISO15765 and ISO15765_PS: messages go through the device's transport, which
// segments them on the bus and reassembles the answers; flow control filters
// become the identifier blocks of the channel's transport registration. A
// transport message's header is its identifier in the CAN model: two bytes for
// an 11-bit identifier, four for a 29-bit one; CAN_29BIT_ID chooses and reports
// the format.
#include "protocols/protocol.h"

#include <algorithm>

namespace j2534d {

namespace {

// An ISO 15765 message holds up to 4095 data bytes after the identifier; a
// periodic one repeats as a single frame, at most 7.
constexpr size_t kIso15765Message = 4 + 4095;
constexpr size_t kSingleFrameData = 7;
constexpr size_t kSingleFrameMessage = 4 + kSingleFrameData;
static_assert(kIso15765Message <= sizeof(PASSTHRU_MSG::Data), "a message must fit PASSTHRU_MSG");

// BS_TX and STMIN_TX: the ECU's flow control decides.
constexpr unsigned long kUseEcuValue = 0xFFFF;

// STmin as ISO 15765-2 codes it: 0 to 127 ms, or 100 to 900 us as F1 to F9.
bool IsStMin(unsigned long v) { return v <= 0x7F || (v >= 0xF1 && v <= 0xF9); }

// The identifier block's third value: the flow control the device's side asks for.
uint32_t FlowControlParameters(const Channel& ch) {
    return static_cast<uint32_t>((ch.waitFrames << 16) | (ch.blockSize << 8) | ch.stMin);
}

// Bit 31 of an identifier block's value marks a 29-bit identifier, so that one
// registration holds both formats (7E0 and 000007E0 are two identifiers).
constexpr uint32_t kExtendedBlockValue = 0x80000000u;
// The registration's identifier-size code: each identifier by its block value.
constexpr unsigned char kIdSizeByValue = 0;
// The registration's padding code: frames as long as their content.
constexpr unsigned char kNoPadding = 0;

uint32_t BlockValue(uint32_t id, bool extended) { return extended ? id | kExtendedBlockValue : id; }

// The format of a flow control filter: the channel's, or on a CAN_ID_BOTH
// channel the one the filter messages' CAN_29BIT_ID flag names.
bool FilterExtended(const Channel& ch, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern, const PASSTHRU_MSG& flow) {
    if (!(ch.flags & CAN_ID_BOTH)) return (ch.flags & CAN_29BIT_ID) != 0;
    return ((mask.TxFlags | pattern.TxFlags | flow.TxFlags) & CAN_29BIT_ID) != 0;
}

class Iso15765 final : public Protocol {
public:
    unsigned long ConnectFlags() const override { return CAN_29BIT_ID | CAN_ID_BOTH; }
    bool PinSelectedRate(unsigned long rate) const override { return IsCanRate(rate); }
    Result Bind(Channel& ch) const override {
        ch.transport = std::make_unique<zrUSDT>();
        if (!ch.transport->SetDataLink(*ch.device)) {
            const std::string why = StatusOf(*ch.transport);
            ch.transport.reset();
            return Refuse(ERR_FAILED, "transport set-up failed: " + why);
        }
        // Registered from the start, without identifier blocks until flow
        // control filters come: single frames need no block.
        Result registered = ApplyFlowControl(ch);
        if (!registered.Ok()) ch.transport.reset();
        return registered;
    }
    // Transport messages are echoed by Send once sent.
    Result SetLoopback(Channel&, bool) const override { return {}; }

    bool ViaTransport() const override { return true; }
    size_t MaxMessage() const override { return kIso15765Message; }
    bool Decode(const zrDataFrame& frame, Message* m) const override {
        unsigned char header = 0, extra = 0;
        unsigned short length = 0;
        frame.GetHeaderLength(&header);
        frame.GetDataLength(&length);
        frame.GetExtraLength(&extra);
        if (4 + size_t{length} > kIso15765Message) return false;
        std::vector<unsigned char> payload(size_t{header} + length + extra);
        frame.GetPayload(payload.data());
        zrcan::Id id;
        if (!zrcan::IdOfHeader(payload.data(), header, &id)) return false;
        m->rxStatus |= id.extended ? CAN_29BIT_ID : 0;
        m->data.resize(4 + size_t{length});
        PutId32(id.value, m->data.data());
        std::copy(payload.begin() + header, payload.begin() + header + length, m->data.begin() + 4);
        return true;
    }
    bool Filtered() const override { return false; }

    Result CheckTxFlags(unsigned long txFlags, unsigned long index) const override {
        Result r = CheckTxFlagsWithin(txFlags, CAN_29BIT_ID | ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE, index);
        if (!r.Ok()) return r;
        if (txFlags & ISO15765_ADDR_TYPE)
            return Refuse(ERR_NOT_SUPPORTED, "extended addressing is not supported by the device's transport");
        return {};
    }

    Result Send(Channel& ch, zrBrivet& session, const DeviceClock& clock, const PASSTHRU_MSG& m,
                bool* sent) const override {
        const zrcan::Id id = IdOf(m.Data, m.TxFlags);
        const bool flowControl = std::any_of(ch.filters.begin(), ch.filters.end(), [&](const Channel::Filter& f) {
            return f.type == FLOW_CONTROL_FILTER && f.extended == id.extended && Id32(f.flow.data()) == id.value;
        });
        // A message that fits a single frame needs no flow control: the device
        // sends it as one (functional requests to 7DF and the like); a longer
        // one needs the flow control a filter names.
        if (!flowControl && m.DataSize - 4 > kSingleFrameData)
            return Refuse(ERR_NO_FLOW_CONTROL, std::to_string(m.DataSize - 4) + " bytes to " +
                                                   (id.extended ? "29-bit" : "11-bit") + " identifier " + Hex32(id.value) +
                                                   " need a flow control filter sending on it");
        // ISO15765_FRAME_PAD is the registration's padding code: the device pads
        // every frame it sends to 8 bytes with 0x00. Registered again only when
        // a message asks for other padding than the one in force.
        const unsigned char pad = (m.TxFlags & ISO15765_FRAME_PAD) ? 1 : 0;
        if (pad != ch.pad) {
            const unsigned char before = ch.pad;
            ch.pad = pad;
            const Result registered = ApplyFlowControl(ch);
            if (!registered.Ok()) {
                ch.pad = before;
                return registered;
            }
        }
        std::vector<unsigned char> payload(zrcan::kExtendedHeader + m.DataSize - 4);
        const size_t header = zrcan::HeaderOf(id, payload.data());
        if (header == 0) return Refuse(ERR_INVALID_MSG, "identifier " + Hex32(id.value) + " too large");
        std::copy(m.Data + 4, m.Data + m.DataSize, payload.begin() + static_cast<long>(header));
        zrUSDTFrame f;
        f.SetHeaderLength(static_cast<unsigned char>(header));
        f.SetDataLength(static_cast<unsigned short>(m.DataSize - 4));
        f.SetPayload(payload.data());
        if (!ch.loopback) {
            *sent = session.SendFrame(&f, *ch.device);
            return {};
        }
        // The copy waits beside the queue while the message goes out: what
        // the device delivers meanwhile (the answer) is queued after it.
        Message echo;
        echo.rxStatus = TX_MSG_TYPE | ((m.TxFlags & CAN_29BIT_ID) ? CAN_29BIT_ID : 0);
        echo.timestamp = clock.Now();
        echo.data.assign(m.Data, m.Data + m.DataSize);
        {
            std::lock_guard<std::mutex> lock(ch.queueMutex);
            ch.pendingEcho = std::move(echo);
        }
        *sent = session.SendFrame(&f, *ch.device);
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(ch.queueMutex);
            if (ch.pendingEcho) {
                if (*sent) {
                    // PushLocked queues the copy first.
                    Message copy = std::move(*ch.pendingEcho);
                    ch.pendingEcho.reset();
                    ch.PushLocked(std::move(copy));
                    queued = true;
                }
                ch.pendingEcho.reset();
            }
        }
        if (queued) ch.arrived.notify_all();
        return {};
    }

    size_t MaxPeriodic() const override { return kSingleFrameMessage; }
    // A single frame: the identifier, the length byte, the data.
    Result PeriodicFrame(const PASSTHRU_MSG& m, zrDataFrame* frame) const override {
        zrcan::Message single;
        single.id = IdOf(m.Data, m.TxFlags);
        single.length = static_cast<uint8_t>(1 + m.DataSize - 4);
        single.data[0] = static_cast<uint8_t>(m.DataSize - 4);
        std::copy(m.Data + 4, m.Data + m.DataSize, single.data + 1);
        if (m.TxFlags & ISO15765_FRAME_PAD) single.length = zrcan::kMaxData;
        if (!zrcan::ToDataFrame(single, frame)) return Refuse(ERR_INVALID_MSG, "identifier " + Hex32(single.id.value) + " too large");
        return {};
    }

    Result CheckFilter(const Channel& ch, unsigned long type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                       const PASSTHRU_MSG* flowControl, Channel::Filter* filter) const override {
        if (type != FLOW_CONTROL_FILTER) {
            if (flowControl) return Refuse(ERR_INVALID_MSG, "pFlowControlMsg must be null for pass and block filters");
            return Refuse(ERR_NOT_SUPPORTED, "ISO15765 channels take flow control filters only");
        }
        if (!flowControl) return Refuse(ERR_NULL_PARAMETER, "pFlowControlMsg is null");
        if (flowControl->ProtocolID != ch.protocol)
            return Refuse(ERR_MSG_PROTOCOL_ID, "the flow control message is for another protocol");
        if ((mask.TxFlags | pattern.TxFlags | flowControl->TxFlags) & ISO15765_ADDR_TYPE)
            return Refuse(ERR_NOT_SUPPORTED, "extended addressing is not supported by the device's transport");
        if (mask.DataSize != 4 || flowControl->DataSize != 4)
            return Refuse(ERR_INVALID_MSG, "flow control filters take a 4-byte identifier");
        const bool extended = FilterExtended(ch, mask, pattern, *flowControl);
        if (Id32(mask.Data) != 0xFFFFFFFFu && Id32(mask.Data) != (extended ? zrcan::kMaxExtendedId : zrcan::kMaxStandardId))
            return Refuse(ERR_NOT_SUPPORTED, "the flow control mask must select every bit of the identifier");
        const uint32_t rx = Id32(pattern.Data), tx = Id32(flowControl->Data);
        for (uint32_t id : {rx, tx})
            if (!zrcan::Valid(zrcan::Id{id, extended}))
                return Refuse(ERR_INVALID_MSG, "identifier " + Hex32(id) + " is not " + (extended ? "29-bit" : "11-bit"));
        for (const auto& other : ch.filters)
            if (other.type == FLOW_CONTROL_FILTER && other.extended == extended &&
                (Id32(other.pattern.data()) == rx || Id32(other.flow.data()) == tx))
                return Refuse(ERR_NOT_UNIQUE, "a flow control filter for these identifiers exists");
        if (std::count_if(ch.filters.begin(), ch.filters.end(), [](const auto& x) { return x.type == FLOW_CONTROL_FILTER; }) >=
            static_cast<long>(PassThru::kMaxFilters))
            return Refuse(ERR_EXCEEDED_LIMIT, "10 flow control filters are set already");
        filter->flow.assign(flowControl->Data, flowControl->Data + 4);
        filter->extended = extended;
        return {};
    }

    // The transport registration carries one identifier block per flow control
    // filter: the identifier the tester sends on, then the one it receives on,
    // then the flow control the device's side asks for. It is in force while
    // the channel is connected, with or without blocks.
    Result ApplyFlowControl(Channel& ch) const override {
        // Withdraw the registration in force (refused quietly when none is), then send the new one.
        ch.transport->SetActive(false);
        if (ch.gone) return {};
        zrUSDT fresh;
        fresh.SetDataLink(*ch.device);
        fresh.SetIdSize(kIdSizeByValue);
        fresh.SetPad(ch.pad);
        const uint32_t flow = FlowControlParameters(ch);
        unsigned char slot = 0;
        for (const auto& f : ch.filters)
            if (f.type == FLOW_CONTROL_FILTER)
                fresh.SetIdBlock(slot++, BlockValue(Id32(f.flow.data()), f.extended),
                                 BlockValue(Id32(f.pattern.data()), f.extended), flow);
        *ch.transport = fresh;
        if (!ch.transport->SetActive(true))
            return Refuse(ERR_FAILED, "the device refused the transport registration: " + StatusOf(*ch.transport));
        return {};
    }

    std::optional<Result> GetParameter(const Channel& ch, SCONFIG& c) const override {
        switch (c.Parameter) {
            case ISO15765_BS: c.Value = ch.blockSize; return Result{};
            case ISO15765_STMIN: c.Value = ch.stMin; return Result{};
            case ISO15765_WFT_MAX: c.Value = ch.waitFrames; return Result{};
            case BS_TX: c.Value = ch.blockSizeTx; return Result{};
            case STMIN_TX: c.Value = ch.stMinTx; return Result{};
            default: return std::nullopt;
        }
    }
    // BS, STmin and WFT_MAX go to the device in every identifier block of the
    // registration, which is sent again when one changes. BS_TX and STMIN_TX
    // are kept and reported: the registration has no place for them, the
    // ECU's flow control sets how the device sends.
    std::optional<Result> SetParameter(Channel& ch, const SCONFIG& c) const override {
        unsigned long* field = nullptr;
        bool valid = false, toDevice = true;
        const char* name = "";
        const char* range = "";
        switch (c.Parameter) {
            case ISO15765_BS:
                field = &ch.blockSize, name = "ISO15765_BS", range = "0 to 0xFF", valid = c.Value <= 0xFF;
                break;
            case ISO15765_STMIN:
                field = &ch.stMin, name = "ISO15765_STMIN", range = "0 to 0x7F or 0xF1 to 0xF9", valid = IsStMin(c.Value);
                break;
            case ISO15765_WFT_MAX:
                field = &ch.waitFrames, name = "ISO15765_WFT_MAX", range = "0 to 0xFF", valid = c.Value <= 0xFF;
                break;
            case BS_TX:
                field = &ch.blockSizeTx, name = "BS_TX", range = "0 to 0xFF or 0xFFFF", toDevice = false;
                valid = c.Value <= 0xFF || c.Value == kUseEcuValue;
                break;
            case STMIN_TX:
                field = &ch.stMinTx, name = "STMIN_TX", range = "0 to 0x7F, 0xF1 to 0xF9 or 0xFFFF", toDevice = false;
                valid = IsStMin(c.Value) || c.Value == kUseEcuValue;
                break;
            default: return std::nullopt;
        }
        if (!valid)
            return Refuse(ERR_INVALID_IOCTL_VALUE, std::string(name) + " takes " + range + ", not 0x" +
                                                       Hex32(static_cast<uint32_t>(c.Value)));
        if (*field == c.Value) return Result{};
        const unsigned long before = *field;
        *field = c.Value;
        if (!toDevice || !ch.device || !ch.transport) return Result{};
        Result sent = ApplyFlowControl(ch);
        if (!sent.Ok()) *field = before;
        return sent;
    }
};

}  // namespace

const Protocol& Iso15765Protocol() {
    static const Iso15765 handler;
    return handler;
}

}  // namespace j2534d
