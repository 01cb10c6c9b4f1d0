// The simulated device's bus channels and their services.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>

#include "transport.h"
#include "wire.h"

namespace brivetsim {

namespace {

using wire::Append16;
using wire::Append32;
using wire::Code;
using wire::Get16;
using wire::Get32;

// The simulated ECUs fill their frames to 8 bytes with AA (padding code 2).
constexpr uint8_t kEcuPadCode = 2;

// Counts up but stays at 65535 instead of wrapping to 0, so a full 16-bit statistic never looks
// like a fresh one.
uint16_t Bump(uint16_t v) { return v == 0xFFFF ? v : static_cast<uint16_t>(v + 1); }

// The payload of a data frame body: header, data and extra bytes.
bool Payload(const std::vector<uint8_t>& body, std::vector<uint8_t>* payload, uint8_t* headerLength) {
    // The body starts with 16 fixed bytes: byte 0 is the header length, bytes 2 and 3 the data
    // length, byte 4 the extra length. With 4, 8 and 0 the payload is 12 bytes and the body needs
    // at least 28; bytes after that are ignored.
    if (body.size() < 16) return false;
    const size_t n = size_t{body[0]} + Get16(&body[2]) + body[4];
    if (body.size() < 16 + n) return false;
    payload->assign(body.begin() + 16, body.begin() + 16 + static_cast<long>(n));
    *headerLength = body[0];
    return true;
}

// The identifier of a transport message: its header bytes, big-endian (at most 4).
uint32_t Identifier(const std::vector<uint8_t>& payload, uint8_t headerLength) {
    uint32_t id = 0;
    // A header of 00 00 07 E0 gives 0x7E0. Shorter headers give a value from the bytes there are,
    // and an empty one gives 0.
    for (size_t i = 0; i < std::min<size_t>(headerLength, 4) && i < payload.size(); ++i) id = (id << 8) | payload[i];
    return id;
}

// Compares one block at its offset. Op 0 compares under the mask, op 2 asks for a difference, and
// other values ask for exact equality. With op 0, pattern 10 and mask F0 match the byte 1A.
bool BlockMatches(const SimFilter::Block& b, const std::vector<uint8_t>& msg) {
    const size_t l = b.pattern.size();
    // A message too short for the block cannot equal it, so just the "differs" test succeeds. The
    // check also keeps the loop inside the message.
    if (size_t{b.offset} + l > msg.size()) return b.op == 2;
    bool equal = true;
    for (size_t i = 0; i < l; ++i) {
        const uint8_t m = b.op == 0 ? b.mask[i] : 0xFF;
        if ((msg[b.offset + i] & m) != (b.pattern[i] & m)) equal = false;
    }
    return b.op == 2 ? !equal : equal;
}

// Combines the blocks of one filter: flag 0x04 asks for any block to match, otherwise all must. A
// filter without blocks matches every message.
bool FilterMatches(const SimFilter& f, const std::vector<uint8_t>& msg) {
    if (f.blocks.empty()) return true;
    const bool any = f.flags & 0x04;
    for (const auto& b : f.blocks) {
        const bool m = BlockMatches(b, msg);
        if (any && m) return true;
        if (!any && !m) return false;
    }
    // Reached when no block settled it: in "any" mode none matched, in "all" mode none failed.
    return !any;
}

// Parses a filter image; false when it is malformed.
bool ParseFilter(const uint8_t* p, size_t n, SimFilter* f) {
    // An image is an 8-byte head (flags, block count) followed by the blocks. Each block has its
    // own 8-byte head, then a pattern and a mask of equal length, then fill up to a multiple of 4.
    if (n < 8) return false;
    f->flags = p[0];
    const size_t count = p[1];
    size_t at = 8;
    for (size_t i = 0; i < count; ++i) {
        // at never passes n, because each block is checked before at moves on; the subtraction
        // therefore cannot wrap.
        if (n - at < 8) return false;
        SimFilter::Block b;
        b.offset = Get16(p + at);
        const size_t l = Get16(p + at + 2);
        b.type = p[at + 4];
        b.op = p[at + 5];
        // Rounds pattern plus mask up to 4 bytes: for l = 3 that is 6, rounded to 8, so the block
        // takes 16 bytes.
        const size_t length = 8 + ((2 * l + 3) & ~size_t{3});
        if (n - at < length) return false;
        b.pattern.assign(p + at + 8, p + at + 8 + l);
        b.mask.assign(p + at + 8 + l, p + at + 8 + 2 * l);
        f->blocks.push_back(std::move(b));
        at += length;
    }
    f->image.assign(p, p + n);
    // Bytes left over after the last block make the image malformed too. On failure f may already
    // be partly filled, so callers must discard it.
    return at == n;
}

}  // namespace

// Builds the header bytes for an identifier in the format the size code asks for: 1 is 11-bit, 2
// is 29-bit, otherwise the value decides. Then bit 31, or an identifier above 0x7FF, means 29-bit,
// so 0x80000123 becomes a 29-bit 0x123.
bool TransportHeader(uint32_t value, uint8_t idSizeCode, std::vector<uint8_t>* header) {
    const uint32_t id = value & 0x7FFFFFFFu;
    bool extended = false;
    switch (idSizeCode & 3) {
        case 1: extended = false; break;
        case 2: extended = true; break;
        default: extended = (value & 0x80000000u) != 0 || id > 0x7FF; break;
    }
    // A value too wide for its format is refused rather than cut: 0x18DA10F1 with size code 1
    // returns false and leaves *header alone.
    if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
    *header = CanHeader(id, extended);
    return true;
}

// Builds one state per configured channel, then attaches the ECUs. The channels must come first,
// since an ECU is placed by looking up its channel number.
ChannelModel::ChannelModel(Simulator& sim) : m_sim(sim) {
    for (const ChannelConfig& c : sim.Config().channels) {
        SimChannelState s;
        s.number = c.number;
        s.headerMask = c.headerMask;
        s.dataMax = c.dataMax;
        s.dataMin = c.dataMin;
        s.extraMax = c.extraMax;
        s.extraMin = c.extraMin;
        // 125, 250, 500 and 1000 kbit/s; 500 in force.
        for (uint32_t rate : {125000u, 250000u, 500000u, 1000000u}) {
            std::vector<uint8_t> d;
            Append32(d, rate);
            s.presets.push_back(d);
        }
        // The speed is a one-based index into presets, so 3 names the third rate. 0 stands for no
        // preset, which the speed query answers with empty data.
        s.speed = 3;
        s.events = {{sim_codes::kEventBusOff, "Bus off"},
                    {sim_codes::kEventErrorPassive, "Error passive"},
                    {sim_codes::kEventErrorActive, "Error active"}};
        m_channels[c.number] = s;
    }
    for (const EcuConfig& e : sim.Config().ecus) {
        auto it = m_channels.find(e.channel);
        // An ECU on a channel that is not configured is left out silently.
        if (it == m_channels.end()) continue;
        it->second.ecus.push_back(e);
        // ecus and ecuStates share their index; an entry added to one needs its partner in the
        // other.
        it->second.ecuStates.emplace_back();
    }
}

// A frame's time stamp is the low 32 bits of the device clock (microseconds).
uint32_t ChannelModel::Timestamp() const { return static_cast<uint32_t>(m_sim.DeviceTime()); }

// Takes no lock itself: the caller must hold m_mutex for as long as it uses the pointer.
SimChannelState* ChannelModel::Find(uint8_t channel) {
    auto it = m_channels.find(channel);
    return it == m_channels.end() ? nullptr : &it->second;
}

bool ChannelModel::With(uint8_t channel, const std::function<void(SimChannelState&)>& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SimChannelState* ch = Find(channel);
    if (!ch) return false;
    // f runs with m_mutex held, so it must not call back into methods that take the lock, and must
    // not keep the reference afterwards.
    f(*ch);
    return true;
}

SimChannelState ChannelModel::Snapshot(uint8_t channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SimChannelState* ch = Find(channel);
    // The caller gets a copy it can read without the lock; an unknown channel gives a default
    // state, not an error.
    return ch ? *ch : SimChannelState{};
}

// Sets a canned answer that Transport looks up by request identifier. A second call for the same
// identifier replaces the first, and an unknown channel is ignored.
void ChannelModel::SetUsdtReply(uint8_t channel, uint32_t requestId, uint32_t replyId, const std::vector<uint8_t>& data) {
    With(channel, [&](SimChannelState& ch) { ch.usdtReplies[requestId] = {replyId, data}; });
}

void ChannelModel::SendTo(int client, const Frame& frame) { m_sim.Deliver(client, frame); }

// Builds the event frames under the lock but sends them after releasing it, so a slow client does
// not hold up the channel. Returns the number of clients addressed, 0 for an unknown channel.
size_t ChannelModel::RaiseEvent(uint8_t channel, uint8_t eventId, const std::vector<uint8_t>& data) {
    std::vector<std::pair<int, Frame>> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SimChannelState* ch = Find(channel);
        if (!ch) return 0;
        ++ch->eventsRaised;
        for (const auto& [client, ids] : ch->enabledEvents) {
            // Identifier 0 in a client's set subscribes it to every event.
            if (!ids.count(eventId) && !ids.count(0)) continue;
            const Address a = m_clients[client];
            Frame f = Frame::FromChannel(channel, a.src, a.srcChannel, kEvent, {eventId, 0, 0, 0});
            Append32(f.body, Timestamp());
            f.body.insert(f.body.end(), data.begin(), data.end());
            out.emplace_back(client, f);
        }
    }
    for (auto& [client, f] : out) SendTo(client, f);
    return out.size();
}

// Decides whether a client gets a message. Filters work only when the client has switched them on;
// then the first active filter that matches decides, and the default action covers the rest. The
// order in which filters were added therefore matters.
bool ChannelModel::Passes(SimChannelState& ch, int client, const std::vector<uint8_t>& payload) {
    const auto mode = ch.filterMode.find(client);
    if (mode == ch.filterMode.end() || mode->second != sim_codes::kFilterModeOn) return true;
    for (const SimFilter& f : ch.filters[client]) {
        // Flag 0x02 marks the filter active; kCmdModifyFilter sets and clears it.
        if (!(f.flags & 0x02)) continue;
        // Flag 0x01 tells what a match means: set lets the message through, clear blocks it.
        if (FilterMatches(f, payload)) return f.flags & 0x01;
    }
    const auto d = ch.defaultAction.find(client);
    // A client that never chose a default action lets unmatched messages pass.
    return d == ch.defaultAction.end() || d->second != sim_codes::kDefaultBlock;
}

std::vector<std::pair<int, Frame>> ChannelModel::Deliver(SimChannelState& ch, uint8_t headerLength,
                                                         const std::vector<uint8_t>& payload) {
    return Deliver(ch, headerLength, payload, Timestamp());
}

// Makes the copies of one bus message for the listeners whose filters let it through. It sends
// nothing: the caller holds m_mutex and passes the result on once the lock is released.
std::vector<std::pair<int, Frame>> ChannelModel::Deliver(SimChannelState& ch, uint8_t headerLength,
                                                         const std::vector<uint8_t>& payload, uint32_t stamp) {
    std::vector<std::pair<int, Frame>> out;
    // The counters move once per message, however many clients get it, even none.
    ++ch.framesCarried;
    ch.bytesCarried += static_cast<uint32_t>(payload.size());
    ch.framesReceived = Bump(ch.framesReceived);
    for (int client : ch.listeners) {
        if (!Passes(ch, client, payload)) continue;
        const Address a = m_clients[client];
        Frame f = Frame::Data(ch.number, a.src, a.srcChannel, payload);
        f.body[0] = headerLength;
        // The payload is header and data together: 12 bytes with a 4-byte header leave a data
        // length of 8, stored high byte first. headerLength must not exceed the payload size, or
        // this subtraction wraps.
        const uint16_t data = static_cast<uint16_t>(payload.size() - headerLength);
        f.body[2] = static_cast<uint8_t>(data >> 8);
        f.body[3] = static_cast<uint8_t>(data);
        Frame::StampData(f.body, stamp);
        out.emplace_back(client, f);
    }
    return out;
}

// Checks a body against the channel's limits before it is sent. An unknown channel also returns
// true, so false always means that the limits were broken and that the refusal was counted.
bool ChannelModel::Carries(uint8_t channel, const std::vector<uint8_t>& body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SimChannelState* ch = Find(channel);
    if (!ch) return true;
    std::vector<uint8_t> payload;
    uint8_t headerLength = 0;
    if (!Payload(body, &payload, &headerLength)) return true;  // not a bus message at all: ignored later
    const size_t data = Get16(&body[2]), extra = body[4];
    // Bit N of the mask permits a header of N bytes: 0x10 permits 4. The test against 32 keeps the
    // shift within the width of the mask.
    const bool header = headerLength < 32 && ((ch->headerMask >> headerLength) & 1u);
    if (header && data >= ch->dataMin && data <= ch->dataMax && extra >= ch->extraMin && extra <= ch->extraMax)
        return true;
    ++ch->refused;
    return false;
}

// Carries a batch of messages under one lock and appends the listeners' copies to *out for the
// caller to send. Unlike ReceiveFromBus it does not call Run, so neither the ECUs nor the
// transport react to these messages.
void ChannelModel::BusTraffic(uint8_t channel, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& messages,
                              std::vector<std::pair<int, Frame>>* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SimChannelState* ch = Find(channel);
    if (!ch) return;
    // One stamp serves the whole batch, so its messages carry equal times.
    const uint32_t now = Timestamp();
    for (const auto& [headerLength, payload] : messages) {
        ++ch->framesCarried;
        ch->bytesCarried += static_cast<uint32_t>(payload.size());
        ch->framesReceived = Bump(ch->framesReceived);
        for (int client : ch->listeners) {
            if (!Passes(*ch, client, payload)) continue;
            const Address a = m_clients[client];
            Frame f = Frame::Data(ch->number, a.src, a.srcChannel, payload);
            f.body[0] = headerLength;
            const uint16_t data = static_cast<uint16_t>(payload.size() - headerLength);
            f.body[2] = static_cast<uint8_t>(data >> 8);
            f.body[3] = static_cast<uint8_t>(data);
            Frame::StampData(f.body, now);
            out->emplace_back(client, std::move(f));
        }
    }
}

// Removes what the channels hold for a client: subscriptions, filters, loopback and transport
// registration, with any transfer still running under it.
void ChannelModel::ForgetClient(int client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [number, ch] : m_channels) {
        ch.listeners.erase(client);
        ch.enabledEvents.erase(client);
        ch.loopback.erase(client);
        ch.filters.erase(client);
        ch.filterMode.erase(client);
        ch.defaultAction.erase(client);
        ch.usdt.erase(client);
        // An ECU's answer that waits for what this client's reader held goes on.
        for (SimEcuState& e : ch.ecuStates)
            if (e.sender.heldFor == client) e.sender.heldFor = 0;
    }
    m_clients.erase(client);
    // The pacer leaves held senders out of its deadline, so it must be woken to see the ones just
    // freed.
    m_pacerWake.notify_all();
}

// Records a message for later inspection and returns false when it is not kept. Two limits apply,
// the entries in this list and recordedBytes, which the channel's transmitted, ecuBus and usdtBus
// lists share.
bool ChannelModel::Keep(SimChannelState& ch, std::vector<std::vector<uint8_t>>& list, const std::vector<uint8_t>& item) {
    if (!m_sim.Recording()) return false;
    // The vector object is counted with its bytes, so many tiny messages also use up the limit.
    const size_t bytes = item.size() + sizeof item;
    if (list.size() >= Simulator::kRecordLimit || ch.recordedBytes + bytes > Simulator::kRecordBytes) return false;
    ch.recordedBytes += bytes;
    list.push_back(item);
    return true;
}

// Puts a message from another node on the bus, with all that it sets off.
size_t ChannelModel::ReceiveFromBus(uint8_t channel, uint8_t headerLength, const std::vector<uint8_t>& payload) {
    std::unique_lock<std::mutex> lock(m_mutex);
    SimChannelState* ch = Find(channel);
    if (!ch) return 0;
    Deliveries out = Deliver(*ch, headerLength, payload);
    // Taken before Run adds ECU and transport frames to out, so the result counts the clients that
    // got this message alone.
    const size_t reached = out.size();
    // The ECUs and the transport hear another node's frame as every other one.
    std::deque<BusItem> queue;
    // The last field marks the item as delivered; without it Run would give the listeners a second
    // copy.
    queue.push_back(BusItem{BusItem::Node, 0, 0, headerLength, payload, true});
    Run(*ch, queue, 0, &out);
    SendAll(lock, out);
    return reached;
}

// Carries a frame the device sent on a client's behalf. The result counts all frames passed on,
// including those of the ECUs and the transport, unlike ReceiveFromBus.
size_t ChannelModel::DeviceTransmitted(int owner, uint8_t channel, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> payload;
    uint8_t headerLength = 0;
    if (!Payload(body, &payload, &headerLength)) return 0;
    Deliveries out;
    std::unique_lock<std::mutex> lock(m_mutex);
    SimChannelState* ch = Find(channel);
    if (!ch) return 0;
    ++ch->framesCarried;
    ch->bytesCarried += static_cast<uint32_t>(payload.size());
    // One rule with a client's own frames: the owner gets its copy with
    // loopback on, every other listener through its own filters. All carry
    // the time the device sent the frame (stamped in the body by the sender),
    // not the time this channel's lock was had.
    const uint32_t now = body.size() >= 12 ? Get32(&body[8]) : Timestamp();
    if (ch->loopback.count(owner) && Passes(*ch, owner, payload)) {
        Frame f = Frame::FromChannel(channel, kDestClient, static_cast<uint8_t>(owner), kData, body);
        Frame::StampData(f.body, now);
        ch->framesLooped = Bump(ch->framesLooped);
        out.emplace_back(owner, std::move(f));
    }
    for (int to : ch->listeners) {
        if (to == owner || !Passes(*ch, to, payload)) continue;
        const Address a = m_clients[to];
        Frame f = Frame::Data(ch->number, a.src, a.srcChannel, payload);
        f.body = body;
        // Byte 12 is the owner's context and means nothing to other listeners.
        f.body[12] = 0;
        Frame::StampData(f.body, now);
        out.emplace_back(to, std::move(f));
    }
    std::deque<BusItem> queue;
    queue.push_back(BusItem{BusItem::Client, owner, 0, headerLength, payload, true});
    Run(*ch, queue, 0, &out);
    const size_t n = out.size();
    SendAll(lock, out);
    return n;
}

// ---- ISO 15765-2 on the bus ------------------------------------------------------------

void ChannelModel::SendAll(std::unique_lock<std::mutex>& lock, Deliveries& frames) {
    // Taken before m_mutex is released, so batches go out in the order in which they were formed.
    // Code holding m_sendMutex must not wait for m_mutex, or the two orders could deadlock.
    std::unique_lock<std::mutex> order(m_sendMutex);
    lock.unlock();
    for (auto& [client, f] : frames) SendTo(client, f);
    frames.clear();
}

// Puts a frame of an ECU or of the transport on the simulated bus. It is marked as not delivered,
// so Run hands it to the listeners, with the time it was queued as its stamp.
void ChannelModel::Queue(std::deque<BusItem>& queue, BusItem::Kind kind, int client, size_t index, uint8_t padCode,
                         const std::vector<uint8_t>& header, std::vector<uint8_t> data) {
    std::vector<uint8_t> message(header);
    // Only the transport bytes are padded; the header goes in front afterwards and does not count
    // towards the padding.
    data = isotp::Padded(std::move(data), padCode);
    message.insert(message.end(), data.begin(), data.end());
    queue.push_back(
        BusItem{kind, client, index, static_cast<uint8_t>(header.size()), std::move(message), false, Timestamp()});
}

// Keeps a sender with frames left from going on until Release is called for the client, so that
// those frames cannot overtake the answer to that client. A holdFor of 0 holds nothing.
void ChannelModel::Hold(SimIsoTpSender& s, int holdFor) {
    if (holdFor == 0 || !isotp::Pending(s)) return;
    s.heldFor = holdFor;
    m_anyHeld = true;
}

// Works through the bus frames first in, first out: each is delivered to the listeners, then heard
// by the ECUs and transport blocks, whose own frames join the end of the queue. The caller holds
// m_mutex and sends *out afterwards. Frames still queued when the budget runs out are dropped.
void ChannelModel::Run(SimChannelState& ch, std::deque<BusItem>& queue, int holdFor, Deliveries* out) {
    // A bound on what one frame sets off (ECUs that answer each other's answers).
    size_t budget = 64 * 1024;
    while (!queue.empty() && budget-- > 0) {
        const BusItem item = std::move(queue.front());
        queue.pop_front();
        // The hearers subtract the header length from the size, which would wrap for a shorter
        // payload.
        if (item.payload.size() < item.headerLength) continue;
        if (!item.delivered) {
            auto frames = Deliver(ch, item.headerLength, item.payload, item.stamp);
            std::move(frames.begin(), frames.end(), std::back_inserter(*out));
            if (item.kind == BusItem::Ecu) Keep(ch, ch.ecuBus, item.payload);
        }
        // An ECU does not hear the frames it sent itself; the other ECUs do.
        for (size_t i = 0; i < ch.ecus.size(); ++i)
            if (item.kind != BusItem::Ecu || item.index != i) EcuHears(ch, i, item, holdFor, queue);
        // A block likewise skips its own frames. A functional request carries kNoBlock as its
        // index, which excludes none of the client's blocks.
        for (auto& [client, reg] : ch.usdt)
            for (size_t b = 0; b < reg.blocks.size(); ++b)
                if (item.kind != BusItem::Transport || item.client != client || item.index != b)
                    TransportHears(ch, client, b, item, holdFor, queue, out);
    }
    // Hearing a frame may have left a sender with frames due later, and those are the pacer's
    // work.
    WakePacer();
}

// Lets one ECU react to a bus frame. Flow control moves its own answer on; other frames go into
// its receiver, and a complete request starts an answer. What it sends goes through emit into the
// queue, not directly to a client.
void ChannelModel::EcuHears(SimChannelState& ch, size_t i, const BusItem& item, int holdFor,
                            std::deque<BusItem>& queue) {
    const EcuConfig& ecu = ch.ecus[i];
    SimEcuState& state = ch.ecuStates[i];
    const std::vector<uint8_t> header(item.payload.begin(), item.payload.begin() + item.headerLength);
    // A frame without data after the header must stop here, because data[0] is read below.
    if (!ecu.Hears(header) || item.payload.size() == item.headerLength) return;
    const uint8_t* data = item.payload.data() + item.headerLength;
    const size_t n = item.payload.size() - item.headerLength;
    const auto now = isotp::Clock::now();
    const isotp::Emit emit = [&](const std::vector<uint8_t>& h, std::vector<uint8_t> bytes) {
        Queue(queue, BusItem::Ecu, 0, i, kEcuPadCode, h, std::move(bytes));
    };
    // The high four bits of the first data byte give the ISO 15765-2 frame type: 30 is flow
    // control, 02 a single frame.
    if ((data[0] >> 4) == isotp::kFlow) {
        // Flow control for the answer it sends; it waits for the tester as long as it takes.
        isotp::OnFlowControl(state.sender, data, n, ~0u, now, emit);
        // Consecutive frames still to come wait until the client that caused this has its reply.
        Hold(state.sender, holdFor);
        return;
    }
    // Collects segments until the message is complete. Block size 0 means no further flow control
    // is expected, in agreement with the zeros sent in the flow control frame.
    const isotp::Received r = isotp::Receive(state.receiver, data, n, 0);
    // A request in segments: all its consecutive frames at once, please.
    if (r.sendFlowControl) emit(ecu.ReplyHeaderFor(item.headerLength), isotp::FlowControl(isotp::kContinue, 0, 0));
    if (!r.complete) return;
    std::vector<uint8_t> answer;
    // The ECU may have no answer to this request; then it stays silent.
    if (!ecu.Respond(r.message, &answer)) return;
    // A new answer replaces one still waiting for flow control.
    isotp::Start(state.sender, ecu.ReplyHeaderFor(item.headerLength), std::move(answer), now, emit);
    Hold(state.sender, holdFor);
}

// Lets one registered block react to a bus frame: flow control drives the client's outgoing
// message, other frames build an incoming one. A complete message goes to the client as a single
// frame from the transport service, without passing the client's filters.
void ChannelModel::TransportHears(SimChannelState& ch, int client, size_t b, const BusItem& item, int holdFor,
                                  std::deque<BusItem>& queue, Deliveries* out) {
    SimUsdtRegistration& reg = ch.usdt[client];
    SimTransportBlock& block = reg.blocks[b];
    // The header must match the block's receive header in length and bytes. The length is compared
    // first, so std::equal stays within the payload.
    if (item.headerLength != block.receive.size() ||
        !std::equal(block.receive.begin(), block.receive.end(), item.payload.begin()) ||
        item.payload.size() == item.headerLength)
        return;
    const uint8_t* data = item.payload.data() + item.headerLength;
    const size_t n = item.payload.size() - item.headerLength;
    const uint8_t pad = reg.pad;
    const isotp::Emit emit = [&](const std::vector<uint8_t>& h, std::vector<uint8_t> bytes) {
        Queue(queue, BusItem::Transport, client, b, pad, h, std::move(bytes));
    };
    if ((data[0] >> 4) == isotp::kFlow) {
        isotp::OnFlowControl(block.sender, data, n, block.waitLimit, isotp::Clock::now(), emit);
        Hold(block.sender, holdFor);
        // The flow control may have ended the current message, and then the next one waiting on
        // the block can start.
        NextMessage(ch, client, b, holdFor, queue);
        return;
    }
    const isotp::Received r = isotp::Receive(block.receiver, data, n, block.blockSize);
    // Tells the sending side the block size and separation time the client registered.
    if (r.sendFlowControl) emit(block.send, isotp::FlowControl(isotp::kContinue, block.blockSize, block.stmin));
    if (!r.complete) return;
    // The whole message to the registered client, from the service, under the identifier it came on.
    std::vector<uint8_t> message(block.receive);
    message.insert(message.end(), r.message.begin(), r.message.end());
    const Address a = m_clients[client];
    Frame f = Frame::Data(ch.number, a.src, a.srcChannel, message);
    // Replaces the channel as the source, so the client can tell a reassembled message from a raw
    // bus frame.
    f.src = kDestUSDT;
    f.body[0] = static_cast<uint8_t>(block.receive.size());
    wire::Put16(f.body, 2, static_cast<uint16_t>(r.message.size()));
    Frame::StampData(f.body, Timestamp());
    out->emplace_back(client, std::move(f));
}

// Starts the waiting messages of a block in the order they came, as long as its sender is free.
void ChannelModel::NextMessage(SimChannelState& ch, int client, size_t b, int holdFor, std::deque<BusItem>& queue) {
    SimUsdtRegistration& reg = ch.usdt[client];
    SimTransportBlock& block = reg.blocks[b];
    const uint8_t pad = reg.pad;
    const isotp::Emit emit = [&](const std::vector<uint8_t>& h, std::vector<uint8_t> bytes) {
        Queue(queue, BusItem::Transport, client, b, pad, h, std::move(bytes));
    };
    // Loops because a message that fits a single frame is finished by Start, leaving the sender
    // free. A segmented one stays active and ends the loop.
    while (!block.sender.active && !block.queue.empty()) {
        std::vector<uint8_t> message = std::move(block.queue.front());
        block.queue.pop_front();
        isotp::Start(block.sender, block.send, std::move(message), isotp::Clock::now(), emit);
        // Set for each message, so the client's transport gives up when flow control fails to
        // come. The ECUs' senders do not get this flag and keep waiting.
        block.sender.timesOut = true;
        Hold(block.sender, holdFor);
    }
}

// Sends a client's message through the transport service. A canned reply answers directly into
// *out; otherwise the message goes on the bus as a single frame or through a block, and what comes
// back lands in *bus. Without a registration nothing happens.
void ChannelModel::Transport(SimChannelState& ch, int client, uint8_t headerLength,
                             const std::vector<uint8_t>& payload, const Frame& frame, std::vector<Frame>* out,
                             Deliveries* bus) {
    auto reg = ch.usdt.find(client);
    if (reg == ch.usdt.end()) return;
    const uint32_t id = Identifier(payload, headerLength);
    const auto reply = ch.usdtReplies.find(id);
    if (reply != ch.usdtReplies.end()) {
        // A reply set by a test stands for the bus: the message goes nowhere, the reply comes back.
        if (!reg->second.ids.empty() && !reg->second.ids.count(id)) return;
        Keep(ch, ch.usdtBus, payload);
        ch.usdtMessages = Bump(ch.usdtMessages);
        ++ch.framesCarried;
        ch.bytesCarried += static_cast<uint32_t>(payload.size());
        std::vector<uint8_t> message;
        Append32(message, reply->second.replyId);
        const std::vector<uint8_t>& answer = reply->second.data;
        message.insert(message.end(), answer.begin(), answer.end());
        // Byte 12 of the request, the sender's context, goes back with the reply.
        Frame f = Frame::Data(ch.number, frame.src, frame.srcChannel, message, frame.body[12]);
        f.src = kDestUSDT;
        // The reply identifier was written as 4 bytes, and they form the header.
        f.body[0] = 4;
        Frame::StampData(f.body, Timestamp());
        wire::Put16(f.body, 2, static_cast<uint16_t>(answer.size()));
        // The request was counted above; the reply is a second message on the bus.
        ++ch.framesCarried;
        ch.bytesCarried += static_cast<uint32_t>(message.size());
        out->push_back(f);
        return;
    }
    const std::vector<uint8_t> header(payload.begin(), payload.begin() + headerLength);
    const size_t dataLength = Get16(&frame.body[2]);
    // Takes just the data bytes; extra bytes at the end of the payload are not sent.
    std::vector<uint8_t> message(payload.begin() + headerLength,
                                 payload.begin() + headerLength + static_cast<long>(dataLength));
    auto& blocks = reg->second.blocks;
    // The block is chosen by its send header, which must be identical in length and content.
    const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const SimTransportBlock& b) { return b.send == header; });
    const bool single = !message.empty() && message.size() <= isotp::kSingleMax;
    // Not a CAN identifier, no data, too long for ISO 15765-2, or more than a
    // single frame for an identifier no block sends on: refused, like a frame the
    // channel cannot carry.
    if (CanIdentifier(header) < 0 || message.empty() || message.size() > isotp::kMessageMax ||
        (block == blocks.end() && !single)) {
        ++ch.refused;
        return;
    }
    Keep(ch, ch.usdtBus, payload);
    ch.usdtMessages = Bump(ch.usdtMessages);
    std::deque<BusItem> queue;
    if (block == blocks.end()) {
        // A functional request (7DF and the like): one single frame; answers come on the blocks that receive them.
        std::vector<uint8_t> singleFrame{static_cast<uint8_t>(message.size())};
        // The first byte is the length: the message 01 00 becomes 02 01 00 before padding.
        singleFrame.insert(singleFrame.end(), message.begin(), message.end());
        Queue(queue, BusItem::Transport, client, kNoBlock, reg->second.pad, header, std::move(singleFrame));
    } else {
        const size_t b = static_cast<size_t>(block - blocks.begin());
        // A block sends one message at a time; if it is busy, this one waits until NextMessage
        // finds the sender free.
        block->queue.push_back(std::move(message));
        NextMessage(ch, client, b, client, queue);
    }
    Run(ch, queue, client, bus);
}

// Starts the pacer thread when the first sender has frames left, and afterwards wakes it so it
// looks at the due times again. The caller must hold m_mutex.
void ChannelModel::WakePacer() {
    bool pending = false;
    for (const auto& [number, ch] : m_channels) {
        for (const SimEcuState& e : ch.ecuStates) pending = pending || isotp::Pending(e.sender);
        for (const auto& [client, reg] : ch.usdt)
            for (const SimTransportBlock& b : reg.blocks) pending = pending || isotp::Pending(b.sender);
    }
    // While a stop is under way no new thread may start, or StopPacer and the destructor could
    // leave one running.
    if (!pending || m_pacerStop) return;
    if (!m_pacer.joinable()) m_pacer = std::thread([this] { PacerLoop(); });
    m_pacerWake.notify_all();
}

// Sends the frames that become due with time. The thread holds m_mutex except while it waits and
// while SendAll delivers.
void ChannelModel::PacerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_pacerStop) {
        const auto now = isotp::Clock::now();
        // The earliest time at which a sender seen in this pass falls due; it stays empty when
        // there is none, and the thread then sleeps until notified.
        std::optional<isotp::Clock::time_point> next;
        bool stepped = false;
        Deliveries out;
        // Each sender that is due sends (or gives up), with what it sets off on its bus.
        auto step = [&](SimIsoTpSender& s, const isotp::Emit& emit) {
            // A held sender does not count towards next, so whoever frees it must notify
            // m_pacerWake.
            if (!isotp::Pending(s) || s.heldFor != 0) return false;
            if (s.due > now) {
                if (!next || s.due < *next) next = s.due;
                return false;
            }
            isotp::Continue(s, now, emit);
            stepped = true;
            return true;
        };
        for (auto& [number, ch] : m_channels) {
            std::deque<BusItem> queue;
            for (size_t i = 0; i < ch.ecuStates.size(); ++i) {
                step(ch.ecuStates[i].sender, [&](const std::vector<uint8_t>& h, std::vector<uint8_t> bytes) {
                    Queue(queue, BusItem::Ecu, 0, i, kEcuPadCode, h, std::move(bytes));
                });
            }
            for (auto& [client, reg] : ch.usdt) {
                for (size_t b = 0; b < reg.blocks.size(); ++b) {
                    const int c = client;
                    const uint8_t pad = reg.pad;
                    const bool moved = step(reg.blocks[b].sender, [&, c, b, pad](const std::vector<uint8_t>& h,
                                                                                 std::vector<uint8_t> bytes) {
                        Queue(queue, BusItem::Transport, c, b, pad, h, std::move(bytes));
                    });
                    // The step may have completed the message or given it up, which frees the
                    // block for the next one.
                    if (moved) NextMessage(ch, client, b, 0, queue);
                }
            }
            // Each channel has its own queue, so frames never cross from one bus to another.
            if (!queue.empty()) Run(ch, queue, 0, &out);
        }
        if (!out.empty()) {
            SendAll(lock, out);
            // SendAll gave up the lock, and the state may have changed meanwhile, so a new pass
            // starts with a new time.
            lock.lock();
            continue;
        }
        // A sender that moved has a new due time that next does not include; waiting now could
        // oversleep it.
        if (stepped) continue;
        // An early or spurious wake-up does no harm, since the next pass checks every due time
        // again.
        if (next) m_pacerWake.wait_until(lock, *next);
        else m_pacerWake.wait(lock);
    }
}

// Frees the senders held for a client, so the pacer may go on with their remaining frames.
void ChannelModel::Release(int client) {
    // With nothing held, neither the lock nor the scan over all channels is needed.
    if (!m_anyHeld) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    bool any = false;
    auto release = [&](SimIsoTpSender& s) {
        if (s.heldFor == client) s.heldFor = 0;
        // Other clients may still have senders held; the flag stays set for them, or their own
        // Release would return early.
        any = any || s.heldFor != 0;
    };
    for (auto& [number, ch] : m_channels) {
        for (SimEcuState& e : ch.ecuStates) release(e.sender);
        for (auto& [c, reg] : ch.usdt)
            for (SimTransportBlock& b : reg.blocks) release(b.sender);
    }
    m_anyHeld = any;
    m_pacerWake.notify_all();
}

// Ends the pacer thread and waits for it. The thread needs m_mutex to leave its wait, so the lock
// must be released before join.
void ChannelModel::StopPacer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pacerStop = true;
    }
    m_pacerWake.notify_all();
    if (m_pacer.joinable()) m_pacer.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared again so that WakePacer can start a new thread later.
    m_pacerStop = false;
}

ChannelModel::~ChannelModel() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pacerStop = true;
    }
    m_pacerWake.notify_all();
    // Destroying a std::thread that is still joinable ends the program. The stop flag stays set
    // here, unlike in StopPacer.
    if (m_pacer.joinable()) m_pacer.join();
}

// Takes a data frame from a client, for the bus or for the transport service. Frames for the
// sender are returned and those for other clients go into *others; nothing is sent here, so the
// caller can write them once m_mutex is released.
std::vector<Frame> ChannelModel::OnData(int client, const Frame& frame, std::vector<std::pair<int, Frame>>* others) {
    std::vector<uint8_t> payload;
    uint8_t headerLength = 0;
    std::vector<Frame> out;
    if (!Payload(frame.body, &payload, &headerLength)) return out;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Remembers the address the client used last; frames for it are sent there.
    m_clients[client] = Address{frame.src, frame.srcChannel};
    SimChannelState* ch = Find(frame.destChannel);
    if (!ch) return out;
    // There is no separate subscription: a client listens on a channel from its first data frame
    // or request there.
    ch->listeners.insert(client);
    Deliveries bus;
    if (frame.dest == kDestChannel) {
        // A frame for the bus; with loopback on it also comes back to its sender.
        ++ch->framesCarried;
        ch->bytesCarried += static_cast<uint32_t>(payload.size());
        ch->framesSent = Bump(ch->framesSent);
        Keep(*ch, ch->transmitted, payload);
        // The loopback copy also has to pass the client's own filters.
        if (ch->loopback.count(client) && Passes(*ch, client, payload)) {
            Frame f = frame;
            f.src = kDestChannel;
            f.srcChannel = ch->number;
            // Source and destination change places, so the copy looks like one received from the
            // channel.
            f.dest = frame.src;
            f.destChannel = frame.srcChannel;
            Frame::StampData(f.body, Timestamp());
            ch->framesLooped = Bump(ch->framesLooped);
            out.push_back(f);
        }
        // Every other client that listens on the channel hears it, through its own filters.
        if (others) {
            const uint32_t now = Timestamp();
            for (int to : ch->listeners) {
                if (to == client || !Passes(*ch, to, payload)) continue;
                const Address a = m_clients[to];
                Frame f = frame;
                f.src = kDestChannel;
                f.srcChannel = ch->number;
                f.dest = a.src;
                f.destChannel = a.srcChannel;
                f.body[12] = 0;  // the context is the sender's own
                Frame::StampData(f.body, now);
                others->emplace_back(to, std::move(f));
            }
        }
        // The ECUs and the transport hear it; their frames follow the loopback copy.
        std::deque<BusItem> queue;
        // Marked as delivered, because the copies for the sender and the other listeners were made
        // above. Passing the client to Run holds later ECU frames until its Release.
        queue.push_back(BusItem{BusItem::Client, client, 0, headerLength, payload, true});
        Run(*ch, queue, client, &bus);
    } else if (frame.dest == kDestUSDT) {
        Transport(*ch, client, headerLength, payload, frame, &out, &bus);
    }
    // Splits what the bus produced. The sender's share follows its loopback copy; without others
    // the remaining frames are dropped.
    for (auto& [to, f] : bus) {
        if (to == client) out.push_back(std::move(f));
        else if (others) others->emplace_back(to, std::move(f));
    }
    return out;
}

// Answers a request to the channel, transport or bus load service under the lock. The client
// becomes a listener even if the command is then refused.
Reply ChannelModel::Handle(const Request& req) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients[req.client] = Address{req.frame.src, req.frame.srcChannel};
    SimChannelState* ch = Find(req.frame.destChannel);
    if (!ch) return Code(4);  // invalid channel specified
    ch->listeners.insert(req.client);
    switch (req.frame.dest) {
        case kDestChannel: return Channel(req, *ch);
        case kDestUSDT: return Usdt(req, *ch);
        case kDestBusLoad: return BusLoad(req, *ch);
        default: return Code(5);
    }
}

// Serves the channel's commands; a Reply without a code set means success. Code 8 answers a wrong
// data length, 6 a value out of range, 7 a malformed filter, 3 an unknown IOCtl and 2 an unknown
// command.
Reply ChannelModel::Channel(const Request& req, SimChannelState& ch) {
    const uint8_t* d = req.Data();
    const size_t n = req.DataSize();
    Reply r;
    switch (req.Cmd()) {
        case kCmdInit:
            if (n != 1) return Code(8);
            ++ch.initCount;
            ch.initMode = d[0];
            return r;
        case kCmdGetSpeeds:
            Append32(r.data, ch.setSpeedCode);
            Append32(r.data, ch.getSpeedCode);
            r.data.push_back(ch.speedDataSize);
            r.data.push_back(static_cast<uint8_t>(ch.presets.size()));
            for (const auto& p : ch.presets) {
                std::vector<uint8_t> s(p);
                // Entries are brought to one common width, so a client can find preset i by
                // multiplication.
                s.resize(ch.speedDataSize, 0);
                r.data.insert(r.data.end(), s.begin(), s.end());
            }
            return r;
        case kCmdGetSpeed:
            r.data.push_back(ch.speed);
            return r;
        case kCmdSetSpeed:
            if (n != 1) return Code(8);
            // Speeds count from 1: with the four presets of the constructor, 1 to 4 are accepted.
            if (d[0] == 0 || d[0] > ch.presets.size()) return Code(6);
            ch.speed = d[0];
            return r;
        case kCmdIOCtl: {
            if (n < 4) return Code(8);
            const uint32_t code = Get32(d);
            const std::vector<uint8_t> data(d + 4, d + n);
            if (code == sim_codes::kIOCtlEcho) {
                r.data = data;
                return r;
            }
            if (code == ch.getSpeedCode) {
                // Speed 0 has no preset, and the index ch.speed - 1 would fall outside the list.
                if (ch.speed != 0) r.data = ch.presets[ch.speed - 1u];
                return r;
            }
            if (code == ch.setSpeedCode) {
                for (size_t i = 0; i < ch.presets.size(); ++i) {
                    // The bytes must equal a preset in full, length included: the four bytes for
                    // 500000 select speed 3, a rate not in the list gets code 6.
                    if (ch.presets[i] == data) {
                        ch.speed = static_cast<uint8_t>(i + 1);
                        return r;
                    }
                }
                return Code(6);
            }
            return Code(3);  // unsupported
        }
        case kCmdGetEventNames:
            for (const auto& [id, name] : ch.events) {
                r.data.push_back(id);
                // Each entry is 20 bytes, the identifier and 19 bytes of name. Shorter names are
                // filled with zeros; one of 19 or more is cut and has no closing zero.
                std::vector<uint8_t> text(19, 0);
                std::memcpy(text.data(), name.data(), std::min<size_t>(name.size(), 19));
                r.data.insert(r.data.end(), text.begin(), text.end());
            }
            return r;
        case kCmdEventEnable:
        case kCmdEventDisable: {
            if (n != 1) return Code(8);
            const uint8_t id = d[0];
            auto& ids = ch.enabledEvents[req.client];
            // Identifier 0 stands for all events and needs no entry in the list.
            if (id != 0 && std::none_of(ch.events.begin(), ch.events.end(), [&](auto& e) { return e.first == id; }))
                return Code(6);
            if (req.Cmd() == kCmdEventEnable) {
                ids.insert(id);
            } else if (id == 0) {
                // Disabling 0 clears the whole set, including events enabled one by one.
                ids.clear();
            } else {
                // Removes this identifier alone; a client that also enabled 0 goes on receiving
                // the event.
                ids.erase(id);
            }
            return r;
        }
        case kCmdTxLoopOn:
            ch.loopback.insert(req.client);
            return r;
        case kCmdTxLoopOff:
            ch.loopback.erase(req.client);
            return r;
        case kCmdAddFilter: {
            SimFilter f;
            if (!ParseFilter(d, n, &f)) return Code(7);
            // Handles are unique on the channel while their filters exist: the
            // next free one from nextHandle on, none free refuses the filter.
            std::set<uint8_t> used;
            // Looks at the filters of all clients, because a handle is unique on the channel and
            // not just within one client.
            for (const auto& [client, filters] : ch.filters)
                for (const SimFilter& other : filters) used.insert(other.handle);
            // 255 tries cover the handles 1 to 255 once. 0 is never given out, so it can mean that
            // none was found; after 255 the count goes on at 1.
            for (int i = 0; i < 255 && f.handle == 0; ++i) {
                const uint8_t h = ch.nextHandle == 0 ? 1 : ch.nextHandle;
                ch.nextHandle = static_cast<uint8_t>(h == 255 ? 1 : h + 1);
                if (!used.count(h)) f.handle = h;
            }
            if (f.handle == 0) return Code(wire::kBufferFull);
            // Added at the end, so an earlier filter of the client that matches takes precedence.
            ch.filters[req.client].push_back(f);
            r.data.push_back(f.handle);
            return r;
        }
        case kCmdModifyFilter: {
            if (n != 4) return Code(8);
            auto& list = ch.filters[req.client];
            // Searches just the client's own filters: a handle that belongs to another client gets
            // code 6.
            auto it = std::find_if(list.begin(), list.end(), [&](const SimFilter& f) { return f.handle == d[0]; });
            if (it == list.end()) return Code(6);
            // The second byte is the action: 0 deletes the filter, 1 activates it, 2 deactivates
            // it but keeps its handle in use.
            switch (d[1]) {
                case 0: list.erase(it); break;
                case 1: it->flags |= 0x02; break;
                case 2: it->flags &= static_cast<uint8_t>(~0x02); break;
                default: return Code(6);
            }
            return r;
        }
        case kCmdSetDefaultFilter:
            if (n != 1) return Code(8);
            if (d[0] > 1) return Code(6);
            ch.defaultAction[req.client] = d[0];
            return r;
        case kCmdSetFilterMode:
            if (n != 1) return Code(8);
            if (d[0] > 1) return Code(6);
            ch.filterMode[req.client] = d[0];
            return r;
        default: return Code(2);
    }
}

// Registers a client with the transport service, or removes it when bit 0 of the first byte is
// clear. The data is a 4-byte head, then d[3] identifiers of 4 bytes, then blocks of 16 bytes.
Reply ChannelModel::Usdt(const Request& req, SimChannelState& ch) {
    if (req.Cmd() != kCmdUsdtRegister) return Code(2);
    const uint8_t* d = req.Data();
    const size_t n = req.DataSize();
    if (n < 4) return Code(8);
    if (!(d[0] & 0x01)) {
        ch.usdt.erase(req.client);
        return Reply{};
    }
    const size_t ids = d[3];
    // The first test keeps the subtraction in the second from wrapping. Two identifiers and one
    // block make 4 + 8 + 16 = 28 bytes.
    if (n < 4 + 4 * ids || (n - 4 - 4 * ids) % 16 != 0) return Code(8);
    // Built aside, so a refused block leaves the client's earlier registration as it was.
    SimUsdtRegistration reg;
    reg.body.assign(d, d + n);
    // Bits 1 and 2 hold the size code: a first byte of 05 registers with code 2, 29-bit
    // identifiers.
    reg.idSize = static_cast<uint8_t>((d[0] >> 1) & 3);
    reg.pad = static_cast<uint8_t>((d[1] >> 1) & 3);
    for (size_t i = 0; i < ids; ++i) reg.ids.insert(Get32(d + 4 + 4 * i));
    for (size_t at = 4 + 4 * ids; at < n; at += 16) {
        const uint32_t first = Get32(d + at), second = Get32(d + at + 4), third = Get32(d + at + 8);
        SimTransportBlock block;
        // An identifier that does not fit its format refuses the whole registration.
        if (!TransportHeader(first, reg.idSize, &block.send) || !TransportHeader(second, reg.idSize, &block.receive))
            return Code(wire::kInvalidParameter);
        // One word holds three settings: 0x000A0814 gives separation time 0x14, block size 8 and
        // wait limit 10.
        block.stmin = static_cast<uint8_t>(third);
        block.blockSize = static_cast<uint8_t>(third >> 8);
        block.waitLimit = static_cast<uint8_t>(third >> 16);
        reg.blocks.push_back(std::move(block));
        // Adds the block's send identifier to the permitted ones, without bit 31, which just marks
        // the format. Transport checks this list before giving a canned reply.
        reg.ids.insert(first & 0x7FFFFFFFu);
        reg.replyIds[first & 0x7FFFFFFFu] = second & 0x7FFFFFFFu;
    }
    // A registration replaces the client's earlier one, and the transfers under it.
    ch.usdt[req.client] = std::move(reg);
    return Reply{};
}

// Stores the two mode words, which have no effect here beyond coming back in the statistics, and
// reports the channel's counters.
Reply ChannelModel::BusLoad(const Request& req, SimChannelState& ch) {
    Reply r;
    switch (req.Cmd()) {
        case kCmdBlmSetMode:
            if (req.DataSize() != 8) return Code(8);
            ch.blmFirst = Get32(req.Data());
            ch.blmSecond = Get32(req.Data() + 4);
            return r;
        case kCmdBlmGetStats:
            // Counted first, so the reply includes the request it answers.
            ++ch.statsRequests;
            // The order and widths are the reply's layout: one 32-bit value, four of 16 bits, then
            // six of 32 bits, 36 bytes in all.
            Append32(r.data, ch.framesCarried);
            Append16(r.data, ch.framesSent);
            Append16(r.data, ch.framesReceived);
            Append16(r.data, ch.framesLooped);
            Append16(r.data, ch.usdtMessages);
            Append32(r.data, ch.bytesCarried);
            Append32(r.data, ch.blmFirst);
            Append32(r.data, ch.blmSecond);
            Append32(r.data, ch.statsRequests);
            Append32(r.data, ch.eventsRaised);
            Append32(r.data, ch.number);
            return r;
        default: return Code(2);
    }
}

// ---- installation ----------------------------------------------------------------------

void Simulator::InstallChannelHandlers() {
    m_channelModel = std::make_shared<ChannelModel>(*this);
    // The handler holds a weak pointer, so it does not keep the model alive; a request after the
    // model is gone gets code 2.
    std::weak_ptr<ChannelModel> weak = m_channelModel;
    const Handler handler = [weak](Simulator&, const Request& req) {
        auto model = weak.lock();
        return model ? model->Handle(req) : Reply{2, {}};
    };
    // Keep this list in step with the cases in ChannelModel::Channel, since handlers are set per
    // command.
    for (uint8_t cmd : {kCmdInit, kCmdEventEnable, kCmdEventDisable, kCmdSetSpeed, kCmdGetSpeed, kCmdTxLoopOn,
                        kCmdTxLoopOff, kCmdIOCtl, kCmdAddFilter, kCmdModifyFilter, kCmdSetDefaultFilter,
                        kCmdSetFilterMode, kCmdGetEventNames, kCmdGetSpeeds})
        SetHandler(kDestChannel, cmd, handler);
    SetHandler(kDestUSDT, kCmdUsdtRegister, handler);
    SetHandler(kDestBusLoad, kCmdBlmSetMode, handler);
    SetHandler(kDestBusLoad, kCmdBlmGetStats, handler);
}

// InstallChannelHandlers must have run before, because the pointer is dereferenced without a
// check.
ChannelModel& Simulator::Channels() { return *m_channelModel; }

void Simulator::DeviceTransmitted(int owner, uint8_t channel, const std::vector<uint8_t>& body) {
    if (m_channelModel) m_channelModel->DeviceTransmitted(owner, channel, body);
}

// Appends the frames for the sender to out, so they leave with its own answer, and delivers those
// for other clients directly. That happens after OnData has returned and released the model's
// lock.
void Simulator::OnDataFrame(int client, const Frame& frame, std::vector<uint8_t>& out) {
    if (!m_channelModel) return;
    std::vector<std::pair<int, Frame>> others;
    for (const Frame& f : m_channelModel->OnData(client, frame, &others)) {
        const auto bytes = f.Encode();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    for (const auto& [to, f] : others) Deliver(to, f);
}

}  // namespace brivetsim
