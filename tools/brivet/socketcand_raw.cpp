// Raw mode: every CAN frame of the bus goes to the client, and "send" puts a
// frame on the bus. Also what the bridge's modes share.
#include "socketcand_bridge.h"

#include <zrbrivet/can.h>

#include <algorithm>
#include <cstdio>

namespace brivet::bridge {

// Clients run on threads of their own, so the lock keeps two lines from mixing in the log.
void Shared::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    *log << "brivet: " << line << std::endl;
}

// Takes the alias or the device's name; the first match in list order wins. The pointer goes into
// buses, so it holds only while that vector is left unchanged.
const Bus* Shared::Find(const std::string& name) const {
    for (const Bus& b : buses)
        if (b.alias == name || b.name == name) return &b;
    return nullptr;
}

std::string StatusText(const zrBrivetLibObject& object) {
    unsigned int code = 0;
    // Zeroed and passed one byte short, so the text ends in a NUL even when the library fills the
    // whole length it is given.
    char text[128] = {};
    object.GetLastOpStatus(&code, text, sizeof text - 1);
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == ':' || t.back() == '.')) t.pop_back();
    return "status " + std::to_string(code) + ": " + t;
}

std::string IdText(uint32_t id, bool extended) {
    char text[16];
    // The widths are minimums: id 0x12 gives "012" as a standard and "00000012" as an extended
    // identifier.
    std::snprintf(text, sizeof text, extended ? "%08X" : "%03X", static_cast<unsigned>(id));
    return text;
}

// Tests the identifier length first, then the data length against the bus's own limit. Each false
// return has set *error, which SendOnce passes on to the client.
bool ToDeviceFrame(const Bus& bus, const sc::CanFrame& f, zrDataFrame* frame, std::string* error) {
    const size_t header = f.extended ? zrcan::kExtendedHeader : zrcan::kStandardHeader;
    if (std::find(bus.headers.begin(), bus.headers.end(), header) == bus.headers.end()) {
        *error = bus.alias + " carries no " + (f.extended ? "29-bit" : "11-bit") + " identifiers";
        return false;
    }
    if (f.data.size() > bus.dataMax) {
        *error = bus.alias + " carries at most " + std::to_string(bus.dataMax) + " data bytes";
        return false;
    }
    zrcan::Message message;
    message.id = {f.id, f.extended};
    message.length = static_cast<uint8_t>(f.data.size());
    std::copy(f.data.begin(), f.data.end(), message.data);
    if (f.data.size() > zrcan::kMaxData || !zrcan::ToDataFrame(message, frame)) {
        *error = "bad CAN frame " + IdText(f.id, f.extended);
        return false;
    }
    return true;
}

std::string FrameElement(const Received& received) {
    return " " + sc::FormatFrame(received.frame, received.seconds, received.microseconds);
}

// A frame that cannot be converted is reported without reaching the device. Either failure returns
// what the host's Error returns, so the host decides what follows.
bool SendOnce(ModeHost& host, const sc::CanFrame& f) {
    zrDataFrame frame;
    std::string error;
    if (!ToDeviceFrame(host.OpenBus(), f, &frame, &error)) return host.Error(error);
    if (!host.Session().SendFrame(&frame, host.Channel())) return host.Error("sending: " + StatusText(host.Session()));
    return true;
}

namespace {

class RawMode final : public Mode {
public:
    explicit RawMode(ModeHost& host) : m_host(host) {}
    bool Takes(sc::Kind kind) const override { return kind == sc::Kind::Send; }
    bool Execute(const sc::Request& request) override { return SendOnce(m_host, request.frame); }
    void Deliver(const Received& received) override {
        // Frames marked as transport are dropped here, so a raw client does not see them.
        if (!received.transport) m_host.Frame(FrameElement(received));
    }

private:
    // Not owned: the host must outlive the mode.
    ModeHost& m_host;
};

}  // namespace

std::unique_ptr<Mode> MakeRawMode(ModeHost& host) { return std::make_unique<RawMode>(host); }

}  // namespace brivet::bridge
