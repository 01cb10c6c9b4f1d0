#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <zrbrivet/export.h>
#include <zrbrivet/file.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/node.h>
#include <zrbrivet/responder.h>
#include <zrbrivet/schedule.h>
#include <zrbrivet/status.h>
#include <zrbrivet/wait.h>

class zrChannel;

namespace zrbrivet::detail {
struct SessionState;
struct SessionAccess;
struct Outcome;
}  // namespace zrbrivet::detail

// One channel block of the device's configuration, numbers in host order and
// texts at their fixed wire width (zero padding included).
struct ZRBRIVET_API zrChannelInfo {
    unsigned short dataMaxLength = 0;
    unsigned short dataMinLength = 0;
    unsigned short extraMaxLength = 0;
    unsigned short extraMinLength = 0;
    unsigned int validHeaderLengths = 0;
    std::string name;      // 20 bytes
    std::string serial;    // 20 bytes
    std::string version;   // 8 bytes
    std::string security;  // 16 bytes
    unsigned char type = 0;
    unsigned char subtype = 0;
    unsigned char channelNumber = 0;
    unsigned char slot = 0;
};

// A receive notification: runs on a thread of its own, gets no frame.
typedef void (*zrRxCallback)();

// <windows.h> makes DeleteFile a macro for DeleteFileA or DeleteFileW. The member
// keeps its own name (the one the library exports) whichever header a program
// includes first, and a call that the macro has renamed reaches it through the
// A and W members.
#if defined(_WIN32)
#pragma push_macro("DeleteFile")
#undef DeleteFile
#endif

// One client's session with the device's server: a TCP connection, a receive
// thread that queues every frame the server sends, and the device description.
// The object outlives its sessions: after EndSession it can begin again.
class ZRBRIVET_API zrBrivet : public zrBrivetLibObject {
public:
    zrBrivet();
    ~zrBrivet();
    zrBrivet(const zrBrivet&) = delete;
    zrBrivet& operator=(const zrBrivet&) = delete;

    // Connects to host:port (a dotted IPv4 address or a host name), starts the
    // receive thread, registers with user and password and fetches the device's
    // configuration. source is the source byte of every frame the session sends.
    bool BeginSession(const std::string& host, const std::string& user, const std::string& password,
                      unsigned char source, unsigned short port);
    bool BeginSession(const char* host, const char* user, const char* password, unsigned char source,
                      unsigned short port);
    // Ends the session; queued frames stay readable unless flushQueue.
    bool EndSession(bool flushQueue);
    bool SessionActive() const;

    // Addresses the frame to the node and writes it to the connection.
    bool SendFrame(zrFrame* frame, const zrBrivetNode& node);

    // Takes the oldest queued non-response frame (plain zrFrame) or the oldest
    // frame of the object's own type, from any source.
    bool RecvFrame(zrFrame* frame, bool noWait);
    // Takes a frame from the node; id != 0 also matches the first body byte.
    bool RecvFrame(zrFrame* frame, const zrBrivetNode& node, unsigned char id, bool noWait);
    // Takes a frame of the object's type from the node whose body starts with match.
    bool RecvFrame(zrFrame* frame, const zrBrivetNode& node, unsigned char* match, unsigned char matchLength,
                   bool noWait);
    // Waiting receives for a program that consumes the session's traffic
    // (zrbrivet/wait.h): the frame RecvFrame(frame, noWait) would take, the
    // oldest queued one of the object's type (a plain zrFrame: any
    // non-response frame) from any source, or a wait of up to timeout ms for
    // one (0: none; zrWaitForever: no limit) that stop can end. How it ended is
    // the value returned; the session's status is not touched.
    zrWaitOutcome WaitFrame(zrFrame* frame, unsigned int timeout, zrWaitStop* stop = nullptr);
    // The same for frames from the node only.
    zrWaitOutcome WaitFrame(zrFrame* frame, const zrBrivetNode& node, unsigned int timeout,
                            zrWaitStop* stop = nullptr);
    // For a consumer that reads in batches: waits up to timeout ms until at
    // least count frames (of any kind) are queued, and takes none; Frame when
    // they are, otherwise as WaitFrame. A busy bus then wakes the consumer
    // once per batch rather than once per frame.
    zrWaitOutcome WaitQueued(size_t count, unsigned int timeout, zrWaitStop* stop = nullptr);
    // Offers the frames that arrive from now on to the listener (null: none
    // any more) before they are queued; frames queued already stay for the
    // receives. When it returns, no call of the listener it replaces is
    // running. The listener stays over the object's sessions until replaced.
    // Cannot fail; the session's status is not touched.
    void SetListener(zrFrameListener* listener);
    void FlushQueue();
    size_t QueueSize() const;
    // Wait limit for connect, send and response waits in milliseconds (default 500).
    bool SetTimeout(unsigned int milliseconds);

    // Channel enumeration: loads the first (next) channel record of the
    // session into a caller's channel; the end is status 14.
    bool GetFirstChannel(zrChannel* channel);
    bool GetNextChannel(zrChannel* channel);
    // Transport messages to and from the USDT service of a channel.
    bool SendFrame(zrUSDTFrame* frame, const zrChannel& channel);
    bool RecvFrame(zrUSDTFrame* frame, const zrChannel& channel);

    bool SetOnRx(zrRxCallback callback, unsigned char frameType);
    bool SetOnRx(zrRxCallback callback, unsigned char frameType, const zrBrivetNode& node);

    // ---- transmit schedules: run by the device's scheduler on their own.
    // Starts the schedule; the device's id goes into the object and a copy of
    // it is kept until the schedule ends. callback (may be null) runs once, on
    // a thread of its own, when the device reports that the schedule ended.
    bool StartSchedule(zrSchedule* schedule, zrScheduleCallback callback);
    bool StopSchedule(zrSchedule* schedule);
    // Replaces a message of the running schedule; selector, option and value
    // go to the device as given.
    bool ModifyScheduleEntry(zrSchedule* schedule, unsigned char selector, const zrDataFrame& frame,
                             unsigned char option, unsigned short value);
    // Ends every schedule of the device's scheduler; no callback runs.
    bool KillSchedules();
    // Whether a copy with the schedule's id is still kept; the device is not asked.
    bool ScheduleActive(zrSchedule* schedule) const;

    // ---- message responders: rules the device applies to a channel's traffic.
    bool AddResponder(zrResponder* responder);
    // A responder without a handle is refused (status 6): handle 0 would delete
    // every responder of the channel. KillResponders does that on purpose.
    bool DeleteResponder(zrResponder* responder);
    bool SetResponderActive(zrResponder* responder, bool active);
    bool ResponderPresent(zrResponder* responder, bool* present);
    // Deletes every responder of the channel (of channel 0 when null).
    bool KillResponders(zrChannel* channel);

    // ---- programs and files kept on the device.
    // Uploads the local file in blocks of 4095 bytes. modeFlags bit 0: upload
    // even when the device already holds it; bit 1: send the options with
    // target value 12, even for an executable.
    bool AddFile(zrFile* file, int modeFlags);
    bool DeleteFile(zrFile* file);
#if defined(_WIN32)
    bool DeleteFileA(zrFile* file) { return DeleteFile(file); }
    bool DeleteFileW(zrFile* file) { return DeleteFile(file); }
#endif
    bool StartProgram(zrFile* file, const std::string& arguments);
    bool StartProgram(zrFile* file, const char* arguments);
    bool StopProgram(zrFile* file);

    // ---- device clock: a 64-bit count, two big-endian words on the wire.
    bool GetTime(uint64_t* time);
    bool GetTime(uint32_t* high, uint32_t* low);
    // The device time divided by 100000.
    bool GetTime(int64_t* time);
    // The low 32 bits of the device time.
    bool GetTimestamp(uint32_t* timestamp);
    bool SetTime(uint64_t time);
    bool SetTime(uint32_t high, uint32_t low);
    // Sets the device time to time x 100000 (modulo 2^64).
    bool SetTime(int64_t time);
    // Replaces the low 32 bits of the device time, keeping the high word read first.
    bool SetTimestamp(uint32_t timestamp);

    // ---- identity of the session and the device, from the session's start.
    bool GetId(unsigned char* id) const;
    // Texts keep their wire width (20, 20, 8 bytes); into a buffer they are
    // copied like strncpy: zero-filled, not terminated when the text fills it.
    bool GetName(char* name, size_t size) const;
    bool GetName(std::string* name) const;
    bool GetSerial(char* serial, size_t size) const;
    bool GetSerial(std::string* serial) const;
    bool GetVersion(char* version, size_t size) const;
    bool GetVersion(std::string* version) const;

    // ---- server options.
    // Bit 0 goes to the server; bit 1 turns the connection's no-delay option on or off.
    bool SetCommOpt(unsigned char options);
    bool SetSortMode(unsigned char mode);
    bool EnableBroadcastRx(bool enable);

private:
    friend struct zrbrivet::detail::SessionAccess;

    // Sends one frame that expects no response.
    bool SendFrame(zrFrame* frame);
    // Takes the first queued frame that matches, or waits for one (flags: the
    // fields that may be any value).
    bool GetNextFrame(zrFrame* frame, bool noWait, unsigned char source, unsigned char sourceChannel,
                      const unsigned char* match, size_t matchLength, unsigned char flags);
    bool RegisterAndConfigure(const std::string& user, const std::string& password);
    void SetStatus(unsigned int code, const std::string& text);
    // Takes the outcome over as the session's status; true when it is success.
    bool Report(const zrbrivet::detail::Outcome& outcome);
    void SessionCleanup(bool fromReceiveThread);
    void EndFromReceiveThread();
    void EndAfterSendError(uint64_t generation);

    zrbrivet::detail::SessionState* m_state;

    // Context counter of session and service commands, shared by every session
    // of the process; each command takes the incremented value.
    static std::atomic<unsigned char> m_UID;
};

#if defined(_WIN32)
#pragma pop_macro("DeleteFile")
#endif
