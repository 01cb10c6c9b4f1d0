// PassThruIoctl: GET_CONFIG and SET_CONFIG (the parameters every channel has
// here, the protocol's own through its handler), the buffer and list clears,
// J1962_PINS binding a pin-selected channel.
#include "passthru.h"

#include "channel.h"
#include "protocols/protocol.h"

#include <zrbrivet/zrbrivet.h>

#include <algorithm>
#include <optional>

namespace j2534d {

namespace {

// The number is padded to eight digits, so parameter 0x1E reads 0x0000001E in the text.
Result Unsupported(unsigned long parameter) {
    return Refuse(ERR_NOT_SUPPORTED, "parameter 0x" + Hex32(static_cast<uint32_t>(parameter)) + " does not apply to this channel");
}

// The ISO 15765 transport's parameters, named when another channel is given one.
const char* TransportParameterName(unsigned long parameter) {
    switch (parameter) {
        case ISO15765_BS: return "ISO15765_BS";
        case ISO15765_STMIN: return "ISO15765_STMIN";
        case ISO15765_WFT_MAX: return "ISO15765_WFT_MAX";
        case BS_TX: return "BS_TX";
        case STMIN_TX: return "STMIN_TX";
        // A null name makes SetConfig fall back to the general text of Unsupported.
        default: return nullptr;
    }
}

}  // namespace

long PassThru::Ioctl(unsigned long id, unsigned long ioctlId, void* input, void* output) {
    switch (ioctlId) {
        case READ_VBATT:
        case READ_PROG_VOLTAGE:
            // For these two the id is the device's, not a channel's, so they are answered before
            // any channel is looked up.
            if (long rc = CheckDevice(id)) return rc;
            if (!output) return Fail(ERR_NULL_PARAMETER, "pOutput is null");
            return Fail(ERR_NOT_SUPPORTED, ioctlId == READ_VBATT ? "the device does not measure the battery voltage"
                                                                  : "the device has no programming voltage supply");
        // The known codes only pass through here, so that an unknown one is refused as such even
        // when the channel id is wrong too. The second switch does the work.
        case GET_CONFIG:
        case SET_CONFIG:
        case CLEAR_TX_BUFFER:
        case CLEAR_RX_BUFFER:
        case CLEAR_PERIODIC_MSGS:
        case CLEAR_MSG_FILTERS:
        case FIVE_BAUD_INIT:
        case FAST_INIT:
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: break;
        default: return Fail(ERR_INVALID_IOCTL_ID, "IOCTL 0x" + Hex32(static_cast<uint32_t>(ioctlId)) + " does not exist");
    }
    // The shared pointer keeps the channel alive for this call even if the device is closed
    // meanwhile and drops it from its map.
    auto ch = Find(id);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(id));
    std::lock_guard<std::mutex> op(ch->op);
    // Closing sets gone under op, so it can happen between Find and the lock above; the channel
    // has to be checked again once op is held.
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    // Only what the library keeps itself works without the device.
    if (ioctlId != GET_CONFIG && ioctlId != CLEAR_RX_BUFFER && ioctlId != CLEAR_TX_BUFFER)
        if (long rc = CheckConnected()) return rc;
    switch (ioctlId) {
        case GET_CONFIG: return GetConfig(*ch, static_cast<SCONFIG_LIST*>(input));
        case SET_CONFIG: return SetConfig(*ch, static_cast<SCONFIG_LIST*>(input));
        case CLEAR_TX_BUFFER: return Ok();  // messages go to the device within PassThruWriteMsgs: none wait here
        case CLEAR_RX_BUFFER: {
            // The receiving thread fills the queue under queueMutex without taking op, so holding
            // op alone would not protect it. The overflow mark goes together with the messages it
            // was about.
            std::lock_guard<std::mutex> lock(ch->queueMutex);
            ch->queue.clear();
            ch->overflowed = false;
            return Ok();
        }
        case CLEAR_PERIODIC_MSGS: {
            const long rc = StopAllPeriodic(*ch);
            return rc == STATUS_NOERROR ? Ok() : rc;
        }
        case CLEAR_MSG_FILTERS: {
            // Without a device channel the filters exist only in the list, and there is nothing to
            // rebuild.
            if (!ch->device) {
                ch->filters.clear();
                return Ok();
            }
            // Read before the list is emptied, as afterwards nothing tells whether flow control
            // has to be applied again.
            const bool hadFlow = std::any_of(ch->filters.begin(), ch->filters.end(),
                                             [](const auto& f) { return f.type == FLOW_CONTROL_FILTER; });
            ch->filters.clear();
            long rc = RebuildDeviceFilters(*ch);
            if (rc == STATUS_NOERROR && hadFlow) rc = ApplyFlowControl(*ch);
            return rc == STATUS_NOERROR ? Ok() : rc;
        }
        // Reached by the codes the first switch knows but no case here serves, such as FAST_INIT,
        // and only after the channel and connection checks have passed.
        default:
            return Fail(ERR_NOT_SUPPORTED,
                        "IOCTL 0x" + Hex32(static_cast<uint32_t>(ioctlId)) + " does not apply to CAN or ISO15765");
    }
}

long PassThru::GetConfig(Channel& ch, SCONFIG_LIST* list) {
    // An empty list may come with a null ConfigPtr: it succeeds and does nothing.
    if (!list || (list->NumOfParams > 0 && !list->ConfigPtr)) return Fail(ERR_NULL_PARAMETER, "the SCONFIG_LIST is null");
    // The first refused parameter ends the call; values already written to earlier entries stay
    // there.
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& c = list->ConfigPtr[i];
        switch (c.Parameter) {
            case DATA_RATE: c.Value = ch.rate; break;
            case LOOPBACK: c.Value = ch.loopback ? 1 : 0; break;
            case J1962_PINS:
                if (!ch.pinSelected) return Fail(Unsupported(c.Parameter));
                // Reads 0 until SetPins has bound the channel.
                c.Value = ch.pins;
                break;
            default: {
                // No result means that the handler does not know the parameter; a result that is
                // not Ok means that it does but refuses, with its own code and text.
                const std::optional<Result> own = ch.handler->GetParameter(ch, c);
                if (!own) return Fail(Unsupported(c.Parameter));
                if (!own->Ok()) return Fail(*own);
            }
        }
    }
    return Ok();
}

// Every parameter of the list is processed: one that is refused does not keep
// the others from being applied. The call answers with the first refusal.
long PassThru::SetConfig(Channel& ch, SCONFIG_LIST* list) {
    if (!list || (list->NumOfParams > 0 && !list->ConfigPtr)) return Fail(ERR_NULL_PARAMETER, "the SCONFIG_LIST is null");
    // Each later failure overwrites LastError, so the first code and its text are kept aside. On
    // an unbound pin-selected channel, LOOPBACK = 2 followed by J1962_PINS = 0x1234 answers
    // ERR_INVALID_IOCTL_VALUE with the LOOPBACK text, although the pins were refused last.
    long first = STATUS_NOERROR;
    std::string firstText;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        const SCONFIG& c = list->ConfigPtr[i];
        long rc = STATUS_NOERROR;
        switch (c.Parameter) {
            case DATA_RATE:
                // Before the pins are set there is no device channel to command, so the value is
                // only stored. Entries run in list order: a rate placed after J1962_PINS in the
                // same list already goes to the device.
                if (!ch.device) {
                    ch.rate = c.Value;
                    break;
                }
                rc = ApplyRate(ch, c.Value);
                break;
            case LOOPBACK:
                if (!ch.device) {
                    if (c.Value > 1) rc = Fail(ERR_INVALID_IOCTL_VALUE, "LOOPBACK takes 0 or 1");
                    else ch.loopback = c.Value != 0;
                    break;
                }
                rc = ApplyLoopback(ch, c.Value);
                break;
            case J1962_PINS: rc = SetPins(ch, c.Value); break;
            default: {
                const std::optional<Result> own = ch.handler->SetParameter(ch, c);
                if (!own) {
                    const char* name = TransportParameterName(c.Parameter);
                    rc = Fail(name ? Refuse(ERR_NOT_SUPPORTED, std::string(name) + " applies to ISO15765 channels")
                                   : Unsupported(c.Parameter));
                } else if (!own->Ok()) {
                    rc = Fail(*own);
                }
            }
        }
        if (rc != STATUS_NOERROR && first == STATUS_NOERROR) {
            first = rc;
            firstText = LastError();
        }
    }
    return first == STATUS_NOERROR ? Ok() : Again(first, firstText);
}

// J1962_PINS of a pin-selected channel: the pin pair picks the device channel
// through the pin settings; a bound channel keeps its pins.
long PassThru::SetPins(Channel& ch, unsigned long pins) {
    if (!ch.pinSelected) return Fail(ERR_NOT_SUPPORTED, "J1962_PINS applies to pin-selected channels");
    PinPair pair;
    // The high byte is the first pin and the low byte the second: 0x060E is 0x06 and 0x0E, pins 6
    // and 14. The order counts, so 0x0E06 is refused.
    switch (pins) {
        case 0x060E: pair = kPins6_14; break;
        case 0x030B: pair = kPins3_11; break;
        case 0x0C0D: pair = kPins12_13; break;
        case 0x0109: pair = kPins1_9; break;
        default: return Fail(ERR_PIN_INVALID, "J1962 pins 0x" + Hex32(static_cast<uint32_t>(pins)) + " carry no CAN bus");
    }
    if (ch.device) {
        // Setting the same pins again succeeds without touching the device.
        if (pins == ch.pins) return STATUS_NOERROR;
        return Fail(ERR_CHANNEL_IN_USE, "the channel's pins are set already: disconnect to change them");
    }
    unsigned char number = 0;
    {
        // Opening the device writes the pin settings under m_mutex. The caller already holds op,
        // so m_mutex is taken inside op and held just for this read.
        std::lock_guard<std::mutex> lock(m_mutex);
        number = static_cast<unsigned char>(m_settingsPins[pair]);
    }
    if (number == 0) return Fail(ERR_PIN_INVALID, "no device channel is assigned to these pins");
    bool shared = false;
    // Claim also reports through shared whether the device channel is shared, which BindChannel
    // needs.
    if (long rc = Claim(ch, number, &shared)) return rc;
    const bool loopback = ch.loopback;
    if (long rc = BindChannel(ch, number, shared)) {
        // The claim is given back when binding fails. The pins are recorded only after success, so
        // GET_CONFIG does not report pins that were never bound.
        Release(ch);
        return rc;
    }
    ch.pins = pins;
    // A LOOPBACK set before the pins was only stored; now that there is a device channel it is
    // applied there, and its failure becomes the answer of the call.
    if (loopback) return ApplyLoopback(ch, 1);
    return STATUS_NOERROR;
}

}  // namespace j2534d
