/*
 * Runs clients' timed transmissions, each schedule on a thread of its own. Transmit parses a
 * schedule image into entries, gives it an id and starts Run, which puts each entry's message on
 * the bus when it is due. m_running holds the schedules by id and m_ended those whose threads
 * still have to be joined; m_mutex guards both, along with the cancelled flags and the entries'
 * messages. Every way of stopping a schedule sets cancelled under the mutex, takes it out of
 * m_running and then notifies m_cancelled. Threads are joined without holding m_mutex, because Run
 * needs it to finish.
 */
#include "services/schedules.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "services/service.h"
#include "wire.h"

namespace brivetsim::services {

namespace {

enum : uint8_t { kCmdInit = 0x01, kCmdSchedTx = 0x70, kCmdSchedKill = 0x71, kCmdSchedReplace = 0x72 };

// One message of a schedule with its times in milliseconds, counted from the start of an
// iteration. Delay 10, count 3 and interval 20 send at 10, 30 and 50.
struct Entry {
    uint32_t delay = 0, count = 0, interval = 0;
    uint8_t channel = 0;
    std::vector<uint8_t> message;  // data frame body without padding
};

}  // namespace

// Shared by the maps and the schedule's own thread. After the thread has started, only cancelled
// and the entries' messages change, under m_mutex, and finished, which is atomic because the
// thread sets it without the lock.
struct Schedules::Schedule {
    uint32_t id = 0;
    int client = 0;
    uint32_t iterations = 0;
    std::vector<Entry> entries;
    bool cancelled = false;
    std::atomic<bool> finished{false};
    std::thread thread;
};

// The image is an 8-byte head, with the iterations in its first four bytes, then entries of a
// 16-byte head and a data body padded to 4 bytes. A head alone is a valid schedule without
// entries. On false, *s may be partly filled and has to be thrown away.
bool Schedules::Parse(const uint8_t* p, size_t n, Schedule* s) {
    if (n < 8) return false;
    s->iterations = wire::Get32(p);
    size_t off = 8;
    while (off < n) {
        if (n - off < 16) return false;
        Entry e;
        e.delay = wire::Get32(p + off);
        e.count = wire::Get32(p + off + 4);
        e.interval = wire::Get32(p + off + 8);
        e.channel = p[off + 14];
        const size_t len = wire::DataBodyLength(p + off + 16, n - off - 16);
        if (len == 0) return false;
        e.message.assign(p + off + 16, p + off + 16 + len);
        // A body of 18 bytes takes up 20, so the next entry starts 36 bytes further on. An image
        // that ends inside the padding is rejected by the check below.
        off += 16 + ((len + 3) & ~size_t{3});
        if (off > n) return false;
        s->entries.push_back(std::move(e));
    }
    return true;
}

// Entries with delay 0, count 3, interval 10 and delay 25, count 1, interval 20 end at 30 and 45,
// so the iteration lasts 45. Computed in 64 bits, where even the largest 32-bit values fit.
uint64_t Schedules::IterationLength(const Schedule& s) {
    uint64_t length = 0;
    for (const Entry& e : s.entries)
        if (e.count > 0) length = std::max(length, uint64_t{e.delay} + uint64_t{e.count} * e.interval);
    return length;
}

Schedules::~Schedules() { Stop(); }

void Schedules::Install() {
    On(m_sim, kDestScheduler, kCmdSchedTx, this, &Schedules::Transmit);
    On(m_sim, kDestScheduler, kCmdSchedKill, this, &Schedules::Kill);
    On(m_sim, kDestScheduler, kCmdSchedReplace, this, &Schedules::Replace);
    On(m_sim, kDestScheduler, kCmdInit, this, &Schedules::Init);
}

void Schedules::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
}

// The flag is set in the same locked section that collects the schedules, so a Transmit that gets
// the lock later is refused and nothing slips in behind the collection. A second call finds both
// lists empty, so the destructor may follow an explicit Stop.
void Schedules::Stop() {
    std::vector<std::shared_ptr<Schedule>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (auto& [id, s] : m_running) {
            s->cancelled = true;
            all.push_back(s);
        }
        m_running.clear();
        all.insert(all.end(), m_ended.begin(), m_ended.end());
        m_ended.clear();
    }
    m_cancelled.notify_all();
    for (auto& s : all)
        if (s->thread.joinable()) s->thread.join();
}

void Schedules::ForgetClient(int client) {
    std::vector<std::shared_ptr<Schedule>> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (it->second->client != client) {
                ++it;
                continue;
            }
            it->second->cancelled = true;
            // This copy keeps the schedule and its thread handle alive after the map entry is
            // erased.
            gone.push_back(it->second);
            it = m_running.erase(it);
        }
    }
    m_cancelled.notify_all();
    // Joined here, so that none of them is still sending when the client's id is free again.
    for (auto& s : gone)
        if (s->thread.joinable()) s->thread.join();
}

size_t Schedules::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running.size();
}

void Schedules::Run(std::shared_ptr<Schedule> s) {
    // Sets the flag on every way out of Run, so that Transmit can tell which threads it can join
    // without a long wait.
    struct Finished {
        Schedule& s;
        ~Finished() { s.finished = true; }
    } finished{*s};
    using clock = std::chrono::steady_clock;
    // Send times are computed from this point, not from the previous send, so a late transmission
    // does not shift the ones after it.
    auto start = clock::now();
    for (uint32_t iteration = 0; s->iterations == 0 || iteration < s->iterations; ++iteration) {
        // Each entry's next transmission; the earliest goes next, the first entry on a tie.
        std::vector<uint32_t> sent(s->entries.size(), 0);
        for (;;) {
            size_t index = s->entries.size();
            uint64_t at = 0;
            // With entries A (delay 0, count 2, interval 10) and B (delay 5, count 1), the passes
            // pick A at 0, B at 5 and A at 10.
            for (size_t i = 0; i < s->entries.size(); ++i) {
                const Entry& e = s->entries[i];
                if (sent[i] >= e.count) continue;
                const uint64_t t = uint64_t{e.delay} + uint64_t{sent[i]} * e.interval;
                if (index == s->entries.size() || t < at) {
                    index = i;
                    at = t;
                }
            }
            if (index == s->entries.size()) break;
            std::vector<uint8_t> message;
            uint8_t channel = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // The predicate is tested before any waiting, so a schedule that runs late still
                // notices its cancellation before each send.
                if (m_cancelled.wait_until(lock, start + std::chrono::milliseconds(at), [&] { return s->cancelled; }))
                    return;
                // Copied under the lock because Replace may assign a new message at any time; the
                // send itself runs without the lock, so it does not hold up commands or other
                // schedules.
                message = s->entries[index].message;
                channel = s->entries[index].channel;
            }
            m_bus.Transmit(s->client, channel, 'S', message);
            ++sent[index];
        }
        // An iteration lasts until every message has waited its interval after its
        // last transmission, at least one tick of 1 ms: the next iteration keeps
        // each message's spacing.
        start += std::chrono::milliseconds(std::max<uint64_t>(IterationLength(*s), 1));
        if (s->iterations == 0 && std::all_of(sent.begin(), sent.end(), [](uint32_t n) { return n == 0; })) {
            // Nothing to send: an endless schedule waits to be stopped.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cancelled.wait(lock, [&] { return s->cancelled; });
            return;
        }
    }
    // Ended by itself: forget it and tell the client.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A finite schedule gets here right after its last transmission, without waiting out the
        // final interval. When it was cancelled meanwhile, the canceller has already taken it out
        // of m_running and dealt with the end event, so a second one must not go out.
        if (s->cancelled) return;
        auto it = m_running.find(s->id);
        if (it != m_running.end()) {
            m_ended.push_back(it->second);
            m_running.erase(it);
        }
    }
    TellEnded(s->client, s->id);
}

// The schedule-end event to the client that started the schedule.
void Schedules::TellEnded(int client, uint32_t id) {
    const uint64_t now = m_clock.Now();
    Frame ev;
    ev.src = kDestScheduler;
    ev.srcChannel = 0;
    ev.dest = kDestClient;
    ev.destChannel = static_cast<uint8_t>(client);
    ev.type = kEvent;
    ev.body = {4, 0, 0, 0};
    wire::Append32(ev.body, static_cast<uint32_t>(now));
    wire::Append32(ev.body, id);
    // Deliver drops the event rather than wait for room, so a client that does not read cannot
    // block a schedule thread.
    m_sim.Deliver(client, ev);
}

Reply Schedules::Transmit(const Request& req) {
    auto s = std::make_shared<Schedule>();
    if (!Parse(req.Data(), req.DataSize(), s.get())) return wire::Code(wire::kInvalidParameter);
    for (const Entry& e : s->entries)
        if (!KnownChannel(m_sim, e.channel)) return wire::Code(wire::kInvalidChannel);
    s->client = req.client;
    // Threads of schedules that have ended are joined here, not by themselves.
    std::vector<std::shared_ptr<Schedule>> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Finished schedules move to the back. Only those are joined, so this command does not
        // wait for a thread that is still busy sending.
        auto split = std::stable_partition(m_ended.begin(), m_ended.end(), [](auto& e) { return !e->finished; });
        done.assign(split, m_ended.end());
        m_ended.erase(split, m_ended.end());
    }
    for (auto& e : done) e->thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return wire::Code(1);
    // Registered and started under one lock, so that Stop or Kill cannot pick up the schedule
    // before its thread handle exists.
    s->id = m_nextId++;
    m_running[s->id] = s;
    s->thread = std::thread([this, s] { Run(s); });
    Reply r;
    wire::Append32(r.data, s->id);
    return r;
}

Reply Schedules::Kill(const Request& req) {
    if (req.DataSize() < 4) return wire::Code(wire::kInvalidLength);
    const uint32_t id = wire::Get32(req.Data());
    int owner = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_running.find(id);
        if (it == m_running.end()) return wire::Code(wire::kNoSuchJob);
        it->second->cancelled = true;
        owner = it->second->client;
        // The thread is joined later, by Transmit or Stop, so the kill command answers without
        // waiting for it.
        m_ended.push_back(it->second);
        m_running.erase(it);
    }
    m_cancelled.notify_all();
    // Stopped by another client: the one that started it learns that it has ended.
    if (owner != req.client) TellEnded(owner, id);
    return Reply{};
}

// The request holds the schedule id, the entry index at byte 4 and the new data body from byte 8.
// Only the message changes; channel and times stay, and Run uses the new bytes from its next copy
// on.
Reply Schedules::Replace(const Request& req) {
    if (req.DataSize() < 8 + 16) return wire::Code(wire::kInvalidLength);
    const uint8_t* p = req.Data();
    const uint32_t id = wire::Get32(p);
    const uint8_t selector = p[4];
    const size_t len = wire::DataBodyLength(p + 8, req.DataSize() - 8);
    if (len == 0) return wire::Code(wire::kInvalidLength);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_running.find(id);
    if (it == m_running.end()) return wire::Code(wire::kNoSuchJob);
    if (selector >= it->second->entries.size()) return wire::Code(wire::kInvalidParameter);
    it->second->entries[selector].message.assign(p + 8, p + 8 + len);
    return Reply{};
}

// Cancels the schedules of all clients, not just the sender's. The other owners are collected
// under the lock and told after it is released; the sender gets only the reply.
Reply Schedules::Init(const Request& req) {
    std::vector<std::pair<int, uint32_t>> others;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, s] : m_running) {
            s->cancelled = true;
            if (s->client != req.client) others.emplace_back(s->client, id);
            m_ended.push_back(s);
        }
        m_running.clear();
    }
    m_cancelled.notify_all();
    for (const auto& [client, id] : others) TellEnded(client, id);
    return Reply{};
}

}  // namespace brivetsim::services
