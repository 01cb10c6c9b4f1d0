/*
 * Keeps a node's session pointer, type and id, and defines how nodes and clients are copied and
 * moved. A copy points to the same session as its source, and a move is carried out as a copy, so
 * the moved-from object keeps its values. The loopback, filter and event-report calls here set
 * Unsupported and return false.
 */
#include <zrbrivet/node.h>

zrBrivetNode::zrBrivetNode() : m_session(nullptr), m_nodeType(0), m_nodeId(0) {}

zrBrivetNode::zrBrivetNode(const zrBrivetNode& other)
    : zrBrivetLibObject(other), m_session(other.m_session), m_nodeType(other.m_nodeType), m_nodeId(other.m_nodeId) {}

zrBrivetNode::zrBrivetNode(zrBrivetNode&& other) : zrBrivetNode(static_cast<const zrBrivetNode&>(other)) {}

zrBrivetNode& zrBrivetNode::operator=(const zrBrivetNode& other) {
    if (this != &other) {
        zrBrivetLibObject::operator=(other);
        m_session = other.m_session;
        m_nodeType = other.m_nodeType;
        m_nodeId = other.m_nodeId;
    }
    return *this;
}

// The cast picks the copy assignment, whose self-check also covers an object moved onto itself.
zrBrivetNode& zrBrivetNode::operator=(zrBrivetNode&& other) { return *this = static_cast<const zrBrivetNode&>(other); }

void zrBrivetNode::GetNodeType(unsigned char* v) const { *v = m_nodeType; }
void zrBrivetNode::GetNodeId(unsigned char* v) const { *v = m_nodeId; }
void zrBrivetNode::SetNodeType(unsigned char v) { m_nodeType = v; }
void zrBrivetNode::SetNodeId(unsigned char v) { m_nodeId = v; }

bool zrBrivetNode::EnableLoopback(bool) {
    SetLastOpStatus(zrStatus::Unsupported, "");
    return false;
}
bool zrBrivetNode::SetFilterMode(unsigned char) {
    SetLastOpStatus(zrStatus::Unsupported, "");
    return false;
}
bool zrBrivetNode::ReportAllEvents(bool) {
    SetLastOpStatus(zrStatus::Unsupported, "");
    return false;
}

zrClient::zrClient() { m_nodeType = zrNode::Client; }
// The type is copied from other, not set to Client again, so a type changed through SetNodeType
// carries over.
zrClient::zrClient(const zrClient& other) : zrBrivetNode(other) {}
zrClient::zrClient(zrClient&& other) : zrBrivetNode(other) {}
zrClient& zrClient::operator=(const zrClient& other) { zrBrivetNode::operator=(other); return *this; }
zrClient& zrClient::operator=(zrClient&& other) { zrBrivetNode::operator=(other); return *this; }
