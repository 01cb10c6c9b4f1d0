#pragma once
// brivetsim: a Brivet device server for tests, demos and benchmarks.
//
// A real TCP server on IPv4. Every accepted connection is one client with its
// own client id (1 to 255, never one in use; when all are in use a newcomer's
// commands are answered with code 15 and its connection is closed). Everything
// a client set up on the device ends with its connection. Each client has an
// output queue of its own, written by a thread of its own: a client that does
// not read loses its own traffic, never anybody else's. Command frames are answered by a table of small
// handlers keyed by (destination, command id); later protocol areas add one
// handler each. Tests can record what clients send and make the server
// misbehave in the ways a real device or network can.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <brivetsim/recorder.h>

namespace brivetsim {

// Frame types and destination codes of the protocol.
enum : uint8_t { kCommand = 1, kResponse = 2, kData = 3, kEvent = 4, kMisc = 5, kText = 6 };
enum : uint8_t { kDestChannel = 1, kDestServer = 2, kDestClient = 3 };
// Server commands.
enum : uint8_t { kCmdConfig = 0x03, kCmdRegister = 0x50 };

struct ChannelConfig {
    std::string name, version, security, serial;
    uint32_t headerMask = 0;
    uint16_t dataMax = 0, dataMin = 0, extraMax = 0, extraMin = 0;
    uint8_t type = 0, subtype = 0, number = 0, slot = 0;
};

// A simulated ECU on one bus channel: a diagnostic server that takes requests
// on one identifier and answers on another. On the bus it speaks ISO 15765
// frames (single frames, and a first frame plus consecutive frames after the
// tester's flow control for longer answers); through the device's USDT
// service it exchanges whole transport messages.
struct EcuConfig {
    uint8_t channel = 0;
    std::vector<uint8_t> requestHeader, replyHeader;  // identifier bytes, 1 to 4
    struct Answer {
        std::vector<uint8_t> request, answer;
    };
    std::vector<Answer> answers;
    bool negative = false;  // unknown requests get 7F <service> 11

    // Most bytes a request or an answer may hold (the largest ISO 15765 message).
    static constexpr size_t kMaxMessage = 4095;
    // The answer to a request; false when the ECU stays silent.
    bool Respond(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) const;

    // CAN identifiers are numbers: an 11-bit identifier (up to 7FF) travels in a
    // two-byte header, a 29-bit one (up to 1FFFFFFF) in a four-byte header. The
    // ECU hears its request identifier in either format (07 E0 and 00 00 07 E0
    // alike) and answers in the format of the request; headers of other lengths
    // must match byte for byte.
    bool Hears(const std::vector<uint8_t>& header) const;
    // The reply identifier in the format of a request with this header length.
    std::vector<uint8_t> ReplyHeaderFor(size_t requestHeaderLength) const;
};

// The number of a header that holds a CAN identifier (see EcuConfig), or -1.
int64_t CanIdentifier(const std::vector<uint8_t>& header);
// The header that holds a CAN identifier: two bytes for an 11-bit one, four
// for a 29-bit one (the value is cut to its format's bits).
std::vector<uint8_t> CanHeader(uint32_t value, bool extended);

struct DeviceConfig {
    std::string user = "brivet";
    std::string password = "brivet";
    std::string name, version, serial;
    std::vector<ChannelConfig> channels;
    std::vector<EcuConfig> ecus;

    // A device with four CAN channels and one ECU on channel 1 (request
    // identifier 000007E0, answers on 000007E8), used when no file is given.
    static DeviceConfig Default();
    // Reads "key = value" lines (see brivet-sim --help); false with *error on a bad file.
    bool Load(const std::string& path, std::string* error);
};

// One frame as the server sees it: the header fields and the body without padding.
struct Frame {
    uint8_t src = 0, srcChannel = 0, dest = 0, destChannel = 0, type = 0;
    std::vector<uint8_t> body;

    // The wire image: 8-byte header, body, zero padding to a multiple of 4.
    std::vector<uint8_t> Encode() const;
    // A response frame from (src, srcChannel) to (dest, destChannel).
    static Frame Response(uint8_t src, uint8_t srcChannel, uint8_t dest, uint8_t destChannel, uint8_t cmd,
                          uint8_t context, uint32_t code, const std::vector<uint8_t>& data);
    // A frame of the type with the body from a channel to (dest, destChannel).
    static Frame FromChannel(uint8_t channel, uint8_t dest, uint8_t destChannel, uint8_t type,
                             std::vector<uint8_t> body);
    // A data frame with the given payload and context.
    static Frame Data(uint8_t channel, uint8_t dest, uint8_t destChannel, const std::vector<uint8_t>& payload,
                      uint8_t context = 0);
    // Writes the time stamp of a data frame body (big-endian, bytes 8 to 11).
    static void StampData(std::vector<uint8_t>& body, uint32_t time);
};

// One frame received from a client, with its exact bytes.
struct Received {
    int client = 0;
    std::vector<uint8_t> wire;
    Frame frame;
};

struct Request {
    int client;
    const Frame& frame;
    uint8_t Cmd() const { return frame.body.size() > 0 ? frame.body[0] : 0; }
    uint8_t Context() const { return frame.body.size() > 1 ? frame.body[1] : 0; }
    const uint8_t* Data() const { return frame.body.size() > 4 ? frame.body.data() + 4 : nullptr; }
    size_t DataSize() const { return frame.body.size() > 4 ? frame.body.size() - 4 : 0; }
};

struct Reply {
    uint32_t code = 0;
    std::vector<uint8_t> data;
};

class Simulator;
class ChannelModel;
using Handler = std::function<Reply(Simulator&, const Request&)>;

// How the server treats one command (all commands of a (destination, id) pair).
struct Behaviour {
    enum Kind { Answer, NoAnswer, Late, ReturnCode, WrongContext, WrongSource };
    Kind kind = Answer;
    int delayMs = 0;    // Late: the answer goes out after this delay
    uint32_t code = 0;  // ReturnCode: the return code sent instead of the handler's
};

class Simulator {
public:
    explicit Simulator(DeviceConfig config = DeviceConfig::Default());
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on host:port (0: a free port) and starts serving; false when it cannot listen.
    bool Start(const std::string& host = "127.0.0.1", uint16_t port = 0);
    uint16_t Port() const { return m_port; }
    // Closes every connection and stops; joins every thread.
    void Stop();

    // Messages about clients and commands go here (nothing when null).
    void SetLog(std::ostream* log);

    void SetHandler(uint8_t dest, uint8_t cmd, Handler handler);
    void SetBehaviour(uint8_t dest, uint8_t cmd, Behaviour behaviour);
    void ClearBehaviours();

    // Recording (the frames clients send, the frames the device's services put
    // on the bus, the channels' lists of transmitted and ECU messages) is for
    // tests. It is on by default and bounded: each record keeps its first
    // kRecordLimit items and kRecordBytes bytes and counts what it leaves out.
    // brivet-sim and long benchmark runs turn it off.
    static constexpr size_t kRecordLimit = 100000;
    static constexpr size_t kRecordBytes = size_t{64} << 20;
    void SetRecording(bool on);
    bool Recording() const;
    // Every frame received from any client, in arrival order.
    std::vector<Received> Record() const;
    void ClearRecord();
    // Waits until the record holds at least n frames.
    bool WaitForRecord(size_t n, int ms) const;

    // Ids of the connected clients, oldest first.
    std::vector<int> Clients() const;
    bool WaitForClients(size_t n, int ms) const;
    // The id of the newest connection (0 when none was ever accepted).
    int LastClient() const;

    // Unsolicited traffic to one client, for tests: it goes through the
    // client's output queue and waits for room there (false when the client is
    // gone or goes while waiting). SendRaw writes bytes as they are (for
    // truncated or malformed frames); SendRepeated writes count copies of a frame
    // in large writes, as fast as the socket takes them.
    bool Send(int client, const Frame& frame);
    bool SendRaw(int client, const std::vector<uint8_t>& bytes);
    bool SendRepeated(int client, const Frame& frame, size_t count);
    // count data frames from a channel whose 4-byte payload counts up from first.
    bool SendSequence(int client, uint8_t channel, uint32_t first, size_t count);
    // Traffic the device sends on its own (bus frames, events): queued for the
    // client unless its output queue is full, in which case the frame is
    // dropped and counted. False when it was not queued.
    bool Deliver(int client, const Frame& frame);
    // Bytes a client's output queue holds at most before its traffic is dropped.
    static constexpr size_t kOutputLimit = size_t{1} << 20;
    // Frames dropped for a connected client because it did not read (0 for one that is gone).
    uint64_t DroppedFrames(int client) const;

    // Bus traffic: every intervalMs milliseconds each client gets a data frame
    // from channel 1 whose payload counts up (0 stops it).
    void SetTraffic(int intervalMs);
    // Bus load: every channel carries framesPerSecond messages from other nodes
    // (a fixed set of 11- and 29-bit identifiers with their own lengths, mostly
    // 8 data bytes); each client that listens on a channel gets them through
    // its filters (0 stops it). About 8,000 is a 1 Mbit/s CAN bus at full load.
    void SetBusLoad(unsigned framesPerSecond);

    // Closes a client's connection; midFrame first writes the header and part of a frame body.
    bool CloseClient(int client, bool midFrame = false);
    // Stops or resumes reading a client's socket (its sends block once the buffers fill).
    void SetReading(int client, bool reading);

    const DeviceConfig& Config() const { return m_config; }
    // The device's bus channels and their services (brivetsim/channels.h).
    ChannelModel& Channels();
    // A data frame body that the device's services put on a channel's bus for
    // owner: the channel's other listeners and its ECUs hear it
    // (ChannelModel::DeviceTransmitted).
    void DeviceTransmitted(int owner, uint8_t channel, const std::vector<uint8_t>& body);

    // ---- device-resident services (scheduler, responders, programs, clock).
    // Frames the device transmits for a client's schedule or responder go on
    // the bus (see BusRecord) as if that client had sent them: its own copy
    // with loopback on, the channel's other listeners through their filters.
    struct BusFrame {
        int client = 0;        // the client whose schedule or responder sent it
        uint8_t channel = 0;   // the channel it went out on
        char origin = 0;       // 'S' scheduler, 'R' responder
        std::vector<uint8_t> body;  // the data frame's body without padding
    };
    std::vector<BusFrame> BusRecord() const;
    void ClearBusRecord();
    bool WaitForBusRecord(size_t n, int ms) const;
    // A message that another node puts on a channel: the responders see it.
    void InjectBusFrame(uint8_t channel, const std::vector<uint8_t>& payload);
    // Sets the device clock (microseconds) and freezes or releases it.
    void SetDeviceTime(uint64_t time, bool frozen);
    uint64_t DeviceTime() const;
    // Server options as each client set them.
    struct ServerOptions {
        int sortMode = -1;     // -1: never set
        int broadcast = -1;    // -1: never set, 0 off, 1 on
        int commOption = -1;   // the byte of the last CMD_SERVER_SET_OPT
    };
    ServerOptions OptionsOf(int client) const;
    // The files held by the program store: name -> content (complete uploads only).
    std::map<std::string, std::vector<uint8_t>> Files() const;
    // Running programs: client id -> "name args".
    std::map<int, std::string> Programs() const;
    // Number of schedules and responders the device holds.
    size_t ScheduleCount() const;
    size_t ResponderCount() const;
    // A client id for a program that the device starts as a client of its own
    // (0 when every id is in use); it stays in use until released.
    int ReserveClientId();
    void ReleaseClientId(int id);

private:
    struct Conn;
    void AcceptLoop();
    void ServeClient(std::shared_ptr<Conn> conn);
    // Answers a command; an immediate answer is appended to out, written once per read.
    void Dispatch(const std::shared_ptr<Conn>& conn, const Frame& frame, std::vector<uint8_t>& out);
    bool Logging();
    // Queues bytes for a connection: Wait waits for room in its queue, Drop
    // drops the bytes (frames frames) when there is none.
    enum class Room { Wait, Drop };
    bool Write(const std::shared_ptr<Conn>& conn, const uint8_t* bytes, size_t n, Room room = Room::Wait,
               size_t frames = 1);
    void WriterLoop(const std::shared_ptr<Conn>& conn);
    // A connection that got no client id: its commands get code 15 until it
    // closes or a few seconds pass.
    void ServeRefused(std::shared_ptr<Conn> conn);
    // The first free client id from m_nextClient on (0 when none); under m_mutex.
    int FreeClientId();
    // Everything a client set up on the device ends with it.
    void ForgetClient(int client);
    static void Shutdown(Conn& conn);
    std::shared_ptr<Conn> Find(int client) const;
    void Log(const std::string& line);
    void InstallServerHandlers();
    void InstallChannelHandlers();
    // Answers to a data frame go into out with the command answers, in order.
    void OnDataFrame(int client, const Frame& frame, std::vector<uint8_t>& out);
    void TrafficLoop();
    void LoadLoop();
    void InstallServiceHandlers();
    void StartServices();
    void StopServices();
    void SetServicesRecording(bool on);
    void ForgetServicesOf(int client);
    void OnBusData(int client, const Frame& frame);
    struct Services;
    std::shared_ptr<Services> m_services;

    DeviceConfig m_config;
    uint16_t m_port = 0;
    std::intptr_t m_listener = -1;
    bool m_running = false;
    std::thread m_acceptThread;

    Recorder<Received> m_record{kRecordLimit, kRecordBytes};  // under a lock of its own

    mutable std::mutex m_mutex;  // everything below
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    int m_nextClient = 1;
    int m_lastClient = 0;
    std::set<int> m_reserved;  // client ids of the device's programs
    std::map<int, std::shared_ptr<Conn>> m_conns;
    std::vector<std::shared_ptr<Conn>> m_finished;
    std::vector<std::shared_ptr<Conn>> m_refused;  // connections without a client id
    static constexpr size_t kMaxRefused = 8;       // more are closed at once
    std::map<std::pair<uint8_t, uint8_t>, Handler> m_handlers;
    std::map<std::pair<uint8_t, uint8_t>, Behaviour> m_behaviours;
    std::ostream* m_log = nullptr;
    int m_trafficMs = 0;
    std::thread m_trafficThread;
    unsigned m_loadRate = 0;
    unsigned m_loadGeneration = 0;  // changes with every SetBusLoad
    std::thread m_loadThread;
    std::mutex m_logMutex;
    std::shared_ptr<ChannelModel> m_channelModel;
};

}  // namespace brivetsim
