#pragma once

#include <cstddef>
#include <cstdint>

#include <zrbrivet/export.h>
#include <zrbrivet/filter.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/status.h>

class zrBrivet;
class zrChannel;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// A message responder as its wire image: an 8-byte header (flags, filter
// block count, response frame count, old handle, action, reserved, action
// value), its filter blocks, then its response frames as whole frames.
//
// States: new (handle 0), installed (handle H, old handle 0: not editable),
// replacing (handle H, old handle H: editable, installs in place of H).
class ZRBRIVET_API zrResponder : public zrBrivetLibObject {
public:
    static constexpr size_t kImageSize = 7196;
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kMaxFilterblocks = 255;
    static constexpr size_t kMaxResponseFrames = 255;
    static constexpr unsigned char kFlagActive = 0x02;

    zrResponder();
    zrResponder(const zrResponder& other) = default;
    zrResponder& operator=(const zrResponder& other) = default;
    ~zrResponder() = default;

    // All filter blocks come before the first response frame. An addition
    // that would pass the image, or a 256th block or frame, is refused with
    // status 6 and nothing changes.
    bool AddFilterblock(const zrFilterblock& block);
    bool AddResponseFrame(const zrFrame& frame);
    bool SetAction(unsigned char action);
    bool SetActionValue(unsigned short value);
    // Store the channel's node id as the responder's channel.
    // Provided with the channel class.
    bool SetChannel(const zrChannel& channel);
    bool SetChannel(const zrChannel* channel);
    // Turns an installed responder into its replacement under construction:
    // the old handle becomes the handle, blocks and frames are dropped.
    bool SetReplacement();

private:
    friend class zrBrivet;
    friend class zrChannel;
    friend struct zrbrivet::detail::BuilderAccess;

    const unsigned char* Buffer() const { return m_image; }
    size_t Length() const { return static_cast<size_t>(m_length); }
    bool GetHandle(unsigned char* handle);
    bool SetHandle(unsigned char handle);
    bool GetOldHandle(unsigned char* oldHandle);
    bool ClearOldHandle();
    bool GetChannelId(unsigned char* channelId);

    // Handle set and no old handle: on the device, not editable.
    bool IsInstalled() const;
    // The flags byte sent with the next addition: 0x02 on, 0x00 off.
    void SetActiveFlag(bool active);
    // The work of SetChannel once the channel's node id is known.
    bool SetChannelId(unsigned char nodeId);

    unsigned char m_image[kImageSize];
    uint64_t m_length;
    unsigned char m_handle;
    unsigned char m_channelId;
};
