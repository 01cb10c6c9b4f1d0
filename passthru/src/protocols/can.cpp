// CAN and CAN_PS: a message is one data frame on the device channel, the
// identifier in its header: two bytes for an 11-bit identifier, four for a
// 29-bit one (zrbrivet/can.h). CAN_29BIT_ID chooses the format of a frame sent,
// and says the format of a frame received.
#include "protocols/protocol.h"

#include <algorithm>

namespace j2534d {

namespace {

// A CAN frame carries 8 data bytes after the identifier.
constexpr size_t kCanMessage = 4 + 8;

// The CAN message of an application's message (checked: 4 to 12 bytes, the
// identifier fits its format).
zrcan::Message CanMessageOf(const PASSTHRU_MSG& m) {
    zrcan::Message c;
    c.id = IdOf(m.Data, m.TxFlags);
    c.length = static_cast<uint8_t>(m.DataSize - 4);
    std::copy(m.Data + 4, m.Data + m.DataSize, c.data);
    return c;
}

class Can final : public Protocol {
public:
    unsigned long ConnectFlags() const override { return CAN_29BIT_ID | CAN_ID_BOTH; }
    bool PinSelectedRate(unsigned long rate) const override { return IsCanRate(rate); }
    Result Bind(Channel&) const override { return {}; }
    // The device echoes the frames it sends.
    Result SetLoopback(Channel& ch, bool on) const override {
        if (!ch.device->EnableLoopback(on)) return Refuse(ERR_FAILED, "loopback: " + StatusOf(*ch.device));
        return {};
    }

    bool ViaTransport() const override { return false; }
    size_t MaxMessage() const override { return kCanMessage; }
    bool Decode(const zrDataFrame& frame, Message* m) const override {
        zrcan::Message c;
        if (!zrcan::FromDataFrame(frame, &c)) return false;
        m->rxStatus |= c.id.extended ? CAN_29BIT_ID : 0;
        m->data.resize(4 + size_t{c.length});
        PutId32(c.id.value, m->data.data());
        std::copy(c.data, c.data + c.length, m->data.begin() + 4);
        return true;
    }
    bool Filtered() const override { return true; }

    // Applications set ISO15765_FRAME_PAD on every message whatever the
    // protocol: a CAN frame is sent as given, so the flag has no effect here.
    Result CheckTxFlags(unsigned long txFlags, unsigned long index) const override {
        return CheckTxFlagsWithin(txFlags, CAN_29BIT_ID | ISO15765_FRAME_PAD, index);
    }
    Result Send(Channel& ch, zrBrivet& session, const DeviceClock&, const PASSTHRU_MSG& m, bool* sent) const override {
        zrDataFrame f;
        if (!zrcan::ToDataFrame(CanMessageOf(m), &f)) return Refuse(ERR_INVALID_MSG, "not a CAN message");
        f.SetContext(kTxContext);
        *sent = session.SendFrame(&f, *ch.device);
        return {};
    }

    size_t MaxPeriodic() const override { return kCanMessage; }
    Result PeriodicFrame(const PASSTHRU_MSG& m, zrDataFrame* frame) const override {
        if (!zrcan::ToDataFrame(CanMessageOf(m), frame)) return Refuse(ERR_INVALID_MSG, "not a CAN message");
        return {};
    }

    Result CheckFilter(const Channel& ch, unsigned long type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG&,
                       const PASSTHRU_MSG* flowControl, Channel::Filter*) const override {
        if (type == FLOW_CONTROL_FILTER) return Refuse(ERR_INVALID_MSG, "flow control filters belong to ISO15765 channels");
        return CheckPassBlockFilter(ch, mask, flowControl, kCanMessage);
    }
    Result ApplyFlowControl(Channel&) const override { return {}; }

    std::optional<Result> GetParameter(const Channel&, SCONFIG&) const override { return std::nullopt; }
    std::optional<Result> SetParameter(Channel&, const SCONFIG&) const override { return std::nullopt; }
};

}  // namespace

const Protocol& CanProtocol() {
    static const Can handler;
    return handler;
}

}  // namespace j2534d
