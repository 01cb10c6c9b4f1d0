#pragma once
// The simulated device's bus channels: CMD_INIT, preset speeds and IOCtl,
// event names and event frames, transmit loopback, device-side filters, the
// USDT (ISO 15765) service and bus load monitoring. Each channel of the device
// description has one state here; tests shape and inspect it through the
// methods below (all thread-safe).

#include <brivetsim/simulator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brivetsim {

// Destinations of the channel services.
enum : uint8_t { kDestUSDT = 0x22, kDestBusLoad = 0x23 };

// Channel commands (destination 1).
enum : uint8_t {
    kCmdInit = 0x01,
    kCmdEventEnable = 0x04,
    kCmdEventDisable = 0x05,
    kCmdSetSpeed = 0x40,
    kCmdGetSpeed = 0x41,
    kCmdTxLoopOn = 0x45,
    kCmdTxLoopOff = 0x46,
    kCmdIOCtl = 0x47,
    kCmdAddFilter = 0x48,
    kCmdModifyFilter = 0x49,
    kCmdSetDefaultFilter = 0x4B,
    kCmdSetFilterMode = 0x4D,
    kCmdGetEventNames = 0x4F,
    kCmdGetSpeeds = 0x50,
};
// USDT service (0x22) and bus load monitoring service (0x23).
enum : uint8_t { kCmdUsdtRegister = 0xB0, kCmdBlmSetMode = 0xA0, kCmdBlmGetStats = 0xA3 };

// The simulator's own meaning of the values the protocol leaves to the device.
namespace sim_codes {
// IOCtl codes: read and set the speed with a preset's data, and an echo.
constexpr uint32_t kIOCtlSetSpeed = 0x00010001;
constexpr uint32_t kIOCtlGetSpeed = 0x00010002;
constexpr uint32_t kIOCtlEcho = 0x0000EC40;
// Events of every channel.
constexpr uint8_t kEventBusOff = 1;
constexpr uint8_t kEventErrorPassive = 2;
constexpr uint8_t kEventErrorActive = 3;
// Filter modes: 0 lets everything through, 1 applies the filters.
constexpr uint8_t kFilterModeOff = 0;
constexpr uint8_t kFilterModeOn = 1;
// Default filter action for a frame that no active filter matched.
constexpr uint8_t kDefaultBlock = 0;
constexpr uint8_t kDefaultPass = 1;
// Filter flags: action bit set = pass, clear = block; active bit; logical
// operation bit set = any block matches (or), clear = every block (and).
// Block operators: 0 masked equality, 1 equal, 2 not equal.
// Filter modification actions: 1 activate, 2 deactivate (0 deletes).
}  // namespace sim_codes

struct SimFilter {
    uint8_t handle = 0;
    uint8_t flags = 0;
    struct Block {
        uint16_t offset = 0;
        uint8_t type = 0, op = 0;
        std::vector<uint8_t> pattern, mask;
    };
    std::vector<Block> blocks;
    std::vector<uint8_t> image;  // as the client sent it
};

// The sending half of an ISO 15765-2 node: one message in segments.
struct SimIsoTpSender {
    bool active = false;            // a first frame went out and the message is not done
    std::vector<uint8_t> header;    // the identifier it sends on
    std::vector<uint8_t> data;      // the whole message
    size_t sent = 0;                // bytes sent so far
    uint8_t sequence = 1;           // of the next consecutive frame
    bool waiting = true;            // for flow control
    bool limited = false;           // the block size counts (it was not 0)
    unsigned blockLeft = 0;         // consecutive frames left in the block
    std::chrono::microseconds stmin{0};
    unsigned waits = 0;             // FC.WAIT frames in a row
    bool timesOut = false;          // gives up when no flow control comes in time
    // The next consecutive frame, or (waiting) when the sender gives up.
    std::chrono::steady_clock::time_point due{};
    // The last consecutive frame sent: STmin counts from it also across a flow control.
    std::optional<std::chrono::steady_clock::time_point> lastConsecutive;
    // A client whose reader still holds frames of this transfer for its
    // connection: the next consecutive frame waits until they are queued.
    int heldFor = 0;
};
// The receiving half: one message being collected.
struct SimIsoTpReceiver {
    bool active = false;
    size_t expected = 0;
    std::vector<uint8_t> data;
    uint8_t sequence = 1;   // of the next consecutive frame
    unsigned blockCount = 0;
};

// One identifier block of a transport registration: the identifiers the
// service sends and receives on (header bytes: two for 11-bit, four for
// 29-bit), the flow control it asks for and the FC.WAIT frames it accepts.
struct SimTransportBlock {
    std::vector<uint8_t> send, receive;
    uint8_t stmin = 0, blockSize = 0, waitLimit = 0;
    SimIsoTpSender sender;
    std::deque<std::vector<uint8_t>> queue;  // messages waiting for the sender
    SimIsoTpReceiver receiver;
};

// A USDT registration of one client on one channel.
struct SimUsdtRegistration {
    std::vector<uint8_t> body;     // as the client sent it
    std::set<uint32_t> ids;        // first block values and extended-address identifiers; empty = any
    // Each block's request identifier (first value) and the reply identifier
    // (second value, 0: any) that a reply set by a test comes on (SetUsdtReply).
    std::map<uint32_t, uint32_t> replyIds;
    uint8_t idSize = 0;  // identifier-size code, options byte 0 bits 1-2
    uint8_t pad = 0;     // padding code, options byte 1 bits 1-2
    std::vector<SimTransportBlock> blocks;
};

// What a simulated ECU is doing on the bus: the answer it sends and the
// request it collects.
struct SimEcuState {
    SimIsoTpSender sender;
    SimIsoTpReceiver receiver;
};

// The state of one channel as the device keeps it.
struct SimChannelState {
    uint8_t number = 0;
    // What the channel record says the channel carries.
    uint32_t headerMask = 0;
    uint16_t dataMax = 0, dataMin = 0, extraMax = 0, extraMin = 0;
    // Clients that have addressed the channel (a command or a data frame): they
    // hear its bus.
    std::set<int> listeners;
    // Data frames from clients that the channel could not carry.
    uint32_t refused = 0;
    // CMD_INIT
    unsigned initCount = 0;
    uint8_t initMode = 0;
    // Speeds: the presets' IOCtl data (preset id = index + 1) and the id in force.
    uint32_t setSpeedCode = sim_codes::kIOCtlSetSpeed, getSpeedCode = sim_codes::kIOCtlGetSpeed;
    uint8_t speedDataSize = 4;
    std::vector<std::vector<uint8_t>> presets;
    uint8_t speed = 0;
    // Events: names by id, enabled ids per client (0 = all).
    std::vector<std::pair<uint8_t, std::string>> events;
    std::map<int, std::set<uint8_t>> enabledEvents;
    // Loopback per client.
    std::set<int> loopback;
    // Filters per client; a handle is unique on the channel while its filter
    // exists (1 to 255; with all in use a new filter is refused with code 15).
    std::map<int, std::vector<SimFilter>> filters;
    std::map<int, uint8_t> filterMode, defaultAction;
    uint8_t nextHandle = 1;
    // USDT registrations per client, replies by request identifier, and the
    // transport messages that reached the bus.
    std::map<int, SimUsdtRegistration> usdt;
    struct UsdtReply {
        uint32_t replyId;
        std::vector<uint8_t> data;
    };
    std::map<uint32_t, UsdtReply> usdtReplies;
    std::vector<std::vector<uint8_t>> usdtBus;
    // Bus load: parameters and counters.
    uint32_t blmFirst = 0, blmSecond = 0;
    uint32_t framesCarried = 0, bytesCarried = 0, statsRequests = 0, eventsRaised = 0;
    uint16_t framesSent = 0, framesReceived = 0, framesLooped = 0, usdtMessages = 0;
    // Data frames sent to the channel by clients (their payloads), in order.
    std::vector<std::vector<uint8_t>> transmitted;
    // The simulated ECUs on this channel and what each is doing (same index).
    std::vector<EcuConfig> ecus;
    std::vector<SimEcuState> ecuStates;
    // Messages the ECUs put on the bus (header and data), in order.
    std::vector<std::vector<uint8_t>> ecuBus;
    // What transmitted, usdtBus and ecuBus hold: like the simulator's records
    // they are kept while recording is on, up to Simulator::kRecordLimit items
    // each and Simulator::kRecordBytes bytes in all.
    size_t recordedBytes = 0;
};

// The header bytes of a transport registration's identifier block value under
// an identifier-size code (options byte 0 bits 1-2): code 1 an 11-bit
// identifier, 2 a 29-bit one, 0 and 3 by the value (bit 31 set or above 7FF:
// 29-bit, the identifier being the value without bit 31). False when the
// identifier does not fit its format.
bool TransportHeader(uint32_t value, uint8_t idSizeCode, std::vector<uint8_t>* header);

class ChannelModel {
public:
    explicit ChannelModel(Simulator& sim);
    ~ChannelModel();
    ChannelModel(const ChannelModel&) = delete;
    ChannelModel& operator=(const ChannelModel&) = delete;

    // The channel's state under the model's lock; false when the device has no such channel.
    bool With(uint8_t channel, const std::function<void(SimChannelState&)>& f);
    // A copy of the channel's state (an empty state with number 0 when there is none).
    SimChannelState Snapshot(uint8_t channel);

    // Raises an event on a channel: every client that enabled it (or all
    // events) gets an event frame. Returns the number of clients reached.
    size_t RaiseEvent(uint8_t channel, uint8_t eventId, const std::vector<uint8_t>& data = {});
    // A message received from the bus: every client that listens on the channel
    // gets it as a data frame from the channel, through its filters. Returns the number of clients reached.
    size_t ReceiveFromBus(uint8_t channel, uint8_t headerLength, const std::vector<uint8_t>& payload);
    // A data frame body the device itself put on the bus for owner's schedule or
    // responder: delivered as if owner had sent it (its own copy with loopback
    // on, every other listener of the channel through its filters), and the
    // channel's ECUs hear it and answer the channel's listeners. Returns the
    // number of frames delivered.
    size_t DeviceTransmitted(int owner, uint8_t channel, const std::vector<uint8_t>& body);
    // Whether the channel can carry a data frame with this body: a header length
    // of the record's mask, data and extra lengths within its limits. A frame it
    // cannot carry is counted as refused. True for a channel the device does not have.
    bool Carries(uint8_t channel, const std::vector<uint8_t>& body);
    // Messages (header length, payload) that other nodes put on the channel's bus:
    // appends the data frames that bring them to the channel's listeners, through
    // their filters, to *out.
    void BusTraffic(uint8_t channel, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& messages,
                    std::vector<std::pair<int, Frame>>* out);
    // A client that has gone leaves nothing behind: it no longer listens on any
    // channel, and its events, loopback, filters, filter mode, default action
    // and USDT registrations are gone.
    void ForgetClient(int client);
    // The reply the simulated bus gives to a transport message for requestId.
    void SetUsdtReply(uint8_t channel, uint32_t requestId, uint32_t replyId, const std::vector<uint8_t>& data);

    // Handlers, called by the simulator. OnData returns the frames that go back
    // to the sending client (loopback, transport replies, ECU answers), in
    // order; the other listeners' copies of a bus frame and ECU answers for
    // other clients go to *others.
    Reply Handle(const Request& req);
    std::vector<Frame> OnData(int client, const Frame& frame, std::vector<std::pair<int, Frame>>* others = nullptr);
    // A client's reader has queued the frames OnData returned to it and the
    // other listeners' copies: the transfers they belong to go on.
    void Release(int client);
    // Ends the thread that paces consecutive frames (a later transfer starts it again).
    void StopPacer();

private:
    // Who put a frame on the bus, and the frame; delivered: its listeners have it already.
    struct BusItem {
        enum Kind { Client, Node, Ecu, Transport } kind = Node;
        int client = 0;      // Client, Transport: the client
        size_t index = 0;    // Ecu: its index; Transport: the block (kNoBlock: none)
        uint8_t headerLength = 0;
        std::vector<uint8_t> payload;
        bool delivered = false;
        uint32_t stamp = 0;  // when a node of the device sent it (device clock)
    };
    static constexpr size_t kNoBlock = static_cast<size_t>(-1);
    using Deliveries = std::vector<std::pair<int, Frame>>;
    // Frames on the channel's bus: each reaches the listeners (unless delivered
    // already), the ECUs and the transport blocks hear it, and what they send
    // in turn follows. Senders advanced here are held for holdFor (0: none).
    void Run(SimChannelState& ch, std::deque<BusItem>& queue, int holdFor, Deliveries* out);
    void EcuHears(SimChannelState& ch, size_t i, const BusItem& item, int holdFor, std::deque<BusItem>& queue);
    void TransportHears(SimChannelState& ch, int client, size_t b, const BusItem& item, int holdFor,
                        std::deque<BusItem>& queue, Deliveries* out);
    // Starts the next queued message of a transport block whose sender is free.
    void NextMessage(SimChannelState& ch, int client, size_t b, int holdFor, std::deque<BusItem>& queue);
    // A transport message from a client: on the bus as ISO 15765-2 frames, or refused.
    void Transport(SimChannelState& ch, int client, uint8_t headerLength, const std::vector<uint8_t>& payload,
                   const Frame& frame, std::vector<Frame>* out, Deliveries* bus);
    void Hold(SimIsoTpSender& s, int holdFor);
    // Puts a frame a node sends (its data padded per the code) on the queue, stamped now.
    void Queue(std::deque<BusItem>& queue, BusItem::Kind kind, int client, size_t index, uint8_t padCode,
                      const std::vector<uint8_t>& header, std::vector<uint8_t> data);
    // Starts the pacer when a sender has consecutive frames or a time-out ahead; under m_mutex.
    void WakePacer();
    void PacerLoop();
    // Hands the frames to their clients in order with every other thread's.
    void SendAll(std::unique_lock<std::mutex>& lock, Deliveries& frames);

    struct Address {
        uint8_t src = 0, srcChannel = 0;
    };
    SimChannelState* Find(uint8_t channel);
    // Appends an item to one of the channel's recorded lists, as recording allows.
    bool Keep(SimChannelState& ch, std::vector<std::vector<uint8_t>>& list, const std::vector<uint8_t>& item);
    bool Passes(SimChannelState& ch, int client, const std::vector<uint8_t>& payload);
    // Data frames that bring a bus message to every listener of the channel it passes.
    std::vector<std::pair<int, Frame>> Deliver(SimChannelState& ch, uint8_t headerLength,
                                               const std::vector<uint8_t>& payload);
    // The same with the frame's time stamp.
    std::vector<std::pair<int, Frame>> Deliver(SimChannelState& ch, uint8_t headerLength,
                                               const std::vector<uint8_t>& payload, uint32_t stamp);
    Reply Channel(const Request& req, SimChannelState& ch);
    Reply Usdt(const Request& req, SimChannelState& ch);
    Reply BusLoad(const Request& req, SimChannelState& ch);
    void SendTo(int client, const Frame& frame);
    uint32_t Timestamp() const;

    Simulator& m_sim;
    std::mutex m_mutex;
    std::map<uint8_t, SimChannelState> m_channels;
    std::map<int, Address> m_clients;
    // Frames leave in the order they were made: a thread takes this before it
    // lets go of m_mutex and keeps it while it hands its frames over.
    std::mutex m_sendMutex;
    std::thread m_pacer;
    std::condition_variable m_pacerWake;
    bool m_pacerStop = false;
    std::atomic<bool> m_anyHeld{false};
};

}  // namespace brivetsim
