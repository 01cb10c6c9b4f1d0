/*
 * Plays a networked device: it accepts client connections, cuts their byte streams into frames and
 * answers commands through a table of handlers. AcceptLoop gives each accepted client an id, a
 * reader thread (ServeClient) and a writer thread (WriterLoop). Dispatch collects the answers to
 * one read and Write puts them in the connection's output queue, which the writer empties into the
 * socket; deliveries and generated traffic go through the same queue. m_mutex guards the
 * connection tables, handlers, behaviours and traffic settings, while each Conn has mutexes of its
 * own for its queue and socket handle.
 */
#include <brivetsim/simulator.h>
#include <brivetsim/channels.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "../net/sim_net.h"
#include "wire.h"

namespace brivetsim {

// ---- frames -------------------------------------------------------------------

std::vector<uint8_t> Frame::Encode() const {
    // The body is padded with zeros to a multiple of 4, but the length field holds its real size:
    // 5 body bytes make a 16-byte frame with length 5. The field has 16 bits, so a body has to
    // stay within 65535 bytes.
    const size_t n = body.size();
    std::vector<uint8_t> out(8 + ((n + 3) & ~size_t{3}), 0);
    out[0] = src;
    out[1] = srcChannel;
    out[2] = dest;
    out[3] = destChannel;
    wire::Put16(out, 4, static_cast<uint16_t>(n));
    out[6] = type;
    out[7] = 0;
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
}

Frame Frame::Response(uint8_t src, uint8_t srcChannel, uint8_t dest, uint8_t destChannel, uint8_t cmd,
                      uint8_t context, uint32_t code, const std::vector<uint8_t>& data) {
    Frame f;
    f.src = src;
    f.srcChannel = srcChannel;
    f.dest = dest;
    f.destChannel = destChannel;
    f.type = kResponse;
    // The body is the command, the context, two zero bytes, the code at offset 4 and the data from
    // offset 8.
    f.body.assign(8 + data.size(), 0);
    f.body[0] = cmd;
    f.body[1] = context;
    wire::Put32(f.body, 4, code);
    std::copy(data.begin(), data.end(), f.body.begin() + 8);
    return f;
}

Frame Frame::FromChannel(uint8_t channel, uint8_t dest, uint8_t destChannel, uint8_t type,
                         std::vector<uint8_t> body) {
    Frame f;
    f.src = kDestChannel;
    f.srcChannel = channel;
    f.dest = dest;
    f.destChannel = destChannel;
    f.type = type;
    f.body = std::move(body);
    return f;
}

Frame Frame::Data(uint8_t channel, uint8_t dest, uint8_t destChannel, const std::vector<uint8_t>& payload,
                  uint8_t context) {
    // A body has a 16-byte head before its payload, so 4 payload bytes make a 20-byte body and a
    // 28-byte encoded frame.
    Frame f = FromChannel(channel, dest, destChannel, kData, std::vector<uint8_t>(16 + payload.size(), 0));
    // The whole payload is bus-message data: header and extra lengths 0.
    wire::Put16(f.body, 2, static_cast<uint16_t>(payload.size()));
    f.body[12] = context;
    std::copy(payload.begin(), payload.end(), f.body.begin() + 16);
    return f;
}

void Frame::StampData(std::vector<uint8_t>& body, uint32_t time) {
    // The time takes bytes 8 to 11; a shorter body is left as it is.
    if (body.size() < 12) return;
    wire::Put32(body, 8, time);
}

// ---- connections ----------------------------------------------------------------

struct Simulator::Conn {
    // Stays 0 for a refused connection, which never enters m_conns.
    int id = 0;
    // Closed only by the reader, after the writer has ended, under handleMutex;
    // a shutdown from another thread takes handleMutex too.
    net::Handle sock = net::kInvalid;
    // The reader joins the writer; the reader itself is joined by AcceptLoop or Stop. A refused
    // connection has only a reader.
    std::thread reader, writer;
    std::mutex handleMutex;  // the handle stays open while another thread shuts it down

    // The reader's buffers, kept with the connection rather than on the reader's
    // stack, and released before the connection is reported gone.
    std::vector<uint8_t> received, chunk, answers;

    std::mutex m;  // the fields below
    // Shared by threads that wait for different things: bytes to write, room in the queue,
    // permission to read, a late answer's delay or a drained queue. That is why changes are
    // announced with notify_all; notify_one could wake the wrong one.
    std::condition_variable cv;
    // While false, the reader does not go back to Recv, so what the client sends piles up in the
    // socket.
    bool reading = true;
    // Goes from false to true once and never back: Write then refuses bytes and the connection's
    // threads leave their waits.
    bool closing = false;
    // Tells AcceptLoop which refused connections have ended and can be joined.
    bool done = false;
    // Threads that hold back delayed answers; the reader joins them when the connection ends.
    std::vector<std::thread> late;
    // The output queue: bytes the writer has not taken yet, and whether it is
    // writing a batch now; broken once a write failed.
    std::vector<uint8_t> out;
    bool writing = false;
    bool broken = false;
    // Frames dropped because the queue was full: in all, and since the last report.
    uint64_t dropped = 0, unreported = 0;
};

// The handlers are in place before Start can let a client in.
Simulator::Simulator(DeviceConfig config) : m_config(std::move(config)) {
    InstallServerHandlers();
    InstallChannelHandlers();
    InstallServiceHandlers();
}

Simulator::~Simulator() { Stop(); }

// Each failure undoes the steps before it. After success, Stop has to balance net::Startup with
// its Cleanup. Services start before the accept thread, so the first client finds them running.
bool Simulator::Start(const std::string& host, uint16_t port) {
    if (m_running) return false;
    if (!net::Startup()) return false;
    m_listener = net::Listen(host, port, &m_port);
    if (m_listener == net::kInvalid) {
        net::Cleanup();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An earlier Stop left this true, and the new threads would end at once if they saw it.
        m_stopping = false;
    }
    m_running = true;
    StartServices();
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: first the accept thread ends, so no new connection can appear, then the
// traffic threads and services that send to clients, and only then the connections. The accept
// thread must be gone before m_listener is closed, because it polls that handle.
void Simulator::Stop() {
    if (!m_running) return;
    std::vector<std::shared_ptr<Conn>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_acceptThread.join();
    if (m_trafficThread.joinable()) m_trafficThread.join();
    if (m_loadThread.joinable()) m_loadThread.join();
    StopServices();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_conns is only copied here, since each reader removes its own entry as it ends.
        for (auto& [id, c] : m_conns) all.push_back(c);
        for (auto& c : m_finished) all.push_back(c);
        for (auto& c : m_refused) all.push_back(c);
        m_finished.clear();
        m_refused.clear();
    }
    for (auto& c : all) {
        {
            // All connections are told to end before the first is joined, so they wind down side
            // by side. The flag ends waits on the condition variable; Shutdown ends a blocked
            // receive or send.
            std::lock_guard<std::mutex> lock(c->m);
            c->closing = true;
        }
        c->cv.notify_all();
        Shutdown(*c);
    }
    for (auto& c : all)
        if (c->reader.joinable()) c->reader.join();
    {
        // The readers just joined have put themselves in m_finished. Dropping a connection before
        // its reader was joined would end the program, as a std::thread must not be destroyed
        // while joinable.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conns.clear();
        m_finished.clear();
    }
    // Nothing sends on a bus any more: the pacer of consecutive frames ends too.
    if (m_channelModel) m_channelModel->StopPacer();
    net::Close(m_listener);
    m_listener = net::kInvalid;
    net::Cleanup();
    m_running = false;
}

// Only a call with a positive interval while the simulator runs can start the thread. It is then
// kept: an interval of 0 or less just makes it sleep until the next change.
void Simulator::SetTraffic(int intervalMs) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trafficMs = intervalMs;
        start = intervalMs > 0 && m_running && !m_trafficThread.joinable();
    }
    m_changed.notify_all();
    if (start) m_trafficThread = std::thread([this] { TrafficLoop(); });
}

void Simulator::TrafficLoop() {
    uint32_t counter = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stopping) return;
        const int ms = m_trafficMs;
        if (ms <= 0) {
            m_changed.wait(lock);
            continue;
        }
        // Only stopping cuts this wait short; a new interval counts from the next round on.
        if (m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping; })) return;
        // The copied pointers keep the connections alive while frames are sent without m_mutex.
        std::vector<std::shared_ptr<Conn>> conns;
        for (auto& [id, c] : m_conns) conns.push_back(c);
        lock.unlock();
        ++counter;
        std::vector<uint8_t> payload;
        // Every client gets the same counter value in a round, in a frame addressed to its own id.
        wire::Append32(payload, counter);
        for (auto& c : conns) {
            Frame f = Frame::Data(1, kDestClient, static_cast<uint8_t>(c->id), payload);
            Frame::StampData(f.body, static_cast<uint32_t>(DeviceTime()));
            const auto bytes = f.Encode();
            // Dropping instead of waiting keeps one client that does not read from holding up the
            // others.
            Write(c, bytes.data(), bytes.size(), Room::Drop);
        }
        lock.lock();
    }
}

void Simulator::SetBusLoad(unsigned framesPerSecond) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loadRate = framesPerSecond;
        // Makes LoadLoop count afresh from now. Without it, going from 100 to 1000 frames per
        // second after 10 seconds would make 10000 messages due where 1000 have been sent.
        ++m_loadGeneration;
        start = framesPerSecond > 0 && m_running && !m_loadThread.joinable();
    }
    m_changed.notify_all();
    if (start) m_loadThread = std::thread([this] { LoadLoop(); });
}

namespace {

// The traffic of a busy CAN bus: a fixed set of nodes per channel, each sending
// under its own identifier with its own length, most of them 11-bit
// identifiers with 8 data bytes, some 29-bit (J1939-style) ones; the data
// bytes change from frame to frame like signals and counters do.
class BusTrafficSource {
public:
    // The seed depends only on the channel, so a channel has the same nodes and data in every run.
    // It is never 0, a state the xorshift in Next could not leave: an odd constant times 1 to 256
    // is not 0 in 32 bits.
    explicit BusTrafficSource(uint8_t channel) : m_state(0x9E3779B9u * (channel + 1u)) {
        for (size_t i = 0; i < 24; ++i) {
            Node n;
            // Nodes 5, 11, 17 and 23 get the 29-bit identifiers, stored in four header bytes; the
            // rest store theirs in two.
            if (i % 6 == 5) {
                const uint32_t id = 0x18000000u | (Next() & 0x00FFFFFFu);
                wire::Append32(n.header, id);
            } else {
                // The channel part is channel * 0x100 modulo 0x600, so channel 7 shares the range
                // of channel 1. The highest result is 0x080 + 0x500 + 22 * 0x11 + 0x0F = 0x705,
                // which fits in 11 bits.
                const uint32_t id = 0x080u + channel * 0x100u % 0x600u + static_cast<uint32_t>(i) * 0x11u + (Next() & 0x0Fu);
                n.header = {static_cast<uint8_t>((id >> 8) & 0x07), static_cast<uint8_t>(id)};
            }
            const uint32_t r = Next() % 8;
            n.length = r < 5 ? 8 : static_cast<uint8_t>(r - 5 + (i % 2 ? 2 : 4));  // 8 most often, else 2..6
            if (i % 12 == 7) n.length = 0;  // a remote-request-like empty frame now and then
            m_nodes.push_back(n);
        }
    }
    // The next message: header length and payload (header, then data).
    std::pair<uint8_t, std::vector<uint8_t>> Message() {
        Node& n = m_nodes[Next() % m_nodes.size()];
        std::vector<uint8_t> payload = n.header;
        ++n.counter;
        // The first data byte is the node's counter, which wraps from 255 to 0. The others each
        // take one byte of a new random number, with the shift cycling through 0, 8, 16 and 24.
        for (uint8_t i = 0; i < n.length; ++i)
            payload.push_back(i == 0 ? n.counter : static_cast<uint8_t>(Next() >> (i % 4 * 8)));
        return {static_cast<uint8_t>(n.header.size()), std::move(payload)};
    }

private:
    // Each node counts its own messages, so successive non-empty messages under one identifier
    // differ by one in their first data byte.
    struct Node {
        std::vector<uint8_t> header;
        uint8_t length = 8;
        uint8_t counter = 0;
    };
    // A 32-bit xorshift step: cheap and repeatable, which is enough for test traffic.
    uint32_t Next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    uint32_t m_state;
    std::vector<Node> m_nodes;
};

}  // namespace

// About every millisecond, works out how many messages are due, has the channel model turn them
// into client frames and writes one batch per client. m_mutex is released while it does this.
void Simulator::LoadLoop() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<uint8_t, BusTrafficSource>> sources;
    for (const ChannelConfig& c : m_config.channels) sources.emplace_back(c.number, BusTrafficSource(c.number));
    std::unique_lock<std::mutex> lock(m_mutex);
    // SetBusLoad has raised m_loadGeneration to at least 1 before it starts this thread, so the
    // first pass with a rate sets start.
    unsigned generation = 0;
    Clock::time_point start;
    uint64_t sent = 0;  // messages per channel since start
    for (;;) {
        if (m_stopping) return;
        const unsigned rate = m_loadRate;
        if (rate == 0) {
            m_changed.wait(lock);
            continue;
        }
        if (generation != m_loadGeneration) {
            generation = m_loadGeneration;
            start = Clock::now();
            sent = 0;
        }
        // True means stop or a new rate, both handled at the top of the loop; a plain timeout
        // falls through to sending.
        if (m_changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return m_stopping || generation != m_loadGeneration; }))
            continue;
        std::map<int, std::shared_ptr<Conn>> conns = m_conns;
        lock.unlock();
        // As many messages as the rate asks for by now, on every channel; a
        // late tick catches up, at most a tenth of a second's worth at once.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t due = static_cast<uint64_t>(elapsed * rate);
        // At 1000 per second with 500 sent, a stall until 1.5 s makes 1500 due; the cap allows 500
        // + 100 + 1 = 601, so 101 go now and the rest in later ticks. The + 1 matters for rates
        // below 10, where rate / 10 is 0 and nothing would ever be sent.
        if (due > sent + rate / 10 + 1) due = sent + rate / 10 + 1;
        const size_t count = static_cast<size_t>(due - sent);
        sent = due;
        if (count > 0 && m_channelModel) {
            std::vector<std::pair<int, Frame>> frames;
            std::vector<std::pair<uint8_t, std::vector<uint8_t>>> messages;
            for (auto& [channel, source] : sources) {
                messages.clear();
                for (size_t i = 0; i < count; ++i) messages.push_back(source.Message());
                m_channelModel->BusTraffic(channel, messages, &frames);
            }
            // One write per client; a client whose queue is full loses the batch.
            std::map<int, std::pair<std::vector<uint8_t>, size_t>> bytes;
            for (const auto& [client, f] : frames) {
                const auto one = f.Encode();
                // Collects the encoded bytes and the number of frames in them, so that a dropped
                // batch is counted by its frames.
                auto& b = bytes[client];
                b.first.insert(b.first.end(), one.begin(), one.end());
                ++b.second;
            }
            for (const auto& [client, b] : bytes)
                if (const auto c = conns.find(client); c != conns.end())
                    Write(c->second, b.first.data(), b.first.size(), Room::Drop, b.second);
        }
        lock.lock();
    }
}

void Simulator::SetLog(std::ostream* log) {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log = log;
}

// Lets callers skip building a line that nobody would get. Log tests m_log again, as it may change
// in between.
bool Simulator::Logging() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log != nullptr;
}

void Simulator::SetRecording(bool on) {
    m_record.SetOn(on);
    if (m_services) SetServicesRecording(on);
}

bool Simulator::Recording() const { return m_record.On(); }

void Simulator::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_logMutex);
    if (m_log) *m_log << line << std::endl;
}

void Simulator::AcceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
        }
        // Join the threads of connections that have ended.
        std::vector<std::shared_ptr<Conn>> finished;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            finished.swap(m_finished);
            // Takes a connection's m while holding m_mutex, so code that holds a connection's m
            // must not then take m_mutex, or the two could deadlock.
            auto ended = std::stable_partition(m_refused.begin(), m_refused.end(), [](const auto& c) {
                std::lock_guard<std::mutex> l(c->m);
                return !c->done;
            });
            finished.insert(finished.end(), ended, m_refused.end());
            m_refused.erase(ended, m_refused.end());
        }
        // Joined without m_mutex, which these loops take again and which a reader needs for its
        // own last steps.
        for (auto& c : finished)
            if (c->reader.joinable()) c->reader.join();

        // The short timeout lets the loop notice m_stopping even when nobody connects.
        const int ready = net::WaitReadable(m_listener, 20);
        if (ready <= 0) continue;
        const net::Handle s = net::Accept(m_listener);
        if (s == net::kInvalid) continue;
        net::SetNoDelay(s);
        // The output queue holds what a client has not read yet; the socket's
        // own buffers stay modest, so that a client that stops reading shows soon.
        net::SetBuffers(s, 256 * 1024);
        auto conn = std::make_shared<Conn>();
        conn->sock = s;
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                // No thread or table owns this socket yet, so it has to be closed here.
                net::Close(s);
                return;
            }
            conn->id = FreeClientId();
            if (conn->id != 0) {
                m_lastClient = conn->id;
                m_conns[conn->id] = conn;
            } else if (m_refused.size() < kMaxRefused) {
                // Up to kMaxRefused refused clients get a thread that answers them; further ones
                // are just closed, which bounds the number of threads.
                m_refused.push_back(conn);
                kept = true;
            }
        }
        if (conn->id == 0) {
            Log("connection refused: all 255 client ids are in use");
            if (kept) conn->reader = std::thread([this, conn] { ServeRefused(conn); });
            else net::Close(s);
            continue;
        }
        m_changed.notify_all();
        Log("client " + std::to_string(conn->id) + " connected");
        // The writer is started first because the reader joins conn->writer when it ends, so that
        // handle must be set before the reader exists.
        conn->writer = std::thread([this, conn] { WriterLoop(conn); });
        conn->reader = std::thread([this, conn] { ServeClient(conn); });
    }
}

// The caller must hold m_mutex. The search goes on from the last id given out, so a freed id is
// normally not reused at once; after 255 comes 1. Ids fit the one-byte channel field of a frame,
// and 0 means that all are in use or reserved.
int Simulator::FreeClientId() {
    for (int i = 0; i < 255; ++i) {
        const int id = m_nextClient;
        m_nextClient = m_nextClient >= 255 ? 1 : m_nextClient + 1;
        if (!m_conns.count(id) && !m_reserved.count(id)) return id;
    }
    return 0;
}

// Ends both directions of a connection at once, also while a write to it is
// blocked (the write then fails).
void Simulator::Shutdown(Conn& c) {
    // The lock keeps the handle from being closed between the check and the shutdown, when its
    // number could already belong to another connection.
    std::lock_guard<std::mutex> h(c.handleMutex);
    if (c.sock != net::kInvalid) net::ShutdownBoth(c.sock);
}

// The connection has no id, no output queue in use and no writer, so this thread sends the answers
// itself.
void Simulator::ServeRefused(std::shared_ptr<Conn> conn) {
    // Every command gets "buffer full" until the peer closes, or for a few seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(conn->m);
            if (conn->closing) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Waits at most 100 ms at a time, so that closing and the deadline are looked at
        // regularly.
        const int ready = net::WaitReadable(conn->sock, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0) break;
        if (ready == 0) continue;
        const long n = net::Recv(conn->sock, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        size_t off = 0;
        std::vector<uint8_t> answers;
        while (buf.size() - off >= 8) {
            const size_t len = (size_t{buf[off + 4]} << 8) | buf[off + 5];
            const size_t total = 8 + ((len + 3) & ~size_t{3});
            if (buf.size() - off < total) break;
            // With at least 4 body bytes, the command at offset 8 and the context at offset 9 are
            // there to be copied. The answer goes back with source and destination swapped.
            if (buf[off + 6] == kCommand && len >= 4) {
                const auto r = Frame::Response(buf[off + 2], buf[off + 3], buf[off], buf[off + 1], buf[off + 8],
                                               buf[off + 9], wire::kBufferFull, {})
                                   .Encode();
                answers.insert(answers.end(), r.begin(), r.end());
            }
            off += total;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(off));
        if (buf.size() > 64 * 1024 + 8) break;
        if (!answers.empty() && !net::SendAll(conn->sock, answers.data(), answers.size())) break;
    }
    {
        // Once the handle is marked invalid under this lock, a later Shutdown from Stop does
        // nothing.
        std::lock_guard<std::mutex> h(conn->handleMutex);
        net::ShutdownBoth(conn->sock);
        net::Close(conn->sock);
        conn->sock = net::kInvalid;
    }
    // Set as the very last step, so that AcceptLoop can join this thread without waiting.
    std::lock_guard<std::mutex> lock(conn->m);
    conn->done = true;
}

// Takes the whole queue at once by swapping and sends it without the lock, so a slow socket does
// not block threads that only want to append.
void Simulator::WriterLoop(const std::shared_ptr<Conn>& conn) {
    std::vector<uint8_t> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(conn->m);
            conn->writing = false;
            batch.clear();
            // Announces that the previous batch has gone out. When more bytes are queued, the lock
            // is kept until the swap below has emptied the queue, so a Write woken here finds
            // room.
            conn->cv.notify_all();
            conn->cv.wait(lock, [&] { return conn->closing || !conn->out.empty(); });
            if (conn->closing) return;
            batch.swap(conn->out);
            conn->writing = true;
        }
        // The socket stays open until this thread has ended.
        if (!net::SendAll(conn->sock, batch.data(), batch.size())) {
            std::lock_guard<std::mutex> lock(conn->m);
            // From now on Write refuses bytes. Emptying the queue and clearing writing also
            // release a CloseClient that waits for the connection to drain.
            conn->broken = true;
            conn->writing = false;
            conn->out.clear();
            conn->cv.notify_all();
            return;
        }
        // Write lets in a block larger than the limit when the queue is empty. Its memory is given
        // back here, as the swap would otherwise pass the large buffer between batch and queue.
        if (batch.capacity() > kOutputLimit) std::vector<uint8_t>().swap(batch);
    }
}

// Reads from one client until it leaves or is closed, handles the complete frames of each read and
// sends their answers in one Write. Then it takes the connection apart in an order that lets the
// other threads finish before the socket is closed.
void Simulator::ServeClient(std::shared_ptr<Conn> conn) {
    std::vector<uint8_t>& buf = conn->received;
    std::vector<uint8_t>& chunk = conn->chunk;
    std::vector<uint8_t>& out = conn->answers;  // answers to the commands of one read
    chunk.resize(64 * 1024);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(conn->m);
            conn->cv.wait(lock, [&] { return conn->reading || conn->closing; });
            if (conn->closing) break;
        }
        const long n = net::Recv(conn->sock, chunk.data(), chunk.size());
        if (n <= 0) break;
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
        size_t off = 0;
        // The stream has no frame borders: one read may hold several frames or part of one. A
        // length of 5 takes 8 + 8 = 16 bytes with padding; an incomplete frame stays in buf until
        // the next read completes it.
        while (buf.size() - off >= 8) {
            const size_t len = (size_t{buf[off + 4]} << 8) | buf[off + 5];
            const size_t total = 8 + ((len + 3) & ~size_t{3});
            if (buf.size() - off < total) break;
            Frame f;
            f.src = buf[off];
            f.srcChannel = buf[off + 1];
            f.dest = buf[off + 2];
            f.destChannel = buf[off + 3];
            f.type = buf[off + 6];
            f.body.assign(buf.begin() + static_cast<long>(off) + 8, buf.begin() + static_cast<long>(off + 8 + len));
            if (m_record.On()) {
                Received rec;
                rec.client = conn->id;
                rec.wire.assign(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + total));
                rec.frame = f;
                // The bytes are held twice, in wire and in frame, hence the factor 2.
                const size_t weight = 2 * total + sizeof rec;
                m_record.Add(std::move(rec), weight);
            }
            Dispatch(conn, f, out);
            off += total;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(off));
        if (!out.empty()) {
            // The client's own answers wait for room: a client that does not
            // read them stops being read itself.
            Write(conn, out.data(), out.size());
            out.clear();
        }
        // Transfers on the bus whose frames this read made are queued now: they go on.
        if (m_channelModel) m_channelModel->Release(conn->id);
    }
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<uint8_t>().swap(buf);
    std::vector<uint8_t>().swap(chunk);
    std::vector<uint8_t>().swap(out);
    std::vector<std::thread> late;
    {
        // With closing set, delayed answers give up their wait. Their threads are taken out under
        // the lock but joined without it, since they need the lock to wake.
        std::lock_guard<std::mutex> lock(conn->m);
        conn->closing = true;
        late.swap(conn->late);
    }
    conn->cv.notify_all();
    for (auto& t : late) t.join();
    // Must come before the join: the writer may be blocked in a send to a peer that no longer
    // reads, and only the shutdown ends that.
    Shutdown(*conn);
    if (conn->writer.joinable()) conn->writer.join();
    {
        std::lock_guard<std::mutex> h(conn->handleMutex);
        net::Close(conn->sock);
        conn->sock = net::kInvalid;
    }
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(conn->m);
        std::vector<uint8_t>().swap(conn->out);
        dropped = conn->dropped;
    }
    // Its state goes before its id is free again.
    ForgetClient(conn->id);
    Log("client " + std::to_string(conn->id) + " disconnected" +
        (dropped ? " (" + std::to_string(dropped) + " frames to it dropped in all)" : std::string()));
    {
        // This thread cannot join itself, so it hands the connection to AcceptLoop or Stop.
        // Leaving m_conns and entering m_finished under one lock means Stop always finds it in one
        // of them.
        std::lock_guard<std::mutex> lock(m_mutex);
        conn->done = true;
        m_conns.erase(conn->id);
        m_finished.push_back(conn);
    }
    m_changed.notify_all();
}

void Simulator::ForgetClient(int client) {
    if (m_channelModel) m_channelModel->ForgetClient(client);
    if (m_services) ForgetServicesOf(client);
}

// Handles one frame on the client's reader thread. Answers are appended to out in the order of the
// commands, except late ones, which go through a thread of their own and may be overtaken.
void Simulator::Dispatch(const std::shared_ptr<Conn>& conn, const Frame& f, std::vector<uint8_t>& out) {
    // A frame the channel cannot carry never reaches its bus.
    if (f.type == kData && f.dest == kDestChannel && m_channelModel && !m_channelModel->Carries(f.destChannel, f.body)) {
        if (Logging())
            Log("client " + std::to_string(conn->id) + ": data frame refused, channel " +
                std::to_string(f.destChannel) + " cannot carry it");
        return;
    }
    if (f.type == kData) OnDataFrame(conn->id, f, out);
    if (f.type == kData && f.dest == kDestChannel) OnBusData(conn->id, f);
    // A command shorter than 4 bytes gets no answer at all, not even an error code.
    if (f.type != kCommand || f.body.size() < 4) return;
    const Request req{conn->id, f};
    Handler handler;
    Behaviour behaviour;
    {
        // Handler and behaviour are copied so that the handler runs without m_mutex; handlers may
        // call Deliver, which takes that mutex again through Find.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto key = std::make_pair(f.dest, req.Cmd());
        if (auto h = m_handlers.find(key); h != m_handlers.end()) handler = h->second;
        if (auto b = m_behaviours.find(key); b != m_behaviours.end()) behaviour = b->second;
    }
    if (Logging())
        Log("client " + std::to_string(conn->id) + ": command " + std::to_string(req.Cmd()) + " to " +
            std::to_string(f.dest) + "/" + std::to_string(f.destChannel) + ", context " + std::to_string(req.Context()));
    // The handler does not run in this case. With the other behaviours it does run, so the command
    // takes effect even if the answer is altered or delayed.
    if (behaviour.kind == Behaviour::NoAnswer) return;
    Reply reply;
    if (handler) reply = handler(*this, req);
    else reply.code = 2;  // unrecognized command
    uint8_t src = f.dest, context = req.Context();
    // Only the code is replaced; any data from the handler still goes out.
    if (behaviour.kind == Behaviour::ReturnCode) reply.code = behaviour.code;
    if (behaviour.kind == Behaviour::WrongContext) context = static_cast<uint8_t>(context + 1);
    if (behaviour.kind == Behaviour::WrongSource) src = static_cast<uint8_t>(f.dest ^ 0x40);
    const auto bytes =
        Frame::Response(src, f.destChannel, f.src, f.srcChannel, req.Cmd(), context, reply.code, reply.data).Encode();
    if (behaviour.kind != Behaviour::Late) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    const int delay = behaviour.delayMs;
    // The check and the insertion share the mutex under which ServeClient collects late, so no
    // thread is added after the collection and left unjoined.
    std::lock_guard<std::mutex> lock(conn->m);
    if (conn->closing) return;
    conn->late.emplace_back([this, conn, bytes, delay] {
        {
            std::unique_lock<std::mutex> l(conn->m);
            if (conn->cv.wait_for(l, std::chrono::milliseconds(delay), [&] { return conn->closing; })) return;
        }
        Write(conn, bytes.data(), bytes.size());
    });
}

// True means that the bytes are queued, not that the client has received them. Room::Wait blocks
// until they fit, Room::Drop discards them when they do not; frames says how many frames the bytes
// hold, for the drop counters.
bool Simulator::Write(const std::shared_ptr<Conn>& conn, const uint8_t* bytes, size_t n, Room room, size_t frames) {
    std::string report;
    bool queued = false;
    {
        std::unique_lock<std::mutex> lock(conn->m);
        // A write larger than the whole queue goes in when the queue is empty.
        const auto fits = [&] { return conn->out.empty() || conn->out.size() + n <= kOutputLimit; };
        if (room == Room::Wait) {
            conn->cv.wait(lock, [&] { return conn->closing || conn->broken || fits(); });
        }
        if (conn->closing || conn->broken) return false;
        if (!fits()) {
            // Only the first drop of a run is reported. The rest are counted until a write fits
            // again, which then reports their number.
            if (conn->unreported == 0)
                report = "client " + std::to_string(conn->id) + " does not read: its output queue is full (" +
                         std::to_string(kOutputLimit) + " bytes); frames to it are dropped";
            conn->dropped += frames;
            conn->unreported += frames;
        } else {
            if (conn->unreported != 0) {
                report = "client " + std::to_string(conn->id) + " reads again: " + std::to_string(conn->unreported) +
                         " frames to it were dropped";
                conn->unreported = 0;
            }
            conn->out.insert(conn->out.end(), bytes, bytes + n);
            queued = true;
            conn->cv.notify_all();
        }
    }
    // Logged after the lock is released, so a slow log stream does not hold up the connection.
    if (!report.empty()) Log(report);
    return queued;
}

// Never waits for the client: a full queue drops the frame. Send, in contrast, waits for room.
bool Simulator::Deliver(int client, const Frame& frame) {
    auto c = Find(client);
    if (!c) return false;
    const auto bytes = frame.Encode();
    return Write(c, bytes.data(), bytes.size(), Room::Drop);
}

uint64_t Simulator::DroppedFrames(int client) const {
    auto c = Find(client);
    if (!c) return 0;
    std::lock_guard<std::mutex> lock(c->m);
    return c->dropped;
}

// The returned pointer keeps the connection usable even if it ends meanwhile; Write then sees
// closing and returns false.
std::shared_ptr<Simulator::Conn> Simulator::Find(int client) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_conns.find(client);
    return it == m_conns.end() ? nullptr : it->second;
}

// Replaces an earlier handler for the same destination and command. A call already under way goes
// on with its copy of the old one.
void Simulator::SetHandler(uint8_t dest, uint8_t cmd, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[{dest, cmd}] = std::move(handler);
}

void Simulator::SetBehaviour(uint8_t dest, uint8_t cmd, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours[{dest, cmd}] = behaviour;
}

void Simulator::ClearBehaviours() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours.clear();
}

std::vector<Received> Simulator::Record() const { return m_record.Items(); }

void Simulator::ClearRecord() { m_record.Clear(); }

bool Simulator::WaitForRecord(size_t n, int ms) const { return m_record.WaitFor(n, ms); }

std::vector<int> Simulator::Clients() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> ids;
    for (auto& [id, c] : m_conns) ids.push_back(id);
    return ids;
}

bool Simulator::WaitForClients(size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits for exactly n clients, not at least n: with three connected, waiting for two lasts
    // until one leaves.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_conns.size() == n; });
}

// A reserved id is skipped for new connections until ReleaseClientId. Returns 0, with nothing
// reserved, when no id is free.
int Simulator::ReserveClientId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = FreeClientId();
    if (id != 0) m_reserved.insert(id);
    return id;
}

void Simulator::ReleaseClientId(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reserved.erase(id);
}

int Simulator::LastClient() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id given out most recently, kept even after that client has left.
    return m_lastClient;
}

bool Simulator::Send(int client, const Frame& frame) { return SendRaw(client, frame.Encode()); }

bool Simulator::SendRaw(int client, const std::vector<uint8_t>& bytes) {
    auto c = Find(client);
    return c && Write(c, bytes.data(), bytes.size());
}

// Builds one block of copies and sends it repeatedly, the last time only its front part. A 28-byte
// frame gives 262144 / 28 = 9362 copies per block; a frame larger than the block size still goes
// singly. On false, some frames may already have been queued.
bool Simulator::SendRepeated(int client, const Frame& frame, size_t count) {
    auto c = Find(client);
    if (!c) return false;
    const auto one = frame.Encode();
    const size_t perChunk = std::max<size_t>(1, (256 * 1024) / one.size());
    std::vector<uint8_t> chunk;
    chunk.reserve(perChunk * one.size());
    for (size_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
    while (count > 0) {
        const size_t n = std::min(count, perChunk);
        if (!Write(c, chunk.data(), n * one.size()))
            return false;
        count -= n;
    }
    return true;
}

bool Simulator::SendSequence(int client, uint8_t channel, uint32_t first, size_t count) {
    auto c = Find(client);
    if (!c) return false;
    // The template encodes to 28 bytes without padding, so its payload is the last 4 bytes, where
    // each copy gets its number. The number wraps to 0 after 0xFFFFFFFF.
    const auto one = Frame::Data(channel, kDestClient, static_cast<uint8_t>(client), {0, 0, 0, 0}).Encode();
    const size_t size = one.size(), perChunk = std::max<size_t>(1, (256 * 1024) / size);
    std::vector<uint8_t> chunk;
    chunk.reserve(perChunk * size);
    uint32_t n = first;
    while (count > 0) {
        const size_t frames = std::min(count, perChunk);
        chunk.clear();
        for (size_t i = 0; i < frames; ++i, ++n) {
            chunk.insert(chunk.end(), one.begin(), one.end());
            wire::Put32(chunk, chunk.size() - 4, n);
        }
        if (!Write(c, chunk.data(), chunk.size())) return false;
        count -= frames;
    }
    return true;
}

bool Simulator::CloseClient(int client, bool midFrame) {
    auto c = Find(client);
    if (!c) return false;
    if (midFrame) {
        // A response header announcing 16 body bytes, followed by only 6 of them.
        const uint8_t partial[] = {kDestServer, 0, 0, 0, 0, 16, kResponse, 0, 1, 2, 3, 4, 5, 6};
        Write(c, partial, sizeof partial);
    }
    {
        // What is queued goes out first, then the connection ends.
        std::unique_lock<std::mutex> lock(c->m);
        // An empty queue is not enough, because the writer empties it before it sends; without the
        // test of writing, the shutdown could cut off the last batch.
        c->cv.wait(lock, [&] { return c->closing || c->broken || (c->out.empty() && !c->writing); });
        c->closing = true;
    }
    c->cv.notify_all();
    // Ends the reader's receive; the reader then does the cleanup, so the client may still be
    // listed for a moment after this returns.
    Shutdown(*c);
    return true;
}

// A receive already in progress is not interrupted, so one more read may be handled after reading
// is turned off.
void Simulator::SetReading(int client, bool reading) {
    auto c = Find(client);
    if (!c) return;
    {
        std::lock_guard<std::mutex> lock(c->m);
        c->reading = reading;
    }
    c->cv.notify_all();
}

}  // namespace brivetsim
