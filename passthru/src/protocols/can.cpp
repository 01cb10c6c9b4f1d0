// CAN and CAN_PS: a message is one data frame on the device channel, the
// identifier in its header.
#include "protocols/protocol.h"

namespace j2534d {

namespace {

// A CAN frame carries 8 data bytes after the identifier.
constexpr size_t kCanMessage = 4 + 8;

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

    // Applications set ISO15765_FRAME_PAD on every message whatever the
    // protocol: a CAN frame is sent as given, so the flag has no effect here.
    Result CheckTxFlags(unsigned long txFlags, unsigned long index) const override {
        return CheckTxFlagsWithin(txFlags, CAN_29BIT_ID | ISO15765_FRAME_PAD, index);
    }
    Result Send(Channel& ch, zrBrivet& session, const PASSTHRU_MSG& m, bool* sent) const override {
        zrDataFrame f;
        f.SetHeaderLength(4);
        f.SetDataLength(static_cast<unsigned short>(m.DataSize - 4));
        f.SetHeaderBits((m.TxFlags & CAN_29BIT_ID) ? 29 : 11);
        f.SetContext(kTxContext);
        f.SetPayload(m.Data);
        *sent = session.SendFrame(&f, *ch.device);
        return {};
    }

    size_t MaxPeriodic() const override { return kCanMessage; }
    void PeriodicFrame(const PASSTHRU_MSG& m, zrDataFrame* frame) const override {
        frame->SetHeaderLength(4);
        frame->SetDataLength(static_cast<unsigned short>(m.DataSize - 4));
        frame->SetHeaderBits((m.TxFlags & CAN_29BIT_ID) ? 29 : 11);
        frame->SetPayload(m.Data);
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
