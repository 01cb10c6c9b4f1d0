#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zrbrivet/export.h>
#include <zrbrivet/node.h>

class zrBrivet;
class zrChannel;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// <windows.h> makes ReportEvent a macro for ReportEventA or ReportEventW. The
// member keeps its own name (the one the library exports) whichever header a
// program includes first, and a call that the macro has renamed reaches it
// through the A and W members.
#if defined(_WIN32)
#pragma push_macro("ReportEvent")
#undef ReportEvent
#endif

// An ISO 15765 transport registration with a channel's USDT service (node
// type 0x22, node id = channel number): three option bytes, up to 64
// identifier blocks and a list of extended-address identifiers. Editing only
// changes the object; the registration reaches the device with SetActive.
class ZRBRIVET_API zrUSDT : public zrBrivetNode {
public:
    static constexpr size_t kIdBlockSlots = 64;
    static constexpr size_t kMaxExtAddrIds = 255;
    // Options, count, 255 identifiers and 64 blocks of four values.
    static constexpr size_t kMaxRegistrationBody = 4 + 4 * kMaxExtAddrIds + 16 * kIdBlockSlots;

    zrUSDT();
    zrUSDT(const zrUSDT& other);
    zrUSDT& operator=(const zrUSDT& other);
    ~zrUSDT();

    // Binds the registration to a channel and its session.
    // Provided with the channel class (needs the channel's session).
    bool SetDataLink(const zrChannel& channel);

    // Identifier size and padding codes: the two low bits are kept.
    void SetIdSize(unsigned char size);
    void SetPad(unsigned char pad);
    // Slot 0..63. A non-zero first value stores (first, second, third, 0);
    // a zero first value empties the slot (status 6 if it was empty).
    bool SetIdBlock(unsigned char slot, uint32_t first, uint32_t second, uint32_t third);
    // Replaces the list with a copy. A list longer than 255 is kept but
    // cannot be registered: SetActive (true) then refuses it.
    void SetExtAddrIds(const std::vector<uint32_t>& ids);
    // Events 1, 4, 5 and 255 (the filter-mode field) only.
    bool ReportEvent(unsigned char eventId, bool on);
#if defined(_WIN32)
    bool ReportEventA(unsigned char eventId, bool on) { return ReportEvent(eventId, on); }
    bool ReportEventW(unsigned char eventId, bool on) { return ReportEvent(eventId, on); }
#endif

    // These change the registration options only and send nothing.
    bool EnableLoopback(bool on) override;
    bool SetFilterMode(unsigned char mode) override;
    bool ReportAllEvents(bool on) override;

    // Sends the registration (true) or withdraws it (false).
    // Provided with the session's channel commands (needs a session).
    bool SetActive(bool active);

private:
    friend class zrBrivet;
    friend class zrChannel;
    friend struct zrbrivet::detail::BuilderAccess;

    // Sets the registration bit and writes the registration body into body
    // (at least kMaxRegistrationBody bytes); *length receives its size. More
    // than 255 extended-address identifiers: status 6, false, nothing changes.
    bool BuildRegistration(unsigned char* body, size_t* length);
    bool IsActive() const { return m_active; }
    void SetActiveFlag(bool active) { m_active = active; }

    // Context counter of all registrations, incremented before each use.
    static std::atomic<unsigned char> m_UID;

    unsigned char m_options[3];
    uint32_t m_blocks[kIdBlockSlots][4];
    uint64_t m_blockPresent;  // bit n: slot n holds a block
    std::vector<uint32_t> m_extAddrIds;
    bool m_active;
};

#if defined(_WIN32)
#pragma pop_macro("ReportEvent")
#endif
