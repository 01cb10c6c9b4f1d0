#pragma once
// The channel arguments of `brivet dump` in candump's syntax: CH[,FILTER]...
//
//   ID:MASK    a data frame passes when  received & MASK == ID & MASK
//   ID~MASK    a data frame passes when  received & MASK != ID & MASK
//   #MASK      events: event N is shown when bit N-1 of MASK is set
//              (#FFFFFFFF: every event, also those above 32)
//   j or J     the ID filters must all match (default: any one of them)
//
// ID and MASK are hex. An ID of eight digits is a 29-bit identifier and sets
// the extended-frame flag 80000000 in the filter's ID; any other length is an
// 11-bit identifier (at most 7FF). A received frame's value is its identifier,
// with the flag 80000000 when it is a 29-bit one (a four-byte header). So a
// MASK without bit 31 compares the identifier bits alone and takes both frame
// formats (7E8:7FF passes 11-bit 7E8 and 29-bit xxxxx7E8 alike); with bit 31
// it takes only the format of its ID (7E8:800007FF only 11-bit 7E8,
// 000007E8:9FFFFFFF only 29-bit 7E8). A frame whose header is no CAN
// identifier passes no ID filter. Without ID filters every data frame passes.
#include "frame_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

constexpr uint32_t kExtendedFlag = 0x80000000u;

struct CanFilter {
    uint32_t id = 0;    // with kExtendedFlag for an eight-digit ID
    uint32_t mask = 0;
    bool inverted = false;  // ~
    bool operator==(const CanFilter&) const = default;
};

// One channel argument of dump.
struct ChannelFilter {
    unsigned channel = 0;
    std::vector<CanFilter> filters;
    bool join = false;
    std::optional<uint32_t> events;  // #MASK
};

// Parses "1", "ch1", "1,7E8:7FF,7E0~7FF,#FFFFFFFF,j"; false with *error naming the part that is wrong.
bool ParseChannelFilter(std::string_view text, ChannelFilter* out, std::string* error);

// Whether a data frame with this header passes the channel's ID filters.
bool Passes(const ChannelFilter& filter, const std::vector<uint8_t>& header);
// Whether the event mask selects event id.
bool EventSelected(uint32_t mask, unsigned id);

// A filter the device can run: a pass filter of one block that compares the
// first bytes of the message (its header) with pattern under mask.
struct HeaderTest {
    std::vector<uint8_t> pattern, mask;
    bool operator==(const HeaderTest&) const = default;
};
// What the device can do for the channel's ID filters: the header tests of
// which a passing frame meets at least one. Every frame that passes the ID
// filters meets one of them (the host still applies the filters, which also
// sort out what a header test lets by, such as an 11-bit test meeting the
// first two bytes of a 29-bit header). None when the device cannot narrow the
// traffic: no filters, a filter that passes everything, or an inverted one
// among filters that any one may pass.
std::optional<std::vector<HeaderTest>> DeviceTests(const ChannelFilter& filter);

}  // namespace brivet
