/*
 * Builds a responder's byte image in place: a header, then filter blocks, then response frames,
 * each appended at the current length while a header count rises. The handle and the header's
 * old-handle byte together decide whether the responder counts as installed, and while it does,
 * adding parts or changing the action or channel is refused. SetReplacement reopens an installed
 * responder by recording its handle as the old one. Storing a handle and clearing the old one
 * closes it again.
 */
#include <zrbrivet/responder.h>

#include <zrbrivet/channel.h>

#include <cstring>

#include "core/frame_access.h"
#include "core/wire.h"

namespace {
// Header offsets.
constexpr size_t kFlags = 0;
constexpr size_t kBlockCount = 1;
constexpr size_t kFrameCount = 2;
constexpr size_t kOldHandle = 3;
constexpr size_t kAction = 4;
constexpr size_t kActionValue = 6;

const char* const kLoaded = "Cannot modify - responder already loaded in brivet.";
}  // namespace

zrResponder::zrResponder() : m_image{}, m_length(kHeaderSize), m_handle(0), m_channelId(0) {
    // The rest of the image starts at zero: no blocks, no frames and no old handle.
    m_image[kFlags] = kFlagActive;
}

// The handle alone does not decide: after SetReplacement it is still set, but the nonzero old
// handle makes this false so that the image can be rebuilt.
bool zrResponder::IsInstalled() const { return m_handle != 0 && m_image[kOldHandle] == 0; }

bool zrResponder::AddFilterblock(const zrFilterblock& block) {
    if (IsInstalled()) {
        SetLastOpStatus(zrStatus::Unsupported, kLoaded);
        return false;
    }
    // The header fields used here hold counts, not offsets, so a block appended behind a frame
    // would break the blocks-then-frames order.
    if (m_image[kFrameCount] != 0) {
        SetLastOpStatus(zrStatus::Unsupported, "Cannot add Filter Block after Response Block(s) added.");
        return false;
    }
    if (m_image[kBlockCount] >= kMaxFilterblocks) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Responder already holds 255 Filter Blocks: ");
        return false;
    }
    const size_t n = block.Length();
    // Compares with the room left instead of adding n to the length, so a huge n cannot overflow
    // the sum.
    if (n > kImageSize - Length()) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Filter Block does not fit into the responder: ");
        return false;
    }
    std::memcpy(m_image + Length(), block.Buffer(), n);
    m_length += n;
    ++m_image[kBlockCount];
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::AddResponseFrame(const zrFrame& frame) {
    using zrbrivet::detail::FrameAccess;
    if (IsInstalled()) {
        SetLastOpStatus(zrStatus::LibraryFailure, kLoaded);
        return false;
    }
    // The count is one byte; without this limit a 256th frame would wrap it to 0.
    if (m_image[kFrameCount] >= kMaxResponseFrames) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Responder already holds 255 response frames: ");
        return false;
    }
    const size_t n = FrameAccess::Length(frame);
    if (n > kImageSize - Length()) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Response frame does not fit into the responder: ");
        return false;
    }
    std::memcpy(m_image + Length(), FrameAccess::Bytes(frame), n);
    m_length += n;
    ++m_image[kFrameCount];
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::SetAction(unsigned char action) {
    if (IsInstalled()) {
        SetLastOpStatus(zrStatus::LibraryFailure, kLoaded);
        return false;
    }
    m_image[kAction] = action;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::SetActionValue(unsigned short value) {
    if (IsInstalled()) {
        SetLastOpStatus(zrStatus::LibraryFailure, kLoaded);
        return false;
    }
    zrbrivet::wire::PutBe16(m_image + kActionValue, value);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::SetChannelId(unsigned char nodeId) {
    if (IsInstalled()) {
        SetLastOpStatus(zrStatus::Unsupported, std::string(kLoaded) + " ");
        return false;
    }
    // Stored before the check, so a refused 0 also replaces the channel set earlier.
    m_channelId = nodeId;
    if (nodeId == 0) {
        SetLastOpStatus(zrStatus::InvalidChannel, "");
        return false;
    }
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::SetReplacement() {
    if (!IsInstalled()) {
        SetLastOpStatus(zrStatus::LibraryFailure, "Cannot replace - responder has not been sent to brivet.");
        return false;
    }
    // With handle 5 the old handle becomes 5 and IsInstalled turns false. Flags, action, action
    // value and channel are kept, but the blocks and frames must be added again.
    m_image[kOldHandle] = m_handle;
    m_image[kBlockCount] = 0;
    m_image[kFrameCount] = 0;
    m_length = kHeaderSize;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Changes only the local image, works in any state and leaves the last status alone.
void zrResponder::SetActiveFlag(bool active) { m_image[kFlags] = active ? kFlagActive : 0x00; }

bool zrResponder::GetHandle(unsigned char* handle) {
    *handle = m_handle;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::SetHandle(unsigned char handle) {
    m_handle = handle;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::GetOldHandle(unsigned char* oldHandle) {
    *oldHandle = m_image[kOldHandle];
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// After a replacement, IsInstalled stays false until this has run, even when a new handle is
// stored.
bool zrResponder::ClearOldHandle() {
    m_image[kOldHandle] = 0;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::GetChannelId(unsigned char* channelId) {
    *channelId = m_channelId;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrResponder::SetChannel(const zrChannel& channel) {
    unsigned char number = 0;
    // If the channel leaves number at 0, SetChannelId fails with InvalidChannel.
    channel.GetNodeId(&number);
    return SetChannelId(number);
}

bool zrResponder::SetChannel(const zrChannel* channel) {
    if (channel == nullptr) {
        SetLastOpStatus(zrStatus::InvalidParameter, "No channel: ");
        return false;
    }
    return SetChannel(*channel);
}
