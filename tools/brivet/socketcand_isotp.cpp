// ISO-TP mode: a transport registration with the channel's ISO 15765 service.
// "isotpconf" registers the identifier pair (with the block size, STmin and
// FC.WAIT limit the bridge asks the peer for, and the transmit padding),
// "sendpdu" sends a whole message, and every message the service delivers
// goes to the client as "< pdu ... >".
#include "socketcand_bridge.h"

#include "frame_text.h"

#include <zrbrivet/can.h>

namespace brivet::bridge {

namespace {

// An identifier of an identifier block: bit 31 marks a 29-bit one.
constexpr uint32_t kExtendedFlag = 0x80000000u;

uint32_t BlockId(uint32_t id, bool extended) { return extended ? (id | kExtendedFlag) : id; }

// The registration's padding code for socketcand's padding flag and byte.
bool PadCode(const sc::Request& r, unsigned char* code) {
    if (!(r.flags & sc::kIsoTpTxPadding)) {
        *code = 0;
        return true;
    }
    switch (r.txPad < 0 ? 0 : r.txPad) {
        case 0x00: *code = 1; return true;
        case 0xAA: *code = 2; return true;
        case 0x55: *code = 3; return true;
        default: return false;
    }
}

class IsoTpMode final : public Mode {
public:
    explicit IsoTpMode(ModeHost& host) : m_host(host) {}

    bool Takes(sc::Kind kind) const override { return kind == sc::Kind::IsoTpConf || kind == sc::Kind::SendPdu; }

    bool Execute(const sc::Request& r) override {
        return r.kind == sc::Kind::IsoTpConf ? Configure(r) : SendPdu(r.frame.data);
    }

    void Deliver(const Received& received) override {
        if (received.transport)
            m_host.Frame(" " + sc::FormatPdu(received.frame.data, received.seconds, received.microseconds));
    }

    void Leave() override { Clear(); }

private:
    bool Configure(const sc::Request& r) {
        if (r.flags & (sc::kIsoTpListenMode | sc::kIsoTpExtendAddr | sc::kIsoTpRxExtAddr))
            return m_host.Error("listen mode and extended addressing are not supported");
        unsigned char pad = 0;
        if (!PadCode(r, &pad)) return m_host.Error("the device pads with 00, AA or 55 only");
        Clear();
        auto usdt = std::make_unique<zrUSDT>();
        // Flow control the bridge's side asks for: 0x00WWBBSS.
        const uint32_t flow = uint32_t{r.waitMax} << 16 | uint32_t{r.blockSize} << 8 | r.stMin;
        usdt->SetIdSize(0);
        usdt->SetPad(pad);
        if (!usdt->SetDataLink(m_host.Channel()) ||
            !usdt->SetIdBlock(0, BlockId(r.frame.id, r.frame.extended), BlockId(r.rxId, r.rxExtended), flow) ||
            !usdt->SetActive(true))
            return m_host.Error("ISO-TP registration: " + StatusText(*usdt));
        m_usdt = std::move(usdt);
        m_tx = {r.frame.id, r.frame.extended};
        return true;
    }

    bool SendPdu(const std::vector<uint8_t>& data) {
        if (!m_usdt) return m_host.Error("no ISO-TP channel (isotpconf first)");
        BusMessage m;
        unsigned char header[zrcan::kExtendedHeader];
        m.header.assign(header, header + zrcan::HeaderOf(m_tx, header));
        m.data = data;
        zrUSDTFrame frame;
        std::string error;
        if (!MessageToFrame(m, &frame, &error)) return m_host.Error(error);
        if (!m_host.Session().SendFrame(&frame, m_host.Channel()))
            return m_host.Error("sending the PDU: " + StatusText(m_host.Session()));
        return true;
    }

    void Clear() {
        if (m_usdt) m_usdt->SetActive(false);
        m_usdt.reset();
    }

    ModeHost& m_host;
    std::unique_ptr<zrUSDT> m_usdt;
    zrcan::Id m_tx;
};

}  // namespace

std::unique_ptr<Mode> MakeIsoTpMode(ModeHost& host) { return std::make_unique<IsoTpMode>(host); }

}  // namespace brivet::bridge
