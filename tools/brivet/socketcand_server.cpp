// `brivet socketcand`: accepts socketcand clients and gives each a session
// with the device. A client has three threads: one reads its commands and
// carries them out, one takes the session's received frames and queues those
// the client's mode lets through, one writes the queue to the client. A client
// that does not read (python-can's player never does) costs at most
// kMaxQueued bytes: frames beyond that are dropped and counted, and the
// session's own queue never grows for it.
#include "socketcand_server.h"

#include "frame_text.h"
#include "socketcand.h"
#include "tcp_server.h"

#include <zrbrivet/zrbrivet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivet {

namespace {

namespace sc = socketcand;
using Clock = std::chrono::steady_clock;

// After the "< ok >" of rawmode the first frame waits this long: clients such
// as python-can read each answer with a receive of its own and take a frame
// that comes with it for a broken answer.
constexpr auto kQuietAfterRawMode = std::chrono::milliseconds(150);
constexpr unsigned kPollMs = 100;
// How long the receiving thread waits when the session's queue is empty.
constexpr auto kIdlePoll = std::chrono::milliseconds(2);
// The bridge's own queue for a client is what buffers its frames: the system's
// send buffer stays small, so that a client that stops reading is noticed.
constexpr size_t kMaxQueued = 512 * 1024;
constexpr int kSendBuffer = 64 * 1024;

std::string TextField(std::string text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

std::string StatusText(const zrBrivetLibObject& object) {
    unsigned int code = 0;
    char text[128] = {};
    object.GetLastOpStatus(&code, text, sizeof text - 1);
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == ':' || t.back() == '.')) t.pop_back();
    return "status " + std::to_string(code) + ": " + t;
}

struct Bus {
    unsigned number = 0;
    std::string alias;  // "ch1"
    std::string name;   // the device's name for it, "CAN1"
    std::vector<size_t> headers;
    unsigned short dataMax = 0;
};

struct Shared {
    SocketcandDevice device;
    std::string password;
    std::vector<Bus> buses;
    std::mutex logMutex;
    std::ostream* log = nullptr;

    void Log(const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        *log << "brivet: " << line << std::endl;
    }
    const Bus* Find(const std::string& name) const {
        for (const Bus& b : buses)
            if (b.alias == name || b.name == name) return &b;
        return nullptr;
    }
};

enum class Mode { NoBus, Bcm, Raw, IsoTp };

// What waits to be written to one client, in order.
class Outbox {
public:
    // A frame goes in while less than kMaxQueued bytes wait, an answer while
    // less than twice that do: false when the client has stopped reading its
    // answers (or the writing failed). holdAfter: nothing follows the text for that long.
    bool Answer(std::string text, Clock::duration holdAfter = {}) { return Put(std::move(text), holdAfter, true); }
    void Frame(std::string text) { Put(std::move(text), {}, false); }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    uint64_t Dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }
    // Writes until Close (what is queued then still goes out) or a write fails.
    void Write(net::Socket socket) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [&] { return m_closed || !m_queue.empty(); });
            if (m_queue.empty()) return;
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            m_bytes -= item.text.size();
            lock.unlock();
            if (!net::SendAll(socket, item.text.data(), item.text.size())) {
                lock.lock();
                m_failed = true;
                return;
            }
            lock.lock();
            if (item.holdAfter > Clock::duration::zero())
                m_ready.wait_for(lock, item.holdAfter, [&] { return m_closed; });
        }
    }

private:
    struct Item {
        std::string text;
        Clock::duration holdAfter;
    };
    bool Put(std::string text, Clock::duration holdAfter, bool answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_failed) return false;
        if (m_bytes >= (answer ? 2 * kMaxQueued : kMaxQueued)) {
            if (!answer) ++m_dropped;
            return false;
        }
        m_bytes += text.size();
        m_queue.push_back({std::move(text), holdAfter});
        m_ready.notify_one();
        return true;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Item> m_queue;
    size_t m_bytes = 0;
    uint64_t m_dropped = 0;
    bool m_closed = false;
    bool m_failed = false;
};

using IdKey = std::pair<uint32_t, bool>;

// A BCM receive subscription: every frame of the identifier (subscribe, or
// filter without mask) or those whose masked content changed (filter with a
// mask), at most one per throttle time.
struct Subscription {
    std::vector<uint8_t> mask;  // empty: every frame
    std::optional<std::vector<uint8_t>> last;
    Clock::duration throttle{};
    std::optional<Clock::time_point> sent;
    zrFilter filter;
    bool onDevice = false;
};

class Client {
public:
    Client(Shared& shared, net::Socket socket, unsigned number)
        : m_shared(shared), m_socket(socket), m_number(number) {}

    void Run() {
        net::SetNoDelay(m_socket);
        net::SetSendBuffer(m_socket, kSendBuffer);
        m_writer = std::thread([this] { m_outbox.Write(m_socket); });
        Write(sc::Hello());
        ReadCommands();
        Teardown();
        if (const uint64_t dropped = m_outbox.Dropped())
            m_shared.Log("client " + std::to_string(m_number) + ": " + std::to_string(dropped) +
                         " frames dropped (the client did not read them in time)");
        if (m_opened) m_shared.Log("client " + std::to_string(m_number) + ": closed");
        {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            net::Close(m_socket);
            m_closed = true;
        }
        m_finished = true;
    }
    // Ends the client from another thread: its reads and writes fail. (A socket
    // closed already is left alone: its number may be another's by now.)
    void Stop() {
        m_stop = true;
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (!m_closed) net::Shutdown(m_socket);
    }
    bool Finished() const { return m_finished; }

private:
    // Queues an answer; false when the connection is to end.
    bool Write(std::string element, Clock::duration holdAfter = {}) {
        return m_outbox.Answer(std::move(element), holdAfter);
    }

    bool Error(const std::string& text) { return Write(sc::Error(text)); }

    void ReadCommands() {
        sc::ElementReader reader;
        char buffer[1024];
        while (!m_stop && !m_deviceLost) {
            const int ready = net::WaitReadable(m_socket, kPollMs);
            if (ready < 0) return;
            if (ready == 0) continue;
            const long n = net::Receive(m_socket, buffer, sizeof buffer);
            if (n <= 0) return;
            reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
            std::string element, error;
            for (;;) {
                const sc::ElementReader::Result r = reader.Next(&element, &error);
                if (r == sc::ElementReader::Result::None) break;
                bool ok = true;
                if (r == sc::ElementReader::Result::Error) {
                    ok = Error(error);
                } else {
                    sc::Request request;
                    ok = sc::ParseRequest(element, &request, &error) ? Execute(request) : Error(error);
                }
                if (!ok) return;
            }
        }
        if (m_deviceLost) Error("the device session ended");
    }

    // Carries out one request; false when the connection is to end.
    bool Execute(const sc::Request& r) {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        const Mode mode = m_mode.load();
        if (r.kind == sc::Kind::Echo) return Write(sc::Echo());
        if (r.kind == sc::Kind::Open) {
            if (mode != Mode::NoBus) return Error("a bus is open already");
            return Open(r.bus);
        }
        if (mode == Mode::NoBus) return Error("no bus open (open BUS first)");
        switch (r.kind) {
            case sc::Kind::RawMode: {
                ClearBcm();
                ClearIsoTp();
                DrainQueue();
                const bool ok = Write(sc::Ok(), kQuietAfterRawMode);
                m_mode = Mode::Raw;
                return ok;
            }
            case sc::Kind::BcmMode:
                ClearIsoTp();
                DrainQueue();
                m_mode = Mode::Bcm;
                return Write(sc::Ok());
            case sc::Kind::IsoTpMode:
                ClearBcm();
                DrainQueue();
                m_mode = Mode::IsoTp;
                return Write(sc::Ok());
            case sc::Kind::IsoTpConf:
            case sc::Kind::SendPdu:
                if (mode != Mode::IsoTp) return Error("not in ISO-TP mode (isotpmode first)");
                return r.kind == sc::Kind::IsoTpConf ? ConfigureIsoTp(r) : SendPdu(r.frame.data);
            case sc::Kind::Send:
                if (mode == Mode::IsoTp) return Error("not in raw or BCM mode (sendpdu sends in ISO-TP mode)");
                return Send(r.frame);
            default:
                break;
        }
        if (mode != Mode::Bcm) return Error("not in BCM mode (bcmmode first)");
        switch (r.kind) {
            case sc::Kind::Add: return Add(r);
            case sc::Kind::Update: return Update(r.frame);
            case sc::Kind::Delete: return Delete(r.frame);
            case sc::Kind::Subscribe:
            case sc::Kind::Filter: return Subscribe(r);
            case sc::Kind::Unsubscribe: return Unsubscribe(r.frame);
            default: return Error("unexpected command");
        }
    }

    // A refused open is told to the client and logged: a client library may show
    // the user only that it did not get "< ok >".
    bool RefuseOpen(const std::string& name, const std::string& why) {
        m_shared.Log("client " + std::to_string(m_number) + ": open " + name + " refused: " + why);
        return Error(why);
    }

    bool Open(const std::string& name) {
        const Bus* bus = m_shared.Find(name);
        if (!bus) {
            std::string have;
            for (const Bus& b : m_shared.buses) have += " " + b.alias;
            return RefuseOpen(name, "no bus " + name + " (the bridge offers" + (have.empty() ? " none" : have) + ")");
        }
        const SocketcandDevice& d = m_shared.device;
        m_session.SetTimeout(d.timeout);
        if (!m_session.BeginSession(d.host, d.user, m_shared.password, zrNode::Client,
                                    static_cast<unsigned short>(d.port)))
            return RefuseOpen(name, "connecting to the device: " + StatusText(m_session));
        bool found = false;
        for (bool more = m_session.GetFirstChannel(&m_channel); more; more = m_session.GetNextChannel(&m_channel)) {
            unsigned char id = 0;
            m_channel.GetNodeId(&id);
            if (id == bus->number) {
                found = true;
                break;
            }
        }
        if (!found || !m_channel.Init(0)) {
            const std::string why = found ? StatusText(m_channel) : "the device has no " + bus->alias;
            m_session.EndSession(true);
            return RefuseOpen(name, "opening " + bus->alias + ": " + why);
        }
        m_bus = bus;
        m_opened = true;
        m_mode = Mode::Bcm;
        m_shared.Log("client " + std::to_string(m_number) + ": opened " + bus->alias);
        m_receiver = std::thread([this] { Receive(); });
        return Write(sc::Ok());
    }

    // The frame as the device takes it, or an error text.
    bool ToDeviceFrame(const sc::CanFrame& f, zrDataFrame* frame, std::string* error) {
        BusMessage m;
        m.header = sc::Header(f.id, f.extended);
        m.data = f.data;
        if (std::find(m_bus->headers.begin(), m_bus->headers.end(), m.header.size()) == m_bus->headers.end()) {
            *error = m_bus->alias + " carries no " + (f.extended ? "29-bit" : "11-bit") + " identifiers";
            return false;
        }
        if (m.data.size() > m_bus->dataMax) {
            *error = m_bus->alias + " carries at most " + std::to_string(m_bus->dataMax) + " data bytes";
            return false;
        }
        return MessageToFrame(m, frame, error);
    }

    bool Send(const sc::CanFrame& f) {
        zrDataFrame frame;
        std::string error;
        if (!ToDeviceFrame(f, &frame, &error)) return Error(error);
        if (!m_session.SendFrame(&frame, m_channel)) return Error("sending: " + StatusText(m_session));
        return true;
    }

    // ---- ISO-TP mode: a transport registration with the channel's ISO 15765 service

    bool ConfigureIsoTp(const sc::Request& r) {
        if (r.flags & (sc::kIsoTpListenMode | sc::kIsoTpExtendAddr | sc::kIsoTpRxExtAddr))
            return Error("listen mode and extended addressing are not supported");
        ClearIsoTp();
        auto usdt = std::make_unique<zrUSDT>();
        if (!usdt->SetDataLink(m_channel) || !usdt->SetIdBlock(0, r.frame.id, r.rxId, 0) || !usdt->SetActive(true))
            return Error("ISO-TP registration: " + StatusText(*usdt));
        m_usdt = std::move(usdt);
        m_isotpTx = {r.frame.id, r.frame.extended};
        return true;
    }

    bool SendPdu(const std::vector<uint8_t>& data) {
        if (!m_usdt) return Error("no ISO-TP channel (isotpconf first)");
        BusMessage m;
        m.header = sc::Header(m_isotpTx.first, m_isotpTx.second);
        m.data = data;
        zrUSDTFrame frame;
        std::string error;
        if (!MessageToFrame(m, &frame, &error)) return Error(error);
        if (!m_session.SendFrame(&frame, m_channel)) return Error("sending the PDU: " + StatusText(m_session));
        return true;
    }

    void ClearIsoTp() {
        if (m_usdt) m_usdt->SetActive(false);
        m_usdt.reset();
    }

    // ---- BCM mode: cyclic sends as device schedules

    bool Add(const sc::Request& r) {
        zrDataFrame frame;
        std::string error;
        if (!ToDeviceFrame(r.frame, &frame, &error)) return Error(error);
        const uint64_t us = uint64_t{r.seconds} * 1000000 + r.microseconds;
        if (us == 0) {
            // No interval: the frame goes out once.
            if (!m_session.SendFrame(&frame, m_channel)) return Error("sending: " + StatusText(m_session));
            return true;
        }
        // Device schedule times are milliseconds; shorter intervals become 1 ms.
        const uint64_t ms = std::clamp<uint64_t>((us + 999) / 1000, 1, 0xFFFFFFFFu);
        const IdKey key{r.frame.id, r.frame.extended};
        if (auto it = m_schedules.find(key); it != m_schedules.end()) {
            m_session.StopSchedule(&it->second);
            m_schedules.erase(it);
        }
        zrSchedule schedule;
        zrScheduleEntry entry;
        if (!entry.SetChannel(m_channel) || !entry.SetDelay(0) || !entry.SetCount(0xFFFFFFFFu) ||
            !entry.SetInterval(static_cast<uint32_t>(ms)) || !entry.SetMsgFrame(frame))
            return Error("building the schedule: " + StatusText(entry));
        if (!schedule.SetIterations(1) || !schedule.AddEntry(entry))
            return Error("building the schedule: " + StatusText(schedule));
        if (!m_session.StartSchedule(&schedule, nullptr))
            return Error("starting the schedule: " + StatusText(m_session));
        m_schedules.emplace(key, schedule);
        return true;
    }

    bool Update(const sc::CanFrame& f) {
        const auto it = m_schedules.find({f.id, f.extended});
        if (it == m_schedules.end()) return Error("no cyclic send of " + IdText(f));
        zrDataFrame frame;
        std::string error;
        if (!ToDeviceFrame(f, &frame, &error)) return Error(error);
        if (!m_session.ModifyScheduleEntry(&it->second, 0, frame, 0, 0))
            return Error("updating the schedule: " + StatusText(m_session));
        return true;
    }

    bool Delete(const sc::CanFrame& f) {
        const auto it = m_schedules.find({f.id, f.extended});
        if (it == m_schedules.end()) return Error("no cyclic send of " + IdText(f));
        const bool stopped = m_session.StopSchedule(&it->second);
        m_schedules.erase(it);
        return stopped ? true : Error("stopping the schedule: " + StatusText(m_session));
    }

    // ---- BCM mode: receive subscriptions as device filters

    bool Subscribe(const sc::Request& r) {
        const IdKey key{r.frame.id, r.frame.extended};
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        auto it = m_subscriptions.find(key);
        if (it == m_subscriptions.end()) {
            it = m_subscriptions.emplace(key, Subscription{}).first;
            AddDeviceFilter(key, &it->second);
        }
        Subscription& s = it->second;
        s.mask = r.kind == sc::Kind::Filter ? r.frame.data : std::vector<uint8_t>{};
        s.last.reset();
        s.sent.reset();
        s.throttle = std::chrono::seconds(r.seconds) + std::chrono::microseconds(r.microseconds);
        return true;
    }

    bool Unsubscribe(const sc::CanFrame& f) {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        const auto it = m_subscriptions.find({f.id, f.extended});
        if (it == m_subscriptions.end()) return Error("no subscription of " + IdText(f));
        if (it->second.onDevice) m_channel.DeleteFilter(&it->second.filter);
        m_subscriptions.erase(it);
        return true;
    }

    // The device passes only the subscribed identifiers once the first filter is
    // in; a device that takes no filter leaves the choice to the bridge alone.
    void AddDeviceFilter(const IdKey& key, Subscription* s) {
        const std::vector<uint8_t> header = sc::Header(key.first, key.second);
        const std::vector<uint8_t> mask(header.size(), 0xFF);
        zrFilterblock block;
        if (!block.SetByteOffset(0) || !block.SetDataType(0) || !block.SetOperator(0) ||
            !block.SetValues(static_cast<unsigned short>(header.size()), header.data(), mask.data()) ||
            !s->filter.AddFilterblock(block) || !s->filter.SetAction(1) || !s->filter.SetActive(true))
            return;
        if (!m_channel.AddFilter(&s->filter)) return;
        s->onDevice = true;
        if (!m_deviceFiltering) m_deviceFiltering = m_channel.SetDefaultFilterAction(0) && m_channel.SetFilterMode(1);
    }

    // Leaving BCM mode ends its cyclic sends and subscriptions, as socketcand does.
    void ClearBcm() {
        for (auto& [key, schedule] : m_schedules) m_session.StopSchedule(&schedule);
        m_schedules.clear();
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        for (auto& [key, s] : m_subscriptions)
            if (s.onDevice) m_channel.DeleteFilter(&s.filter);
        m_subscriptions.clear();
        if (m_deviceFiltering) {
            m_channel.SetFilterMode(0);
            m_deviceFiltering = false;
        }
    }

    static std::string IdText(const sc::CanFrame& f) {
        char text[16];
        std::snprintf(text, sizeof text, f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.id));
        return text;
    }

    // ---- frames from the device

    void Receive() {
        zrFrame frame;
        int failures = 0;
        while (!m_stop) {
            // The session's status is read under the lock that every session call of
            // the command thread takes; so the receive cannot wait inside the session,
            // it looks at the queue and waits outside. The mode changes under the lock
            // too: a frame taken before a change goes by the mode it was taken in.
            bool got = false;
            unsigned int code = 0;
            std::string failure;
            Mode mode = Mode::NoBus;
            {
                std::lock_guard<std::mutex> lock(m_sessionMutex);
                got = m_session.RecvFrame(&frame, true);
                mode = m_mode.load();
                if (!got) {
                    m_session.GetLastOpStatus(&code, nullptr);
                    if (code != zrStatus::TimedOut) failure = StatusText(m_session);
                }
            }
            if (!got) {
                if (code == zrStatus::TimedOut) {
                    failures = 0;
                    std::this_thread::sleep_for(kIdlePoll);
                    continue;
                }
                // A notice (frames the library dropped) fails one receive; an ended session every one.
                m_shared.Log("client " + std::to_string(m_number) + ": receiving: " + failure);
                if (++failures < 2) continue;
                if (!m_stop) m_deviceLost = true;
                return;
            }
            failures = 0;
            Deliver(frame, mode);
        }
    }

    // Before the mode changes (the session lock held): what the session has queued
    // arrived in the old mode and goes by it, ahead of the change's answer.
    void DrainQueue() {
        zrFrame frame;
        const Mode mode = m_mode.load();
        for (size_t n = m_session.QueueSize(); n > 0 && m_session.RecvFrame(&frame, true); --n) Deliver(frame, mode);
    }

    // Queues the frame for the client if the mode lets it through.
    void Deliver(const zrFrame& frame, Mode mode) {
        unsigned char type = 0, source = 0, channel = 0;
        frame.GetFrameType(&type);
        frame.GetSrc(&source);
        frame.GetSrcChannel(&channel);
        if (type != zrFrame::Data || channel != m_bus->number) return;
        // Bus traffic in raw and BCM mode, transport messages in ISO-TP mode.
        const bool transport = source == zrNode::USDT;
        if (transport ? mode != Mode::IsoTp : (source != zrNode::Channel || mode == Mode::IsoTp)) return;
        const auto now = std::chrono::system_clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        const int64_t seconds = us / 1000000;
        const auto micro = static_cast<uint32_t>(us % 1000000);
        zrDataFrame data;
        data = frame;
        BusMessage message;
        if (!MessageFromFrame(data, &message)) return;
        if (transport) {
            m_outbox.Frame(" " + sc::FormatPdu(message.data, seconds, micro));
            return;
        }
        if (message.data.size() > kMaxClassicData) return;
        const std::optional<CanId> id = CanIdentifier(message.header);
        if (!id) return;
        const sc::CanFrame f{id->value, id->extended, message.data};
        if (mode == Mode::NoBus || (mode == Mode::Bcm && !Wanted(f))) return;
        // A blank before each frame: python-can 4.1 drops the byte that follows the
        // last complete element of a read, which must not be the next one's "<".
        m_outbox.Frame(" " + sc::FormatFrame(f, seconds, micro));
    }

    bool Wanted(const sc::CanFrame& f) {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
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

    void Teardown() {
        m_stop = true;
        if (m_mode.load() != Mode::NoBus) {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            ClearBcm();
            ClearIsoTp();
            m_session.EndSession(true);
        }
        if (m_receiver.joinable()) m_receiver.join();
        // What is queued still goes out (the last error, say); Stop() ends a write that waits.
        m_outbox.Close();
        if (m_writer.joinable()) m_writer.join();
    }

    Shared& m_shared;
    const net::Socket m_socket;
    std::mutex m_socketMutex;
    bool m_closed = false;  // guarded by m_socketMutex
    const unsigned m_number;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_deviceLost{false};
    std::atomic<Mode> m_mode{Mode::NoBus};
    std::mutex m_sessionMutex;  // every call of m_session and m_channel, with the status read after it
    Outbox m_outbox;
    std::thread m_writer;
    bool m_opened = false;  // the command thread's
    zrBrivet m_session;
    zrChannel m_channel;
    const Bus* m_bus = nullptr;
    std::thread m_receiver;
    std::map<IdKey, zrSchedule> m_schedules;  // the command thread's
    std::mutex m_subscriptionMutex;
    std::map<IdKey, Subscription> m_subscriptions;
    bool m_deviceFiltering = false;
    std::unique_ptr<zrUSDT> m_usdt;  // the ISO-TP mode's registration
    IdKey m_isotpTx{};
};

struct Running {
    std::unique_ptr<Client> client;
    std::thread thread;
};

// "127.0.0.1:29536", "localhost:29536", "[::1]:29536" (an IPv6 address in brackets).
bool SplitListen(const std::string& text, std::string* address, unsigned* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    const std::string digits = text.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return false;
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    if (host == "localhost") host = "127.0.0.1";
    if (!net::IsAddress(host)) return false;
    *address = host;
    *port = static_cast<unsigned>(value);
    return true;
}

// "127.0.0.1:29536", "[::1]:29536".
std::string HostPort(const std::string& address, unsigned port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The device's channels as buses, those named in --channels (by "chN" or by name) when given.
bool ReadBuses(zrBrivet& session, const std::string& wanted, std::vector<Bus>* buses, std::string* error) {
    std::vector<Bus> all;
    zrChannel ch;
    for (bool more = session.GetFirstChannel(&ch); more; more = session.GetNextChannel(&ch)) {
        Bus b;
        unsigned char number = 0;
        ch.GetNodeId(&number);
        b.number = number;
        b.alias = ChannelName(number);
        std::string name;
        ch.GetName(&name);
        b.name = TextField(name);
        size_t length = 0;
        for (bool h = ch.GetFirstValidHeaderLength(&length); h; h = ch.GetNextValidHeaderLength(&length))
            b.headers.push_back(length);
        ch.GetDataMaxLen(&b.dataMax);
        all.push_back(std::move(b));
    }
    if (wanted.empty()) {
        *buses = std::move(all);
        return true;
    }
    size_t start = 0;
    while (start <= wanted.size()) {
        size_t comma = wanted.find(',', start);
        if (comma == std::string::npos) comma = wanted.size();
        const std::string item = wanted.substr(start, comma - start);
        const auto it = std::find_if(all.begin(), all.end(), [&](const Bus& b) { return b.alias == item || b.name == item; });
        if (it == all.end()) {
            std::string have;
            for (const Bus& b : all) have += (have.empty() ? "" : " ") + b.alias;
            *error = "--channels: the device has no channel '" + item + "' (it has " + (have.empty() ? "none" : have) + ")";
            return false;
        }
        if (std::none_of(buses->begin(), buses->end(), [&](const Bus& b) { return b.number == it->number; }))
            buses->push_back(*it);
        start = comma + 1;
    }
    return true;
}

bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

}  // namespace

CLI::App* AddSocketcandCommand(CLI::App& app, SocketcandArgs* args) {
    auto* sub = app.add_subcommand("socketcand", "serve the device's channels to socketcand clients (python-can, ...)");
    const auto last = CLI::MultiOptionPolicy::TakeLast;
    sub->add_option("--listen", args->listen, "ADDR:PORT to listen on (port 0: a free one)")
        ->capture_default_str()
        ->multi_option_policy(last);
    sub->add_option("--channels", args->channels, "the channels offered, e.g. ch1,ch2 (default all)")
        ->multi_option_policy(last);
    sub->add_option("--max-clients", args->maxClients, "clients served at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u))
        ->multi_option_policy(last);
    return sub;
}

int RunSocketcand(Io& io, const SocketcandDevice& device, const SocketcandArgs& args) {
    std::string address;
    unsigned port = 0;
    if (!SplitListen(args.listen, &address, &port)) {
        io.err << "brivet: --listen takes ADDR:PORT with an IP address or localhost, e.g. 127.0.0.1:29536 or "
                  "[::1]:29536, not '"
               << args.listen << "'\n";
        return kExitUsage;
    }
    Shared shared;
    shared.device = device;
    shared.log = &io.err;
    const std::string prompt =
        "Password for " + device.user + "@" + device.host + ":" + std::to_string(device.port) + ": ";
    if (!io.password || !io.password(prompt, &shared.password)) {
        io.err << "brivet: no password: set BRIVET_PASSWORD or run on a terminal\n";
        return kExitUsage;
    }
    // One session first: the device answers and has the channels asked for.
    {
        zrBrivet probe;
        probe.SetTimeout(device.timeout);
        if (!probe.BeginSession(device.host, device.user, shared.password, zrNode::Client,
                                static_cast<unsigned short>(device.port))) {
            const bool v6 = device.host.find(':') != std::string::npos;
            io.err << "brivet: connecting to " << (v6 ? "[" : "") << device.host << (v6 ? "]" : "") << ":" << device.port
                   << ": " << StatusText(probe) << "\n";
            return kExitStatus;
        }
        std::string error;
        const bool ok = ReadBuses(probe, args.channels, &shared.buses, &error);
        probe.EndSession(true);
        if (!ok) {
            io.err << "brivet: " << error << "\n";
            return kExitUsage;
        }
    }
    std::string error;
    if (!net::Startup(&error)) {
        io.err << "brivet: sockets: " << error << "\n";
        return kExitStatus;
    }
    unsigned bound = 0;
    const net::Socket listener = net::Listen(address, port, &bound, &error);
    if (listener == net::kNoSocket) {
        io.err << "brivet: listening on " << args.listen << ": " << error << "\n";
        net::Cleanup();
        return kExitStatus;
    }
    std::string buses;
    for (const Bus& b : shared.buses) buses += " " + b.alias + (b.name.empty() ? "" : "=" + b.name);
    io.out << "socketcand listening on " << HostPort(address, bound) << " (buses" << (buses.empty() ? " none" : buses)
           << ")" << std::endl;
    if (!IsLoopback(address))
        io.err << "brivet: " << address << " is no loopback address: other machines can use the device" << std::endl;

    std::list<Running> clients;
    unsigned number = 0;
    int code = kExitOk;
    // From here a stop request ends the bridge in order: its clients are closed first.
    if (io.stopWatched) io.stopWatched->store(true);
    while (!(io.stop && io.stop->load())) {
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->client->Finished()) {
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        const int ready = net::WaitReadable(listener, kPollMs);
        if (ready < 0) {
            io.err << "brivet: waiting for clients failed\n";
            code = kExitStatus;
            break;
        }
        if (ready == 0) continue;
        const net::Socket s = net::Accept(listener);
        if (s == net::kNoSocket) continue;
        if (clients.size() >= args.maxClients) {
            const std::string refusal = sc::Error("too many clients (at most " + std::to_string(args.maxClients) + ")");
            net::SendAll(s, refusal.data(), refusal.size());
            net::Close(s);
            shared.Log("refused a client: " + std::to_string(args.maxClients) + (args.maxClients == 1 ? " is" : " are") +
                       " connected");
            continue;
        }
        Running& r = clients.emplace_back();
        r.client = std::make_unique<Client>(shared, s, ++number);
        Client* c = r.client.get();
        r.thread = std::thread([c] { c->Run(); });
    }
    for (Running& r : clients) r.client->Stop();
    for (Running& r : clients) r.thread.join();
    net::Close(listener);
    net::Cleanup();
    return code;
}

}  // namespace brivet
