#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <zrbrivet/export.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/node.h>
#include <zrbrivet/status.h>

class zrChannel;

namespace zrbrivet::detail {
struct SessionState;
struct SessionAccess;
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

private:
    friend struct zrbrivet::detail::SessionAccess;

    bool SendFrame(zrFrame* frame);
    bool GetNextFrame(zrFrame* frame, bool noWait, unsigned char source, unsigned char sourceChannel,
                      const unsigned char* match, size_t matchLength, unsigned char flags);
    std::string GetRxThreadStatus();
    void SessionCleanup();
    bool SetOnRx(unsigned char nodeType, unsigned char nodeId, zrRxCallback callback, unsigned char frameType);
    void NotifyOnRx(unsigned char source, unsigned char sourceChannel, unsigned char frameType);
    bool RegisterAndConfigure(const std::string& user, const std::string& password);
    // One session or service command: sends it with the next context and waits
    // for its response. name is the command's name for the failure text.
    bool RunCommand(unsigned char dest, unsigned char destChannel, unsigned char id, const unsigned char* data,
                    size_t length, zrRespFrame* response, const char* name);

    void SetStatus(unsigned int code, const std::string& text);
    void SessionCleanup(bool fromReceiveThread);
    void JoinEndedReceiveThread();
    void ReceiveThread();
    void EndFromReceiveThread();
    void Deliver(const unsigned char* bytes, size_t length);
    void AppendRxStatus(const std::string& text);
    void EndAfterSendError(uint64_t generation);

    zrbrivet::detail::SessionState* m_state;

    // Context counter of session and service commands, shared by every session
    // of the process; each command takes the incremented value.
    static std::atomic<unsigned char> m_UID;
};
