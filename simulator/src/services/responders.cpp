/*
 * Answers bus messages on behalf of clients. A client registers a responder made of match blocks
 * and response frames, which is parsed from the request and stored under a handle. Each bus
 * message is then compared with the active responders of its channel, and the responses of those
 * that match go out through the bus output. One mutex guards the table, which requests and bus
 * traffic share.
 */
#include "services/responders.h"

#include <cstring>
#include <utility>

#include "services/service.h"
#include "wire.h"

namespace brivetsim::services {

namespace {
enum : uint8_t { kCmdRespAdd = 0xB0, kCmdRespGet = 0xB1, kCmdRespModify = 0xB2 };
}  // namespace

bool Responders::Block::Matches(const std::vector<uint8_t>& payload) const {
    const size_t n = pattern.size();
    // A payload too short for the pattern at its offset fails for every operator, including the
    // "differs" one below.
    if (size_t{offset} + n > payload.size()) return false;
    const uint8_t* f = payload.data() + offset;
    switch (op) {
        case 0:
            // Only the bits set in the mask count: pattern 40 with mask F0 (hex) accepts 4A, since
            // both give 40, but not 5A.
            for (size_t i = 0; i < n; ++i)
                if ((f[i] & mask[i]) != (pattern[i] & mask[i])) return false;
            return true;
        case 1: return std::memcmp(f, pattern.data(), n) == 0;
        case 2: return std::memcmp(f, pattern.data(), n) != 0;
        default: return false;
    }
}

void Responders::Install() {
    On(m_sim, kDestResponders, kCmdRespAdd, this, &Responders::Add);
    On(m_sim, kDestResponders, kCmdRespGet, this, &Responders::Get);
    On(m_sim, kDestResponders, kCmdRespModify, this, &Responders::Modify);
}

size_t Responders::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responders.size();
}

void Responders::ForgetClient(int client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_responders, [&](const auto& r) { return r.second.client == client; });
}

// Reads an 8-byte header, then the match blocks, then the response frames. The result is filled in
// along the way, so after a false return it may be half complete and must be discarded.
bool Responders::Parse(const uint8_t* p, size_t n, Responder* r, uint8_t* oldHandle) {
    if (n < 8) return false;
    r->active = (p[0] & 0x02) != 0;
    const size_t blocks = p[1], frames = p[2];
    *oldHandle = p[3];
    r->action = p[4];
    r->actionValue = wire::Get16(p + 6);
    size_t off = 8;
    for (size_t i = 0; i < blocks; ++i) {
        // off never exceeds n, because each step below checks its full length before advancing;
        // the unsigned subtraction therefore cannot wrap.
        if (n - off < 8) return false;
        Block b;
        b.offset = wire::Get16(p + off);
        const size_t len = wire::Get16(p + off + 2);
        b.type = p[off + 4];
        b.op = p[off + 5];
        // Pattern and mask are len bytes each after an 8-byte head, padded to a multiple of four:
        // for len 3 that is 8 + 6 = 14, rounded up to 16.
        const size_t total = (8 + 2 * len + 3) & ~size_t{3};
        if (n - off < total) return false;
        b.pattern.assign(p + off + 8, p + off + 8 + len);
        b.mask.assign(p + off + 8 + len, p + off + 8 + 2 * len);
        r->blocks.push_back(std::move(b));
        off += total;
    }
    for (size_t i = 0; i < frames; ++i) {
        if (n - off < 8) return false;
        const size_t len = wire::Get16(p + off + 4);
        // Here the head is 8 bytes as well and only the body is padded: a body of 5 bytes takes 8
        // + 8 = 16.
        const size_t total = 8 + ((len + 3) & ~size_t{3});
        if (n - off < total) return false;
        Frame f;
        f.type = p[off + 6];
        f.body.assign(p + off + 8, p + off + 8 + len);
        r->responses.push_back(std::move(f));
        off += total;
    }
    // Bytes left over after the announced blocks and frames make the whole request invalid.
    return off == n;
}

Reply Responders::Add(const Request& req) {
    const uint8_t channel = req.frame.destChannel;
    if (!KnownChannel(m_sim, channel)) return wire::Code(wire::kInvalidChannel);
    Responder r;
    uint8_t oldHandle = 0;
    if (!Parse(req.Data(), req.DataSize(), &r, &oldHandle)) return wire::Code(wire::kInvalidParameter);
    r.channel = channel;
    r.client = req.client;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A nonzero old handle asks for a replacement, allowed only to the client that owns the old
    // responder. Parsing came first, so a malformed request leaves the old one in force. Removing
    // it before the search below frees a slot even when all 255 are taken.
    if (oldHandle != 0) {
        auto old = m_responders.find(oldHandle);
        if (old == m_responders.end() || old->second.client != req.client) return wire::Code(wire::kInvalidParameter);
        m_responders.erase(old);
    }
    uint8_t handle = 0;
    // The lowest free handle wins, so a replacement may change its number: with 1 and 3 in use,
    // replacing 3 yields 2. The counter is an int because a uint8_t could never exceed 255 and end
    // the loop.
    for (int h = 1; h <= 255; ++h)
        if (!m_responders.count(static_cast<uint8_t>(h))) {
            handle = static_cast<uint8_t>(h);
            break;
        }
    if (handle == 0) return wire::Code(wire::kBufferFull);
    r.handle = handle;
    m_responders[handle] = std::move(r);
    Reply reply;
    reply.data.push_back(handle);
    return reply;
}

Reply Responders::Modify(const Request& req) {
    if (req.DataSize() < 2) return wire::Code(wire::kInvalidLength);
    const uint8_t handle = req.Data()[0], what = req.Data()[1];
    const uint8_t channel = req.frame.destChannel;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handle 0 addresses all responders of the requesting client, and removal is the only action
    // allowed on them. Channel 0 widens it to every channel.
    if (handle == 0) {
        if (what != 0) return wire::Code(wire::kInvalidParameter);
        for (auto it = m_responders.begin(); it != m_responders.end();) {
            const bool mine = it->second.client == req.client;
            if (mine && (channel == 0 || it->second.channel == channel)) it = m_responders.erase(it);
            else ++it;
        }
        return Reply{};
    }
    auto it = m_responders.find(handle);
    if (it == m_responders.end() || it->second.channel != channel) return wire::Code(wire::kInvalidParameter);
    switch (what) {
        case 0: m_responders.erase(it); return Reply{};
        case 1: it->second.active = true; return Reply{};
        case 2: it->second.active = false; return Reply{};
        default: return wire::Code(wire::kInvalidParameter);
    }
}

Reply Responders::Get(const Request& req) {
    if (req.DataSize() < 1) return wire::Code(wire::kInvalidLength);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responders.count(req.Data()[0]) ? Reply{} : wire::Code(wire::kInvalidParameter);
}

void Responders::OnBusMessage(uint8_t channel, const std::vector<uint8_t>& body) {
    const size_t len = wire::DataBodyLength(body.data(), body.size());
    if (len == 0) return;
    // The payload starts after the 16 header bytes of the body, so block offsets count from there.
    const std::vector<uint8_t> payload(body.begin() + 16, body.begin() + static_cast<long>(len));
    // Matching answers are copied under the lock and sent after it is released. Transmit can then
    // set off further work without this mutex being held, and the copies survive if a responder is
    // removed in the meantime.
    std::vector<std::pair<int, std::vector<Frame>>> answers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [h, r] : m_responders) {
            if (r.channel != channel || !r.active) continue;
            // A responder without blocks keeps this value and so answers every data message on its
            // channel.
            bool all = true;
            for (const Block& b : r.blocks) all = all && b.Matches(payload);
            if (all) answers.emplace_back(r.client, r.responses);
        }
    }
    for (auto& [client, frames] : answers)
        for (const Frame& f : frames) m_bus.Transmit(client, channel, 'R', f.body, f.type);
}

}  // namespace brivetsim::services
