#pragma once
// A raw simulator client that also speaks channel commands, and the frames
// the simulator's bus tests send.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>

#include "support/raw_client.h"

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace simtest {

using brivetsim::Frame;

// A raw client that also speaks channel commands.
class Client : public zrtest::RawClient {
public:
    using RawClient::RawClient;
    struct Answer {
        bool answered = false;
        uint32_t code = 0;
        std::vector<uint8_t> data;
    };
    // The next frame: first those that came before an answer that was asked to keep them.
    Frame Next(int ms = zrtest::kEventWaitMs) {
        if (!m_kept.empty()) {
            Frame f = std::move(m_kept.front());
            m_kept.pop_front();
            return f;
        }
        return RawClient::Next(ms);
    }
    // A command and the device's answer to it. Other frames that come first are
    // dropped, unless keep is set: then Next hands them out in their order (a
    // schedule's first transmissions and its end may come before the answer that
    // started it).
    Answer Ask(uint8_t channel, uint8_t cmd, std::vector<uint8_t> data = {}, uint8_t dest = brivetsim::kDestChannel,
               bool keep = false) {
        Frame f;
        f.src = brivetsim::kDestClient;
        f.dest = dest;
        f.destChannel = channel;
        f.type = brivetsim::kCommand;
        f.body = {cmd, ++m_context, 0, 0};
        f.body.insert(f.body.end(), data.begin(), data.end());
        Send(f);
        for (;;) {
            Frame r = RawClient::Next();
            if (r.type == 0) return {};
            if (r.type == brivetsim::kResponse && r.body.size() >= 8 && r.body[0] == cmd && r.body[1] == m_context)
                return {true,
                        (uint32_t{r.body[4]} << 24) | (uint32_t{r.body[5]} << 16) | (uint32_t{r.body[6]} << 8) |
                            r.body[7],
                        std::vector<uint8_t>(r.body.begin() + 8, r.body.end())};
            if (keep) m_kept.push_back(std::move(r));
        }
    }
    // A channel command; true when the device answers it with return code 0.
    bool Command(uint8_t channel, uint8_t cmd, std::vector<uint8_t> data = {},
                 uint8_t dest = brivetsim::kDestChannel) {
        const Answer a = Ask(channel, cmd, std::move(data), dest);
        return a.answered && a.code == 0;
    }

private:
    uint8_t m_context = 0;
    std::deque<Frame> m_kept;
};

// A data frame from a client to a channel: header, data and extra bytes.
inline Frame BusMessage(uint8_t channel, std::vector<uint8_t> header, std::vector<uint8_t> data,
                 std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    payload.insert(payload.end(), extra.begin(), extra.end());
    Frame f = Frame::Data(channel, brivetsim::kDestChannel, channel, payload, 0x5A);
    f.src = brivetsim::kDestClient;
    f.srcChannel = 0;
    f.body[0] = static_cast<uint8_t>(header.size());
    f.body[2] = static_cast<uint8_t>(data.size() >> 8);
    f.body[3] = static_cast<uint8_t>(data.size());
    f.body[4] = static_cast<uint8_t>(extra.size());
    return f;
}

inline std::vector<uint8_t> Payload(const Frame& f) { return {f.body.begin() + 16, f.body.end()}; }

// Starts a device schedule that sends the message once on its channel.
inline bool StartSchedule(Client& owner, const Frame& message) {
    constexpr uint8_t kScheduler = 0x10, kCmdSchedTx = 0x70;
    std::vector<uint8_t> image = {0, 0, 0, 1, 0, 0, 0, 0};  // one iteration
    const std::vector<uint8_t> entry = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,  // delay 0, count 1, interval 0
                                        0, 0, message.destChannel, 0};
    image.insert(image.end(), entry.begin(), entry.end());
    image.insert(image.end(), message.body.begin(), message.body.end());
    image.resize((image.size() + 3) & ~size_t{3}, 0);
    const Client::Answer a = owner.Ask(0, kCmdSchedTx, image, kScheduler, true);
    return a.answered && a.code == 0;
}

}  // namespace simtest
