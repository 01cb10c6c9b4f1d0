// One client of `brivet socketcand`. Two threads of its own serve it, and
// none wakes without a reason:
//   the command side blocks reading the client's socket and carries out each
//   request with the mode of its bus (a request may wait for the device);
//   the writer blocks until something is queued and writes it to the client
//   (what finds nothing queued ahead of it is written at once, see Outbox).
// The session's receive thread hands each frame of the bus to the mode as it
// arrives (the client is the session's listener), and the mode queues what it
// passes on: a frame reaches the client without waking another thread.
// So a client's frames keep flowing while one of its commands waits for the
// device, and an idle client costs no processor time. A client that does not
// read (python-can's player never does) costs at most kMaxQueued bytes: frames
// beyond that are dropped and counted, and the session's own queue never grows
// for it.
#include "socketcand_bridge.h"

#include "frame_text.h"

#include <zrbrivet/can.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace brivet::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// After the "< ok >" of rawmode the first frame waits this long: clients such
// as python-can read each answer with a receive of its own and take a frame
// that comes with it for a broken answer.
constexpr auto kQuietAfterRawMode = std::chrono::milliseconds(150);
// The bridge's own queue for a client is what buffers its frames: the system's
// send buffer stays small, so that a client that stops reading is noticed.
constexpr size_t kMaxQueued = 512 * 1024;
constexpr int kSendBuffer = 64 * 1024;

// What waits to be written to one client, in order. Text that finds nothing
// ahead of it is written at once by the thread that has it, as far as the
// socket takes it without waiting (a frame then reaches the client without
// waking the writer); the rest waits for the writer thread.
class Outbox {
public:
    explicit Outbox(net::Socket socket) : m_socket(socket) {}

    // A frame goes in while less than kMaxQueued bytes wait, an answer while
    // less than twice that do: false when the client has stopped reading its
    // answers (or the writing failed, or the outbox is closed). holdAfter:
    // nothing follows the text for that long.
    bool Answer(std::string text, Clock::duration holdAfter = {}) { return Put(std::move(text), holdAfter, true); }
    void Frame(std::string text) { Put(std::move(text), {}, false); }
    // What is queued still goes out; nothing more comes in.
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    uint64_t Dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }
    // The writer thread: writes until Close (what is queued then still goes
    // out) or a write fails.
    void Write() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [&] { return m_closed || m_failed || !m_queue.empty(); });
            if (m_failed || m_queue.empty()) return;
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            m_bytes -= item.text.size();
            m_writing = true;
            lock.unlock();
            const bool sent = net::SendAll(m_socket, item.text.data(), item.text.size());
            lock.lock();
            if (!sent) {
                m_failed = true;
                return;
            }
            if (item.holdAfter > Clock::duration::zero())
                m_ready.wait_for(lock, item.holdAfter, [&] { return m_closed; });
            m_writing = false;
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
        if (m_queue.empty() && !m_writing && holdAfter == Clock::duration::zero()) {
            const long n = net::TrySend(m_socket, text.data(), text.size());
            if (n < 0) {
                m_failed = true;
                m_ready.notify_all();
                return false;
            }
            if (static_cast<size_t>(n) == text.size()) return true;
            text.erase(0, static_cast<size_t>(n));
        }
        if (m_bytes >= (answer ? 2 * kMaxQueued : kMaxQueued)) {
            if (!answer) ++m_dropped;
            return false;
        }
        m_bytes += text.size();
        m_queue.push_back({std::move(text), holdAfter});
        m_ready.notify_one();
        return true;
    }

    const net::Socket m_socket;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Item> m_queue;
    size_t m_bytes = 0;
    uint64_t m_dropped = 0;
    bool m_writing = false;  // the writer has an item out of the queue (or holds after it)
    bool m_closed = false;
    bool m_failed = false;
};

enum class ModeKind { Raw, Bcm, IsoTp };

}  // namespace

class Client::Impl final : public ModeHost, private zrFrameListener {
public:
    Impl(Shared& shared, net::Socket socket, unsigned number)
        : m_shared(shared), m_socket(socket), m_number(number), m_outbox(socket) {}

    void Run() {
        net::SetNoDelay(m_socket);
        net::SetSendBuffer(m_socket, kSendBuffer);
        m_writer = std::thread([this] {
            m_outbox.Write();
            // The outbox is closed (the device session ended, say) or the client
            // does not take what is written: the command side's read ends too.
            ShutdownSocket();
        });
        Answer(sc::Hello());
        ReadCommands();
        Teardown();
        if (const uint64_t dropped = m_outbox.Dropped())
            Log(std::to_string(dropped) + " frames dropped (the client did not read them in time)");
        if (m_bus) Log("closed");
        {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            net::Close(m_socket);
            m_closed = true;
        }
        m_finished = true;
    }

    // Ends the client from another thread: its waits end, its reads and writes
    // fail. (A socket closed already is left alone: its number may be another's by now.)
    void Stop() {
        m_stop = true;
        ShutdownSocket();
    }

    bool Finished() const { return m_finished; }

    zrBrivet& Session() override { return m_session; }
    zrChannel& Channel() override { return m_channel; }
    const Bus& OpenBus() const override { return *m_bus; }
    bool Answer(std::string element) override { return m_outbox.Answer(std::move(element)); }
    void Frame(std::string element) override { m_outbox.Frame(std::move(element)); }

private:
    void Log(const std::string& text) { m_shared.Log("client " + std::to_string(m_number) + ": " + text); }

    void Probe(SocketcandProbe::Side side, unsigned timeoutMs) {
        if (m_shared.probe && m_shared.probe->onWait) m_shared.probe->onWait(m_number, side, timeoutMs);
    }

    void ShutdownSocket() {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (!m_closed) net::Shutdown(m_socket);
    }

    // ---- the command side

    void ReadCommands() {
        sc::ElementReader reader;
        char buffer[4096];
        while (!m_stop) {
            Probe(SocketcandProbe::Side::Socket, zrWaitForever);
            const long n = net::Receive(m_socket, buffer, sizeof buffer);
            if (n <= 0 || m_stop) return;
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
    }

    // Carries out one request; false when the connection is to end.
    bool Execute(const sc::Request& r) {
        if (r.kind == sc::Kind::Echo) return Answer(sc::Echo());
        if (r.kind == sc::Kind::Open) {
            if (m_bus) return Error("a bus is open already");
            return Open(r.bus);
        }
        if (!m_bus) return Error("no bus open (open BUS first)");
        switch (r.kind) {
            case sc::Kind::RawMode: return Switch(ModeKind::Raw);
            case sc::Kind::BcmMode: return Switch(ModeKind::Bcm);
            case sc::Kind::IsoTpMode: return Switch(ModeKind::IsoTp);
            default: break;
        }
        if (m_mode->Takes(r.kind)) return m_mode->Execute(r);
        switch (r.kind) {
            case sc::Kind::IsoTpConf:
            case sc::Kind::SendPdu: return Error("not in ISO-TP mode (isotpmode first)");
            case sc::Kind::Send: return Error("not in raw or BCM mode (sendpdu sends in ISO-TP mode)");
            default: return Error("not in BCM mode (bcmmode first)");
        }
    }

    // A refused open is told to the client and logged: a client library may show
    // the user only that it did not get "< ok >".
    bool RefuseOpen(const std::string& name, const std::string& why) {
        Log("open " + name + " refused: " + why);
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
        if (!found) {
            m_session.EndSession(true);
            return RefuseOpen(name, "opening " + bus->alias + ": the device has no " + bus->alias);
        }
        // The bus's frames come once its channel is initialized: the mode and
        // the listener are in place before. A bus opens in BCM mode, as with socketcand.
        m_bus = bus;
        {
            std::lock_guard<std::mutex> lock(m_modeMutex);
            m_mode = MakeBcmMode(*this);
            m_kind = ModeKind::Bcm;
        }
        m_session.FlushQueue();
        m_session.SetListener(this);
        if (!m_channel.Init(0)) {
            const std::string why = StatusText(m_channel);
            m_session.SetListener(nullptr);
            m_session.EndSession(true);
            m_bus = nullptr;
            m_mode.reset();
            return RefuseOpen(name, "opening " + bus->alias + ": " + why);
        }
        Log("opened " + bus->alias);
        return Answer(sc::Ok());
    }

    // Changes the bus's mode. A mode asked for again keeps what it runs (its
    // cyclic sends, its registration); another one ends it.
    bool Switch(ModeKind next) {
        // The old mode passes frames on while it ends its device work.
        if (next != m_kind) m_mode->Leave();
        // Frames that arrived before this point went by the old mode.
        std::lock_guard<std::mutex> lock(m_modeMutex);
        if (next != m_kind) {
            m_mode = next == ModeKind::Raw     ? MakeRawMode(*this)
                     : next == ModeKind::Bcm ? MakeBcmMode(*this)
                                             : MakeIsoTpMode(*this);
            m_kind = next;
        }
        // Under the lock: no frame of the new mode comes before the answer.
        return m_outbox.Answer(sc::Ok(), next == ModeKind::Raw ? Clock::duration(kQuietAfterRawMode)
                                                               : Clock::duration::zero());
    }

    // ---- the session side: on the session's receive thread (OnEnd also on
    // the thread that ends the session)

    // Every frame is the bridge's (it reads nothing from the session's queue);
    // those of the bus go to the mode.
    bool OnFrame(const zrFrame& frame) override {
        Received received;
        if (!Convert(frame, &received)) return true;
        std::lock_guard<std::mutex> lock(m_modeMutex);
        m_mode->Deliver(received);
        return true;
    }

    void OnEnd(const zrWaitOutcome& o) override {
        if (o.end == zrWaitEnd::Report) {
            // Frames the library dropped, say: the session goes on.
            Log("receiving: status " + std::to_string(o.code) + ": " + o.text);
            return;
        }
        if (m_stop) return;
        Log("the device session ended: status " + std::to_string(o.code) + ": " + o.text);
        // The error goes out, then the writer ends the connection.
        Error("the device session ended");
        m_outbox.Close();
    }

    // A data frame of the bus, from its channel (bus traffic) or its ISO 15765
    // service (a transport message); false for every other frame.
    // On the listener's calls only: they come one at a time.
    bool Convert(const zrFrame& frame, Received* received) {
        unsigned char type = 0, source = 0, channel = 0;
        frame.GetFrameType(&type);
        frame.GetSrc(&source);
        frame.GetSrcChannel(&channel);
        if (type != zrFrame::Data || channel != m_bus->number) return false;
        const bool transport = source == zrNode::USDT;
        if (!transport && source != zrNode::Channel) return false;
        zrDataFrame& data = m_received;  // a frame object costs an allocation
        data = frame;
        unsigned int timestamp = 0;
        data.GetTimestamp(&timestamp);
        received->transport = transport;
        received->seconds = timestamp / 1000000;
        received->microseconds = timestamp % 1000000;
        if (transport) {
            BusMessage message;
            if (!MessageFromFrame(data, &message)) return false;
            zrcan::Id id;
            if (zrcan::IdOfHeader(message.header.data(), message.header.size(), &id)) {
                received->frame.id = id.value;
                received->frame.extended = id.extended;
            }
            received->frame.data = std::move(message.data);
            return true;
        }
        zrcan::Message message;
        if (!zrcan::FromDataFrame(data, &message)) return false;
        received->frame.id = message.id.value;
        received->frame.extended = message.id.extended;
        received->frame.data.assign(message.data, message.data + message.length);
        return true;
    }

    void Teardown() {
        m_stop = true;
        if (m_bus) {
            m_mode->Leave();
            m_session.EndSession(true);
        }
        // No call of the listener runs past this.
        m_session.SetListener(nullptr);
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
    Outbox m_outbox;
    std::thread m_writer;
    zrBrivet m_session;
    zrChannel m_channel;  // the command side's
    zrDataFrame m_received;  // the listener's
    const Bus* m_bus = nullptr;  // set before the session's listener is
    // The mode is replaced by the command side under the lock; the session
    // side delivers under it.
    std::mutex m_modeMutex;
    std::unique_ptr<Mode> m_mode;
    ModeKind m_kind = ModeKind::Bcm;
};

Client::Client(Shared& shared, net::Socket socket, unsigned number)
    : m_impl(std::make_unique<Impl>(shared, socket, number)) {}
Client::~Client() = default;
void Client::Run() { m_impl->Run(); }
void Client::Stop() { m_impl->Stop(); }
bool Client::Finished() const { return m_impl->Finished(); }

}  // namespace brivet::bridge
