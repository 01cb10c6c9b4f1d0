// BCM mode: cyclic sends ("add", "update", "delete") as device schedules, and
// receive subscriptions ("subscribe", "filter", "unsubscribe") as device
// filters with the bridge's own content and throttle checks; "send" sends once.
#include "socketcand_bridge.h"

#include <zrbrivet/can.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

namespace brivet::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using IdKey = std::pair<uint32_t, bool>;

// A receive subscription: every frame of the identifier (subscribe, or filter
// without mask) or those whose masked content changed (filter with a mask), at
// most one per throttle time.
struct Subscription {
    std::vector<uint8_t> mask;  // empty: every frame
    std::optional<std::vector<uint8_t>> last;
    Clock::duration throttle{};
    std::optional<Clock::time_point> sent;
    // The command side's alone (the session side reads the fields above).
    zrFilter filter;
    bool onDevice = false;
};

class BcmMode final : public Mode {
public:
    explicit BcmMode(ModeHost& host) : m_host(host) {}

    bool Takes(sc::Kind kind) const override {
        switch (kind) {
            case sc::Kind::Send:
            case sc::Kind::Add:
            case sc::Kind::Update:
            case sc::Kind::Delete:
            case sc::Kind::Subscribe:
            case sc::Kind::Filter:
            case sc::Kind::Unsubscribe: return true;
            default: return false;
        }
    }

    bool Execute(const sc::Request& r) override {
        switch (r.kind) {
            case sc::Kind::Send: return SendOnce(m_host, r.frame);
            case sc::Kind::Add: return Add(r);
            case sc::Kind::Update: return Update(r.frame);
            case sc::Kind::Delete: return Delete(r.frame);
            case sc::Kind::Subscribe:
            case sc::Kind::Filter: return Subscribe(r);
            case sc::Kind::Unsubscribe: return Unsubscribe(r.frame);
            default: return m_host.Error("unexpected command");
        }
    }

    void Deliver(const Received& received) override {
        if (!received.transport && Wanted(received.frame)) m_host.Frame(FrameElement(received));
    }

    // Leaving BCM mode ends its cyclic sends and subscriptions, as socketcand does.
    void Leave() override {
        for (auto& [key, schedule] : m_schedules) m_host.Session().StopSchedule(&schedule);
        m_schedules.clear();
        for (auto& [key, s] : m_subscriptions)
            if (s.onDevice) m_host.Channel().DeleteFilter(&s.filter);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_subscriptions.clear();
        }
        if (m_deviceFiltering) {
            m_host.Channel().SetFilterMode(0);
            m_deviceFiltering = false;
        }
    }

private:
    // ---- cyclic sends as device schedules

    bool Add(const sc::Request& r) {
        zrDataFrame frame;
        std::string error;
        if (!ToDeviceFrame(m_host.OpenBus(), r.frame, &frame, &error)) return m_host.Error(error);
        zrBrivet& session = m_host.Session();
        const uint64_t us = uint64_t{r.seconds} * 1000000 + r.microseconds;
        if (us == 0) {
            // No interval: the frame goes out once.
            if (!session.SendFrame(&frame, m_host.Channel())) return m_host.Error("sending: " + StatusText(session));
            return true;
        }
        // Device schedule times are milliseconds; shorter intervals become 1 ms.
        const uint64_t ms = std::clamp<uint64_t>((us + 999) / 1000, 1, 0xFFFFFFFFu);
        const IdKey key{r.frame.id, r.frame.extended};
        if (auto it = m_schedules.find(key); it != m_schedules.end()) {
            session.StopSchedule(&it->second);
            m_schedules.erase(it);
        }
        zrSchedule schedule;
        zrScheduleEntry entry;
        if (!entry.SetChannel(m_host.Channel()) || !entry.SetDelay(0) || !entry.SetCount(0xFFFFFFFFu) ||
            !entry.SetInterval(static_cast<uint32_t>(ms)) || !entry.SetMsgFrame(frame))
            return m_host.Error("building the schedule: " + StatusText(entry));
        if (!schedule.SetIterations(1) || !schedule.AddEntry(entry))
            return m_host.Error("building the schedule: " + StatusText(schedule));
        if (!session.StartSchedule(&schedule, nullptr))
            return m_host.Error("starting the schedule: " + StatusText(session));
        m_schedules.emplace(key, schedule);
        return true;
    }

    bool Update(const sc::CanFrame& f) {
        const auto it = m_schedules.find({f.id, f.extended});
        if (it == m_schedules.end()) return m_host.Error("no cyclic send of " + IdText(f.id, f.extended));
        zrDataFrame frame;
        std::string error;
        if (!ToDeviceFrame(m_host.OpenBus(), f, &frame, &error)) return m_host.Error(error);
        if (!m_host.Session().ModifyScheduleEntry(&it->second, 0, frame, 0, 0))
            return m_host.Error("updating the schedule: " + StatusText(m_host.Session()));
        return true;
    }

    bool Delete(const sc::CanFrame& f) {
        const auto it = m_schedules.find({f.id, f.extended});
        if (it == m_schedules.end()) return m_host.Error("no cyclic send of " + IdText(f.id, f.extended));
        const bool stopped = m_host.Session().StopSchedule(&it->second);
        m_schedules.erase(it);
        return stopped ? true : m_host.Error("stopping the schedule: " + StatusText(m_host.Session()));
    }

    // ---- receive subscriptions as device filters

    // The subscription is in force before its device filter is: frames keep
    // flowing (and the session side is never held up) while the filter is added.
    bool Subscribe(const sc::Request& r) {
        const IdKey key{r.frame.id, r.frame.extended};
        Subscription* s = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_subscriptions.find(key);
            if (it == m_subscriptions.end()) it = m_subscriptions.emplace(key, Subscription{}).first;
            s = &it->second;
            s->mask = r.kind == sc::Kind::Filter ? r.frame.data : std::vector<uint8_t>{};
            s->last.reset();
            s->sent.reset();
            s->throttle = std::chrono::seconds(r.seconds) + std::chrono::microseconds(r.microseconds);
        }
        if (!s->onDevice) AddDeviceFilter(key, s);
        return true;
    }

    bool Unsubscribe(const sc::CanFrame& f) {
        const auto it = m_subscriptions.find({f.id, f.extended});
        if (it == m_subscriptions.end()) return m_host.Error("no subscription of " + IdText(f.id, f.extended));
        if (it->second.onDevice) m_host.Channel().DeleteFilter(&it->second.filter);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscriptions.erase(it);
        return true;
    }

    // The device passes only the subscribed identifiers once the first filter is
    // in; a device that takes no filter leaves the choice to the bridge alone.
    void AddDeviceFilter(const IdKey& key, Subscription* s) {
        unsigned char header[zrcan::kExtendedHeader];
        const size_t length = zrcan::HeaderOf({key.first, key.second}, header);
        if (length == 0) return;
        const std::vector<uint8_t> mask(length, 0xFF);
        zrFilterblock block;
        if (!block.SetByteOffset(0) || !block.SetDataType(0) || !block.SetOperator(0) ||
            !block.SetValues(static_cast<unsigned short>(length), header, mask.data()) ||
            !s->filter.AddFilterblock(block) || !s->filter.SetAction(1) || !s->filter.SetActive(true))
            return;
        zrChannel& channel = m_host.Channel();
        if (!channel.AddFilter(&s->filter)) return;
        s->onDevice = true;
        if (!m_deviceFiltering) m_deviceFiltering = channel.SetDefaultFilterAction(0) && channel.SetFilterMode(1);
    }

    bool Wanted(const sc::CanFrame& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_subscriptions.find({f.id, f.extended});
        if (it == m_subscriptions.end()) return false;
        Subscription& s = it->second;
        const auto now = Clock::now();
        if (s.sent && s.throttle > Clock::duration::zero() && now - *s.sent < s.throttle) return false;
        if (!s.mask.empty()) {
            std::vector<uint8_t> masked(s.mask.size(), 0);
            for (size_t i = 0; i < s.mask.size() && i < f.data.size(); ++i) masked[i] = f.data[i] & s.mask[i];
            if (s.last && *s.last == masked) return false;
            s.last = std::move(masked);
        }
        s.sent = now;
        return true;
    }

    ModeHost& m_host;
    std::map<IdKey, zrSchedule> m_schedules;  // the command side's
    // Entries are added and removed by the command side under the lock; the
    // session side reads and updates their checks under it.
    std::mutex m_mutex;
    std::map<IdKey, Subscription> m_subscriptions;
    bool m_deviceFiltering = false;  // the command side's
};

}  // namespace

std::unique_ptr<Mode> MakeBcmMode(ModeHost& host) { return std::make_unique<BcmMode>(host); }

}  // namespace brivet::bridge
