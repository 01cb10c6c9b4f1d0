#pragma once
// Shared pieces of the session fuzz targets: one simulator and one session object
// for the whole run (so every input also begins a session on a used object).
#include <brivetsim/simulator.h>
#include <zrbrivet/zrbrivet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fuzzing {

// A broken expectation: libFuzzer records the input that caused it.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline std::string StatusText(const zrBrivetLibObject& o, unsigned int* code = nullptr) {
    char text[127];
    unsigned int c = 0;
    o.GetLastOpStatus(&c, text);
    if (code) *code = c;
    return text;
}

template <typename Pred>
bool Within(int ms, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct Rig {
    brivetsim::Simulator sim;
    zrBrivet session;
    Rig() {
        if (!sim.Start()) Fail("simulator cannot listen");
        session.SetTimeout(5000);
    }
    bool Begin() { return session.BeginSession("127.0.0.1", "brivet", "brivet", 3, sim.Port()); }
};

inline Rig& TheRig() {
    static Rig* rig = new Rig;  // lives for the whole process
    return *rig;
}

// The rig's session, begun once and kept for the run (begun again should it end).
inline zrBrivet& ActiveSession() {
    auto& rig = TheRig();
    if (!rig.session.SessionActive() && !rig.Begin()) Fail(("BeginSession: " + StatusText(rig.session)).c_str());
    return rig.session;
}

// A fresh channel object for the device's channel with this number.
inline void LoadChannel(zrChannel* channel, unsigned char number) {
    zrBrivet& session = ActiveSession();
    if (!session.GetFirstChannel(channel)) Fail("no channel records");
    for (;;) {
        unsigned char id = 0;
        channel->GetNodeId(&id);
        if (id == number) return;
        if (!session.GetNextChannel(channel)) Fail("channel not found");
    }
}

// The status code of an object must be the one expected.
inline void CheckStatus(const zrBrivetLibObject& o, unsigned int want, const char* what) {
    unsigned int code = 0;
    const std::string text = StatusText(o, &code);
    if (code != want) {
        std::fprintf(stderr, "status %u \"%s\", expected %u\n", code, text.c_str(), want);
        Fail(what);
    }
}

// Fields as the device writes them: big-endian numbers, fixed-width texts.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// n bytes from off as a text of exactly n characters; bytes beyond d read as zeros.
inline std::string Field(const std::vector<uint8_t>& d, size_t off, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n && off + i < d.size(); ++i) s[i] = static_cast<char>(d[off + i]);
    return s;
}

// A channel record must carry the fields of its 80-byte block, each at its place.
inline void CheckChannelRecord(const zrChannelInfo& c, const std::vector<uint8_t>& block) {
    if (c.name != Field(block, 0, 20) || c.version != Field(block, 20, 8) || c.security != Field(block, 28, 16) ||
        c.serial != Field(block, 52, 20))
        Fail("channel texts");
    if (c.validHeaderLengths != Be32(&block[44]) || c.dataMaxLength != Be16(&block[48]) ||
        c.dataMinLength != Be16(&block[50]) || c.type != block[72] || c.subtype != block[73] ||
        c.channelNumber != block[74] || c.slot != block[75] || c.extraMaxLength != Be16(&block[76]) ||
        c.extraMinLength != Be16(&block[78]))
        Fail("channel numbers");
}

// The fuzz input read front to back; what is read past its end is zero or empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::vector<uint8_t> Bytes(size_t n) {
        n = std::min(n, m_size - m_at);
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(m_size - m_at); }

private:
    const uint8_t* m_data;
    size_t m_size, m_at = 0;
};

// The largest response data a frame carries (a body holds 8 bytes before it).
constexpr size_t kMaxResponseData = 7184 - 8;

// Answers that an input sets: the simulator answers each installed (destination,
// command) with the return code and data last set for it.
class Answers {
public:
    void Install(brivetsim::Simulator& sim, uint8_t dest, uint8_t cmd) {
        sim.SetHandler(dest, cmd, [this, dest, cmd](brivetsim::Simulator&, const brivetsim::Request&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_replies[{dest, cmd}];
        });
    }
    void Set(uint8_t dest, uint8_t cmd, uint32_t code, std::vector<uint8_t> data) {
        if (data.size() > kMaxResponseData) data.resize(kMaxResponseData);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[{dest, cmd}] = brivetsim::Reply{code, std::move(data)};
    }

private:
    std::mutex m_mutex;
    std::map<std::pair<uint8_t, uint8_t>, brivetsim::Reply> m_replies;
};

// The commands a destination received since mark (an index into the simulator's record).
inline std::vector<brivetsim::Frame> CommandsSince(size_t mark, uint8_t dest) {
    std::vector<brivetsim::Frame> out;
    const auto all = TheRig().sim.Record();
    for (size_t i = mark; i < all.size(); ++i)
        if (all[i].frame.type == brivetsim::kCommand && all[i].frame.dest == dest) out.push_back(all[i].frame);
    return out;
}

}  // namespace fuzzing
