// A connected channel: connect and disconnect, binding the device channel,
// rate and loopback, and the messages it reads and writes. What depends on the
// protocol is its handler's (protocols/).
#include "passthru.h"

#include "channel.h"
#include "protocols/protocol.h"

#include <zrbrivet/zrbrivet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace j2534d {

namespace {

// The longest wait PassThruReadMsgs takes: the time-outs a 32-bit unsigned long
// holds (about 49 days). Longer ones wait as long, so that a deadline never overflows.
constexpr unsigned long kLongestReadWaitMs = 0xFFFFFFFFul;

}  // namespace

uint64_t PassThru::Delivered(unsigned long channelId) {
    auto ch = Find(channelId);
    return ch ? ch->delivered.load() : 0;
}

uint64_t PassThru::Dropped(unsigned long channelId) {
    auto ch = Find(channelId);
    return ch ? ch->dropped.load() : 0;
}

int PassThru::Waiting(unsigned long channelId) {
    auto ch = Find(channelId);
    return ch ? ch->waiting.load() : 0;
}

// ---- channels ----------------------------------------------------------------------

long PassThru::Connect(unsigned long deviceId, unsigned long protocolId, unsigned long flags, unsigned long baudRate,
                       unsigned long* channelId) {
    std::lock_guard<std::mutex> life(m_life);
    if (long rc = CheckDevice(deviceId)) return rc;
    if (!channelId) return Fail(ERR_NULL_PARAMETER, "pChannelID is null");
    if (long rc = CheckConnected()) return rc;
    const ProtocolRow* row = FindProtocol(protocolId);
    if (!row)
        return Fail(ERR_INVALID_PROTOCOL_ID, "protocol " + std::to_string(protocolId) + " is not supported (CAN and ISO15765 are)");
    if (flags & ~row->handler->ConnectFlags())
        return Fail(ERR_INVALID_FLAGS, "connect flags 0x" + Hex32(static_cast<uint32_t>(flags)) + " hold bits CAN does not use");
    auto ch = std::make_shared<Channel>();
    ch->protocol = protocolId;
    ch->handler = row->handler;
    ch->pinSelected = row->pinSelected;
    ch->flags = flags;
    ch->rate = baudRate;
    unsigned char number = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, other] : m_channels)
            if (other->protocol == protocolId)
                return Fail(ERR_CHANNEL_IN_USE, "a channel of this protocol is already connected");
        if (!row->pinSelected) {
            number = static_cast<unsigned char>(m_settingsPins[kPins6_14]);
            if (number == 0) return Fail(ERR_FAILED, "no device channel is assigned to J1962 pins 6 and 14");
        }
    }
    if (number != 0) {
        bool shared = false;
        if (long rc = Claim(*ch, number, &shared)) return rc;
        if (long rc = BindChannel(*ch, number, shared)) {
            Release(*ch);
            return rc;
        }
    } else {
        // Pin-selected: the rate is checked when J1962_PINS binds a device channel.
        if (!row->handler->PinSelectedRate(baudRate))
            return Fail(ERR_INVALID_BAUDRATE, std::to_string(baudRate) + " bit/s is not a CAN rate of the device");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ch->id = m_nextChannelId++;
        m_channels[ch->id] = ch;
        *channelId = ch->id;
    }
    m_log.Write(kLogTrace, "PassThruConnect: protocol " + std::to_string(protocolId) + " at " +
                               std::to_string(baudRate) + " bit/s on device channel " + std::to_string(ch->number) +
                               ", channel id " + std::to_string(ch->id));
    return Ok();
}

// Takes device channel `number` for ch, or refuses when a channel of the same
// protocol family holds it: CAN beside ISO 15765 share a device channel (its
// rate; its filters serve the CAN side, its transport registration the ISO
// side), two of one family do not. The check and the claim are one step under
// m_mutex, so two channels binding at once (a CAN connect and a CAN_PS pin
// selection) never both get it; a partner still being bound is refused too,
// as its set-up would reset the device channel under the newcomer. *shared
// says whether the partner has set the device channel up already.
long PassThru::Claim(Channel& ch, unsigned char number, bool* shared) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<const Channel*>& holders = m_claims[number];
    *shared = false;
    for (const Channel* other : holders) {
        if (other == &ch) continue;
        if (other->handler == ch.handler || !other->bound)
            return Fail(ERR_CHANNEL_IN_USE, "device channel " + std::to_string(number) + " is already connected");
        if (other->rate != ch.rate)
            return Fail(ERR_INVALID_BAUDRATE, "device channel " + std::to_string(number) + " runs at " +
                                                  std::to_string(other->rate.load()) + " bit/s for channel " +
                                                  std::to_string(other->id));
        *shared = true;
    }
    if (std::find(holders.begin(), holders.end(), &ch) == holders.end()) holders.push_back(&ch);
    ch.number = number;
    return STATUS_NOERROR;
}

// Gives the channel's share of its device channel back.
void PassThru::Release(Channel& ch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ch.number == 0) return;
    const auto it = m_claims.find(ch.number);
    if (it != m_claims.end()) {
        auto& holders = it->second;
        holders.erase(std::remove(holders.begin(), holders.end(), &ch), holders.end());
        if (holders.empty()) m_claims.erase(it);
    }
    ch.number = 0;
}

// Loads the device channel, sets its rate and starts it closed: no filters, so
// nothing is received until the application sets one. A device channel that
// the other protocol family has set up already (shared) keeps its rate and set-up.
long PassThru::BindChannel(Channel& ch, unsigned char number, bool shared) {
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    if (m_lost || !session || !session->SessionActive()) return Fail(ERR_DEVICE_NOT_CONNECTED, kConnectionLost);
    auto device = std::make_unique<zrChannel>();
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_enumMutex);
        for (bool ok = session->GetFirstChannel(device.get()); ok; ok = session->GetNextChannel(device.get())) {
            unsigned char n = 0;
            device->GetNodeId(&n);
            if (n == number) {
                found = true;
                break;
            }
        }
    }
    if (!found) return Fail(ERR_FAILED, "the device has no channel " + std::to_string(number));
    ch.device = std::move(device);
    if (!shared) {
        if (long rc = ApplyRate(ch, ch.rate)) {
            ch.device.reset();
            return rc;
        }
        if (!ch.device->Init(0) || !ch.device->EnableLoopback(false) || !ch.device->SetDefaultFilterAction(0) ||
            !ch.device->SetFilterMode(1)) {
            const long rc = DeviceFailed("device channel set-up failed", *ch.device);
            ch.device.reset();
            return rc;
        }
    }
    const Result bound = ch.handler->Bind(ch);
    if (!bound.Ok()) {
        ch.device.reset();
        return Fail(bound);
    }
    ch.bound = true;
    return STATUS_NOERROR;
}

long PassThru::Disconnect(unsigned long channelId) {
    std::lock_guard<std::mutex> life(m_life);
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_channels.find(channelId);
        if (it == m_channels.end()) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
        ch = it->second;
        m_channels.erase(it);
    }
    std::lock_guard<std::mutex> op(ch->op);
    ch->gone = true;
    ch->filters.clear();
    // The device forgets a lost connection's schedules, filters and registrations itself.
    if (!m_lost) {
        StopAllPeriodic(*ch);
        if (ch->device) {
            RebuildDeviceFilters(*ch);
            ApplyFlowControl(*ch);
            // The device channel may stay in use by the other protocol family.
            if (ch->loopback) ch->handler->SetLoopback(*ch, false);
        }
    }
    ch->periodic.clear();
    {
        std::lock_guard<std::mutex> lock(ch->queueMutex);
        ch->closed = true;
        ch->queue.clear();
    }
    ch->arrived.notify_all();
    ch->bound = false;
    Release(*ch);
    m_log.Write(kLogTrace, "PassThruDisconnect: channel id " + std::to_string(channelId));
    return Ok();
}

long PassThru::ApplyRate(Channel& ch, unsigned long rate) {
    zrChannelSpeed speed;
    bool found = false;
    std::vector<unsigned long> rates;
    for (bool ok = ch.device->GetFirstPresetSpeed(&speed); ok; ok = ch.device->GetNextPresetSpeed(&speed)) {
        unsigned char data[4] = {};
        size_t copied = 0;
        if (!speed.GetIOCtlData(data, sizeof data, &copied) || copied != 4) continue;
        const unsigned long preset = Id32(data);
        rates.push_back(preset);
        if (preset == rate) {
            found = true;
            break;
        }
    }
    if (!found) {
        std::string list;
        for (unsigned long r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
        return Fail(ERR_INVALID_BAUDRATE, std::to_string(rate) + " bit/s is not a preset of the channel (" + list + ")");
    }
    if (!ch.device->SetSpeed(speed)) return DeviceFailed("setting the rate failed", *ch.device);
    ch.rate = rate;
    // A channel beside it on the device channel runs at the same rate.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, other] : m_channels)
        if (other.get() != &ch && other->number == ch.number && other->bound) other->rate = rate;
    return STATUS_NOERROR;
}

long PassThru::ApplyLoopback(Channel& ch, unsigned long on) {
    if (on > 1) return Fail(ERR_INVALID_IOCTL_VALUE, "LOOPBACK takes 0 or 1");
    const Result r = ch.handler->SetLoopback(ch, on != 0);
    if (!r.Ok()) return Fail(r);
    ch.loopback = on != 0;
    return STATUS_NOERROR;
}

long PassThru::ReadMsgs(unsigned long channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs, unsigned long timeout) {
    // Whatever the call answers, the count says how many messages it handed over.
    const unsigned long wanted = numMsgs ? *numMsgs : 0;
    if (numMsgs) *numMsgs = 0;
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!msgs || !numMsgs) return Fail(ERR_NULL_PARAMETER, "pMsg or pNumMsgs is null");
    if (wanted == 0) return Ok();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(std::min(timeout, kLongestReadWaitMs)));
    unsigned long got = 0;
    bool overflowed = false;
    std::unique_lock<std::mutex> lock(ch->queueMutex);
    for (;;) {
        while (got < wanted && !ch->queue.empty()) {
            const Message& m = ch->queue.front();
            PASSTHRU_MSG& out = msgs[got++];
            out.ProtocolID = ch->protocol;
            out.RxStatus = m.rxStatus;
            out.TxFlags = 0;
            out.Timestamp = m.timestamp;
            // Dispatch queues nothing longer than the protocol carries; the bound stays here too.
            const size_t size = std::min(m.data.size(), sizeof out.Data);
            out.DataSize = static_cast<unsigned long>(size);
            out.ExtraDataIndex = out.DataSize;
            std::memcpy(out.Data, m.data.data(), size);
            ch->queue.pop_front();
        }
        if (got == wanted || ch->closed || ch->lost || m_lost || timeout == 0) break;
        ++ch->waiting;
        const std::cv_status woke = ch->arrived.wait_until(lock, deadline);
        --ch->waiting;
        if (woke == std::cv_status::timeout) {
            if (got < wanted && !ch->queue.empty()) continue;
            break;
        }
    }
    overflowed = ch->overflowed;
    ch->overflowed = false;
    const bool closed = ch->closed;
    const bool lost = ch->lost || m_lost;
    lock.unlock();
    *numMsgs = got;
    if (closed && got == 0) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    // What came before the connection was lost is read first; then the loss is said.
    if (lost && got == 0) return Fail(ERR_DEVICE_NOT_CONNECTED, kConnectionLost);
    if (lost) return Ok();
    if (overflowed) return Fail(ERR_BUFFER_OVERFLOW, "the receive queue overflowed: the oldest messages were dropped");
    // Nothing came: the buffer is empty, whether the call waited or not. Some
    // but fewer than asked within a time-out: ERR_TIMEOUT with the count. Neither
    // is a failure of the device, so neither is logged as an error.
    if (got == 0) return Quiet(ERR_BUFFER_EMPTY, "no message received");
    if (got < wanted && timeout != 0)
        return Quiet(ERR_TIMEOUT, std::to_string(got) + " of " + std::to_string(wanted) + " messages within the time-out");
    return Ok();
}

// ---- transmitting ------------------------------------------------------------------

long PassThru::WriteMsgs(unsigned long channelId, const PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                         unsigned long timeout) {
    (void)timeout;  // every message is handed to the device before the call returns
    const unsigned long count = numMsgs ? *numMsgs : 0;
    if (numMsgs) *numMsgs = 0;
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!msgs || !numMsgs) return Fail(ERR_NULL_PARAMETER, "pMsg or pNumMsgs is null");
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (long rc = CheckConnected()) return rc;
    if (!ch->device) return Fail(ERR_PIN_INVALID, "set J1962_PINS before using a pin-selected channel");
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    for (unsigned long i = 0; i < count; ++i) {
        const PASSTHRU_MSG& m = msgs[i];
        if (m.ProtocolID != ch->protocol)
            return Fail(ERR_MSG_PROTOCOL_ID, "message " + std::to_string(i) + " is for protocol " + std::to_string(m.ProtocolID));
        const Result flagsOk = ch->handler->CheckTxFlags(m.TxFlags, i);
        if (!flagsOk.Ok()) return Fail(flagsOk.code, flagsOk.text);
        const bool long29 = (m.TxFlags & CAN_29BIT_ID) != 0;
        if (!(ch->flags & CAN_ID_BOTH) && long29 != ((ch->flags & CAN_29BIT_ID) != 0))
            return Fail(ERR_INVALID_MSG, "message " + std::to_string(i) + ": identifier length differs from the channel's");
        const unsigned long maxSize = static_cast<unsigned long>(ch->handler->MaxMessage());
        if (m.DataSize < 4 || m.DataSize > maxSize)
            return Fail(ERR_INVALID_MSG, "message " + std::to_string(i) + ": " + std::to_string(m.DataSize) + " bytes (4 to " +
                                              std::to_string(maxSize) + ")");
        if (!zrcan::Valid(IdOf(m.Data, m.TxFlags)))
            return Fail(ERR_INVALID_MSG, "message " + std::to_string(i) + ": identifier " + Hex32(Id32(m.Data)) + " too large");
        bool sent = false;
        const Result refused = ch->handler->Send(*ch, *session, m_clock, m, &sent);
        if (!refused.Ok()) return Fail(refused);
        if (!sent) return DeviceFailed("sending failed", *session);
        if (m_log.Wants(kLogData))
            m_log.Write(kLogData, "tx channel " + std::to_string(ch->id) + ": " + HexBytes(m.Data, m.DataSize));
        *numMsgs = i + 1;
    }
    return Ok();
}

}  // namespace j2534d
