// Pass, block and flow control filters: the channel keeps them, the device
// applies pass and block filters to bus frames, the protocol's handler hands
// flow control filters to the device's transport.
#include "passthru.h"

#include "channel.h"
#include "protocols/protocol.h"

#include <zrbrivet/zrbrivet.h>

#include <algorithm>

namespace j2534d {

long PassThru::StartMsgFilter(unsigned long channelId, unsigned long type, const PASSTHRU_MSG* mask,
                              const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl, unsigned long* filterId) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!mask || !pattern || !filterId) return Fail(ERR_NULL_PARAMETER, "pMaskMsg, pPatternMsg or pFilterID is null");
    if (type != PASS_FILTER && type != BLOCK_FILTER && type != FLOW_CONTROL_FILTER)
        return Fail(ERR_FAILED, "filter type " + std::to_string(type) + " does not exist");
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (long rc = CheckConnected()) return rc;
    if (!ch->device) return Fail(ERR_PIN_INVALID, "set J1962_PINS before using a pin-selected channel");
    if (mask->ProtocolID != ch->protocol || pattern->ProtocolID != ch->protocol)
        return Fail(ERR_MSG_PROTOCOL_ID, "the filter messages are for another protocol");
    if (mask->DataSize != pattern->DataSize)
        return Fail(ERR_INVALID_MSG, "mask and pattern differ in length");
    Channel::Filter f;
    f.type = type;
    const Result checked = ch->handler->CheckFilter(*ch, type, *mask, *pattern, flowControl, &f);
    if (!checked.Ok()) return Fail(checked.code, checked.text);
    f.mask.assign(mask->Data, mask->Data + mask->DataSize);
    f.pattern.assign(pattern->Data, pattern->Data + pattern->DataSize);
    f.id = ch->nextFilterId++;
    ch->filters.push_back(f);
    const long rc = type == FLOW_CONTROL_FILTER ? ApplyFlowControl(*ch) : RebuildDeviceFilters(*ch);
    if (rc != STATUS_NOERROR) {
        ch->filters.pop_back();
        if (type != FLOW_CONTROL_FILTER) {
            std::lock_guard<std::mutex> lock(ch->queueMutex);
            auto kept = std::make_shared<std::vector<Channel::Filter>>(*ch->rxFilters);
            kept->pop_back();
            ch->rxFilters = std::move(kept);
        }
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
    if (long rc = CheckConnected()) return rc;
    const auto it = std::find_if(ch->filters.begin(), ch->filters.end(),
                                 [&](const Channel::Filter& f) { return f.id == filterId; });
    if (it == ch->filters.end()) return Fail(ERR_INVALID_FILTER_ID, "unknown filter id " + std::to_string(filterId));
    const bool flow = it->type == FLOW_CONTROL_FILTER;
    ch->filters.erase(it);
    const long rc = flow ? ApplyFlowControl(*ch) : RebuildDeviceFilters(*ch);
    return rc == STATUS_NOERROR ? Ok() : rc;
}

namespace {

bool Matches(const Channel::Filter& f, const std::vector<unsigned char>& data) {
    if (f.pattern.size() > data.size()) return false;
    for (size_t i = 0; i < f.pattern.size(); ++i)
        if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i])) return false;
    return true;
}

// The device's filter block that takes, of the frames in one format, those a
// filter over the application's message takes. The application's message
// holds the identifier in 4 bytes, an 11-bit frame in 2: the block compares
// from the frame's first byte what the filter compares from the message's
// third, once the two bytes an 11-bit message has as zeros can match. False
// when no frame of the format can match the filter.
bool DeviceBlock(const Channel::Filter& f, bool extended, zrFilterblock* block) {
    const size_t skip = extended ? 0 : 4 - zrcan::kStandardHeader;
    for (size_t i = 0; i < skip && i < f.pattern.size(); ++i)
        if (f.pattern[i] & f.mask[i]) return false;
    const size_t n = f.pattern.size() > skip ? f.pattern.size() - skip : 0;
    block->SetByteOffset(0);
    block->SetDataType(1);
    block->SetOperator(0);
    return block->SetValues(static_cast<unsigned short>(n), n ? f.pattern.data() + skip : nullptr,
                            n ? f.mask.data() + skip : nullptr);
}

}  // namespace

bool Passes(const std::vector<Channel::Filter>* filters, const std::vector<unsigned char>& data) {
    if (!filters) return false;
    bool pass = false;
    for (const auto& f : *filters) {
        if (!Matches(f, data)) continue;
        if (f.type == BLOCK_FILTER) return false;
        if (f.type == PASS_FILTER) pass = true;
    }
    return pass;
}

// The receiving thread applies the channel's pass and block filters to what
// the device lets through. The device applies the first active filter that
// matches, and its filters see a frame's bytes without its format: each filter
// goes to the device once per format the channel takes, and block filters go
// there first, but only on a channel that takes one format (on a CAN_ID_BOTH
// channel a block filter meant for one format could block frames of the
// other, so there the receiving thread alone applies it).
long PassThru::RebuildDeviceFilters(Channel& ch) {
    auto published = std::make_shared<std::vector<Channel::Filter>>();
    for (const auto& f : ch.filters)
        if (f.type == PASS_FILTER || f.type == BLOCK_FILTER) published->push_back(f);
    {
        std::lock_guard<std::mutex> lock(ch.queueMutex);
        ch.rxFilters = std::move(published);
    }
    for (auto& f : ch.deviceFilters) ch.device->DeleteFilter(f.get());
    ch.deviceFilters.clear();
    const bool both = (ch.flags & CAN_ID_BOTH) != 0;
    for (unsigned long type : {static_cast<unsigned long>(BLOCK_FILTER), static_cast<unsigned long>(PASS_FILTER)}) {
        if (type == BLOCK_FILTER && both) continue;
        for (const auto& f : ch.filters) {
            if (f.type != type) continue;
            for (bool extended : {false, true}) {
                if (!ch.Takes(extended)) continue;
                zrFilterblock block;
                if (!DeviceBlock(f, extended, &block)) continue;
                auto filter = std::make_unique<zrFilter>();
                filter->AddFilterblock(block);
                filter->SetAction(type == PASS_FILTER ? 1 : 0);
                if (!ch.device->AddFilter(filter.get()))
                    return DeviceFailed("the device refused the filter", *ch.device);
                ch.deviceFilters.push_back(std::move(filter));
            }
        }
    }
    return STATUS_NOERROR;
}

// The protocol's handler hands the flow control filters to the device.
long PassThru::ApplyFlowControl(Channel& ch) {
    const Result r = ch.handler->ApplyFlowControl(ch);
    return r.Ok() ? STATUS_NOERROR : Fail(r);
}

}  // namespace j2534d
