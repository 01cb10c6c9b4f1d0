// The device-resident services of the simulated device: the transmit
// scheduler, the message responders, the program store, the device clock and
// the server options.
//
// Choices where the protocol leaves the meaning to the device:
// - schedule times are milliseconds; an entry with count 0 sends nothing; a
//   schedule with iterations 0 runs until it is stopped; an iteration ends
//   with its last transmission and the next one starts then;
// - CMD_SCHED_MSG_REPLACE: the selector is the entry's index (0 = first);
//   option and value are kept but change nothing;
// - filter blocks test the message payload (the data frame body from offset
//   16) at their byte offset; operator 0 compares under the mask, 1 equal,
//   2 not equal; all blocks of a responder must match; responders see every
//   data frame a client sends to their channel and every injected frame;
// - KillResponders on channel 0 deletes every responder of the client;
// - the clock counts microseconds from the simulator's start.
#include <brivetsim/simulator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <set>

namespace brivetsim {

namespace {

enum : uint8_t { kDestScheduler = 0x10, kDestPrograms = 0x21, kDestResponders = 0x26 };
enum : uint8_t {
    kCmdInit = 0x01, kCmdGetTime = 0x06, kCmdBcastOn = 0x09, kCmdBcastOff = 0x0A, kCmdSetTime = 0x0B,
    kCmdSetSort = 0x51, kCmdSetOpt = 0x52,
    kCmdSchedTx = 0x70, kCmdSchedKill = 0x71, kCmdSchedReplace = 0x72,
    kCmdPgmDesc = 0x90, kCmdPgmUpload = 0x91, kCmdPgmDelete = 0x92, kCmdPgmStart = 0x94, kCmdPgmStop = 0x95,
    kCmdPgmOptions = 0x97,
    kCmdRespAdd = 0xB0, kCmdRespGet = 0xB1, kCmdRespModify = 0xB2,
};
enum : uint32_t { kInvalidChannel = 4, kInvalidParameter = 6, kInvalidLength = 8, kNoSuchJob = 16 };

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

Reply Code(uint32_t code) {
    Reply r;
    r.code = code;
    return r;
}

// The length of a data frame body (without padding) that starts at p, from
// its own length fields; 0 when n bytes cannot hold it.
size_t DataBodyLength(const uint8_t* p, size_t n) {
    if (n < 16) return 0;
    const size_t len = 16 + size_t{p[0]} + Be16(p + 2) + p[4];
    return len <= n ? len : 0;
}

std::string FieldText(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct Entry {
    uint32_t delay = 0, count = 0, interval = 0;
    uint8_t channel = 0;
    std::vector<uint8_t> message;  // data frame body without padding
};

struct Schedule {
    uint32_t id = 0;
    int client = 0;
    uint32_t iterations = 0;
    std::vector<Entry> entries;
    bool cancelled = false;
    std::atomic<bool> finished{false};
    std::thread thread;
};

struct Block {
    uint16_t offset = 0;
    uint8_t type = 0, op = 0;
    std::vector<uint8_t> pattern, mask;
};

struct Responder {
    uint8_t handle = 0, channel = 0, action = 0;
    uint16_t actionValue = 0;
    int client = 0;
    bool active = true;
    std::vector<Block> blocks;
    std::vector<Frame> responses;
};

struct Upload {
    std::string name, description;
    uint32_t size = 0;
    uint16_t nextBlock = 0;
    uint8_t fileType = 0x15, target = 11;
    std::vector<uint8_t> data;
};

bool BlockMatches(const Block& b, const std::vector<uint8_t>& payload) {
    const size_t n = b.pattern.size();
    if (size_t{b.offset} + n > payload.size()) return false;
    const uint8_t* f = payload.data() + b.offset;
    switch (b.op) {
        case 0:
            for (size_t i = 0; i < n; ++i)
                if ((f[i] & b.mask[i]) != (b.pattern[i] & b.mask[i])) return false;
            return true;
        case 1: return std::memcmp(f, b.pattern.data(), n) == 0;
        case 2: return std::memcmp(f, b.pattern.data(), n) != 0;
        default: return false;
    }
}

}  // namespace

struct Simulator::Services {
    explicit Services(Simulator& s) : sim(s), clockBase(std::chrono::steady_clock::now()) {}
    ~Services() { Stop(); }

    Simulator& sim;
    mutable std::mutex m;
    std::condition_variable cv;  // wakes schedule threads when they are cancelled
    mutable std::condition_variable busChanged;
    bool stopping = false;

    // Scheduler.
    uint32_t nextScheduleId = 1;
    std::map<uint32_t, std::shared_ptr<Schedule>> schedules;
    std::vector<std::shared_ptr<Schedule>> ended;  // threads to join

    // Responders by handle.
    std::map<uint8_t, Responder> responders;

    // Program store.
    std::map<std::string, Upload> files;  // complete files by name
    std::map<uint8_t, Upload> uploads;    // uploads in progress by handle
    uint8_t nextUpload = 1;
    std::map<int, std::string> running;

    // Clock: the time at clockBase, advancing in microseconds unless frozen.
    std::chrono::steady_clock::time_point clockBase;
    uint64_t clockAtBase = 0;
    bool clockFrozen = false;

    std::map<int, ServerOptions> options;
    std::vector<BusFrame> bus;

    void Stop() {
        std::vector<std::shared_ptr<Schedule>> all;
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
            for (auto& [id, s] : schedules) {
                s->cancelled = true;
                all.push_back(s);
            }
            schedules.clear();
            all.insert(all.end(), ended.begin(), ended.end());
            ended.clear();
        }
        cv.notify_all();
        for (auto& s : all)
            if (s->thread.joinable()) s->thread.join();
    }

    uint64_t Now() const {
        if (clockFrozen) return clockAtBase;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                              clockBase);
        return clockAtBase + static_cast<uint64_t>(us.count());
    }

    // Puts a data frame body on a channel for a client's object: recorded and echoed.
    void Transmit(int client, uint8_t channel, char origin, std::vector<uint8_t> body, uint8_t type = kData) {
        uint32_t stamp = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            stamp = static_cast<uint32_t>(Now());
            BusFrame b;
            b.client = client;
            b.channel = channel;
            b.origin = origin;
            b.body = body;
            bus.push_back(std::move(b));
        }
        busChanged.notify_all();
        // The echo carries the time it went out on the bus, by the device clock.
        if (type == kData) Frame::StampData(body, stamp);
        Frame f;
        f.src = kDestChannel;
        f.srcChannel = channel;
        f.dest = kDestClient;
        f.destChannel = static_cast<uint8_t>(client);
        f.type = type;
        f.body = body;
        sim.Send(client, f);
        // On the bus, the ECUs hear it too.
        if (type == kData) sim.DeviceTransmitted(channel, body);
    }

    // ---- scheduler

    void RunSchedule(std::shared_ptr<Schedule> s) {
        struct Finished {
            Schedule& s;
            ~Finished() { s.finished = true; }
        } finished{*s};
        using clock = std::chrono::steady_clock;
        auto start = clock::now();
        for (uint32_t iteration = 0; s->iterations == 0 || iteration < s->iterations; ++iteration) {
            // Each entry's next transmission; the earliest goes next, the first entry on a tie.
            std::vector<uint32_t> sent(s->entries.size(), 0);
            uint64_t last = 0;
            for (;;) {
                size_t index = s->entries.size();
                uint64_t at = 0;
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
                    std::unique_lock<std::mutex> lock(m);
                    if (cv.wait_until(lock, start + std::chrono::milliseconds(at), [&] { return s->cancelled; }))
                        return;
                    message = s->entries[index].message;
                    channel = s->entries[index].channel;
                }
                Transmit(s->client, channel, 'S', message);
                ++sent[index];
                last = at;
            }
            // An iteration lasts until its last transmission, at least one tick of 1 ms.
            start += std::chrono::milliseconds(std::max<uint64_t>(last, 1));
            if (s->iterations == 0 && std::all_of(sent.begin(), sent.end(), [](uint32_t n) { return n == 0; })) {
                // Nothing to send: an endless schedule waits to be stopped.
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return s->cancelled; });
                return;
            }
        }
        // Ended by itself: forget it and tell the client.
        uint64_t now = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            if (s->cancelled) return;
            auto it = schedules.find(s->id);
            if (it != schedules.end()) {
                ended.push_back(it->second);
                schedules.erase(it);
            }
            now = Now();
        }
        Frame ev;
        ev.src = kDestScheduler;
        ev.srcChannel = 0;
        ev.dest = kDestClient;
        ev.destChannel = static_cast<uint8_t>(s->client);
        ev.type = kEvent;
        ev.body = {4, 0, 0, 0};
        PutBe32(ev.body, static_cast<uint32_t>(now));
        PutBe32(ev.body, s->id);
        sim.Send(s->client, ev);
    }

    // Parses a schedule image: false when it is not one.
    static bool ParseSchedule(const uint8_t* p, size_t n, Schedule* s) {
        if (n < 8) return false;
        s->iterations = Be32(p);
        size_t off = 8;
        while (off < n) {
            if (n - off < 16) return false;
            Entry e;
            e.delay = Be32(p + off);
            e.count = Be32(p + off + 4);
            e.interval = Be32(p + off + 8);
            e.channel = p[off + 14];
            const size_t len = DataBodyLength(p + off + 16, n - off - 16);
            if (len == 0) return false;
            e.message.assign(p + off + 16, p + off + 16 + len);
            off += 16 + ((len + 3) & ~size_t{3});
            if (off > n) return false;
            s->entries.push_back(std::move(e));
        }
        return true;
    }

    bool KnownChannel(uint8_t channel) const {
        for (const auto& c : sim.Config().channels)
            if (c.number == channel) return true;
        return false;
    }

    Reply ScheduleTx(const Request& req) {
        auto s = std::make_shared<Schedule>();
        if (!ParseSchedule(req.Data(), req.DataSize(), s.get())) return Code(kInvalidParameter);
        for (const Entry& e : s->entries)
            if (!KnownChannel(e.channel)) return Code(kInvalidChannel);
        s->client = req.client;
        // Threads of schedules that have ended are joined here, not by themselves.
        std::vector<std::shared_ptr<Schedule>> done;
        {
            std::lock_guard<std::mutex> lock(m);
            auto split = std::stable_partition(ended.begin(), ended.end(), [](auto& e) { return !e->finished; });
            done.assign(split, ended.end());
            ended.erase(split, ended.end());
        }
        for (auto& e : done) e->thread.join();
        std::lock_guard<std::mutex> lock(m);
        if (stopping) return Code(1);
        s->id = nextScheduleId++;
        schedules[s->id] = s;
        s->thread = std::thread([this, s] { RunSchedule(s); });
        Reply r;
        PutBe32(r.data, s->id);
        return r;
    }

    Reply ScheduleKill(const Request& req) {
        if (req.DataSize() < 4) return Code(kInvalidLength);
        const uint32_t id = Be32(req.Data());
        {
            std::lock_guard<std::mutex> lock(m);
            auto it = schedules.find(id);
            if (it == schedules.end()) return Code(kNoSuchJob);
            it->second->cancelled = true;
            ended.push_back(it->second);
            schedules.erase(it);
        }
        cv.notify_all();
        return Reply{};
    }

    Reply ScheduleReplace(const Request& req) {
        if (req.DataSize() < 8 + 16) return Code(kInvalidLength);
        const uint8_t* p = req.Data();
        const uint32_t id = Be32(p);
        const uint8_t selector = p[4];
        const size_t len = DataBodyLength(p + 8, req.DataSize() - 8);
        if (len == 0) return Code(kInvalidLength);
        std::lock_guard<std::mutex> lock(m);
        auto it = schedules.find(id);
        if (it == schedules.end()) return Code(kNoSuchJob);
        if (selector >= it->second->entries.size()) return Code(kInvalidParameter);
        it->second->entries[selector].message.assign(p + 8, p + 8 + len);
        return Reply{};
    }

    Reply SchedulerInit(const Request&) {
        {
            std::lock_guard<std::mutex> lock(m);
            for (auto& [id, s] : schedules) {
                s->cancelled = true;
                ended.push_back(s);
            }
            schedules.clear();
        }
        cv.notify_all();
        return Reply{};
    }

    // ---- responders

    static bool ParseResponder(const uint8_t* p, size_t n, Responder* r, uint8_t* oldHandle) {
        if (n < 8) return false;
        r->active = (p[0] & 0x02) != 0;
        const size_t blocks = p[1], frames = p[2];
        *oldHandle = p[3];
        r->action = p[4];
        r->actionValue = Be16(p + 6);
        size_t off = 8;
        for (size_t i = 0; i < blocks; ++i) {
            if (n - off < 8) return false;
            Block b;
            b.offset = Be16(p + off);
            const size_t len = Be16(p + off + 2);
            b.type = p[off + 4];
            b.op = p[off + 5];
            const size_t total = (8 + 2 * len + 3) & ~size_t{3};
            if (n - off < total) return false;
            b.pattern.assign(p + off + 8, p + off + 8 + len);
            b.mask.assign(p + off + 8 + len, p + off + 8 + 2 * len);
            r->blocks.push_back(std::move(b));
            off += total;
        }
        for (size_t i = 0; i < frames; ++i) {
            if (n - off < 8) return false;
            const size_t len = Be16(p + off + 4);
            const size_t total = 8 + ((len + 3) & ~size_t{3});
            if (n - off < total) return false;
            Frame f;
            f.type = p[off + 6];
            f.body.assign(p + off + 8, p + off + 8 + len);
            r->responses.push_back(std::move(f));
            off += total;
        }
        return off == n;
    }

    Reply ResponderAdd(const Request& req) {
        const uint8_t channel = req.frame.destChannel;
        if (!KnownChannel(channel)) return Code(kInvalidChannel);
        Responder r;
        uint8_t oldHandle = 0;
        if (!ParseResponder(req.Data(), req.DataSize(), &r, &oldHandle)) return Code(kInvalidParameter);
        r.channel = channel;
        r.client = req.client;
        std::lock_guard<std::mutex> lock(m);
        if (oldHandle != 0) {
            auto old = responders.find(oldHandle);
            if (old == responders.end() || old->second.client != req.client) return Code(kInvalidParameter);
            responders.erase(old);
        }
        uint8_t handle = 0;
        for (int h = 1; h <= 255; ++h)
            if (!responders.count(static_cast<uint8_t>(h))) {
                handle = static_cast<uint8_t>(h);
                break;
            }
        if (handle == 0) return Code(15);  // buffer full
        r.handle = handle;
        responders[handle] = std::move(r);
        Reply reply;
        reply.data.push_back(handle);
        return reply;
    }

    Reply ResponderModify(const Request& req) {
        if (req.DataSize() < 2) return Code(kInvalidLength);
        const uint8_t handle = req.Data()[0], what = req.Data()[1];
        const uint8_t channel = req.frame.destChannel;
        std::lock_guard<std::mutex> lock(m);
        if (handle == 0) {
            if (what != 0) return Code(kInvalidParameter);
            for (auto it = responders.begin(); it != responders.end();) {
                const bool mine = it->second.client == req.client;
                if (mine && (channel == 0 || it->second.channel == channel)) it = responders.erase(it);
                else ++it;
            }
            return Reply{};
        }
        auto it = responders.find(handle);
        if (it == responders.end() || it->second.channel != channel) return Code(kInvalidParameter);
        switch (what) {
            case 0: responders.erase(it); return Reply{};
            case 1: it->second.active = true; return Reply{};
            case 2: it->second.active = false; return Reply{};
            default: return Code(kInvalidParameter);
        }
    }

    Reply ResponderGet(const Request& req) {
        if (req.DataSize() < 1) return Code(kInvalidLength);
        std::lock_guard<std::mutex> lock(m);
        return responders.count(req.Data()[0]) ? Reply{} : Code(kInvalidParameter);
    }

    void OnBusMessage(uint8_t channel, const std::vector<uint8_t>& body) {
        const size_t len = DataBodyLength(body.data(), body.size());
        if (len == 0) return;
        const std::vector<uint8_t> payload(body.begin() + 16, body.begin() + static_cast<long>(len));
        std::vector<std::pair<int, std::vector<Frame>>> answers;
        {
            std::lock_guard<std::mutex> lock(m);
            for (auto& [h, r] : responders) {
                if (r.channel != channel || !r.active) continue;
                bool all = true;
                for (const Block& b : r.blocks) all = all && BlockMatches(b, payload);
                if (all) answers.emplace_back(r.client, r.responses);
            }
        }
        for (auto& [client, frames] : answers)
            for (const Frame& f : frames) Transmit(client, channel, 'R', f.body, f.type);
    }

    // ---- programs

    Reply ProgramDescribe(const Request& req) {
        if (req.DataSize() < 116) return Code(kInvalidLength);
        const uint8_t* p = req.Data();
        Upload u;
        u.size = Be32(p);
        u.name = FieldText(p + 4, 32);
        u.description = FieldText(p + 36, 80);
        if (u.name.empty()) return Code(kInvalidParameter);
        std::lock_guard<std::mutex> lock(m);
        const bool already = files.count(u.name) != 0;
        uint8_t handle = nextUpload++;
        if (nextUpload == 0) nextUpload = 1;
        if (u.size == 0) files[u.name] = u;  // nothing to upload
        else uploads[handle] = u;
        Reply r;
        r.data = {static_cast<uint8_t>(already ? 1 : 0), handle};
        return r;
    }

    Reply ProgramOptions(const Request& req) {
        if (req.DataSize() < 12) return Code(kInvalidLength);
        const uint8_t* p = req.Data();
        std::lock_guard<std::mutex> lock(m);
        auto it = uploads.find(p[0]);
        if (it == uploads.end()) {
            // An empty file is complete at its description; its options still count.
            return Reply{};
        }
        for (size_t off = 4; off + 4 <= 12; off += 4) {
            if (p[off] == 1) it->second.target = p[off + 2];
            if (p[off] == 2) it->second.fileType = p[off + 2];
        }
        return Reply{};
    }

    Reply ProgramUpload(const Request& req) {
        if (req.DataSize() < 4) return Code(kInvalidLength);
        const uint8_t* p = req.Data();
        const uint16_t block = Be16(p);
        std::lock_guard<std::mutex> lock(m);
        auto it = uploads.find(p[2]);
        if (it == uploads.end()) return Code(kInvalidParameter);
        Upload& u = it->second;
        if (block != u.nextBlock) return Code(kInvalidParameter);
        const size_t n = req.DataSize() - 3;
        if (u.data.size() + n > u.size) return Code(kInvalidLength);
        u.data.insert(u.data.end(), p + 3, p + 3 + n);
        ++u.nextBlock;
        if (u.data.size() == u.size) {
            files[u.name] = std::move(u);
            uploads.erase(it);
        }
        return Reply{};
    }

    Reply ProgramDelete(const Request& req) {
        if (req.DataSize() < 32) return Code(kInvalidLength);
        std::lock_guard<std::mutex> lock(m);
        return files.erase(FieldText(req.Data(), 32)) ? Reply{} : Code(kInvalidParameter);
    }

    Reply ProgramStart(const Request& req) {
        if (req.DataSize() < 33) return Code(kInvalidLength);
        const std::string name = FieldText(req.Data(), 32);
        const std::string args = FieldText(req.Data() + 32, req.DataSize() - 32);
        {
            std::lock_guard<std::mutex> lock(m);
            auto it = files.find(name);
            if (it == files.end() || it->second.fileType != 0x15) return Code(kInvalidParameter);
        }
        const int id = sim.ReserveClientId();
        std::lock_guard<std::mutex> lock(m);
        running[id] = args.empty() ? name : name + " " + args;
        Reply r;
        r.data.push_back(static_cast<uint8_t>(id));
        return r;
    }

    Reply ProgramStop(const Request& req) {
        if (req.DataSize() < 1) return Code(kInvalidLength);
        std::lock_guard<std::mutex> lock(m);
        return running.erase(req.Data()[0]) ? Reply{} : Code(kInvalidParameter);
    }

    // ---- clock and server options

    Reply GetTime(const Request&) {
        std::lock_guard<std::mutex> lock(m);
        const uint64_t t = Now();
        Reply r;
        PutBe32(r.data, static_cast<uint32_t>(t >> 32));
        PutBe32(r.data, static_cast<uint32_t>(t));
        return r;
    }

    Reply SetTime(const Request& req) {
        if (req.DataSize() < 8) return Code(kInvalidLength);
        std::lock_guard<std::mutex> lock(m);
        clockAtBase = (uint64_t{Be32(req.Data())} << 32) | Be32(req.Data() + 4);
        clockBase = std::chrono::steady_clock::now();
        return Reply{};
    }

    Reply Option(const Request& req, int ServerOptions::*field, int value) {
        std::lock_guard<std::mutex> lock(m);
        options[req.client].*field = value;
        return Reply{};
    }
};

void Simulator::InstallServiceHandlers() {
    m_services = std::make_shared<Services>(*this);
    Services* s = m_services.get();
    auto on = [&](uint8_t dest, uint8_t cmd, Reply (Services::*fn)(const Request&)) {
        SetHandler(dest, cmd, [s, fn](Simulator&, const Request& req) { return (s->*fn)(req); });
    };
    on(kDestScheduler, kCmdSchedTx, &Services::ScheduleTx);
    on(kDestScheduler, kCmdSchedKill, &Services::ScheduleKill);
    on(kDestScheduler, kCmdSchedReplace, &Services::ScheduleReplace);
    on(kDestScheduler, kCmdInit, &Services::SchedulerInit);
    on(kDestResponders, kCmdRespAdd, &Services::ResponderAdd);
    on(kDestResponders, kCmdRespGet, &Services::ResponderGet);
    on(kDestResponders, kCmdRespModify, &Services::ResponderModify);
    on(kDestPrograms, kCmdPgmDesc, &Services::ProgramDescribe);
    on(kDestPrograms, kCmdPgmOptions, &Services::ProgramOptions);
    on(kDestPrograms, kCmdPgmUpload, &Services::ProgramUpload);
    on(kDestPrograms, kCmdPgmDelete, &Services::ProgramDelete);
    on(kDestPrograms, kCmdPgmStart, &Services::ProgramStart);
    on(kDestPrograms, kCmdPgmStop, &Services::ProgramStop);
    on(kDestServer, kCmdGetTime, &Services::GetTime);
    on(kDestServer, kCmdSetTime, &Services::SetTime);
    SetHandler(kDestServer, kCmdSetSort, [s](Simulator&, const Request& req) {
        return req.DataSize() < 1 ? Code(kInvalidLength) : s->Option(req, &ServerOptions::sortMode, req.Data()[0]);
    });
    SetHandler(kDestServer, kCmdSetOpt, [s](Simulator&, const Request& req) {
        return req.DataSize() < 1 ? Code(kInvalidLength) : s->Option(req, &ServerOptions::commOption, req.Data()[0]);
    });
    SetHandler(kDestServer, kCmdBcastOn,
               [s](Simulator&, const Request& req) { return s->Option(req, &ServerOptions::broadcast, 1); });
    SetHandler(kDestServer, kCmdBcastOff,
               [s](Simulator&, const Request& req) { return s->Option(req, &ServerOptions::broadcast, 0); });
}

void Simulator::StartServices() {
    std::lock_guard<std::mutex> lock(m_services->m);
    m_services->stopping = false;
}

void Simulator::StopServices() { m_services->Stop(); }

void Simulator::OnBusData(int, const Frame& frame) { m_services->OnBusMessage(frame.destChannel, frame.body); }

void Simulator::InjectBusFrame(uint8_t channel, const std::vector<uint8_t>& payload) {
    m_services->OnBusMessage(channel, Frame::Data(channel, 0, 0, payload).body);
}

std::vector<Simulator::BusFrame> Simulator::BusRecord() const {
    std::lock_guard<std::mutex> lock(m_services->m);
    return m_services->bus;
}

void Simulator::ClearBusRecord() {
    std::lock_guard<std::mutex> lock(m_services->m);
    m_services->bus.clear();
}

bool Simulator::WaitForBusRecord(size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(m_services->m);
    return m_services->busChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                           [&] { return m_services->bus.size() >= n; });
}

void Simulator::SetDeviceTime(uint64_t time, bool frozen) {
    std::lock_guard<std::mutex> lock(m_services->m);
    m_services->clockAtBase = time;
    m_services->clockBase = std::chrono::steady_clock::now();
    m_services->clockFrozen = frozen;
}

uint64_t Simulator::DeviceTime() const {
    std::lock_guard<std::mutex> lock(m_services->m);
    return m_services->Now();
}

Simulator::ServerOptions Simulator::OptionsOf(int client) const {
    std::lock_guard<std::mutex> lock(m_services->m);
    auto it = m_services->options.find(client);
    return it == m_services->options.end() ? ServerOptions{} : it->second;
}

std::map<std::string, std::vector<uint8_t>> Simulator::Files() const {
    std::lock_guard<std::mutex> lock(m_services->m);
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& [name, u] : m_services->files) out[name] = u.data;
    return out;
}

std::map<int, std::string> Simulator::Programs() const {
    std::lock_guard<std::mutex> lock(m_services->m);
    return m_services->running;
}

size_t Simulator::ScheduleCount() const {
    std::lock_guard<std::mutex> lock(m_services->m);
    return m_services->schedules.size();
}

size_t Simulator::ResponderCount() const {
    std::lock_guard<std::mutex> lock(m_services->m);
    return m_services->responders.size();
}

}  // namespace brivetsim
