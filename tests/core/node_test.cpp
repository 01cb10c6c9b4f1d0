/*
 * Checks the type, id and status that node objects hold without any connection being opened.
 * Setters and unsupported operations change a node, and the support helpers read the result back,
 * including after copies, moves and assignments.
 */
#include <zrbrivet/zrbrivet.h>

#include <gtest/gtest.h>

#include <string>

#include "support/node.h"
#include "support/status.h"

namespace {

using zrtest::AddressOf;
using zrtest::NodeAddress;
using zrtest::StatusText;

TEST(Node, DefaultNodeHasTypeAndIdZeroAndStatusOk) {
    zrBrivetNode n;
    EXPECT_EQ(AddressOf(n), (NodeAddress{0, 0}));
    unsigned int code = 1;
    EXPECT_EQ(StatusText(n, &code), "OK");
    EXPECT_EQ(code, 0u);
}

TEST(Node, ClientIsNodeTypeThreeAndTakesItsId) {
    zrClient c;
    c.SetNodeId(7);
    EXPECT_EQ(AddressOf(c), (NodeAddress{3, 7}));
}

TEST(Node, BaseVirtualOperationsAreUnsupported) {
    zrClient c;
    // Calling through the base reference still records the failure in the client itself, where it
    // is read next.
    zrBrivetNode& n = c;
    unsigned int code = 0;
    EXPECT_FALSE(n.EnableLoopback(true));
    EXPECT_EQ(StatusText(c, &code), "unsupported");
    EXPECT_EQ(code, 3u);
    c.SetNodeId(1);  // a plain store does not touch the status
    EXPECT_EQ(StatusText(c, &code), "unsupported");
    zrClient d;
    EXPECT_FALSE(d.SetFilterMode(1));
    EXPECT_EQ(StatusText(d, &code), "unsupported");
    zrClient e;
    EXPECT_FALSE(e.ReportAllEvents(true));
    EXPECT_EQ(StatusText(e, &code), "unsupported");
    EXPECT_EQ(code, 3u);
}

// A node whose status is set (through an unsupported call here) copies it.
TEST(Node, CopyAndMoveCarryStatusTypeAndId) {
    zrClient c;
    c.SetNodeId(42);
    c.EnableLoopback(false);
    zrClient copy(c);
    zrClient moved(std::move(c));
    zrClient assigned;
    assigned = copy;
    // The moved-from c is in the list on purpose: moving a client must leave its status, type and
    // id readable, just as copying does. Each object has to report code 3, id 42 and type 3.
    for (const zrClient* n : {&copy, &moved, &assigned, &c}) {
        unsigned int code = 0;
        unsigned char id = 0, type = 0;
        n->GetNodeId(&id);
        n->GetNodeType(&type);
        EXPECT_EQ(StatusText(*n, &code), "unsupported");
        EXPECT_EQ(code, 3u);
        EXPECT_EQ(id, 42);
        EXPECT_EQ(type, 3);
    }
}

}  // namespace
