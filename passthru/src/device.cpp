// The pass-thru device: open and close, its settings and session, the
// receiving thread that hands the session's frames to the channels, and the
// calls that need only the device (version, programming voltage). LastError
// texts and the log are written here for every part.
#include "passthru.h"

#include "channel.h"
#include "protocols/protocol.h"

#include <zrbrivet/zrbrivet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef J2534D_VERSION
#define J2534D_VERSION "0.0.0"
#endif

namespace j2534d {

namespace {

// The source byte of the session's frames.
constexpr unsigned char kSessionSource = 3;

thread_local std::string t_lastError;

}  // namespace

std::string FitLastError(const std::string& text) {
    if (text.size() <= kLastErrorMax) return text;
    static const std::string kMore = "...";
    const size_t lastBlank = text.rfind(' ');
    // A path at the end keeps its end: the file and the folders nearest to it.
    if (lastBlank != std::string::npos && lastBlank + 1 + kMore.size() < kLastErrorMax) {
        const std::string path = text.substr(lastBlank + 1);
        const size_t room = kLastErrorMax - (lastBlank + 1) - kMore.size();
        if (path.find_first_of("/\\") != std::string::npos) {
            const size_t from = path.find_first_of("/\\", path.size() - room);
            if (from != std::string::npos) return text.substr(0, lastBlank + 1) + kMore + path.substr(from);
        }
    }
    // Anything else ends after the last whole word that fits.
    size_t cut = text.find_last_of(' ', kLastErrorMax - kMore.size());
    if (cut == std::string::npos || cut < kLastErrorMax / 2) cut = kLastErrorMax - kMore.size();
    while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == ',' || text[cut - 1] == ':')) --cut;
    return text.substr(0, cut) + kMore;
}

PassThru::PassThru(std::unique_ptr<SettingsSource> source, ConnectProbe probe)
    : m_source(std::move(source)), m_probe(probe) {}

PassThru::~PassThru() {
    std::lock_guard<std::mutex> life(m_life);
    Shutdown();
}

std::string PassThru::LastError() { return t_lastError; }

// The whole text goes to the log; PassThruGetLastError gets it fitted.
long PassThru::Fail(long code, const std::string& text) {
    t_lastError = FitLastError(text);
    m_log.Write(kLogError, "status " + std::to_string(code) + ": " + text);
    return code;
}

// A part's refusal; a device command that failed because the connection is
// gone is said so.
long PassThru::Fail(const Result& refusal) {
    if (refusal.code == ERR_FAILED && m_lost) return Fail(ERR_DEVICE_NOT_CONNECTED, kConnectionLost);
    return Fail(refusal.code, refusal.text);
}

// An answer that is not a failure (nothing to read): its text for LastError,
// the log's line at the call level.
long PassThru::Quiet(long code, const std::string& text) {
    t_lastError = FitLastError(text);
    m_log.Write(kLogTrace, "status " + std::to_string(code) + ": " + text);
    return code;
}

// The text of an earlier failure of the same call back in LastError (the
// log has it already).
long PassThru::Again(long code, const std::string& fitted) {
    t_lastError = fitted;
    return code;
}

long PassThru::Ok() {
    t_lastError.clear();
    return STATUS_NOERROR;
}

long PassThru::CheckDevice(unsigned long deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_deviceId == 0) return Fail(ERR_INVALID_DEVICE_ID, "the device is not open");
    if (deviceId != m_deviceId) return Fail(ERR_INVALID_DEVICE_ID, "unknown device id " + std::to_string(deviceId));
    return STATUS_NOERROR;
}

std::shared_ptr<Channel> PassThru::Find(unsigned long channelId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_channels.find(channelId);
    return it == m_channels.end() ? nullptr : it->second;
}

// ---- device ------------------------------------------------------------------------

long PassThru::Open(const void* name, unsigned long* deviceId) {
    (void)name;  // one device per installation: the settings name it
    std::lock_guard<std::mutex> life(m_life);
    // The open device keeps its log, where these refusals go.
    if (m_deviceId != 0) {
        if (!deviceId) return Fail(ERR_NULL_PARAMETER, "pDeviceID is null");
        return Fail(ERR_DEVICE_IN_USE, "the device is already open in this process");
    }
    DeviceSettings settings;
    std::string error;
    const bool loaded = m_source && m_source->Load(&settings, &error);
    // The log follows what the source read, also when it then refused, so that
    // every reason this open fails for is written there.
    const std::string logProblem = m_log.Start(settings.logging, settings.loggingDirectory);
    if (!logProblem.empty()) {
        // Nowhere else to say it: the application asked for a log it will not get.
        std::fprintf(stderr, "j2534d: logging is off: %s\n", logProblem.c_str());
        std::fflush(stderr);
    }
    if (!deviceId) return OpenFailed(ERR_NULL_PARAMETER, "pDeviceID is null");
    if (!loaded) return OpenFailed(ERR_FAILED, m_source ? error : "no settings source");
    m_log.Write(kLogTrace, "PassThruOpen: device " + settings.host + ":" + std::to_string(settings.port) +
                               " as user " + settings.user);
    if (settings.host.empty()) return OpenFailed(ERR_FAILED, "no device address: the settings name no IPAddress");
    auto session = std::make_unique<zrBrivet>();
    session->SetTimeout(kCommandTimeoutMs);
    if (!session->BeginSession(settings.host, settings.user, settings.password, kSessionSource, settings.port))
        return OpenFailed(ERR_DEVICE_NOT_CONNECTED, CannotBegin(*session, settings));
    std::string version;
    session->GetVersion(&version);
    version = version.substr(0, version.find('\0'));
    // The device's clock once; received frames keep the estimate up to date.
    uint32_t deviceNow = 0;
    if (session->GetTimestamp(&deviceNow)) m_clock.Set(deviceNow);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = std::move(session);
        m_deviceId = m_nextDeviceId++;
        m_firmware = version;
        m_settingsPins.assign(std::begin(settings.pinChannel), std::end(settings.pinChannel));
        *deviceId = m_deviceId;
    }
    m_lost = false;
    m_stopReceiving.Reset();
    try {
        m_pump = std::thread([this, s = m_session.get()] { Pump(s); });
    } catch (...) {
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
    const std::string where = (settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host) +
                              ":" + std::to_string(settings.port);
    auto startsWith = [&](const char* prefix) { return detail.rfind(prefix, 0) == 0; };
    if (code == zrStatus::LibraryFailure && (startsWith("Connect failed") || startsWith("Unable to connect"))) {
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

void PassThru::Shutdown() {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, ch] : m_channels) channels.push_back(ch);
        m_channels.clear();
        m_claims.clear();
    }
    for (auto& ch : channels) {
        std::lock_guard<std::mutex> op(ch->op);
        ch->gone = true;
        if (!m_lost) StopAllPeriodic(*ch);
        {
            std::lock_guard<std::mutex> lock(ch->queueMutex);
            ch->closed = true;
        }
        ch->arrived.notify_all();
    }
    if (m_pump.joinable()) {
        m_stopReceiving.Stop();
        m_pump.join();
    }
    std::unique_ptr<zrBrivet> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = std::move(m_session);
        m_deviceId = 0;
    }
    if (session && session->SessionActive()) session->EndSession(true);
    m_log.Stop();
}

long PassThru::Close(unsigned long deviceId) {
    std::lock_guard<std::mutex> life(m_life);
    if (long rc = CheckDevice(deviceId)) return rc;
    m_log.Write(kLogTrace, "PassThruClose");
    Shutdown();
    return Ok();
}

long PassThru::SetProgrammingVoltage(unsigned long deviceId, unsigned long pin, unsigned long voltage) {
    if (long rc = CheckDevice(deviceId)) return rc;
    static const unsigned long kPins[] = {0, 6, 9, 11, 12, 13, 14, 15};
    if (std::find(std::begin(kPins), std::end(kPins), pin) == std::end(kPins))
        return Fail(ERR_PIN_INVALID, "J1962 pin " + std::to_string(pin) + " cannot take a programming voltage");
    if (voltage != VOLTAGE_OFF && voltage != SHORT_TO_GROUND && (voltage < 5000 || voltage > 20000))
        return Fail(ERR_INVALID_IOCTL_VALUE, "voltage " + std::to_string(voltage) + " mV is out of range");
    return Fail(ERR_NOT_SUPPORTED, "the device has no programming voltage supply");
}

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

// ---- receiving ---------------------------------------------------------------------

// The receiving thread: waits for the session's frames and hands each to its
// channel. It sleeps while nothing comes, and ends when the device closes
// (m_stopReceiving) or the connection is lost.
void PassThru::Pump(zrBrivet* session) {
    zrFrame frame;
    for (;;) {
        const zrWaitOutcome got = session->WaitFrame(&frame, zrWaitForever, &m_stopReceiving);
        switch (got.end) {
            case zrWaitEnd::Frame: Dispatch(frame); break;
            case zrWaitEnd::Report: m_log.Write(kLogError, "receiving: " + got.text); break;
            case zrWaitEnd::TimedOut: break;
            case zrWaitEnd::Stopped: return;
            case zrWaitEnd::Lost: DeviceLost(got.text); return;
            // Nothing can be received with this session.
            case zrWaitEnd::Refused: DeviceLost("the session refused to wait: " + got.text); return;
        }
    }
}

void PassThru::DeviceLost(const std::string& why) {
    m_lost = true;
    m_log.Write(kLogError, "the connection to the device is lost" + (why.empty() ? "" : ": " + why));
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, ch] : m_channels) channels.push_back(ch);
    }
    for (auto& ch : channels) {
        {
            std::lock_guard<std::mutex> lock(ch->queueMutex);
            ch->lost = true;
        }
        ch->arrived.notify_all();
    }
}

long PassThru::CheckConnected() {
    return m_lost ? Fail(ERR_DEVICE_NOT_CONNECTED, kConnectionLost) : STATUS_NOERROR;
}

// The object's status is read right after its failed call, in the same thread.
long PassThru::DeviceFailed(const std::string& what, const zrBrivetLibObject& object) {
    const std::string status = StatusOf(object);
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    if (m_lost || !session || !session->SessionActive()) return Fail(ERR_DEVICE_NOT_CONNECTED, kConnectionLost);
    return Fail(ERR_FAILED, what + ": " + status);
}

void PassThru::Dispatch(const zrFrame& frame) {
    unsigned char type = 0, src = 0, number = 0;
    frame.GetFrameType(&type);
    frame.GetSrc(&src);
    frame.GetSrcChannel(&number);
    if (type != zrFrame::Data || (src != zrNode::Channel && src != zrNode::USDT)) return;
    zrDataFrame data;
    data = frame;
    unsigned char header = 0, context = 0;
    unsigned short length = 0;
    unsigned int stamp = 0;
    data.GetHeaderLength(&header);
    data.GetDataLength(&length);
    data.GetContext(&context);
    data.GetTimestamp(&stamp);
    m_clock.Observe(stamp);
    // CAN identifiers only: an 11-bit one in two bytes, a 29-bit one in four.
    if (header != zrcan::kStandardHeader && header != zrcan::kExtendedHeader) return;

    std::shared_ptr<Channel> target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, ch] : m_channels) {
            if (ch->number != number || !ch->bound) continue;
            // Transport messages go to the ISO 15765 channel, bus frames to the CAN channel.
            if ((src == zrNode::USDT) == ch->handler->ViaTransport()) target = ch;
        }
    }
    if (!target) return;
    // Only what the channel's protocol carries reaches the application's
    // PASSTHRU_MSG (the identifier as 4 bytes, then the data): anything longer
    // is dropped here, before a byte is copied.
    const size_t most = target->handler->MaxMessage();
    if (4 + size_t{length} > most) {
        const uint64_t dropped = ++target->dropped;
        m_log.Write(kLogError, "rx channel " + std::to_string(target->id) + ": dropped a message of " +
                                   std::to_string(4 + size_t{length}) + " bytes (the protocol carries at most " +
                                   std::to_string(most) + " bytes), " + std::to_string(dropped) + " dropped so far");
        return;
    }
    const bool echo = context == kTxContext || context == kPeriodicContext;
    if (echo && !target->loopback) return;
    Message m;
    m.timestamp = stamp;
    if (echo) m.rxStatus |= TX_MSG_TYPE;
    if (!target->handler->Decode(data, &m)) return;
    // A channel without CAN_ID_BOTH takes its own format only.
    if (!target->Takes((m.rxStatus & CAN_29BIT_ID) != 0)) return;
    if (target->handler->Filtered()) {
        std::shared_ptr<const std::vector<Channel::Filter>> filters;
        {
            std::lock_guard<std::mutex> lock(target->queueMutex);
            filters = target->rxFilters;
        }
        if (!Passes(filters.get(), m.data)) return;
    }
    // Logged before it is queued: a reader that has it finds it in the log.
    if (m_log.Wants(kLogData))
        m_log.Write(kLogData, "rx channel " + std::to_string(target->id) + " ts " + std::to_string(stamp) + ": " +
                                  HexBytes(m.data.data(), m.data.size()));
    target->Push(std::move(m));
}

}  // namespace j2534d
