// Protocol id -> its handler: the protocols the device carries.
#include "protocols/protocol.h"

#include <algorithm>
#include <iterator>

namespace j2534d {

// The rows are a function-local static, built on the first call, so a returned row pointer stays
// valid for the rest of the program.
const ProtocolRow* FindProtocol(unsigned long id) {
    static const ProtocolRow kRows[] = {
        {CAN, false, &CanProtocol()},
        {ISO15765, false, &Iso15765Protocol()},
        {CAN_PS, true, &CanProtocol()},
        {ISO15765_PS, true, &Iso15765Protocol()},
    };
    const auto it = std::find_if(std::begin(kRows), std::end(kRows), [&](const ProtocolRow& r) { return r.id == id; });
    return it == std::end(kRows) ? nullptr : it;
}

}  // namespace j2534d

namespace j2534d {

bool IsCanRate(unsigned long rate) { return rate == 125000 || rate == 250000 || rate == 500000 || rate == 1000000; }

Result CheckTxFlagsWithin(unsigned long txFlags, unsigned long allowed, unsigned long index) {
    // With allowed 0x40 and txFlags 0x41 the mask leaves 0x01, so the message is refused; with
    // allowed 0 a single set bit is enough.
    if (txFlags & ~allowed)
        return Refuse(ERR_INVALID_FLAGS, "message " + std::to_string(index) + ": TxFlags 0x" +
                                             Hex32(static_cast<uint32_t>(txFlags)) + " hold bits this protocol does not use");
    return {};
}

Result CheckPassBlockFilter(const Channel& ch, const PASSTHRU_MSG& mask, const PASSTHRU_MSG* flowControl, size_t maxSize) {
    if (flowControl) return Refuse(ERR_INVALID_MSG, "pFlowControlMsg must be null for pass and block filters");
    // Only the mask is measured, because the generic checks have already made sure that the
    // pattern is equally long.
    if (mask.DataSize < 1 || mask.DataSize > maxSize) return Refuse(ERR_INVALID_MSG, "filter messages hold 1 to " + std::to_string(maxSize) + " bytes");
    // Flow control filters share the list but do not use up this limit. The count covers filters
    // already set, so reaching kMaxFilters means no room for one more.
    if (std::count_if(ch.filters.begin(), ch.filters.end(), [](const auto& x) { return x.type != FLOW_CONTROL_FILTER; }) >=
        static_cast<long>(PassThru::kMaxFilters))
        return Refuse(ERR_EXCEEDED_LIMIT, "10 pass and block filters are set already");
    return {};
}

}  // namespace j2534d
