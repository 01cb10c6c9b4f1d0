#pragma once

#include <zrbrivet/export.h>
#include <zrbrivet/status.h>

class zrBrivet;

// Anything a frame can be addressed to or received from: the node type is the
// destination code of frames sent to it, the node id their destination channel.
// The session pointer is not owned.
class ZRBRIVET_API zrBrivetNode : public zrBrivetLibObject {
public:
    zrBrivetNode();
    zrBrivetNode(const zrBrivetNode& other);
    zrBrivetNode(zrBrivetNode&& other);
    zrBrivetNode& operator=(const zrBrivetNode& other);
    zrBrivetNode& operator=(zrBrivetNode&& other);
    ~zrBrivetNode() = default;

    void GetNodeType(unsigned char* v) const;
    void GetNodeId(unsigned char* v) const;
    void SetNodeType(unsigned char v);
    void SetNodeId(unsigned char v);

    // On a plain node each reports status 3 ("unsupported") and returns false.
    virtual bool EnableLoopback(bool enable);
    virtual bool SetFilterMode(unsigned char mode);
    virtual bool ReportAllEvents(bool enable);

protected:
    friend class zrBrivet;

    zrBrivet* m_session;
    unsigned char m_nodeType;
    unsigned char m_nodeId;
};

// Another client of the same server, addressed by its client id as node id.
class ZRBRIVET_API zrClient : public zrBrivetNode {
public:
    zrClient();
    zrClient(const zrClient& other);
    zrClient(zrClient&& other);
    zrClient& operator=(const zrClient& other);
    zrClient& operator=(zrClient&& other);
    ~zrClient() = default;
};

// Node types (destination codes) in use.
namespace zrNode {
constexpr unsigned char Channel = 1;
constexpr unsigned char Server = 2;
constexpr unsigned char Client = 3;
constexpr unsigned char Scheduler = 0x10;
constexpr unsigned char Programs = 0x21;
constexpr unsigned char USDT = 0x22;
constexpr unsigned char BusLoad = 0x23;
constexpr unsigned char Responders = 0x26;
}  // namespace zrNode
