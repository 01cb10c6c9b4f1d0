#pragma once
// Nodes: one built from its type and id, and the address a node reports.
#include <zrbrivet/zrbrivet.h>

#include <ostream>

namespace zrtest {

inline zrBrivetNode Node(unsigned char type, unsigned char id) {
    zrBrivetNode n;
    n.SetNodeType(type);
    n.SetNodeId(id);
    return n;
}

struct NodeAddress {
    unsigned type = 0, id = 0;
    bool operator==(const NodeAddress&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const NodeAddress& a) {
    return os << "type " << a.type << " id " << a.id;
}

// The node's type and id as its getters report them (0xEE where a getter writes nothing).
inline NodeAddress AddressOf(const zrBrivetNode& n) {
    unsigned char type = 0xEE, id = 0xEE;
    n.GetNodeType(&type);
    n.GetNodeId(&id);
    return {type, id};
}

}  // namespace zrtest
