/*
 * Builds the byte images of schedule entries and of the schedule that carries them. An entry is a
 * header followed by one message body; a schedule is its own header followed by whole entries in
 * the order of the AddEntry calls. AddEntry copies the entry's bytes, so an entry must be complete
 * before it is added, and later changes to it do not reach the schedule.
 */
#include <zrbrivet/schedule.h>

#include <zrbrivet/channel.h>

#include <cstring>

#include "core/frame_access.h"
#include "core/wire.h"

namespace {
// Entry header offsets.
constexpr size_t kEntryDelay = 0;
constexpr size_t kEntryCount = 4;
constexpr size_t kEntryInterval = 8;
constexpr size_t kEntryChannel = 14;

// Schedule header offsets.
constexpr size_t kScheduleIterations = 0;
constexpr size_t kScheduleFlags = 7;
constexpr unsigned char kCritical = 0x01;
}  // namespace

// ---- zrScheduleEntry

zrScheduleEntry::zrScheduleEntry() : m_image{}, m_length(kHeaderSize) {}

bool zrScheduleEntry::SetDelay(uint32_t delay) {
    zrbrivet::wire::PutBe32(m_image + kEntryDelay, delay);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrScheduleEntry::SetCount(uint32_t count) {
    zrbrivet::wire::PutBe32(m_image + kEntryCount, count);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrScheduleEntry::SetInterval(uint32_t interval) {
    zrbrivet::wire::PutBe32(m_image + kEntryInterval, interval);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrScheduleEntry::SetChannelId(unsigned char nodeId) {
    // A refused 0 leaves the channel stored earlier in place.
    if (nodeId == 0) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Unable to determine channel Id: ");
        return false;
    }
    m_image[kEntryChannel] = nodeId;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrScheduleEntry::SetMsgFrame(const zrDataFrame& frame) {
    using zrbrivet::detail::FrameAccess;
    // A frame is at most 7192 bytes, so its body always fits behind the
    // 16-byte entry header.
    const size_t frameLength = FrameAccess::Length(frame);
    // Only the message behind the frame's header is kept. A frame no longer than its header gives
    // 0 here, where a plain unsigned subtraction could wrap to a huge copy length.
    const size_t n = frameLength > zrFrame::kHeaderSize ? frameLength - zrFrame::kHeaderSize : 0;
    std::memcpy(m_image + kHeaderSize, FrameAccess::Bytes(frame) + zrFrame::kHeaderSize, n);
    // Assigned, not added to: a second call replaces the message, and bytes left over from a
    // longer one lie beyond the length.
    m_length = kHeaderSize + n;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// ---- zrSchedule

zrSchedule::zrSchedule() : m_id(0), m_image{}, m_length(kHeaderSize), m_callback(nullptr) {}

bool zrSchedule::SetIterations(uint32_t iterations) {
    zrbrivet::wire::PutBe32(m_image + kScheduleIterations, iterations);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrSchedule::SetCritical(bool critical) {
    // Touches bit 0 only: clearing turns a flag byte of 0x05 into 0x04.
    if (critical)
        m_image[kScheduleFlags] |= kCritical;
    else
        m_image[kScheduleFlags] &= static_cast<unsigned char>(~kCritical);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrSchedule::AddEntry(const zrScheduleEntry& entry) {
    const size_t n = entry.Length();
    // Tested against the room left before anything is copied, so a refused entry leaves the
    // schedule unchanged.
    if (n > kImageSize - Length()) {
        SetLastOpStatus(zrStatus::InvalidParameter,
                        "Schedule entry does not fit into the schedule (" + std::to_string(kImageSize) +
                            " bytes): ");
        return false;
    }
    std::memcpy(m_image + Length(), entry.Buffer(), n);
    m_length += n;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Neither comparison holds for any pair, so a container ordered by them would treat all schedules
// as equivalent.
bool zrSchedule::operator<(const zrSchedule&) const { return false; }
bool zrSchedule::operator>(const zrSchedule&) const { return false; }

bool zrScheduleEntry::SetChannel(const zrChannel& channel) {
    unsigned char number = 0;
    channel.GetNodeId(&number);
    return SetChannelId(number);
}
