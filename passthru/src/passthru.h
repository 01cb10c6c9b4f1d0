#pragma once
// The pass-thru device over a zrbrivet session: the one open device of the
// process, its channels (CAN and ISO 15765 on the device channel the J1962 pin
// settings name), their filters, periodic messages and receive queues. The
// exported functions forward here; tests drive it directly with their own
// settings source. Every call returns a J2534 status and leaves its text for
// LastError; nothing throws.
//
// The class is implemented by concern: device.cpp (open, close, the session,
// the receiving thread), channel.cpp (connect, disconnect, read, write),
// filters.cpp, periodic.cpp, config.cpp (PassThruIoctl), and one handler per
// protocol family in protocols/ with the table of protocol ids in
// protocols/table.cpp.

#include <j2534d/j2534.h>

#include "device_clock.h"
#include "log.h"
#include "net_reason.h"
#include "settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zrbrivet/wait.h>

class zrBrivet;
class zrBrivetLibObject;
class zrFrame;

namespace j2534d {

struct Channel;
struct Result;

// PassThruGetLastError hands over 79 characters and the NUL.
constexpr size_t kLastErrorMax = 79;

// A text cut to kLastErrorMax characters where it is longer: a path at its end
// keeps its last folders and the file ("the settings file is not a regular
// file: .../dravik/j2534d.conf"), any other text ends after a whole word with
// "...". Texts are written to fit; this bounds the names and paths inside them.
std::string FitLastError(const std::string& text);

class PassThru {
public:
    // Bounds the standard sets per channel.
    static constexpr size_t kMaxFilters = 10;  // pass and block filters together; flow control separately
    static constexpr size_t kMaxPeriodic = 10;
    // Received messages a channel keeps before the oldest are dropped.
    static constexpr size_t kRxQueueLimit = 4096;

    // probe names why a connection to the device's server failed (null: the
    // text says only that it failed).
    explicit PassThru(std::unique_ptr<SettingsSource> source, ConnectProbe probe = nullptr);
    ~PassThru();
    PassThru(const PassThru&) = delete;
    PassThru& operator=(const PassThru&) = delete;

    long Open(const void* name, unsigned long* deviceId);
    long Close(unsigned long deviceId);
    long Connect(unsigned long deviceId, unsigned long protocolId, unsigned long flags, unsigned long baudRate,
                 unsigned long* channelId);
    long Disconnect(unsigned long channelId);
    long ReadMsgs(unsigned long channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs, unsigned long timeout);
    long WriteMsgs(unsigned long channelId, const PASSTHRU_MSG* msgs, unsigned long* numMsgs, unsigned long timeout);
    long StartPeriodicMsg(unsigned long channelId, const PASSTHRU_MSG* msg, unsigned long* msgId,
                          unsigned long interval);
    long StopPeriodicMsg(unsigned long channelId, unsigned long msgId);
    long StartMsgFilter(unsigned long channelId, unsigned long type, const PASSTHRU_MSG* mask,
                        const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl, unsigned long* filterId);
    long StopMsgFilter(unsigned long channelId, unsigned long filterId);
    long SetProgrammingVoltage(unsigned long deviceId, unsigned long pin, unsigned long voltage);
    long ReadVersion(unsigned long deviceId, char* firmware, char* dll, char* api);
    long Ioctl(unsigned long id, unsigned long ioctlId, void* input, void* output);

    // The text of the calling thread's last call (at most kLastErrorMax characters).
    static std::string LastError();

    // Messages a channel has been given since it was connected, dropped ones
    // included (0 for an unknown channel): for tests and diagnostics.
    uint64_t Delivered(unsigned long channelId);
    // Received messages dropped as longer than the channel's protocol carries.
    uint64_t Dropped(unsigned long channelId);
    // Threads waiting in ReadMsgs on the channel.
    int Waiting(unsigned long channelId);

    // The log's file, for tests ("" while logging is off).
    std::string LogPath() const { return m_log.Path(); }

private:
    long Fail(long code, const std::string& text);
    long Fail(const Result& refusal);
    long Quiet(long code, const std::string& text);
    long Again(long code, const std::string& fitted);
    long Ok();
    std::shared_ptr<Channel> Find(unsigned long channelId);
    long CheckDevice(unsigned long deviceId);
    void Pump(zrBrivet* session);
    void Dispatch(const zrFrame& frame);
    // The receiving thread found the connection gone: every channel's readers learn it.
    void DeviceLost(const std::string& why);
    // ERR_DEVICE_NOT_CONNECTED once the connection is lost.
    long CheckConnected();
    // A device command failed: ERR_DEVICE_NOT_CONNECTED when the connection is
    // gone, else ERR_FAILED with what failed and the object's status.
    long DeviceFailed(const std::string& what, const zrBrivetLibObject& object);
    long GetConfig(Channel& ch, SCONFIG_LIST* list);
    long SetConfig(Channel& ch, SCONFIG_LIST* list);
    long ApplyRate(Channel& ch, unsigned long rate);
    long ApplyLoopback(Channel& ch, unsigned long on);
    long RebuildDeviceFilters(Channel& ch);
    long ApplyFlowControl(Channel& ch);
    long Claim(Channel& ch, unsigned char number, bool* shared);
    void Release(Channel& ch);
    long BindChannel(Channel& ch, unsigned char number, bool shared);
    long SetPins(Channel& ch, unsigned long pins);
    long StopAllPeriodic(Channel& ch);
    void Shutdown();

    long OpenFailed(long code, const std::string& text);
    std::string CannotBegin(const zrBrivet& session, const DeviceSettings& settings);

    std::unique_ptr<SettingsSource> m_source;
    ConnectProbe m_probe = nullptr;
    Log m_log;

    // Open, close and connect take m_life; lookups take m_mutex briefly.
    std::mutex m_life;
    mutable std::mutex m_mutex;
    std::unique_ptr<zrBrivet> m_session;
    unsigned long m_deviceId = 0;  // 0: closed
    unsigned long m_nextDeviceId = 1;
    unsigned long m_nextChannelId = 1;
    std::map<unsigned long, std::shared_ptr<Channel>> m_channels;
    // The device channels bound or being bound, and the channels that hold
    // each (at most one per protocol family).
    std::map<unsigned char, std::vector<const Channel*>> m_claims;
    std::string m_firmware;
    std::vector<uint32_t> m_settingsPins;
    // The session's channel walk has one cursor.
    std::mutex m_enumMutex;

    // The receiving thread waits for the session's frames until m_stopReceiving ends it.
    std::thread m_pump;
    zrWaitStop m_stopReceiving;
    // Set by the receiving thread when the connection to the device is lost.
    std::atomic<bool> m_lost{false};
    DeviceClock m_clock;
};

}  // namespace j2534d
