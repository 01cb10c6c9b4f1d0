/*
 * Collects the options of a USDT registration and sends them to a channel's USDT service. The
 * setters just edit three option bytes, the identifier blocks and the extended-address list.
 * SetDataLink supplies session and channel number and must come before SetActive. SetActive(true)
 * then serialises the collected state and sends it, and SetActive(false) sends four zero bytes
 * instead. Option changes made while active reach the device only with a later activation.
 */
#include <zrbrivet/usdt.h>

#include <zrbrivet/channel.h>
#include <zrbrivet/session.h>

#include <cstring>

#include "core/transaction.h"
#include "core/wire.h"

namespace {
constexpr unsigned char kCmdUsdtRegister = 0xB0;

// Option byte 0.
constexpr unsigned char kRegister = 0x01;
// A two-bit field at bits 1 and 2, hence the shift by one in SetIdSize.
constexpr unsigned char kIdSizeMask = 0x06;
// Option byte 1.
constexpr unsigned char kLoopback = 0x11;
constexpr unsigned char kPadMask = 0x06;
constexpr unsigned char kEvent1 = 0x08;
// Option byte 2.
constexpr unsigned char kFilterField = 0x03;
// The two low bits of option byte 2 form one field: 0 is off, 01 belongs to filter mode 3 and 10
// to mode 4.
constexpr unsigned char kFilterField01 = 0x01;
constexpr unsigned char kFilterField10 = 0x02;
constexpr unsigned char kEvent4 = 0x04;
constexpr unsigned char kEvent5 = 0x08;

void SetBits(unsigned char& b, unsigned char bits, bool on) {
    if (on)
        b |= bits;
    else
        b &= static_cast<unsigned char>(~bits);
}
}  // namespace

// One counter for the whole process, passed by address to every registration command.
std::atomic<unsigned char> zrUSDT::m_UID{0};

// The defaults decode by the masks above: 0x0C is event 1 plus pad value 2, and 0x0D is events 4
// and 5 plus filter field 01.
zrUSDT::zrUSDT() : m_options{0x00, 0x0C, 0x0D}, m_blocks{}, m_blockPresent(0), m_active(false) {
    m_nodeType = zrNode::USDT;
}

// A copy takes over the active flag as well, so a copy of an active object refuses
// SetActive(true).
zrUSDT::zrUSDT(const zrUSDT& other) = default;
zrUSDT& zrUSDT::operator=(const zrUSDT& other) = default;
zrUSDT::~zrUSDT() = default;

// Only the two low bits of size count: 3 gives 0x06, and 4 wraps to 0. The other option bits are
// kept.
void zrUSDT::SetIdSize(unsigned char size) {
    m_options[0] = static_cast<unsigned char>((m_options[0] & ~kIdSizeMask) | ((size & 3) << 1));
}

void zrUSDT::SetPad(unsigned char pad) {
    m_options[1] = static_cast<unsigned char>((m_options[1] & ~kPadMask) | ((pad & 3) << 1));
}

// A nonzero first value fills or replaces the slot. A zero first value removes it, and removing an
// empty slot is an error.
bool zrUSDT::SetIdBlock(unsigned char slot, uint32_t first, uint32_t second, uint32_t third) {
    if (slot >= kIdBlockSlots) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // The 64-bit one is needed because slots from 32 up would not fit a shift of a plain int.
    const uint64_t bit = uint64_t{1} << slot;
    if (first != 0) {
        m_blocks[slot][0] = first;
        m_blocks[slot][1] = second;
        m_blocks[slot][2] = third;
        m_blocks[slot][3] = 0;
        m_blockPresent |= bit;
    } else if (m_blockPresent & bit) {
        m_blockPresent &= ~bit;
        std::memset(m_blocks[slot], 0, sizeof m_blocks[slot]);
    } else {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

void zrUSDT::SetExtAddrIds(const std::vector<uint32_t>& ids) { m_extAddrIds = ids; }

bool zrUSDT::ReportEvent(unsigned char eventId, bool on) {
    switch (eventId) {
        case 1:
            SetBits(m_options[1], kEvent1, on);
            break;
        case 4:
            SetBits(m_options[2], kEvent4, on);
            break;
        case 5:
            SetBits(m_options[2], kEvent5, on);
            break;
        // Event 255 is steered through the filter field. Switching on keeps a mode already chosen
        // and otherwise picks 10; switching off works from 10, is refused from 01 and changes
        // nothing when already off.
        case 255: {
            const unsigned char field = m_options[2] & kFilterField;
            if (on) {
                if (field == 0) m_options[2] |= kFilterField10;
            } else if (field == kFilterField10) {
                m_options[2] &= static_cast<unsigned char>(~kFilterField);
            } else if (field == kFilterField01) {
                SetLastOpStatus(zrStatus::Unsupported, "");
                return false;
            }
            break;
        }
        default:
            SetLastOpStatus(zrStatus::InvalidParameter, "");
            return false;
    }
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrUSDT::EnableLoopback(bool on) {
    SetBits(m_options[1], kLoopback, on);
    return true;
}

bool zrUSDT::SetFilterMode(unsigned char mode) {
    if (mode == 3) {
        m_options[2] = static_cast<unsigned char>((m_options[2] & ~kFilterField) | kFilterField01);
    } else if (mode == 4) {
        // With the field off, mode 4 leaves it off and still reports OK; ReportEvent(255, true)
        // later selects 10 by itself.
        if (m_options[2] & kFilterField)
            m_options[2] = static_cast<unsigned char>((m_options[2] & ~kFilterField) | kFilterField10);
    } else {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrUSDT::ReportAllEvents(bool on) {
    SetBits(m_options[1], kEvent1, on);
    SetBits(m_options[2], kEvent4 | kEvent5, on);
    // Field 01 is kept, because adding 10 to it would give the combination 11. Switching off
    // leaves the filter field alone.
    if (on && !(m_options[2] & kFilterField01)) m_options[2] |= kFilterField10;
    return true;
}

// Writes the option bytes, the identifier count, the identifiers and then the present blocks. Two
// identifiers and one block give 4 + 8 + 16 = 28 bytes. The body must offer kMaxRegistrationBody
// bytes.
bool zrUSDT::BuildRegistration(unsigned char* body, size_t* length) {
    // The count travels in the single byte body[3], so the limit must be checked before anything
    // is written.
    if (m_extAddrIds.size() > kMaxExtAddrIds) {
        SetLastOpStatus(zrStatus::InvalidParameter,
                        "More than 255 extended-address identifiers cannot be registered: ");
        return false;
    }
    m_options[0] |= kRegister;
    body[0] = m_options[0];
    body[1] = m_options[1];
    body[2] = m_options[2];
    body[3] = static_cast<unsigned char>(m_extAddrIds.size());
    size_t at = 4;
    for (uint32_t id : m_extAddrIds) {
        zrbrivet::wire::PutBe32(body + at, id);
        at += 4;
    }
    for (size_t slot = 0; slot < kIdBlockSlots; ++slot) {
        // Blocks go out in slot order with gaps closed up; neither slot numbers nor a block count
        // are sent.
        if (!(m_blockPresent & (uint64_t{1} << slot))) continue;
        for (uint32_t v : m_blocks[slot]) {
            zrbrivet::wire::PutBe32(body + at, v);
            at += 4;
        }
    }
    *length = at;
    return true;
}

bool zrUSDT::SetDataLink(const zrChannel& channel) {
    zrBrivet* session = nullptr;
    const bool bound = channel.GetBrivet(&session);
    // Stored before the checks, so a failed call also replaces the earlier session. The channel
    // number changes only on success.
    m_session = session;
    if (!bound) {
        CopyLastOpStatus(channel);
        return false;
    }
    unsigned char number = 0;
    channel.GetNodeId(&number);
    if (number == 0) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    m_nodeId = number;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrUSDT::SetActive(bool active) {
    if (m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    // The zero fill supplies the withdrawal body, and the vector has to live until RunCommand
    // returns because the command points into it.
    std::vector<unsigned char> body(kMaxRegistrationBody, 0);
    size_t length = 4;  // the withdrawal: 00 00 00 00
    if (!active) {
        if (!m_active) {
            SetLastOpStatus(zrStatus::InvalidParameter, "");
            return false;
        }
    } else {
        if (m_active) {
            SetLastOpStatus(zrStatus::Unsupported, "zrUSDT already active");
            return false;
        }
        if (!BuildRegistration(body.data(), &length)) return false;  // status set there; nothing sent
    }
    zrbrivet::detail::Command c;
    c.dest = zrNode::USDT;
    c.destChannel = m_nodeId;
    c.id = kCmdUsdtRegister;
    c.data = body.data();
    c.length = length;
    c.name = "USDT_REGISTER";
    c.contexts = &zrbrivet::detail::UsdtContexts();
    c.counter = &m_UID;
    c.reportOnRefusal = false;
    zrRespFrame response;
    const zrbrivet::detail::CommandResult result = zrbrivet::detail::RunCommand(*m_session, c, &response);
    // A withdrawal that was not sent leaves the registration in force; one
    // that was sent ends it, whatever came back.
    if (result.sent && !active) m_active = false;
    if (!result.outcome.Ok()) {
        SetLastOpStatus(result.outcome.code, result.outcome.text);
        return false;
    }
    // Set only after a good answer, so a failed activation can be tried again.
    if (active) m_active = true;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}
