/*
 * Serves the PassThru calls of one device over a zrBrivet session: channels, messages, filters,
 * periodic messages and IOCTLs. Open starts the session and a thread running Pump, which hands
 * frames to Dispatch; Dispatch queues them on the matching Channel, from where ReadMsgs takes
 * them, while writes go to the device from the caller's thread. m_life keeps opening, closing,
 * connecting and disconnecting apart, Channel::op orders one channel's commands, and m_mutex
 * guards the channel map, the claims and the replacement of the session. Locks nest in that order,
 * m_life, op, then m_mutex or queueMutex. A device channel has to be claimed and bound before it
 * carries messages, and a pin-selected one gets there through SetConfig.
 */
#include "passthru.h"

#include <zrbrivet/zrbrivet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef J2534D_VERSION
// Stands in when the build defines no version; ReadVersion reports it as the library's version.
#define J2534D_VERSION "0.0.0"
#endif

namespace j2534d {

namespace {

// Context byte of the data frames this library transmits, so that the device's
// copies of them (loopback, periodic messages) are told apart from bus traffic,
// which the device delivers with context 0.
constexpr unsigned char kTxContext = 0xA5;
constexpr unsigned char kPeriodicContext = 0xA6;
// The source byte of the session's frames.
constexpr unsigned char kSessionSource = 3;
// Wait for device commands.
constexpr unsigned int kCommandTimeoutMs = 1000;
// ISO 15765 transport values the device runs with and cannot change.
constexpr unsigned long kDeviceBlockSize = 0;
constexpr unsigned long kDeviceStMin = 0;
constexpr unsigned long kDeviceWaitFrames = 0;
// GetConfig reports this for BS_TX and STMIN_TX, and SetConfig accepts no other value for them.
constexpr unsigned long kUseEcuValue = 0xFFFF;

// Each thread has its own text, so an application must ask for the error on the thread whose call
// failed. Fail fills it and Ok empties it.
thread_local std::string t_lastError;

// One queued message. data starts with the four identifier bytes, highest first, and the frame's
// data bytes follow, which is the layout PASSTHRU_MSG::Data takes.
struct Message {
    unsigned long rxStatus = 0;
    unsigned long timestamp = 0;
    std::vector<unsigned char> data;
};

// "status 6: invalid parameter(s): ...": the code first, so that a text cut
// to fit PassThruGetLastError keeps it.
std::string StatusOf(const zrBrivetLibObject& o) {
    // The buffer is zeroed and two bytes longer than the size passed, so the text stays terminated
    // even when all 126 bytes are filled.
    unsigned int code = 0;
    char text[128] = {};
    o.GetLastOpStatus(&code, text, 126);
    std::string detail = text;
    while (!detail.empty() && (detail.back() == ' ' || detail.back() == ':')) detail.pop_back();
    // With no text left after the trimming, the result is the code alone, as in "status 6".
    return "status " + std::to_string(code) + (detail.empty() ? "" : ": " + detail);
}

// Reads four bytes, highest first: 00 00 07 E0 gives 0x7E0. The caller makes sure that four bytes
// are there.
uint32_t Id32(const unsigned char* d) {
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
}

// Eight digits and the terminator fit the 12 bytes. Callers cast an unsigned long first, because
// it is 64 bits wide on some platforms.
std::string Hex32(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Both ISO 15765 variants go through a zrUSDT transport and take flow control filters; the CAN
// variants exchange single bus frames and take pass and block filters.
bool IsIso15765(unsigned long protocol) { return protocol == ISO15765 || protocol == ISO15765_PS; }
// These channels connect without a device channel and get one when J1962_PINS is set.
bool IsPinSelected(unsigned long protocol) { return protocol == CAN_PS || protocol == ISO15765_PS; }

// The largest message of a protocol, identifier included: a CAN frame carries 8
// data bytes, an ISO 15765 message 4095. Both fit PASSTHRU_MSG::Data.
constexpr size_t kCanMessage = 4 + 8;
constexpr size_t kIso15765Message = 4 + 4095;
static_assert(kIso15765Message <= sizeof(PASSTHRU_MSG::Data), "a message must fit PASSTHRU_MSG");
// Gives 12 for CAN and 4099 for ISO 15765. WriteMsgs spells out the same limits itself, so a
// change has to be made in both places.
size_t MaxMessageSize(unsigned long protocol) { return IsIso15765(protocol) ? kIso15765Message : kCanMessage; }

// The longest wait PassThruReadMsgs takes: the time-outs a 32-bit unsigned long
// holds (about 49 days). Longer ones wait as long, so that a deadline never overflows.
constexpr unsigned long kLongestReadWaitMs = 0xFFFFFFFFul;

}  // namespace

// The state of one connected channel, shared between the map, running calls and the receiving
// thread. A shared_ptr keeps it alive after Disconnect takes it off the map, so a call that
// already holds it must look at gone (under op) or closed (under queueMutex). op covers the device
// side and queueMutex the queue; where both are needed, op is taken first.
struct Channel {
    unsigned long id = 0;
    unsigned long protocol = 0;
    // Holds CAN_29BIT_ID and CAN_ID_BOTH at most, since Connect refuses other bits. They decide
    // which identifier lengths the channel sends and receives.
    unsigned long flags = 0;
    // While a pin-selected channel has no device channel this is just the wanted rate; BindChannel
    // checks it against the presets later.
    unsigned long rate = 0;
    unsigned char number = 0;  // device channel; 0 while a pin-selected channel has no pins
    // The J1962_PINS value in force, 0 until SetPins has bound a device channel.
    unsigned long pins = 0;
    // Null until BindChannel succeeds. The commands test this pointer to learn whether the channel
    // can be used yet.
    std::unique_ptr<zrChannel> device;
    // Set on ISO 15765 channels only. It is linked to device and declared after it, so it is
    // destroyed first.
    std::unique_ptr<zrUSDT> transport;
    // Read by the receiving thread: set once the device channel is ready.
    std::atomic<bool> bound{false};
    // Atomic because Dispatch reads it on the receiving thread without op, while ApplyLoopback and
    // SetConfig write it under op.
    std::atomic<bool> loopback{false};
    // Set under op when the channel is disconnected or the device closed: a
    // caller that found the channel before then gets nothing more from it.
    std::atomic<bool> gone{false};

    // A filter as the application set it. This list is the master copy from which the device's
    // filters and the transport registration are rebuilt.
    struct Filter {
        unsigned long id = 0;
        unsigned long type = 0;
        // mask and pattern have the same length. flow holds four bytes for a flow control filter
        // and is empty otherwise, so the type must be tested before flow is read.
        std::vector<unsigned char> mask, pattern, flow;
    };
    std::vector<Filter> filters;
    // The objects given to the device, kept because DeleteFilter needs them again. Their order
    // differs from filters: block filters come first.
    std::vector<std::unique_ptr<zrFilter>> deviceFilters;
    // Ids count upwards and a removed filter's id is not handed out again, so an outdated id does
    // not hit a newer filter.
    unsigned long nextFilterId = 1;

    // The schedule object stays here as long as the message repeats, because StopSchedule takes
    // the same object that StartSchedule got.
    struct Periodic {
        unsigned long id = 0;
        std::unique_ptr<zrSchedule> schedule;
    };
    std::vector<Periodic> periodic;
    unsigned long nextPeriodicId = 1;

    // Device commands of this channel, one at a time.
    std::mutex op;
    // The receive queue.
    std::mutex queueMutex;
    // Signalled when a message is queued and when the channel closes. It is used together with
    // queueMutex.
    std::condition_variable arrived;
    std::deque<Message> queue;
    // Set when a full queue loses its oldest message. The next ReadMsgs to finish reports and
    // clears it; CLEAR_RX_BUFFER clears it unreported.
    bool overflowed = false;
    // Guarded by queueMutex. Once it is set nothing more is queued and waiting readers return;
    // readers do not hold op, so gone alone would not reach them.
    bool closed = false;
    // Counts what was accepted for the queue, echoes included, and also messages that an overflow
    // pushed out later.
    std::atomic<uint64_t> delivered{0};
    // Received messages longer than the protocol carries, dropped.
    std::atomic<uint64_t> dropped{0};
    // Readers waiting in PassThruReadMsgs.
    std::atomic<int> waiting{0};

    // Queues a message; the caller holds queueMutex and notifies afterwards.
    void PushLocked(Message m) {
        // Dispatch can still hold the channel after Disconnect took it off the map, so a late
        // message can arrive here and is discarded.
        if (closed) return;
        ++delivered;
        // A full queue gives up its oldest message for the new one, so its length stays at
        // kRxQueueLimit and the newest traffic is kept.
        if (queue.size() >= PassThru::kRxQueueLimit) {
            queue.pop_front();
            overflowed = true;
        }
        queue.push_back(std::move(m));
    }
    void Push(Message m) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            PushLocked(std::move(m));
        }
        // Notifying after the lock is released lets a woken reader take queueMutex at once. All
        // readers are woken, since several may wait on one channel.
        arrived.notify_all();
    }
};

// Shortens a text to kLastErrorMax characters at most. With a limit of 30, "cannot open
// /a/long/folder/name/file.ini" keeps its first 12 characters, leaves room for 15 after the dots
// and becomes "cannot open .../name/file.ini", 29 characters long.
std::string FitLastError(const std::string& text) {
    if (text.size() <= kLastErrorMax) return text;
    static const std::string kMore = "...";
    const size_t lastBlank = text.rfind(' ');
    // A path at the end keeps its end: the file and the folders nearest to it.
    if (lastBlank != std::string::npos && lastBlank + 1 + kMore.size() < kLastErrorMax) {
        const std::string path = text.substr(lastBlank + 1);
        // The text is longer than the limit, so path is longer than room and the subtraction
        // path.size() - room below cannot wrap.
        const size_t room = kLastErrorMax - (lastBlank + 1) - kMore.size();
        if (path.find_first_of("/\\") != std::string::npos) {
            // Starts at the first separator within the last room characters, so whole folder names
            // remain. If the file name alone is longer than room, no separator is found and the
            // word cut below applies.
            const size_t from = path.find_first_of("/\\", path.size() - room);
            if (from != std::string::npos) return text.substr(0, lastBlank + 1) + kMore + path.substr(from);
        }
    }
    // Anything else ends after the last whole word that fits.
    size_t cut = text.find_last_of(' ', kLastErrorMax - kMore.size());
    // Without a blank in the second half of the allowed length, a cut at a word would lose too
    // much, so the text is cut inside a word.
    if (cut == std::string::npos || cut < kLastErrorMax / 2) cut = kLastErrorMax - kMore.size();
    while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == ',' || text[cut - 1] == ':')) --cut;
    return text.substr(0, cut) + kMore;
}

PassThru::PassThru(std::unique_ptr<SettingsSource> source, ConnectProbe probe)
    : m_source(std::move(source)), m_probe(probe) {}

PassThru::~PassThru() {
    // Shutdown expects m_life to be held. It also copes with a device that was not opened, and
    // joins the thread, since destroying a joinable std::thread would end the process.
    std::lock_guard<std::mutex> life(m_life);
    Shutdown();
}

std::string PassThru::LastError() { return t_lastError; }

// An unknown channel gives 0, the same as a channel that has received nothing; the two counters
// below do likewise.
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

// The whole text goes to the log; PassThruGetLastError gets it fitted.
long PassThru::Fail(long code, const std::string& text) {
    t_lastError = FitLastError(text);
    m_log.Write(kLogError, "status " + std::to_string(code) + ": " + text);
    return code;
}

// Clears the thread's error text, so that a successful call does not leave an older failure
// behind.
long PassThru::Ok() {
    t_lastError.clear();
    return STATUS_NOERROR;
}

// Returns 0 when the id is the open device's, which is what the "if (long rc = ...)" tests rely
// on. It locks m_mutex, so the caller must not hold that already.
long PassThru::CheckDevice(unsigned long deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_deviceId == 0) return Fail(ERR_INVALID_DEVICE_ID, "the device is not open");
    if (deviceId != m_deviceId) return Fail(ERR_INVALID_DEVICE_ID, "unknown device id " + std::to_string(deviceId));
    return STATUS_NOERROR;
}

// Hands out a shared pointer, so the channel outlives the lock. It may be disconnected right
// after, which is why commands check gone once they hold op.
std::shared_ptr<Channel> PassThru::Find(unsigned long channelId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_channels.find(channelId);
    return it == m_channels.end() ? nullptr : it->second;
}

// ---- device ------------------------------------------------------------------------

long PassThru::Open(const void* name, unsigned long* deviceId) {
    (void)name;  // one device per installation: the settings name it
    // Held until the end, so two threads cannot both see a closed device and open it twice.
    std::lock_guard<std::mutex> life(m_life);
    // The open device keeps its log, where these refusals go.
    if (m_deviceId != 0) {
        if (!deviceId) return Fail(ERR_NULL_PARAMETER, "pDeviceID is null");
        return Fail(ERR_DEVICE_IN_USE, "the device is already open in this process");
    }
    DeviceSettings settings;
    std::string error;
    // Without a source, loaded is false and settings keeps its defaults; the refusal follows
    // below, once the log has been started.
    const bool loaded = m_source && m_source->Load(&settings, &error);
    // The log follows what the source read, also when it then refused, so that
    // every reason this open fails for is written there.
    const std::string logProblem = m_log.Start(settings.logging, settings.loggingDirectory);
    if (!logProblem.empty()) {
        // Nowhere else to say it: the application asked for a log it will not get.
        std::fprintf(stderr, "j2534d: logging is off: %s\n", logProblem.c_str());
        std::fflush(stderr);
    }
    // A null pDeviceID is refused only here so that the refusal reaches the log just started.
    if (!deviceId) return OpenFailed(ERR_NULL_PARAMETER, "pDeviceID is null");
    if (!loaded) return OpenFailed(ERR_FAILED, m_source ? error : "no settings source");
    m_log.Write(kLogTrace, "PassThruOpen: device " + settings.host + ":" + std::to_string(settings.port) +
                               " as user " + settings.user);
    if (settings.host.empty()) return OpenFailed(ERR_FAILED, "no device address: the settings name no IPAddress");
    auto session = std::make_unique<zrBrivet>();
    // Set before BeginSession; CannotBegin quotes the same constant when the device does not
    // answer in time.
    session->SetTimeout(kCommandTimeoutMs);
    if (!session->BeginSession(settings.host, settings.user, settings.password, kSessionSource, settings.port))
        return OpenFailed(ERR_DEVICE_NOT_CONNECTED, CannotBegin(*session, settings));
    std::string version;
    session->GetVersion(&version);
    // Drops everything from the first zero byte on. When there is none, find returns npos and the
    // whole text stays.
    version = version.substr(0, version.find('\0'));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = std::move(session);
        // Each open takes a new id, so an id kept from before a close is refused by CheckDevice.
        m_deviceId = m_nextDeviceId++;
        m_firmware = version;
        m_settingsPins.assign(std::begin(settings.pinChannel), std::end(settings.pinChannel));
        *deviceId = m_deviceId;
    }
    // An earlier Shutdown leaves this true, and Pump would then return at once. It has to be reset
    // before the thread starts.
    m_stop = false;
    try {
        // Started once m_session is in place, because Pump reads the pointer without a lock.
        m_pump = std::thread([this] { Pump(); });
    } catch (...) {
        // std::thread throws when no thread can be started. The session is already up by then, so
        // Shutdown has to end it; the failure is written first because Shutdown stops the log.
        Fail(ERR_FAILED, "cannot start the receiving thread of the device");
        Shutdown();
        return ERR_FAILED;
    }
    return Ok();
}

// A failed open leaves no log open: the failure is written first.
long PassThru::OpenFailed(long code, const std::string& text) {
    Fail(code, text);
    m_log.Stop();
    return code;
}

// Why BeginSession failed, naming the server: the session's text says what
// failed, the probe why a connection could not be made.
std::string PassThru::CannotBegin(const zrBrivet& session, const DeviceSettings& settings) {
    unsigned int code = 0;
    char text[128] = {};
    session.GetLastOpStatus(&code, text, 126);
    std::string detail = text;
    while (!detail.empty() && detail.back() == ' ') detail.pop_back();
    // A colon in the host marks an IPv6 address; the brackets keep its colons apart from the one
    // before the port.
    const std::string where = (settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host) +
                              ":" + std::to_string(settings.port);
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest.
    auto startsWith = [&](const char* prefix) { return detail.rfind(prefix, 0) == 0; };
    if (code == zrStatus::LibraryFailure && (startsWith("Connect failed") || startsWith("Unable to connect"))) {
        // The probe is optional; with none, or with an empty answer from it, the text says just
        // that the connection failed.
        const std::string reason = m_probe ? m_probe(settings.host, settings.port, kCommandTimeoutMs) : "";
        return "cannot connect to " + where + ": " + (reason.empty() ? "the connection failed" : reason);
    }
    if (code == zrStatus::TimedOut)
        return "no answer from " + where + " within " + std::to_string(kCommandTimeoutMs) + " ms";
    if (code == zrStatus::InvalidParameter && detail.find("hostname") != std::string::npos)
        return "cannot resolve the device's address " + settings.host;
    if (code == zrStatus::AuthorizationFailed)
        return "the server at " + where + " refused the password of user " + settings.user;
    return "cannot open the device at " + where + ": status " + std::to_string(code) + ": " + detail;
}

// Takes everything down in an order that leaves no user of the session: the channels are closed,
// the receiving thread is joined, and only then is the session ended. The caller holds m_life.
void PassThru::Shutdown() {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The channels are copied out so that op is taken without m_mutex. Commands lock m_mutex
        // while holding op, so nesting the two the other way round here could deadlock.
        for (auto& [id, ch] : m_channels) channels.push_back(ch);
        m_channels.clear();
        m_claims.clear();
    }
    for (auto& ch : channels) {
        // Waits for a command running on the channel. After gone is set, later holders of op turn
        // back before they fetch the session, so no raw session pointer is in use when it ends.
        std::lock_guard<std::mutex> op(ch->op);
        ch->gone = true;
        StopAllPeriodic(*ch);
        {
            std::lock_guard<std::mutex> lock(ch->queueMutex);
            // The queue is not emptied here, so a reader already in ReadMsgs can still take what
            // has arrived before it sees closed.
            ch->closed = true;
        }
        ch->arrived.notify_all();
    }
    if (m_pump.joinable()) {
        m_stop = true;
        m_pumpWake.notify_all();
        // Pump uses m_session without a lock, so the thread must have ended before the session is
        // moved out below.
        m_pump.join();
    }
    std::unique_ptr<zrBrivet> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out under the lock but ended outside it, so that m_mutex is not held while the
        // session closes.
        session = std::move(m_session);
        m_deviceId = 0;
    }
    if (session && session->SessionActive()) session->EndSession(true);
    // Stopped last, because the steps before it can still write failures.
    m_log.Stop();
}

long PassThru::Close(unsigned long deviceId) {
    std::lock_guard<std::mutex> life(m_life);
    if (long rc = CheckDevice(deviceId)) return rc;
    // Written before Shutdown, which stops the log.
    m_log.Write(kLogTrace, "PassThruClose");
    Shutdown();
    return Ok();
}

// Ends in a refusal whatever the arguments, but checks them first, so a wrong pin or voltage gets
// its own error code instead of the general one.
long PassThru::SetProgrammingVoltage(unsigned long deviceId, unsigned long pin, unsigned long voltage) {
    if (long rc = CheckDevice(deviceId)) return rc;
    static const unsigned long kPins[] = {0, 6, 9, 11, 12, 13, 14, 15};
    if (std::find(std::begin(kPins), std::end(kPins), pin) == std::end(kPins))
        return Fail(ERR_PIN_INVALID, "J1962 pin " + std::to_string(pin) + " cannot take a programming voltage");
    // VOLTAGE_OFF and SHORT_TO_GROUND are special values outside the range, so they are let
    // through before 5000 to 20000 mV is checked.
    if (voltage != VOLTAGE_OFF && voltage != SHORT_TO_GROUND && (voltage < 5000 || voltage > 20000))
        return Fail(ERR_INVALID_IOCTL_VALUE, "voltage " + std::to_string(voltage) + " mV is out of range");
    return Fail(ERR_NOT_SUPPORTED, "the device has no programming voltage supply");
}

// Each buffer must have room for 80 characters: snprintf cuts a longer text to 79 and terminates
// it.
long PassThru::ReadVersion(unsigned long deviceId, char* firmware, char* dll, char* api) {
    if (long rc = CheckDevice(deviceId)) return rc;
    if (!firmware || !dll || !api) return Fail(ERR_NULL_PARAMETER, "a version buffer is null");
    std::string fw;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fw = m_firmware;
    }
    std::snprintf(firmware, 80, "%s", fw.c_str());
    std::snprintf(dll, 80, "%s", J2534D_VERSION);
    std::snprintf(api, 80, "%s", "04.04");
    return Ok();
}

// ---- channels ----------------------------------------------------------------------

long PassThru::Connect(unsigned long deviceId, unsigned long protocolId, unsigned long flags, unsigned long baudRate,
                       unsigned long* channelId) {
    // Held throughout, so no second Connect can add a channel of this protocol between the check
    // and the insertion, although m_mutex is released in between. It also keeps the session from
    // being closed during the binding.
    std::lock_guard<std::mutex> life(m_life);
    if (long rc = CheckDevice(deviceId)) return rc;
    if (!channelId) return Fail(ERR_NULL_PARAMETER, "pChannelID is null");
    if (protocolId != CAN && protocolId != ISO15765 && protocolId != CAN_PS && protocolId != ISO15765_PS)
        return Fail(ERR_INVALID_PROTOCOL_ID, "protocol " + std::to_string(protocolId) + " is not supported (CAN and ISO15765 are)");
    if (flags & ~static_cast<unsigned long>(CAN_29BIT_ID | CAN_ID_BOTH))
        return Fail(ERR_INVALID_FLAGS, "connect flags 0x" + Hex32(static_cast<uint32_t>(flags)) + " hold bits CAN does not use");
    auto ch = std::make_shared<Channel>();
    ch->protocol = protocolId;
    ch->flags = flags;
    ch->rate = baudRate;
    // Stays 0 for a pin-selected channel, which then skips the binding below.
    unsigned char number = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One channel per protocol id. CAN and CAN_PS have different ids, so both can be
        // connected, provided they use different device channels; Claim sees to that.
        for (const auto& [id, other] : m_channels)
            if (other->protocol == protocolId)
                return Fail(ERR_CHANNEL_IN_USE, "a channel of this protocol is already connected");
        if (!IsPinSelected(protocolId)) {
            // The settings assign a device channel to each pin pair, and channels that are not
            // pin-selected use pins 6 and 14. A value of 0 means none is assigned.
            number = static_cast<unsigned char>(m_settingsPins[kPins6_14]);
            if (number == 0) return Fail(ERR_FAILED, "no device channel is assigned to J1962 pins 6 and 14");
        }
    }
    if (number != 0) {
        if (long rc = Claim(*ch, number)) return rc;
        // The claim comes first, so that no other channel can set up the same device channel
        // meanwhile; a failed binding must give it back. op is not needed, as the channel is not
        // on the map yet.
        if (long rc = BindChannel(*ch, number)) {
            Release(*ch);
            return rc;
        }
    } else {
        // Pin-selected: the rate is checked when J1962_PINS binds a device channel.
        if (baudRate != 125000 && baudRate != 250000 && baudRate != 500000 && baudRate != 1000000)
            return Fail(ERR_INVALID_BAUDRATE, std::to_string(baudRate) + " bit/s is not a CAN rate of the device");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ch->id = m_nextChannelId++;
        // Put on the map only when its set-up is finished, so commands and Dispatch do not find a
        // half-built channel.
        m_channels[ch->id] = ch;
        *channelId = ch->id;
    }
    m_log.Write(kLogTrace, "PassThruConnect: protocol " + std::to_string(protocolId) + " at " +
                               std::to_string(baudRate) + " bit/s on device channel " + std::to_string(ch->number) +
                               ", channel id " + std::to_string(ch->id));
    return Ok();
}

// Takes device channel `number` for ch, or refuses when another channel holds
// it: the check and the claim are one step under m_mutex, so two channels
// binding at once (a CAN connect and a CAN_PS pin selection) never both get it.
long PassThru::Claim(Channel& ch, unsigned char number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace leaves an existing entry alone, so `it` shows the present holder. A channel claiming
    // its own number again succeeds. The stored pointers are compared and not followed.
    const auto [it, fresh] = m_claims.emplace(number, &ch);
    if (!fresh && it->second != &ch)
        return Fail(ERR_CHANNEL_IN_USE, "device channel " + std::to_string(number) + " is already connected");
    // Written under m_mutex because Dispatch reads the number under it to find the receiving
    // channel.
    ch.number = number;
    return STATUS_NOERROR;
}

// Gives the channel's device channel back.
void PassThru::Release(Channel& ch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pin-selected channel whose pins were not set holds no claim, and Disconnect calls this for
    // it too.
    if (ch.number == 0) return;
    const auto it = m_claims.find(ch.number);
    if (it != m_claims.end() && it->second == &ch) m_claims.erase(it);
    ch.number = 0;
}

// Loads the device channel, sets its rate and starts it closed: no filters, so
// nothing is received until the application sets one.
long PassThru::BindChannel(Channel& ch, unsigned char number) {
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The plain pointer stays valid after the lock is released: Connect holds m_life, and
        // SetPins holds op of a channel not yet gone, and Shutdown has to wait for either.
        session = m_session.get();
    }
    if (!session || !session->SessionActive()) return Fail(ERR_DEVICE_NOT_CONNECTED, "the connection to the device is lost");
    auto device = std::make_unique<zrChannel>();
    bool found = false;
    {
        // GetFirstChannel and GetNextChannel form one enumeration. A Connect and a SetPins can run
        // at the same time under different locks, so this lock keeps their steps from mixing.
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
    // Handed over before the rate is set, since ApplyRate works on ch.device.
    ch.device = std::move(device);
    if (long rc = ApplyRate(ch, ch.rate)) {
        ch.device.reset();
        return rc;
    }
    // The chain stops at the first refused step, so the status read below belongs to that step.
    // The default action 0 is the one RebuildDeviceFilters gives to block filters, so frames no
    // filter matches do not pass.
    if (!ch.device->Init(0) || !ch.device->EnableLoopback(false) || !ch.device->SetDefaultFilterAction(0) ||
        !ch.device->SetFilterMode(1)) {
        // The status is read from the device object, so it must be copied before the reset
        // destroys it.
        const std::string why = StatusOf(*ch.device);
        ch.device.reset();
        return Fail(ERR_FAILED, "device channel set-up failed: " + why);
    }
    if (IsIso15765(ch.protocol)) {
        ch.transport = std::make_unique<zrUSDT>();
        if (!ch.transport->SetDataLink(*ch.device)) {
            const std::string why = StatusOf(*ch.transport);
            ch.device.reset();
            ch.transport.reset();
            return Fail(ERR_FAILED, "transport set-up failed: " + why);
        }
    }
    // Set last. A pin-selected channel is already on the map at this point, and Dispatch skips it
    // until this is true.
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
        // Taken off the map first, so new calls get an unknown id, while calls that already found
        // the channel are stopped by gone or closed.
        m_channels.erase(it);
    }
    std::lock_guard<std::mutex> op(ch->op);
    ch->gone = true;
    StopAllPeriodic(*ch);
    // With an empty list the two rebuilds below just remove what the device holds. The disconnect
    // goes on whatever the device answers.
    ch->filters.clear();
    if (ch->device) {
        RebuildDeviceFilters(*ch);
        if (ch->transport) RebuildTransport(*ch);
    }
    {
        std::lock_guard<std::mutex> lock(ch->queueMutex);
        ch->closed = true;
        // Emptied together with closed, so a woken reader that has taken nothing reports a
        // disconnected channel.
        ch->queue.clear();
    }
    ch->arrived.notify_all();
    ch->bound = false;
    // The claim is given back after filters and transport are withdrawn, so the next holder does
    // not meet this channel's set-up.
    Release(*ch);
    m_log.Write(kLogTrace, "PassThruDisconnect: channel id " + std::to_string(channelId));
    return Ok();
}

// Accepts only rates among the device's presets. Each preset is four bytes, highest first: 00 07
// A1 20 is 500000. On a match the loop stops with speed holding that preset, ready for SetSpeed.
long PassThru::ApplyRate(Channel& ch, unsigned long rate) {
    zrChannelSpeed speed;
    bool found = false;
    // Collected for the error text, which lists the possible rates when none matches.
    std::vector<unsigned long> rates;
    for (bool ok = ch.device->GetFirstPresetSpeed(&speed); ok; ok = ch.device->GetNextPresetSpeed(&speed)) {
        unsigned char data[4] = {};
        size_t copied = 0;
        // A preset not given as four bytes cannot be compared as a plain rate, so it is passed
        // over.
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
    if (!ch.device->SetSpeed(speed)) return Fail(ERR_FAILED, "setting the rate failed: " + StatusOf(*ch.device));
    // Recorded after the device accepted it, so a refused change leaves GET_CONFIG with the old
    // rate.
    ch.rate = rate;
    return STATUS_NOERROR;
}

// The channel must have a device here: SetConfig handles the case without one itself, and SetPins
// calls this after binding.
long PassThru::ApplyLoopback(Channel& ch, unsigned long on) {
    if (on > 1) return Fail(ERR_INVALID_IOCTL_VALUE, "LOOPBACK takes 0 or 1");
    // The device echoes bus frames; transport messages are echoed here once sent.
    if (!IsIso15765(ch.protocol) && !ch.device->EnableLoopback(on != 0))
        return Fail(ERR_FAILED, "loopback: " + StatusOf(*ch.device));
    // Stored after the device agreed, so Dispatch does not start passing echoes when the switch
    // was refused.
    ch.loopback = on != 0;
    return STATUS_NOERROR;
}

// ---- receiving ---------------------------------------------------------------------

void PassThru::Pump() {
    // The receiving thread. It takes frames for as long as RecvFrame delivers them and pauses only
    // when there is none.
    zrFrame frame;
    while (!m_stop) {
        // No lock is needed: Open stores the session before starting this thread, and Shutdown
        // moves it out after joining it.
        zrBrivet* session = m_session.get();
        if (session->RecvFrame(&frame, true)) {
            Dispatch(frame);
            continue;
        }
        std::unique_lock<std::mutex> lock(m_pumpMutex);
        // The pause keeps an idle link from using a whole core, and Shutdown cuts it short. A
        // notification sent just before the wait begins is missed, which costs 2 ms at most.
        m_pumpWake.wait_for(lock, std::chrono::milliseconds(2), [this] { return m_stop.load(); });
    }
}

// Runs on the receiving thread: finds the channel a frame belongs to, filters by size, echo and
// identifier length, and queues the rest. Refusals here do not use Fail, as no application call is
// there to return them.
void PassThru::Dispatch(const zrFrame& frame) {
    unsigned char type = 0, src = 0, number = 0;
    frame.GetFrameType(&type);
    frame.GetSrc(&src);
    frame.GetSrcChannel(&number);
    if (type != zrFrame::Data || (src != zrNode::Channel && src != zrNode::USDT)) return;
    zrDataFrame data;
    data = frame;
    unsigned char header = 0, extra = 0, context = 0;
    unsigned short length = 0;
    unsigned int stamp = 0;
    data.GetHeaderLength(&header);
    data.GetDataLength(&length);
    data.GetExtraLength(&extra);
    data.GetContext(&context);
    data.GetTimestamp(&stamp);
    if (header != 4) return;  // CAN identifiers only

    std::shared_ptr<Channel> target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // number is unique among channels because of Claim, so at most one channel matches. Its
        // kind must fit as well: an ISO 15765 channel does not get the raw bus frames of its
        // device channel.
        for (const auto& [id, ch] : m_channels) {
            if (ch->number != number || !ch->bound) continue;
            // Transport messages go to the ISO 15765 channel, bus frames to the CAN channel.
            if ((src == zrNode::USDT) == IsIso15765(ch->protocol)) target = ch;
        }
    }
    if (!target) return;
    // Only what the channel's protocol carries reaches the application's
    // PASSTHRU_MSG: anything longer is dropped here, before a byte is copied.
    const size_t most = MaxMessageSize(target->protocol);
    if (size_t{header} + length > most) {
        // The count lives in the channel, so Dropped can report the losses as well as the log.
        const uint64_t dropped = ++target->dropped;
        m_log.Write(kLogError, "rx channel " + std::to_string(target->id) + ": dropped a message of " +
                                   std::to_string(size_t{header} + length) + " bytes (the protocol carries at most " +
                                   std::to_string(most) + " bytes), " + std::to_string(dropped) + " dropped so far");
        return;
    }
    // The buffer includes the extra bytes because GetPayload is given no size to stop at; they are
    // cut off again so that the application sees identifier and data alone.
    std::vector<unsigned char> payload(size_t{header} + length + extra);
    data.GetPayload(payload.data());
    payload.resize(size_t{header} + length);
    Message m;
    m.timestamp = stamp;
    const bool echo = context == kTxContext || context == kPeriodicContext;
    if (echo) {
        // Copies of our own frames carry one of the two contexts and reach the application only
        // while loopback is on, marked TX_MSG_TYPE.
        if (!target->loopback) return;
        m.rxStatus |= TX_MSG_TYPE;
    }
    if (payload.size() < 4) return;
    // The identifier length is judged by value: 0x7E8 fits 11 bits, while 0x18DAF110 is above
    // 0x7FF and is marked as a 29-bit one.
    if (Id32(payload.data()) > 0x7FF) m.rxStatus |= CAN_29BIT_ID;
    if (!(target->flags & CAN_ID_BOTH) && ((m.rxStatus & CAN_29BIT_ID) != 0) != ((target->flags & CAN_29BIT_ID) != 0))
        return;  // the other identifier length is not wanted on this channel
    m.data = std::move(payload);
    // Asking first saves building the hex text for each frame when data logging is off.
    if (m_log.Wants(kLogData))
        m_log.Write(kLogData, "rx channel " + std::to_string(target->id) + " ts " + std::to_string(stamp) + ": " +
                                  HexBytes(m.data.data(), m.data.size()));
    target->Push(std::move(m));
}

// Takes queueMutex but not op, so a long wait does not hold up writes, filter changes or
// Disconnect on the same channel.
long PassThru::ReadMsgs(unsigned long channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs, unsigned long timeout) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!msgs || !numMsgs) return Fail(ERR_NULL_PARAMETER, "pMsg or pNumMsgs is null");
    // The count is both input and output. It is read and then set to 0, so the early returns below
    // report no messages.
    const unsigned long wanted = *numMsgs;
    *numMsgs = 0;
    if (wanted == 0) return Ok();
    // Fixed once before the loop, so that wake-ups and partial results do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(std::min(timeout, kLongestReadWaitMs)));
    unsigned long got = 0;
    bool overflowed = false;
    // Held while messages are copied and released inside wait_until, which is when Push can get
    // in.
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
            // Equal to DataSize, meaning that no extra bytes follow the data.
            out.ExtraDataIndex = out.DataSize;
            std::memcpy(out.Data, m.data.data(), size);
            ch->queue.pop_front();
        }
        // Tested after the queue was drained, so messages already there are delivered even with a
        // time-out of 0 or on a closed channel.
        if (got == wanted || ch->closed || timeout == 0) break;
        ++ch->waiting;
        // A wake-up with nothing to take, spurious or because another reader was faster, just
        // leads round the loop to wait again until the same deadline.
        const std::cv_status woke = ch->arrived.wait_until(lock, deadline);
        --ch->waiting;
        if (woke == std::cv_status::timeout) {
            // A message may have come in just as the deadline passed; one more round takes it
            // before giving up.
            if (got < wanted && !ch->queue.empty()) continue;
            break;
        }
    }
    // Read and cleared under the lock, so one overflow is reported by a single reader.
    overflowed = ch->overflowed;
    ch->overflowed = false;
    const bool closed = ch->closed;
    lock.unlock();
    *numMsgs = got;
    // The order ranks the results. Messages already copied count in each case: 3 of 10 within a
    // time-out of 100 ms give ERR_TIMEOUT with *numMsgs at 3, while 3 of 10 with a time-out of 0
    // are a success.
    if (closed && got == 0) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (overflowed) return Fail(ERR_BUFFER_OVERFLOW, "the receive queue overflowed: the oldest messages were dropped");
    if (got == 0 && timeout == 0) return Fail(ERR_BUFFER_EMPTY, "no message received");
    if (got < wanted && timeout != 0)
        return Fail(ERR_TIMEOUT, std::to_string(got) + " of " + std::to_string(wanted) + " messages within the time-out");
    return Ok();
}

// ---- transmitting ------------------------------------------------------------------

long PassThru::WriteMsgs(unsigned long channelId, const PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                         unsigned long timeout) {
    (void)timeout;  // every message is handed to the device before the call returns
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!msgs || !numMsgs) return Fail(ERR_NULL_PARAMETER, "pMsg or pNumMsgs is null");
    const unsigned long count = *numMsgs;
    *numMsgs = 0;
    std::lock_guard<std::mutex> op(ch->op);
    // Tested after op is taken, because Disconnect or Shutdown may have finished while this call
    // waited for it.
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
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
        const bool iso = IsIso15765(ch->protocol);
        // ISO15765_ADDR_TYPE is let through here so that the next check can refuse it with a more
        // exact error.
        const unsigned long allowed = CAN_29BIT_ID | (iso ? ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE : 0);
        if (m.TxFlags & ~allowed)
            return Fail(ERR_INVALID_FLAGS, "message " + std::to_string(i) + ": TxFlags 0x" + Hex32(static_cast<uint32_t>(m.TxFlags)) +
                                               " hold bits this protocol does not use");
        if (m.TxFlags & ISO15765_ADDR_TYPE)
            return Fail(ERR_NOT_SUPPORTED, "extended addressing is not supported by the device's transport");
        const bool long29 = (m.TxFlags & CAN_29BIT_ID) != 0;
        // Unless the channel was connected with CAN_ID_BOTH, a message must use the channel's own
        // identifier length.
        if (!(ch->flags & CAN_ID_BOTH) && long29 != ((ch->flags & CAN_29BIT_ID) != 0))
            return Fail(ERR_INVALID_MSG, "message " + std::to_string(i) + ": identifier length differs from the channel's");
        const unsigned long maxSize = iso ? 4 + 4095 : 12;
        // The four identifier bytes are required; data may be empty.
        if (m.DataSize < 4 || m.DataSize > maxSize)
            return Fail(ERR_INVALID_MSG, "message " + std::to_string(i) + ": " + std::to_string(m.DataSize) + " bytes (4 to " +
                                              std::to_string(maxSize) + ")");
        const uint32_t id = Id32(m.Data);
        if (id > (long29 ? 0x1FFFFFFFu : 0x7FFu))
            return Fail(ERR_INVALID_MSG, "message " + std::to_string(i) + ": identifier " + Hex32(id) + " too large");
        const unsigned short length = static_cast<unsigned short>(m.DataSize - 4);
        bool sent = false;
        if (iso) {
            // ISO 15765 messages need a flow control filter that sends on their identifier, as
            // RebuildTransport registers identifiers from those filters. The type is tested first
            // because other filters have an empty flow.
            const bool flowControl = std::any_of(ch->filters.begin(), ch->filters.end(), [&](const Channel::Filter& f) {
                return f.type == FLOW_CONTROL_FILTER && Id32(f.flow.data()) == id;
            });
            if (!flowControl)
                return Fail(ERR_NO_FLOW_CONTROL, "no flow control filter sends on identifier " + Hex32(id));
            // The message is handed over whole, up to 4095 data bytes, and the device's transport
            // carries it.
            zrUSDTFrame f;
            f.SetHeaderLength(4);
            f.SetDataLength(length);
            f.SetPayload(m.Data);
            if (!ch->loopback) {
                sent = session->SendFrame(&f, *ch->device);
            } else {
                // The copy is queued before the answer can be: the receiving
                // thread waits for the queue while the message goes out.
                uint32_t stamp = 0;
                // The echo is made here and not from a received frame, so it takes its time from
                // the session just before sending.
                session->GetTimestamp(&stamp);
                {
                    std::lock_guard<std::mutex> lock(ch->queueMutex);
                    sent = session->SendFrame(&f, *ch->device);
                    if (sent) {
                        Message echo;
                        echo.rxStatus = TX_MSG_TYPE | (long29 ? CAN_29BIT_ID : 0);
                        echo.timestamp = stamp;
                        echo.data.assign(m.Data, m.Data + m.DataSize);
                        ch->PushLocked(std::move(echo));
                    }
                }
                ch->arrived.notify_all();
            }
        } else {
            // A CAN frame's echo comes back from the device; the context set here lets Dispatch
            // recognise it.
            zrDataFrame f;
            f.SetHeaderLength(4);
            f.SetDataLength(length);
            f.SetHeaderBits(long29 ? 29 : 11);
            f.SetContext(kTxContext);
            f.SetPayload(m.Data);
            sent = session->SendFrame(&f, *ch->device);
        }
        if (!sent) {
            // Separates a lost connection, after which the device must be opened again, from a
            // single refused message.
            if (!session->SessionActive()) return Fail(ERR_DEVICE_NOT_CONNECTED, "the connection to the device is lost");
            return Fail(ERR_FAILED, "sending failed: " + StatusOf(*session));
        }
        if (m_log.Wants(kLogData))
            m_log.Write(kLogData, "tx channel " + std::to_string(ch->id) + ": " + HexBytes(m.Data, m.DataSize));
        *numMsgs = i + 1;
    }
    return Ok();
}

// Hands the device a schedule, so the message repeats without a thread on this side.
long PassThru::StartPeriodicMsg(unsigned long channelId, const PASSTHRU_MSG* msg, unsigned long* msgId,
                                unsigned long interval) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!msg || !msgId) return Fail(ERR_NULL_PARAMETER, "pMsg or pMsgID is null");
    if (interval < 5 || interval > 65535)
        return Fail(ERR_INVALID_TIME_INTERVAL, "periodic interval " + std::to_string(interval) + " ms is out of range (5 to 65535)");
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (!ch->device) return Fail(ERR_PIN_INVALID, "set J1962_PINS before using a pin-selected channel");
    if (msg->ProtocolID != ch->protocol) return Fail(ERR_MSG_PROTOCOL_ID, "the message is for another protocol");
    const bool iso = IsIso15765(ch->protocol);
    const bool long29 = (msg->TxFlags & CAN_29BIT_ID) != 0;
    if (msg->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID | ISO15765_FRAME_PAD))
        return Fail(ERR_INVALID_FLAGS, "TxFlags 0x" + Hex32(static_cast<uint32_t>(msg->TxFlags)) +
                                           " hold bits a periodic message does not use");
    // On ISO 15765 only a single frame can repeat: at most 7 data bytes.
    const unsigned long maxSize = iso ? 4 + 7 : 12;
    // Eleven bytes are the most on ISO 15765: four of identifier and seven of data, as one byte of
    // the frame is used for the length.
    if (msg->DataSize < 4 || msg->DataSize > maxSize)
        return Fail(ERR_INVALID_MSG, std::to_string(msg->DataSize) + " bytes (4 to " + std::to_string(maxSize) + ")");
    if (!(ch->flags & CAN_ID_BOTH) && long29 != ((ch->flags & CAN_29BIT_ID) != 0))
        return Fail(ERR_INVALID_MSG, "identifier length differs from the channel's");
    if (ch->periodic.size() >= kMaxPeriodic) return Fail(ERR_EXCEEDED_LIMIT, "10 periodic messages run already");

    // The schedule sends plain CAN frames, bypassing the transport, so the single frame is built
    // here. The message 00 00 07 DF 01 0C has 2 data bytes and becomes 00 00 07 DF 02 01 0C; with
    // ISO15765_FRAME_PAD five zero bytes fill it up to 12.
    std::vector<unsigned char> payload(msg->Data, msg->Data + 4);
    if (iso) {
        payload.push_back(static_cast<unsigned char>(msg->DataSize - 4));
        payload.insert(payload.end(), msg->Data + 4, msg->Data + msg->DataSize);
        if (msg->TxFlags & ISO15765_FRAME_PAD) payload.resize(12, 0);
    } else {
        payload.insert(payload.end(), msg->Data + 4, msg->Data + msg->DataSize);
    }
    zrDataFrame frame;
    frame.SetHeaderLength(4);
    // The identifier does not count as data: the 7-byte example gives 3, and the padded one 8.
    frame.SetDataLength(static_cast<unsigned short>(payload.size() - 4));
    frame.SetHeaderBits(long29 ? 29 : 11);
    frame.SetContext(kPeriodicContext);
    frame.SetPayload(payload.data());
    zrScheduleEntry entry;
    entry.SetDelay(0);
    entry.SetCount(0xFFFFFFFFu);
    entry.SetInterval(static_cast<uint32_t>(interval));
    entry.SetChannel(*ch->device);
    entry.SetMsgFrame(frame);
    auto schedule = std::make_unique<zrSchedule>();
    schedule->SetIterations(0);
    schedule->AddEntry(entry);
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    if (!session->StartSchedule(schedule.get(), nullptr))
        return Fail(ERR_FAILED, "the device refused the periodic message: " + StatusOf(*session));
    // Recorded once the device has accepted it. Moving the unique_ptr leaves the zrSchedule at its
    // address, so StopSchedule gets the object that was started.
    Channel::Periodic p;
    p.id = ch->nextPeriodicId++;
    p.schedule = std::move(schedule);
    *msgId = p.id;
    ch->periodic.push_back(std::move(p));
    m_log.Write(kLogTrace, "PassThruStartPeriodicMsg: id " + std::to_string(*msgId) + " every " + std::to_string(interval) + " ms");
    return Ok();
}

long PassThru::StopPeriodicMsg(unsigned long channelId, unsigned long msgId) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    const auto it = std::find_if(ch->periodic.begin(), ch->periodic.end(),
                                 [&](const Channel::Periodic& p) { return p.id == msgId; });
    if (it == ch->periodic.end()) return Fail(ERR_INVALID_MSG_ID, "unknown periodic message id " + std::to_string(msgId));
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    const bool stopped = session->StopSchedule(it->schedule.get());
    // Removed even if the device refused to stop it, so the id is unknown afterwards and its place
    // under the limit is free.
    ch->periodic.erase(it);
    if (!stopped) return Fail(ERR_FAILED, "stopping the periodic message failed: " + StatusOf(*session));
    return Ok();
}

// The caller holds op, which also keeps Shutdown from taking the session away while the pointer is
// read without m_mutex. A failure does not end the loop: each schedule is tried, and the list is
// empty afterwards.
long PassThru::StopAllPeriodic(Channel& ch) {
    zrBrivet* session = m_session.get();
    bool ok = true;
    for (auto& p : ch.periodic)
        if (session && !session->StopSchedule(p.schedule.get())) ok = false;
    ch.periodic.clear();
    // ok turns false only after a call through session, so the pointer is not null where its
    // status is read.
    return ok ? STATUS_NOERROR : Fail(ERR_FAILED, "stopping a periodic message failed: " + StatusOf(*session));
}

// ---- filters -----------------------------------------------------------------------

long PassThru::StartMsgFilter(unsigned long channelId, unsigned long type, const PASSTHRU_MSG* mask,
                              const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl, unsigned long* filterId) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!mask || !pattern || !filterId) return Fail(ERR_NULL_PARAMETER, "pMaskMsg, pPatternMsg or pFilterID is null");
    if (type != PASS_FILTER && type != BLOCK_FILTER && type != FLOW_CONTROL_FILTER)
        return Fail(ERR_FAILED, "filter type " + std::to_string(type) + " does not exist");
    const bool iso = IsIso15765(ch->protocol);
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (!ch->device) return Fail(ERR_PIN_INVALID, "set J1962_PINS before using a pin-selected channel");
    if (mask->ProtocolID != ch->protocol || pattern->ProtocolID != ch->protocol)
        return Fail(ERR_MSG_PROTOCOL_ID, "the filter messages are for another protocol");
    // The device gets one length for both, so they must agree.
    if (mask->DataSize != pattern->DataSize)
        return Fail(ERR_INVALID_MSG, "mask and pattern differ in length");
    Channel::Filter f;
    f.type = type;
    if (type == FLOW_CONTROL_FILTER) {
        if (!iso) return Fail(ERR_INVALID_MSG, "flow control filters belong to ISO15765 channels");
        if (!flowControl) return Fail(ERR_NULL_PARAMETER, "pFlowControlMsg is null");
        if (flowControl->ProtocolID != ch->protocol) return Fail(ERR_MSG_PROTOCOL_ID, "the flow control message is for another protocol");
        if ((mask->TxFlags | pattern->TxFlags | flowControl->TxFlags) & ISO15765_ADDR_TYPE)
            return Fail(ERR_NOT_SUPPORTED, "extended addressing is not supported by the device's transport");
        if (mask->DataSize != 4 || flowControl->DataSize != 4)
            return Fail(ERR_INVALID_MSG, "flow control filters take a 4-byte identifier");
        // The transport registers whole identifiers, so a mask has to cover all bits: all ones, or
        // 0x7FF for 11-bit and 0x1FFFFFFF for 29-bit identifiers. The 29-bit flag counts from
        // either message.
        if (Id32(mask->Data) != 0xFFFFFFFFu && Id32(mask->Data) != (((mask->TxFlags | pattern->TxFlags) & CAN_29BIT_ID) ? 0x1FFFFFFFu : 0x7FFu))
            return Fail(ERR_NOT_SUPPORTED, "the flow control mask must select every bit of the identifier");
        // The pattern names the identifier received on, the flow control message the one sent on.
        const uint32_t rx = Id32(pattern->Data), tx = Id32(flowControl->Data);
        // Either identifier in use is enough to refuse: with 7E8/7E0 set, a new filter for 7E9/7E0
        // is not unique.
        for (const auto& other : ch->filters)
            if (other.type == FLOW_CONTROL_FILTER && (Id32(other.pattern.data()) == rx || Id32(other.flow.data()) == tx))
                return Fail(ERR_NOT_UNIQUE, "a flow control filter for these identifiers exists");
        if (std::count_if(ch->filters.begin(), ch->filters.end(), [](const auto& x) { return x.type == FLOW_CONTROL_FILTER; }) >=
            static_cast<long>(kMaxFilters))
            return Fail(ERR_EXCEEDED_LIMIT, "10 flow control filters are set already");
        f.flow.assign(flowControl->Data, flowControl->Data + 4);
    } else {
        if (flowControl) return Fail(ERR_INVALID_MSG, "pFlowControlMsg must be null for pass and block filters");
        if (iso) return Fail(ERR_NOT_SUPPORTED, "ISO15765 channels take flow control filters only");
        // Twelve bytes cover the identifier and all 8 data bytes of a CAN frame, so a filter can
        // look at the data too.
        if (mask->DataSize < 1 || mask->DataSize > 12) return Fail(ERR_INVALID_MSG, "filter messages hold 1 to 12 bytes");
        if (std::count_if(ch->filters.begin(), ch->filters.end(), [](const auto& x) { return x.type != FLOW_CONTROL_FILTER; }) >=
            static_cast<long>(kMaxFilters))
            return Fail(ERR_EXCEEDED_LIMIT, "10 pass and block filters are set already");
    }
    f.mask.assign(mask->Data, mask->Data + mask->DataSize);
    f.pattern.assign(pattern->Data, pattern->Data + pattern->DataSize);
    f.id = ch->nextFilterId++;
    // Added before the rebuild, which reads the list. If the device refuses, the last entry is
    // still this one, since op is held, and it is taken out again.
    ch->filters.push_back(f);
    const long rc = type == FLOW_CONTROL_FILTER ? RebuildTransport(*ch) : RebuildDeviceFilters(*ch);
    if (rc != STATUS_NOERROR) {
        ch->filters.pop_back();
        return rc;
    }
    *filterId = f.id;
    m_log.Write(kLogTrace, "PassThruStartMsgFilter: type " + std::to_string(type) + " id " + std::to_string(f.id));
    return Ok();
}

long PassThru::StopMsgFilter(unsigned long channelId, unsigned long filterId) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    const auto it = std::find_if(ch->filters.begin(), ch->filters.end(),
                                 [&](const Channel::Filter& f) { return f.id == filterId; });
    if (it == ch->filters.end()) return Fail(ERR_INVALID_FILTER_ID, "unknown filter id " + std::to_string(filterId));
    // Read before erase, which makes the iterator invalid.
    const bool flow = it->type == FLOW_CONTROL_FILTER;
    ch->filters.erase(it);
    const long rc = flow ? RebuildTransport(*ch) : RebuildDeviceFilters(*ch);
    return rc == STATUS_NOERROR ? Ok() : rc;
}

// The device applies the first active filter that matches; block filters go
// first so that a message a block filter matches never passes.
long PassThru::RebuildDeviceFilters(Channel& ch) {
    // Removes and re-adds the complete set, because the order matters: a pass filter set before a
    // block filter still has to come after it on the device.
    for (auto& f : ch.deviceFilters) ch.device->DeleteFilter(f.get());
    ch.deviceFilters.clear();
    for (unsigned long type : {static_cast<unsigned long>(BLOCK_FILTER), static_cast<unsigned long>(PASS_FILTER)}) {
        // Within one type the filters keep the order in which they were set.
        for (const auto& f : ch.filters) {
            if (f.type != type) continue;
            zrFilterblock block;
            // Comparison starts at the first identifier byte, matching the layout of mask and
            // pattern.
            block.SetByteOffset(0);
            block.SetDataType(1);
            block.SetOperator(0);
            block.SetValues(static_cast<unsigned short>(f.pattern.size()), f.pattern.data(), f.mask.data());
            auto filter = std::make_unique<zrFilter>();
            filter->AddFilterblock(block);
            // 1 lets a matching frame pass and 0 blocks it.
            filter->SetAction(type == PASS_FILTER ? 1 : 0);
            // Filters accepted before a refusal stay in deviceFilters, so the next rebuild can
            // delete them.
            if (!ch.device->AddFilter(filter.get()))
                return Fail(ERR_FAILED, "the device refused the filter: " + StatusOf(*ch.device));
            ch.deviceFilters.push_back(std::move(filter));
        }
    }
    return STATUS_NOERROR;
}

// The transport registration carries one identifier block per flow control
// filter: the identifier the tester sends on, then the one it receives on.
long PassThru::RebuildTransport(Channel& ch) {
    // Withdraw the registration in force (refused quietly when none is), then send the new one.
    ch.transport->SetActive(false);
    // Built from nothing each time, so identifier blocks of removed filters do not stay behind.
    zrUSDT fresh;
    fresh.SetDataLink(*ch.device);
    // Slots are numbered without gaps, whichever filters were removed. A filter with flow 7E0 and
    // pattern 7E8 fills the first as (0, 0x7E0, 0x7E8, 0).
    unsigned char slot = 0;
    for (const auto& f : ch.filters)
        if (f.type == FLOW_CONTROL_FILTER) fresh.SetIdBlock(slot++, Id32(f.flow.data()), Id32(f.pattern.data()), 0);
    *ch.transport = fresh;
    // With no flow control filter left, the registration stays withdrawn.
    if (slot == 0) return STATUS_NOERROR;
    if (!ch.transport->SetActive(true))
        return Fail(ERR_FAILED, "the device refused the transport registration: " + StatusOf(*ch.transport));
    return STATUS_NOERROR;
}

// ---- IOCTL -------------------------------------------------------------------------

long PassThru::Ioctl(unsigned long id, unsigned long ioctlId, void* input, void* output) {
    switch (ioctlId) {
        case READ_VBATT:
        case READ_PROG_VOLTAGE:
            if (long rc = CheckDevice(id)) return rc;
            if (!output) return Fail(ERR_NULL_PARAMETER, "pOutput is null");
            return Fail(ERR_NOT_SUPPORTED, ioctlId == READ_VBATT ? "the device does not measure the battery voltage"
                                                                  : "the device has no programming voltage supply");
        case GET_CONFIG:
        case SET_CONFIG:
        case CLEAR_TX_BUFFER:
        case CLEAR_RX_BUFFER:
        case CLEAR_PERIODIC_MSGS:
        case CLEAR_MSG_FILTERS:
        case FIVE_BAUD_INIT:
        case FAST_INIT:
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: break;
        default: return Fail(ERR_INVALID_IOCTL_ID, "IOCTL " + std::to_string(ioctlId) + " does not exist");
    }
    auto ch = Find(id);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(id));
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    switch (ioctlId) {
        case GET_CONFIG: return GetConfig(*ch, static_cast<SCONFIG_LIST*>(input));
        case SET_CONFIG: return SetConfig(*ch, static_cast<SCONFIG_LIST*>(input));
        case CLEAR_TX_BUFFER: return Ok();  // messages go to the device within PassThruWriteMsgs: none wait here
        case CLEAR_RX_BUFFER: {
            // Readers and the receiving thread use the queue without op, so queueMutex is needed
            // as well.
            std::lock_guard<std::mutex> lock(ch->queueMutex);
            ch->queue.clear();
            ch->overflowed = false;
            return Ok();
        }
        case CLEAR_PERIODIC_MSGS: {
            const long rc = StopAllPeriodic(*ch);
            return rc == STATUS_NOERROR ? Ok() : rc;
        }
        case CLEAR_MSG_FILTERS: {
            // Without a device channel there is nothing to withdraw, and the rebuild functions
            // would need ch.device.
            if (!ch->device) {
                ch->filters.clear();
                return Ok();
            }
            // Noted before the list is cleared. Flow control filters exist only on ISO 15765
            // channels, so a true value also means that ch.transport is set.
            const bool hadFlow = std::any_of(ch->filters.begin(), ch->filters.end(),
                                             [](const auto& f) { return f.type == FLOW_CONTROL_FILTER; });
            ch->filters.clear();
            long rc = RebuildDeviceFilters(*ch);
            if (rc == STATUS_NOERROR && hadFlow) rc = RebuildTransport(*ch);
            return rc == STATUS_NOERROR ? Ok() : rc;
        }
        default: return Fail(ERR_NOT_SUPPORTED, "IOCTL " + std::to_string(ioctlId) + " does not apply to CAN or ISO15765");
    }
}

// Fills the list in order and stops at the first parameter that does not apply; values written
// before it remain. Ioctl holds op during the call.
long PassThru::GetConfig(Channel& ch, SCONFIG_LIST* list) {
    if (!list || (list->NumOfParams > 0 && !list->ConfigPtr)) return Fail(ERR_NULL_PARAMETER, "the SCONFIG_LIST is null");
    const bool iso = IsIso15765(ch.protocol);
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& c = list->ConfigPtr[i];
        switch (c.Parameter) {
            case DATA_RATE: c.Value = ch.rate; break;
            case LOOPBACK: c.Value = ch.loopback ? 1 : 0; break;
            case J1962_PINS:
                // The jump shares the refusal at the end of the switch, so a parameter of the
                // wrong kind of channel is answered like an unknown one.
                if (!IsPinSelected(ch.protocol)) goto unsupported;
                c.Value = ch.pins;
                break;
            case ISO15765_BS:
                if (!iso) goto unsupported;
                c.Value = kDeviceBlockSize;
                break;
            case ISO15765_STMIN:
                if (!iso) goto unsupported;
                c.Value = kDeviceStMin;
                break;
            case ISO15765_WFT_MAX:
                if (!iso) goto unsupported;
                c.Value = kDeviceWaitFrames;
                break;
            case BS_TX:
            case STMIN_TX:
                if (!iso) goto unsupported;
                c.Value = kUseEcuValue;
                break;
            default:
            unsupported:
                return Fail(ERR_NOT_SUPPORTED, "parameter 0x" + Hex32(static_cast<uint32_t>(c.Parameter)) + " does not apply to this channel");
        }
    }
    return Ok();
}

// Applies the parameters in list order and stops at the first failure; those before it stay in
// force. Order can matter: DATA_RATE ahead of J1962_PINS makes the binding use the new rate.
long PassThru::SetConfig(Channel& ch, SCONFIG_LIST* list) {
    if (!list || (list->NumOfParams > 0 && !list->ConfigPtr)) return Fail(ERR_NULL_PARAMETER, "the SCONFIG_LIST is null");
    const bool iso = IsIso15765(ch.protocol);
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        const SCONFIG& c = list->ConfigPtr[i];
        long rc = STATUS_NOERROR;
        // For transport values the device cannot change: setting the value already in force
        // succeeds, any other is refused.
        auto fixed = [&](unsigned long value, const char* name) {
            if (!iso) return Fail(ERR_NOT_SUPPORTED, std::string(name) + " applies to ISO15765 channels");
            if (c.Value != value)
                return Fail(ERR_NOT_SUPPORTED, std::string("the device's transport runs with ") + name + " " +
                                                   std::to_string(value) + " and cannot change it");
            return static_cast<long>(STATUS_NOERROR);
        };
        switch (c.Parameter) {
            case DATA_RATE:
                if (!ch.device) {
                    // Just stored for now; the check against the device's presets comes when
                    // J1962_PINS binds the channel.
                    ch.rate = c.Value;
                    break;
                }
                rc = ApplyRate(ch, c.Value);
                break;
            case LOOPBACK:
                if (!ch.device) {
                    // The same range check as in ApplyLoopback, which cannot be called without a
                    // device. SetPins passes the stored setting on later.
                    if (c.Value > 1) rc = Fail(ERR_INVALID_IOCTL_VALUE, "LOOPBACK takes 0 or 1");
                    else ch.loopback = c.Value != 0;
                    break;
                }
                rc = ApplyLoopback(ch, c.Value);
                break;
            case J1962_PINS: rc = SetPins(ch, c.Value); break;
            case ISO15765_BS: rc = fixed(kDeviceBlockSize, "ISO15765_BS"); break;
            case ISO15765_STMIN: rc = fixed(kDeviceStMin, "ISO15765_STMIN"); break;
            case ISO15765_WFT_MAX: rc = fixed(kDeviceWaitFrames, "ISO15765_WFT_MAX"); break;
            case BS_TX: rc = fixed(kUseEcuValue, "BS_TX"); break;
            case STMIN_TX: rc = fixed(kUseEcuValue, "STMIN_TX"); break;
            default:
                rc = Fail(ERR_NOT_SUPPORTED, "parameter 0x" + Hex32(static_cast<uint32_t>(c.Parameter)) + " does not apply to this channel");
        }
        if (rc != STATUS_NOERROR) return rc;
    }
    return Ok();
}

// J1962_PINS of a pin-selected channel: the pin pair picks the device channel
// through the pin settings; a bound channel keeps its pins.
long PassThru::SetPins(Channel& ch, unsigned long pins) {
    if (!IsPinSelected(ch.protocol)) return Fail(ERR_NOT_SUPPORTED, "J1962_PINS applies to pin-selected channels");
    PinPair pair;
    // The high byte is one pin and the low byte the other: 0x060E is 6 and 14, 0x0C0D is 12 and
    // 13. The pairs are accepted in this order only.
    switch (pins) {
        case 0x060E: pair = kPins6_14; break;
        case 0x030B: pair = kPins3_11; break;
        case 0x0C0D: pair = kPins12_13; break;
        case 0x0109: pair = kPins1_9; break;
        default: return Fail(ERR_PIN_INVALID, "J1962 pins 0x" + Hex32(static_cast<uint32_t>(pins)) + " carry no CAN bus");
    }
    // Repeating the pins in force succeeds without touching the device.
    if (ch.device) {
        if (pins == ch.pins) return STATUS_NOERROR;
        return Fail(ERR_CHANNEL_IN_USE, "the channel's pins are set already: disconnect to change them");
    }
    unsigned char number = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        number = static_cast<unsigned char>(m_settingsPins[pair]);
    }
    if (number == 0) return Fail(ERR_PIN_INVALID, "no device channel is assigned to these pins");
    if (long rc = Claim(ch, number)) return rc;
    // BindChannel switches the device's loopback off, so a setting made before the pins has to be
    // applied again once the binding is done.
    const bool loopback = ch.loopback;
    if (long rc = BindChannel(ch, number)) {
        Release(ch);
        return rc;
    }
    // Recorded after the binding succeeded, so after a failure the channel still counts as having
    // no pins and another pair can be tried.
    ch.pins = pins;
    if (loopback) return ApplyLoopback(ch, 1);
    return STATUS_NOERROR;
}

}  // namespace j2534d
