/*
 * Holds one channel of a session: its identity, copied in by SetChannelInfo, and the operations
 * the device performs for it. Node id 0 marks an object that was not loaded yet, and the methods
 * refuse to work on it. Requests to the device pass through Command, which runs the exchange on
 * the session and stores the outcome as the channel's last status. Preset speeds and event types
 * are fetched on first need and kept until the next SetChannelInfo. The First/Next pairs walk
 * these lists and the header lengths with cursors stored in the object, so two walks over the same
 * list disturb each other.
 */
#include <zrbrivet/channel.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zrbrivet/session.h>

#include "core/transaction.h"
#include "core/wire.h"

// One counter shared by all zrChannel objects, lent to the commands that carry a context. Being
// atomic, it can be used from several threads without a data race.
std::atomic<unsigned char> zrChannel::m_UID{0};

namespace {

// Channel commands (destination 1).
constexpr unsigned char kCmdInit = 0x01;
constexpr unsigned char kCmdEventEnable = 0x04;
constexpr unsigned char kCmdEventDisable = 0x05;
constexpr unsigned char kCmdSetSpeed = 0x40;
constexpr unsigned char kCmdGetSpeed = 0x41;
constexpr unsigned char kCmdTxLoopOn = 0x45;
constexpr unsigned char kCmdTxLoopOff = 0x46;
constexpr unsigned char kCmdIOCtl = 0x47;
constexpr unsigned char kCmdAddFilter = 0x48;
constexpr unsigned char kCmdModifyFilter = 0x49;
constexpr unsigned char kCmdSetDefaultFilter = 0x4B;
constexpr unsigned char kCmdSetFilterMode = 0x4D;
constexpr unsigned char kCmdGetEventNames = 0x4F;
constexpr unsigned char kCmdGetSpeeds = 0x50;
// USDT service (0x22) and bus load monitoring service (0x23).
constexpr unsigned char kCmdUsdtRegister = 0xB0;
constexpr unsigned char kCmdBlmSetMode = 0xA0;
constexpr unsigned char kCmdBlmGetStats = 0xA3;

// This bounds what is read from an answer; the limit for data sent is zrCmdFrame::kMaxCmdData.
constexpr size_t kMaxResponseData = 7168;  // response data read from any answer

// The response data of an answer, at most 7168 bytes.
std::vector<unsigned char> ResponseData(const zrRespFrame& response) {
    // Allocated at the full limit because GetRespData fills a buffer of the caller's, then cut to
    // the bytes received. An answer without data gives an empty vector, so callers that read
    // data[0] test for that first.
    std::vector<unsigned char> data(kMaxResponseData);
    size_t got = 0;
    response.GetRespData(data.data(), data.size(), &got);
    data.resize(got);
    return data;
}

}  // namespace

zrChannel::zrChannel()
    : m_dataMaxLength(0),
      m_dataMinLength(0),
      m_extraMaxLength(0),
      m_extraMinLength(0),
      m_validHeaderLengths(0),
      m_headerLengthCursor(0),
      m_type(0),
      m_subtype(0),
      m_slot(0),
      m_eventTypeCursor(0),
      m_eventsLoaded(false),
      m_getSpeedIOCtl(0),
      m_setSpeedIOCtl(0),
      m_speedDataSize(0),
      m_presetSpeedCursor(0),
      m_speedsLoaded(false) {
    // The id stays 0, and the status InvalidChannel, until SetChannelInfo copies a record in.
    m_nodeType = zrNode::Channel;
    m_nodeId = 0;
    SetLastOpStatus(zrStatus::InvalidChannel, "");
}

zrChannel::~zrChannel() = default;

// ---- loading ----------------------------------------------------------------------

void zrChannel::SetChannelInfo(const zrChannelInfo& info, zrBrivet* session) {
    // The session is kept as a plain pointer and not owned, so it has to outlive the use of this
    // channel for commands.
    m_session = session;
    m_dataMaxLength = info.dataMaxLength;
    m_dataMinLength = info.dataMinLength;
    m_extraMaxLength = info.extraMaxLength;
    m_extraMinLength = info.extraMinLength;
    m_validHeaderLengths = info.validHeaderLengths;
    m_name = info.name;
    m_serial = info.serial;
    m_version = info.version;
    m_security = info.security;
    m_type = info.type;
    m_subtype = info.subtype;
    m_slot = info.slot;
    // CheckLoaded tests this number and Command sends it as the destination channel, so a record
    // with channel number 0 leaves the object unloaded.
    m_nodeId = info.channelNumber;
    // What was derived from the previous identity is fetched again on need.
    m_headerLengthCursor = 0;
    m_eventTypeCursor = 0;
    // The list has to be emptied together with its flag: GetEventsInfo appends, so old entries
    // would otherwise stay in front of the new ones.
    m_eventTypes.clear();
    m_eventsLoaded = false;
    m_getSpeedIOCtl = 0;
    m_setSpeedIOCtl = 0;
    m_speedDataSize = 0;
    m_presetSpeedCursor = 0;
    m_speedsLoaded = false;
    // GetSpeedsInfo appends as well. Leftover entries would also break the rule that the preset
    // with id n sits at index n - 1.
    m_presetSpeeds.clear();
}

bool zrChannel::GetBrivet(zrBrivet** session) const {
    // The session pointer is tested here, not the node id, because the pointer is what the caller
    // gets.
    if (m_session == nullptr) {
        Report(zrStatus::InvalidChannel, "");
        return false;
    }
    *session = m_session;
    Report(zrStatus::OK, "");
    return true;
}

// ---- identity -----------------------------------------------------------------------

void zrChannel::Report(unsigned int code, const std::string& text) const {
    // The getters are const towards the channel's identity, not its status.
    const_cast<zrChannel*>(this)->SetLastOpStatus(code, text);
}

// Looks at the node id only. Code that needs the device must test m_session too, as Command does.
bool zrChannel::CheckLoaded() const {
    if (m_nodeId == 0) {
        Report(zrStatus::InvalidChannel, "");
        return false;
    }
    return true;
}

// Copies at most size bytes and fills the rest of the buffer with zeros. "CAN1" into 8 bytes gives
// the 4 characters and 4 zeros; into 4 bytes it gives the characters with no terminating zero, so
// a caller that wants a C string needs one byte more than the text.
bool zrChannel::CopyText(const std::string& text, char* buffer, size_t size) const {
    if (!CheckLoaded()) return false;
    // A null buffer with size 0 passes: nothing is copied, and the call succeeds.
    if (buffer == nullptr && size != 0) {
        Report(zrStatus::InvalidParameter, "No buffer for the text: ");
        return false;
    }
    // strncpy: up to the first zero byte, then zeros to the end of the buffer.
    const size_t length = static_cast<size_t>(std::find(text.begin(), text.end(), '\0') - text.begin());
    const size_t n = std::min(size, length);
    if (n != 0) std::memcpy(buffer, text.data(), n);
    if (size > n) std::memset(buffer + n, 0, size - n);
    Report(zrStatus::OK, "");
    return true;
}

// Unlike CopyText, this hands over the whole stored string, including zero bytes that pad a
// fixed-width field. A caller that prints or compares it may have to cut it at the first zero.
bool zrChannel::AssignText(const std::string& text, std::string* out) const {
    if (!CheckLoaded()) return false;
    if (out == nullptr) {
        Report(zrStatus::InvalidParameter, "No string for the text: ");
        return false;
    }
    *out = text;
    Report(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetName(char* buffer, size_t size) const { return CopyText(m_name, buffer, size); }
bool zrChannel::GetName(std::string* text) const { return AssignText(m_name, text); }
bool zrChannel::GetSerial(char* buffer, size_t size) const { return CopyText(m_serial, buffer, size); }
bool zrChannel::GetSerial(std::string* text) const { return AssignText(m_serial, text); }
bool zrChannel::GetVersion(char* buffer, size_t size) const { return CopyText(m_version, buffer, size); }
bool zrChannel::GetVersion(std::string* text) const { return AssignText(m_version, text); }
bool zrChannel::GetSecurity(char* buffer, size_t size) const { return CopyText(m_security, buffer, size); }
bool zrChannel::GetSecurity(std::string* text) const { return AssignText(m_security, text); }

// Generates the getters for plain numbers. The checks come before the write, so a failed call
// leaves *out as it was.
#define ZR_CHANNEL_GETTER(Name, Type, Field)          \
    bool zrChannel::Name(Type* out) const {           \
        if (!CheckLoaded()) return false;             \
        if (out == nullptr) {                         \
            Report(zrStatus::InvalidParameter, "");   \
            return false;                             \
        }                                             \
        *out = Field;                                 \
        Report(zrStatus::OK, "");                     \
        return true;                                  \
    }

ZR_CHANNEL_GETTER(GetSlot, unsigned char, m_slot)
ZR_CHANNEL_GETTER(GetType, unsigned char, m_type)
ZR_CHANNEL_GETTER(GetSubtype, unsigned char, m_subtype)
ZR_CHANNEL_GETTER(GetDataMaxLen, unsigned short, m_dataMaxLength)
ZR_CHANNEL_GETTER(GetDataMinLen, unsigned short, m_dataMinLength)
ZR_CHANNEL_GETTER(GetExtraMaxLen, unsigned short, m_extraMaxLength)
ZR_CHANNEL_GETTER(GetExtraMinLen, unsigned short, m_extraMinLength)
#undef ZR_CHANNEL_GETTER

bool zrChannel::GetFirstValidHeaderLength(size_t* length) const {
    if (!CheckLoaded()) return false;
    // Besides reporting an empty list, this test guarantees that the search below finds a set bit
    // and ends.
    if (m_validHeaderLengths == 0) {
        Report(zrStatus::Unavailable, "");
        return false;
    }
    if (length == nullptr) {
        Report(zrStatus::InvalidParameter, "");
        return false;
    }
    // Bit n of the mask stands for header length n. With mask 0x14, bits 2 and 4 are set: this
    // call gives 2 and leaves the cursor at 3, the next call gives 4, and the one after that
    // reports Unavailable.
    size_t bit = 0;
    while (!(m_validHeaderLengths & (uint32_t{1} << bit))) ++bit;
    *length = bit;
    m_headerLengthCursor = bit + 1;
    Report(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetNextValidHeaderLength(size_t* length) const {
    if (!CheckLoaded()) return false;
    // The cursor is the next bit to look at, from 0 to 32. It starts at 0, so calling this without
    // GetFirstValidHeaderLength begins at the lowest length. The limit also keeps the shift below
    // within 32 bits.
    if (m_validHeaderLengths == 0 || m_headerLengthCursor > 31) {
        Report(zrStatus::Unavailable, "");
        return false;
    }
    if (length == nullptr) {
        Report(zrStatus::InvalidParameter, "");
        return false;
    }
    for (uint64_t bit = m_headerLengthCursor; bit <= 31; ++bit) {
        if (m_validHeaderLengths & (uint32_t{1} << bit)) {
            *length = static_cast<size_t>(bit);
            m_headerLengthCursor = bit + 1;
            Report(zrStatus::OK, "");
            return true;
        }
    }
    // Marks the walk as finished, so further calls stop at the test above until
    // GetFirstValidHeaderLength starts over.
    m_headerLengthCursor = 32;
    Report(zrStatus::Unavailable, "");
    return false;
}

// ---- the channel command ---------------------------------------------------------------

bool zrChannel::Command(unsigned char dest, unsigned char id, const unsigned char* body, size_t length,
                        bool withContext, zrRespFrame* response, const char* name) {
    // Tested here because several callers, such as Init, EnableLoopback and SetFilterMode, come
    // straight to Command without CheckLoaded.
    if (m_nodeId == 0 || m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    // An oversized body is refused before anything is sent, and the status names the command.
    if (length > zrCmdFrame::kMaxCmdData) {
        SetLastOpStatus(zrStatus::InvalidParameter,
                        std::string("CMD_") + name + ": command data longer than 7180 bytes; not sent");
        return false;
    }
    zrbrivet::detail::Command c;
    c.dest = dest;
    c.destChannel = m_nodeId;
    // Only the pointer to the body is stored. Callers pass addresses of their own locals or of a
    // filter's buffer, which must stay valid until RunCommand returns.
    c.id = id;
    c.data = body;
    c.length = length;
    c.name = name;
    // With a context, the command draws on the channel contexts and the shared counter.
    // GetSpeedsInfo and EnableUSDT are the callers that go without one.
    if (withContext) {
        c.contexts = &zrbrivet::detail::ChannelContexts();
        c.counter = &m_UID;
    } else {
        c.matchLength = 1;  // context 0, the response matched by command id alone
    }
    c.reportOnRefusal = false;
    const zrbrivet::detail::Outcome outcome = zrbrivet::detail::RunCommand(*m_session, c, response).outcome;
    // Outcome and text become the channel's status for success and failure alike, so methods that
    // return Command's result directly have no status to set.
    SetLastOpStatus(outcome.code, outcome.text);
    return outcome.Ok();
}

bool zrChannel::Init(unsigned char mode) {
    zrRespFrame response;
    return Command(zrNode::Channel, kCmdInit, &mode, 1, true, &response, "INIT");
}

// ---- speeds and IOCtl ------------------------------------------------------------------------

bool zrChannel::GetSpeedsInfo() {
    zrRespFrame response;
    // Asked for without a context, unlike the event names.
    if (!Command(zrNode::Channel, kCmdGetSpeeds, nullptr, 0, false, &response, "CARD_GET_SPEEDS")) return false;
    const std::vector<unsigned char> data = ResponseData(response);
    zrbrivet::wire::PresetSpeedsResult decoded = zrbrivet::wire::DecodePresetSpeeds(data.data(), data.size());
    // A list that cannot be decoded leaves m_speedsLoaded false and stores nothing, so the next
    // call that needs the speeds asks the device again.
    if (!decoded.speeds) {
        SetLastOpStatus(zrStatus::InvalidMessage, "CMD_CARD_GET_SPEEDS " + decoded.refusal);
        return false;
    }
    const zrbrivet::wire::PresetSpeeds& speeds = *decoded.speeds;
    m_setSpeedIOCtl = speeds.setSpeedIOCtl;
    m_getSpeedIOCtl = speeds.getSpeedIOCtl;
    m_speedDataSize = speeds.recordSize;
    for (size_t i = 0; i < speeds.presets.size(); ++i) {
        zrChannelSpeed preset;
        preset.SetIOCtlData(speeds.presets[i].data(), speeds.presets[i].size());
        // Ids count from 1 in list order: the first preset gets id 1 and the third id 3. SetSpeed
        // sends this id and GetSpeed turns it back into an index, while 0 is left to mean no
        // preset.
        preset.SetId(static_cast<unsigned char>(i + 1));
        m_presetSpeeds.push_back(preset);
    }
    // Set last, after codes, record size and presets are all in place. An empty list counts as
    // loaded too and is not fetched again.
    m_speedsLoaded = true;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetFirstPresetSpeed(zrChannelSpeed* speed) {
    if (!CheckLoaded()) return false;
    if (speed == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    if (!m_speedsLoaded && !GetSpeedsInfo()) return false;
    // Cursor 0 means that no walk is under way, otherwise it is the index of the next entry.
    // Resetting it before the empty test lets GetNextPresetSpeed come back here after an empty
    // list.
    m_presetSpeedCursor = 0;
    if (m_presetSpeeds.empty()) {
        SetLastOpStatus(zrStatus::Unavailable, "");
        return false;
    }
    *speed = m_presetSpeeds[0];
    m_presetSpeedCursor = 1;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetNextPresetSpeed(zrChannelSpeed* speed) {
    if (!CheckLoaded()) return false;
    // Without a walk under way, Next behaves as First, which also fetches the list if needed.
    if (m_presetSpeedCursor == 0) return GetFirstPresetSpeed(speed);
    if (speed == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // With 3 presets, First leaves the cursor at 1, two Next calls give indexes 1 and 2, and the
    // third finds 3 and ends the walk. The cursor stays there, so later calls report Unavailable
    // again.
    if (m_presetSpeedCursor >= m_presetSpeeds.size()) {
        SetLastOpStatus(zrStatus::Unavailable, "");
        return false;
    }
    *speed = m_presetSpeeds[static_cast<size_t>(m_presetSpeedCursor)];
    ++m_presetSpeedCursor;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetSpeed(zrChannelSpeed* speed) {
    if (!CheckLoaded()) return false;
    if (speed == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // The device answers with a preset id only, so the list has to be there to turn it into a
    // speed. This must precede the query below, because both set the channel's status.
    if (!m_speedsLoaded && !GetSpeedsInfo()) return false;
    zrRespFrame response;
    if (!Command(zrNode::Channel, kCmdGetSpeed, nullptr, 0, true, &response, "CARD_GET_SPEED")) return false;
    const std::vector<unsigned char> data = ResponseData(response);
    if (data.empty()) {
        SetLastOpStatus(zrStatus::InvalidMessage, "CMD_CARD_GET_SPEED answer without a preset id");
        return false;
    }
    const unsigned char id = data[0];
    // With 3 presets, ids 0 to 3 pass and 4 is refused; this keeps the index below inside the
    // list.
    if (id > m_presetSpeeds.size()) {
        SetLastOpStatus(zrStatus::InvalidMessage, "CMD_CARD_GET_SPEED answered preset " + std::to_string(id) +
                                                      " of a list of " + std::to_string(m_presetSpeeds.size()));
        return false;
    }
    // For id 0 there is no preset to copy: *speed keeps the caller's value and the call still
    // succeeds. A caller that must tell the cases apart can pass a fresh object and look at its
    // id.
    if (id != 0) *speed = m_presetSpeeds[id - 1u];
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Sends the preset id alone, not the IOCtl data in the object. The id is not compared with this
// channel's list, so the speed should come from this channel's own preset walk or from GetSpeed.
bool zrChannel::SetSpeed(const zrChannelSpeed& speed) {
    if (!CheckLoaded()) return false;
    unsigned char id = 0;
    speed.GetId(&id);
    // Id 0 belongs to no preset, since GetSpeedsInfo numbers them from 1.
    if (id == 0) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Preset speed object: ");
        return false;
    }
    zrRespFrame response;
    return Command(zrNode::Channel, kCmdSetSpeed, &id, 1, true, &response, "CARD_SET_SPEED");
}

bool zrChannel::GetGetSpeedIOCtl(uint32_t* code) {
    if (!CheckLoaded()) return false;
    if (code == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // One answer brings both IOCtl codes, the record size and the presets, so whichever method
    // needs one of them first fetches them for the others.
    if (!m_speedsLoaded && !GetSpeedsInfo()) return false;
    *code = m_getSpeedIOCtl;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetSetSpeedIOCtl(uint32_t* code) {
    if (!CheckLoaded()) return false;
    if (code == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    if (!m_speedsLoaded && !GetSpeedsInfo()) return false;
    *code = m_setSpeedIOCtl;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// The size is the return value itself, so 0 is also the answer for an unloaded channel or a failed
// fetch. In the unloaded case the last status is left unchanged.
size_t zrChannel::GetSpeedDataSize() {
    if (m_nodeId == 0) return 0;
    if (!m_speedsLoaded && !GetSpeedsInfo()) return 0;
    return m_speedDataSize;
}

bool zrChannel::IOCtl(uint32_t code, unsigned char* buffer, size_t size) {
    if (!CheckLoaded()) return false;
    if (buffer == nullptr && size != 0) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No buffer for the IOCtl data: ");
        return false;
    }
    // The code takes 4 bytes of the command data: 7180 - 4 = 7176 bytes remain for the caller.
    // Comparing this way round also avoids overflow in 4 + size for a huge size.
    if (size > zrCmdFrame::kMaxCmdData - 4) {
        SetLastOpStatus(zrStatus::InvalidParameter,
                        "IOCtl data longer than 7176 bytes does not fit one command; not sent");
        return false;
    }
    std::vector<unsigned char> body(4 + size);
    // The code goes first, high byte first, then the caller's data. Code 0x01020304 with 2 data
    // bytes makes a body of 6 bytes: 01 02 03 04 and the two.
    zrbrivet::wire::PutBe32(body.data(), code);
    if (size != 0) std::memcpy(body.data() + 4, buffer, size);
    zrRespFrame response;
    if (!Command(zrNode::Channel, kCmdIOCtl, body.data(), body.size(), true, &response, "CARD_IOCTL")) return false;
    size_t got = 0;
    // The buffer serves both ways: the answer is written over the data that was sent, up to size
    // bytes. The number of bytes received is not passed on.
    if (size != 0) response.GetRespData(buffer, size, &got);
    return true;
}

// ---- events and loopback --------------------------------------------------------------------

bool zrChannel::GetEventsInfo() {
    zrRespFrame response;
    if (!Command(zrNode::Channel, kCmdGetEventNames, nullptr, 0, true, &response, "CARD_GET_EVNAMES")) return false;
    const std::vector<unsigned char> data = ResponseData(response);
    for (const zrbrivet::wire::EventName& name : zrbrivet::wire::DecodeEventNames(data.data(), data.size())) {
        zrEventType type;
        type.SetId(name.id);
        type.SetMeaning(name.meaning);
        m_eventTypes.push_back(type);
    }
    // Set even when the device names no events, so an empty list is not requested again and
    // GetFirstEventType reports Unavailable.
    m_eventsLoaded = true;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetFirstEventType(zrEventType* type) {
    if (!CheckLoaded()) return false;
    if (type == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    if (!m_eventsLoaded && !GetEventsInfo()) return false;
    // This cursor follows the same scheme as the one for preset speeds: 0 before a walk, then the
    // index of the next entry.
    m_eventTypeCursor = 0;
    if (m_eventTypes.empty()) {
        SetLastOpStatus(zrStatus::Unavailable, "");
        return false;
    }
    *type = m_eventTypes[0];
    m_eventTypeCursor = 1;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::GetNextEventType(zrEventType* type) {
    if (!CheckLoaded()) return false;
    if (m_eventTypeCursor == 0) return GetFirstEventType(type);
    if (type == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // The cursor is not moved at the end, so repeated calls keep failing until GetFirstEventType
    // restarts the walk.
    if (m_eventTypeCursor >= m_eventTypes.size()) {
        SetLastOpStatus(zrStatus::Unavailable, "");
        return false;
    }
    *type = m_eventTypes[static_cast<size_t>(m_eventTypeCursor)];
    ++m_eventTypeCursor;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrChannel::ReportEventType(zrEventType type, bool enable) {
    if (!CheckLoaded()) return false;
    unsigned char id = type.GetId();
    // Id 0 would address all events, as ReportAllEvents does, so a type that was never filled in
    // must not get through here.
    if (id == 0) {
        SetLastOpStatus(zrStatus::InvalidParameter, "zrEventType: ");
        return false;
    }
    zrRespFrame response;
    return Command(zrNode::Channel, enable ? kCmdEventEnable : kCmdEventDisable, &id, 1, true, &response,
                   enable ? "EVENT_ENABLE" : "EVENT_DISABLE");
}

bool zrChannel::ReportAllEvents(bool enable) {
    // In place of a single event's id, 0 selects all of them.
    const unsigned char all = 0;
    zrRespFrame response;
    return Command(zrNode::Channel, enable ? kCmdEventEnable : kCmdEventDisable, &all, 1, true, &response,
                   enable ? "EVENT_ENABLE" : "EVENT_DISABLE");
}

bool zrChannel::EnableLoopback(bool on) {
    zrRespFrame response;
    // On and off are separate commands without a body; the choice lies in the command id alone.
    return Command(zrNode::Channel, on ? kCmdTxLoopOn : kCmdTxLoopOff, nullptr, 0, true, &response,
                   on ? "CARD_TX_LOOP_ON" : "CARD_TX_LOOP_OFF");
}

// ---- filters ----------------------------------------------------------------------------------

bool zrChannel::AddFilter(zrFilter* filter) {
    if (!CheckLoaded()) return false;
    // Command would notice a missing session too, but testing it here reports it ahead of any
    // complaint about the filter.
    if (m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (filter == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No filter: ");
        return false;
    }
    unsigned char handle = 0;
    filter->GetHandle(&handle);
    // A nonzero handle means the device already holds this filter. Adding it again would overwrite
    // the handle, and the first copy could no longer be modified or deleted through this object.
    if (handle != 0) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Filter is already on the device: ");
        return false;
    }
    // Same limit as in Command, tested earlier for a message that speaks of the filter.
    if (filter->Length() > zrCmdFrame::kMaxCmdData) {
        SetLastOpStatus(zrStatus::InvalidParameter,
                        "Filter image longer than 7180 bytes does not fit one command; not sent");
        return false;
    }
    zrRespFrame response;
    if (!Command(zrNode::Channel, kCmdAddFilter, filter->Buffer(), filter->Length(), true, &response,
                 "CARD_ADD_FILTER"))
        return false;
    const std::vector<unsigned char> data = ResponseData(response);
    if (data.empty()) {
        SetLastOpStatus(zrStatus::InvalidMessage, "CMD_CARD_ADD_FILTER answer without a handle");
        return false;
    }
    // The first answer byte is the device's handle for the filter. ModifyFilter and DeleteFilter
    // send it back to name the filter, so it is stored only after the device accepted the command.
    filter->SetHandle(data[0]);
    return true;
}

bool zrChannel::ModifyFilter(zrFilter* filter, unsigned char action) {
    if (!CheckLoaded()) return false;
    if (m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (filter == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No filter: ");
        return false;
    }
    // Action 0 is kept out because the same command deletes the filter with it; that goes through
    // DeleteFilter, which also resets the object.
    if (action != 1 && action != 2) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Filter modification action must be 1 or 2: ");
        return false;
    }
    unsigned char body[4] = {0, action, 0, 0};
    // Puts the handle into the first body byte. Handle 5 with action 2 sends 05 02 00 00.
    filter->GetHandle(&body[0]);
    zrRespFrame response;
    return Command(zrNode::Channel, kCmdModifyFilter, body, sizeof body, true, &response, "CARD_MODIFY_FILTER");
}

bool zrChannel::DeleteFilter(zrFilter* filter) {
    if (!CheckLoaded()) return false;
    if (m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    if (filter == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No filter: ");
        return false;
    }
    // Deletion is the modify command with action 0: handle 5 sends 05 00 00 00.
    unsigned char body[4] = {0, 0, 0, 0};
    filter->GetHandle(&body[0]);
    zrRespFrame response;
    if (!Command(zrNode::Channel, kCmdModifyFilter, body, sizeof body, true, &response, "CARD_MODIFY_FILTER"))
        return false;
    // Reached only when the command succeeded. After a failure the filter keeps its handle, so the
    // deletion can be tried again.
    filter->InitFilter();
    return true;
}

bool zrChannel::SetDefaultFilterAction(unsigned char action) {
    // No check is needed before this, as Command refuses an unloaded channel. The action is passed
    // on unexamined, so a bad value is for the device to refuse.
    zrRespFrame response;
    return Command(zrNode::Channel, kCmdSetDefaultFilter, &action, 1, true, &response, "CARD_SET_DEFAULT_FILTER");
}

bool zrChannel::SetFilterMode(unsigned char mode) {
    zrRespFrame response;
    return Command(zrNode::Channel, kCmdSetFilterMode, &mode, 1, true, &response, "CARD_SET_FILTER_MODE");
}

// ---- USDT ----------------------------------------------------------------------------------------

bool zrChannel::EnableUSDT(bool enable, unsigned char firstOption, unsigned char secondOption) {
    // Switching off sends four zeros and ignores both options. Switching on with options 2 and 3
    // sends 01 02 03 00.
    unsigned char body[4] = {0, 0, 0, 0};
    if (enable) {
        body[0] = 1;
        body[1] = firstOption;
        body[2] = secondOption;
    }
    zrRespFrame response;
    // Goes to the USDT node instead of the channel node, with this channel still as the
    // destination channel.
    return Command(zrNode::USDT, kCmdUsdtRegister, body, sizeof body, false, &response, "USDT_REGISTER");
}

// ---- bus load monitoring ------------------------------------------------------------------------------

bool zrChannel::SetBLMParams(uint32_t first, uint32_t second) {
    unsigned char body[8];
    // Both values travel high byte first: 1 and 256 become 00 00 00 01 00 00 01 00.
    zrbrivet::wire::PutBe32(body, first);
    zrbrivet::wire::PutBe32(body + 4, second);
    zrRespFrame response;
    return Command(zrNode::BusLoad, kCmdBlmSetMode, body, sizeof body, true, &response, "BLM_SET_MODE");
}

bool zrChannel::GetBLMStats(uint32_t* s1, uint16_t* s2, uint16_t* s3, uint16_t* s4, uint16_t* s5, uint32_t* s6,
                            uint32_t* s7, uint32_t* s8, uint32_t* s9, uint32_t* s10, uint32_t* s11) {
    if (!CheckLoaded()) return false;
    if (m_session == nullptr) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    // All eleven outputs are required, and this is settled before the device is asked.
    if (!s1 || !s2 || !s3 || !s4 || !s5 || !s6 || !s7 || !s8 || !s9 || !s10 || !s11) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Every statistics output is needed: ");
        return false;
    }
    zrRespFrame response;
    if (!Command(zrNode::BusLoad, kCmdBlmGetStats, nullptr, 0, true, &response, "BLM_GET_STATS")) return false;
    const std::vector<unsigned char> d = ResponseData(response);
    const std::optional<zrbrivet::wire::BusLoadStats> stats = zrbrivet::wire::DecodeBusLoadStats(d.data(), d.size());
    // The answer holds one 4-byte value, four 2-byte values and six 4-byte values: 4 + 8 + 24 = 36
    // bytes. The outputs are written only after decoding succeeded, so a failed call leaves all of
    // them as they were.
    if (!stats) {
        SetLastOpStatus(zrStatus::InvalidMessage, "CMD_BLM_GET_STATS answer of " + std::to_string(d.size()) +
                                                      " bytes, 36 expected");
        return false;
    }
    *s1 = stats->s1;
    *s2 = stats->s2;
    *s3 = stats->s3;
    *s4 = stats->s4;
    *s5 = stats->s5;
    *s6 = stats->s6;
    *s7 = stats->s7;
    *s8 = stats->s8;
    *s9 = stats->s9;
    *s10 = stats->s10;
    *s11 = stats->s11;
    return true;
}
