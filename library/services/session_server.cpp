// The session-wide services of the device's server: the clock, the identity
// of the device and the session, and the server options.
#include <zrbrivet/session.h>

#include <algorithm>
#include <cstring>

#include "core/session_state.h"
#include "core/wire.h"
#include "services/service_command.h"

using zrbrivet::wire::Be32;
using zrbrivet::wire::PutBe32;
using zrbrivet::detail::RunServiceCommand;
using zrbrivet::detail::ServiceCommand;
using zrbrivet::detail::SessionAccess;

namespace {

// One-byte command ids that ServerCommand puts into a request; switching broadcast on and off uses
// two separate ids rather than one id with an argument.
constexpr unsigned char kCmdGetTime = 0x06;
constexpr unsigned char kCmdBroadcastOn = 0x09;
constexpr unsigned char kCmdBroadcastOff = 0x0A;
constexpr unsigned char kCmdSetTime = 0x0B;
constexpr unsigned char kCmdSetSort = 0x51;
constexpr unsigned char kCmdSetOption = 0x52;
// The int64_t clock overloads divide by this when reading and multiply by it when setting, so a
// remainder is lost: a raw time of 250000 reads as 2, and setting 2 sends 200000.
constexpr uint64_t kTimeFactor = 100000;
// Goes into the flags of the sort and broadcast commands only; the clock and option commands leave
// flags at its default.
constexpr unsigned char kAnySource = 2;

// Fills in the addressing, id and name. Payload, length, slow and flags stay at their defaults
// until the caller sets them.
ServiceCommand ServerCommand(unsigned char id, const char* name) {
    ServiceCommand c;
    c.dest = zrNode::Server;
    c.destChannel = 0;
    c.id = id;
    c.name = name;
    return c;
}

// strncpy: up to the first zero byte of the stored field (at most size bytes), then
// zeros to the end of the buffer; no terminator when the text fills the buffer.
void CopyText(const std::string& text, char* out, size_t size) {
    // A stored "AB", zero byte, "CD" has length 2 here, so an 8-byte buffer gets "AB" and six
    // zeros.
    const size_t length = static_cast<size_t>(std::find(text.begin(), text.end(), '\0') - text.begin());
    const size_t n = std::min(length, size);
    // The guards here and below keep a null out away from memcpy and memset when size is 0, which
    // the identity reads allow.
    if (n != 0) std::memcpy(out, text.data(), n);
    if (size > n) std::memset(out + n, 0, size - n);
}

}  // namespace

// ---- clock -----------------------------------------------------------------------

bool zrBrivet::GetTime(uint64_t* time) {
    // The session is tested before the pointer, so a null pointer on an inactive session reports
    // LibraryFailure, not InvalidParameter. The other overloads keep that order by testing their
    // pointers only while the session is active.
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    if (!time) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    zrRespFrame resp;
    if (!RunServiceCommand(*this, ServerCommand(kCmdGetTime, "GET_TIME"), &resp)) return false;
    unsigned char words[8];
    // The caller's value is written only once all eight bytes are there. The high word comes
    // first: 00 00 00 01 00 00 00 02 gives 0x100000002.
    if (!zrbrivet::detail::TakeResponseData(*this, resp, words, sizeof words, "GET_TIME")) return false;
    *time = (uint64_t{Be32(words)} << 32) | Be32(words + 4);
    return true;
}

bool zrBrivet::GetTime(uint32_t* high, uint32_t* low) {
    if (SessionActive() && (!high || !low)) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    // Reading into a local leaves both outputs untouched when the command fails.
    uint64_t t = 0;
    if (!GetTime(&t)) return false;
    *high = static_cast<uint32_t>(t >> 32);
    *low = static_cast<uint32_t>(t);
    return true;
}

bool zrBrivet::GetTime(int64_t* time) {
    if (SessionActive() && !time) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    uint64_t t = 0;
    if (!GetTime(&t)) return false;
    *time = static_cast<int64_t>(t / kTimeFactor);
    return true;
}

// Keeps only the low 32 bits of the raw time, so 0x123456789 gives 0x23456789 and the result wraps
// to zero after 0xFFFFFFFF.
bool zrBrivet::GetTimestamp(uint32_t* timestamp) {
    if (SessionActive() && !timestamp) {
        SetStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    uint64_t t = 0;
    if (!GetTime(&t)) return false;
    *timestamp = static_cast<uint32_t>(t);
    return true;
}

bool zrBrivet::SetTime(uint64_t time) {
    if (!SessionActive()) {
        SetStatus(zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    unsigned char words[8];
    PutBe32(words, static_cast<uint32_t>(time >> 32));
    PutBe32(words + 4, static_cast<uint32_t>(time));
    ServiceCommand c = ServerCommand(kCmdSetTime, "SET_TIME");
    // The command holds a pointer to this stack buffer, so words has to outlive the
    // RunServiceCommand call.
    c.data = words;
    c.length = sizeof words;
    c.slow = true;
    zrRespFrame resp;
    return RunServiceCommand(*this, c, &resp);
}

// high is widened before the shift, because shifting a 32-bit value by 32 is undefined.
bool zrBrivet::SetTime(uint32_t high, uint32_t low) { return SetTime((uint64_t{high} << 32) | low); }

// The multiplication is unsigned and wraps modulo 2^64; the largest time that fits is
// 184467440737095.
bool zrBrivet::SetTime(int64_t time) { return SetTime(static_cast<uint64_t>(time) * kTimeFactor); }

// Takes two commands: it reads the clock, replaces the low half and writes the whole back. With
// the clock at 0x100000005, a timestamp of 0x20 sets 0x100000020. If the read fails, nothing is
// set.
bool zrBrivet::SetTimestamp(uint32_t timestamp) {
    uint64_t t = 0;
    if (!GetTime(&t)) return false;
    return SetTime(static_cast<uint64_t>((t & ~uint64_t{0xFFFFFFFF}) | timestamp));
}

// ---- identity ----------------------------------------------------------------------

namespace {
// The identity reads report in the session like every other operation.
template <class Session, class Fn>
bool Identity(Session* self, bool valid, Fn&& read) {
    // The public reads are const, but recording a status and reaching the state take a non-const
    // session.
    auto& s = const_cast<zrBrivet&>(*self);
    if (!s.SessionActive()) {
        SessionAccess::SetStatus(s, zrStatus::LibraryFailure, "Session not active.");
        return false;
    }
    if (!valid) {
        SessionAccess::SetStatus(s, zrStatus::InvalidParameter, "");
        return false;
    }
    // Runs only after both checks, so the callbacks can write through the caller's pointer without
    // testing it again.
    read(SessionAccess::State(s));
    SessionAccess::SetStatus(s, zrStatus::OK, "");
    return true;
}
}  // namespace

bool zrBrivet::GetId(unsigned char* id) const {
    return Identity(this, id != nullptr, [&](zrbrivet::detail::SessionState& st) { *id = st.clientId; });
}

// A null buffer is accepted with size 0; nothing is copied and the call still succeeds.
bool zrBrivet::GetName(char* name, size_t size) const {
    return Identity(this, name != nullptr || size == 0,
                    [&](zrbrivet::detail::SessionState& st) { CopyText(st.deviceName, name, size); });
}

// Hands over the whole stored string, including anything after a zero byte, where the buffer form
// stops.
bool zrBrivet::GetName(std::string* name) const {
    return Identity(this, name != nullptr, [&](zrbrivet::detail::SessionState& st) { *name = st.deviceName; });
}

bool zrBrivet::GetSerial(char* serial, size_t size) const {
    return Identity(this, serial != nullptr || size == 0,
                    [&](zrbrivet::detail::SessionState& st) { CopyText(st.deviceSerial, serial, size); });
}

bool zrBrivet::GetSerial(std::string* serial) const {
    return Identity(this, serial != nullptr,
                    [&](zrbrivet::detail::SessionState& st) { *serial = st.deviceSerial; });
}

bool zrBrivet::GetVersion(char* version, size_t size) const {
    return Identity(this, version != nullptr || size == 0,
                    [&](zrbrivet::detail::SessionState& st) { CopyText(st.deviceVersion, version, size); });
}

bool zrBrivet::GetVersion(std::string* version) const {
    return Identity(this, version != nullptr,
                    [&](zrbrivet::detail::SessionState& st) { *version = st.deviceVersion; });
}

// ---- server options -------------------------------------------------------------------

bool zrBrivet::SetCommOpt(unsigned char options) {
    // Only bit 0 travels to the server; bit 1 sets TCP_NODELAY on the local socket. Options 0x02
    // therefore sends 0 and turns no-delay on.
    const unsigned char bit0 = options & 0x01;
    ServiceCommand c = ServerCommand(kCmdSetOption, "SERVER_SET_OPT");
    c.data = &bit0;
    c.length = 1;
    zrRespFrame resp;
    if (!RunServiceCommand(*this, c, &resp)) return false;
    // Loaded once, so the validity test and SetNoDelay use the same handle. The server has already
    // taken bit 0 by now, so a failure here leaves that half applied.
    const zrbrivet::platform::Socket s = m_state->socket.load();
    if (s == zrbrivet::platform::kInvalidSocket || !zrbrivet::platform::SetNoDelay(s, (options & 0x02) != 0)) {
        SetStatus(zrStatus::LibraryFailure, "setsockopt(TCP_NODELAY) failed");
        return false;
    }
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::SetSortMode(unsigned char mode) {
    ServiceCommand c = ServerCommand(kCmdSetSort, "SERVER_SET_SORT");
    c.data = &mode;
    c.length = 1;
    c.flags = kAnySource;
    zrRespFrame resp;
    return RunServiceCommand(*this, c, &resp);
}

bool zrBrivet::EnableBroadcastRx(bool enable) {
    ServiceCommand c = enable ? ServerCommand(kCmdBroadcastOn, "BCAST_ON") : ServerCommand(kCmdBroadcastOff, "BCAST_OFF");
    c.flags = kAnySource;
    zrRespFrame resp;
    return RunServiceCommand(*this, c, &resp);
}
