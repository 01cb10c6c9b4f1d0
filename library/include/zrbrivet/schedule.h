#pragma once

#include <cstddef>
#include <cstdint>

#include <zrbrivet/export.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/status.h>

class zrBrivet;
class zrChannel;
class zrSchedule;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// Called once, on a thread of its own, when the device reports that a
// started schedule has ended by itself.
using zrScheduleCallback = void (*)();

// One message of a transmit schedule as its wire image: delay, count and
// interval (big-endian), two reserved bytes, the channel, a reserved byte,
// then the data frame's body.
class ZRBRIVET_API zrScheduleEntry : public zrBrivetLibObject {
public:
    static constexpr size_t kImageSize = 7200;
    static constexpr size_t kHeaderSize = 16;

    zrScheduleEntry();
    zrScheduleEntry(const zrScheduleEntry& other) = default;
    zrScheduleEntry(zrScheduleEntry&& other) = default;
    zrScheduleEntry& operator=(const zrScheduleEntry& other) = default;
    zrScheduleEntry& operator=(zrScheduleEntry&& other) = default;
    ~zrScheduleEntry() = default;

    bool SetDelay(uint32_t delay);
    bool SetCount(uint32_t count);
    bool SetInterval(uint32_t interval);
    // Stores the channel's node id; a node id of 0 is refused (status 6).
    // Provided with the channel class.
    bool SetChannel(const zrChannel& channel);
    // Copies the frame's bytes after its 8-byte header (padding included) as
    // the message, replacing an earlier one.
    bool SetMsgFrame(const zrDataFrame& frame);

private:
    friend class zrSchedule;
    friend class zrBrivet;
    friend class zrChannel;
    friend struct zrbrivet::detail::BuilderAccess;

    const unsigned char* Buffer() const { return m_image; }
    size_t Length() const { return static_cast<size_t>(m_length); }
    // The work of SetChannel once the channel's node id is known.
    bool SetChannelId(unsigned char nodeId);

    unsigned char m_image[kImageSize];
    uint64_t m_length;
};

// A transmit schedule as its wire image: iterations (big-endian), three
// reserved bytes, the flags byte (bit 0 critical), then the entries back to
// back. The id is the device's, set when the schedule is started.
class ZRBRIVET_API zrSchedule : public zrBrivetLibObject {
public:
    static constexpr size_t kImageSize = 7192;
    static constexpr size_t kHeaderSize = 8;

    zrSchedule();
    zrSchedule(const zrSchedule& other) = default;
    zrSchedule(zrSchedule&& other) = default;
    zrSchedule& operator=(const zrSchedule& other) = default;
    zrSchedule& operator=(zrSchedule&& other) = default;
    ~zrSchedule() = default;

    bool SetIterations(uint32_t iterations);
    bool SetCritical(bool critical);
    // Appends the entry's image. An entry that would pass the schedule's
    // image is refused with status 6 and nothing changes.
    bool AddEntry(const zrScheduleEntry& entry);
    // The device's id of the schedule once it has been started (0 before).
    void GetId(uint32_t* id) const { *id = m_id; }

    // Schedules have no order: both are false for any two schedules.
    bool operator<(const zrSchedule& other) const;
    bool operator>(const zrSchedule& other) const;

private:
    friend class zrBrivet;
    friend struct zrbrivet::detail::BuilderAccess;

    const unsigned char* Buffer() const { return m_image; }
    size_t Length() const { return static_cast<size_t>(m_length); }
    void SetId(uint32_t id) { m_id = id; }
    zrScheduleCallback GetCallback() const { return m_callback; }
    void SetCallback(zrScheduleCallback callback) { m_callback = callback; }

    uint32_t m_id;
    unsigned char m_image[kImageSize];
    uint64_t m_length;
    zrScheduleCallback m_callback;
};
