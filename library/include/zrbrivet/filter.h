#pragma once

#include <cstddef>
#include <cstdint>

#include <zrbrivet/export.h>
#include <zrbrivet/status.h>

class zrBrivet;
class zrChannel;
class zrFilter;
class zrResponder;
namespace zrbrivet::detail {
struct BuilderAccess;
}

// One field test of a device-side filter or message responder, kept as its
// wire image: an 8-byte header (byte offset, field length L, data type,
// operator, reserved) then the pattern, the mask (written for operator 0
// only) and padding to a multiple of 4. Numbers are big-endian.
class ZRBRIVET_API zrFilterblock : public zrBrivetLibObject {
public:
    static constexpr size_t kImageSize = 7196;
    static constexpr size_t kHeaderSize = 8;
    // The largest L whose pattern and mask fit the image: 8 + 2 * 3594 = 7196.
    static constexpr size_t kMaxFieldLength = (kImageSize - kHeaderSize) / 2;

    zrFilterblock();
    zrFilterblock(const zrFilterblock& other);
    zrFilterblock& operator=(const zrFilterblock& other);
    ~zrFilterblock() = default;

    bool SetByteOffset(unsigned short offset);
    bool SetDataType(unsigned char type);
    bool SetOperator(unsigned char op);
    // Stores L, the L pattern bytes and, when the operator is 0, the L mask
    // bytes; the block's length becomes 8 + 2L rounded up to a multiple of 4.
    // Before SetOperator: status 3, false. L above 3594, or a missing pattern
    // (or mask for operator 0) with L above 0: status 6, false. A refused call
    // changes nothing.
    bool SetValues(unsigned short length, const unsigned char* pattern, const unsigned char* mask);

private:
    friend class zrFilter;
    friend class zrResponder;
    friend class zrBrivet;
    friend struct zrbrivet::detail::BuilderAccess;

    const unsigned char* Buffer() const { return m_image; }
    size_t Length() const { return static_cast<size_t>(m_length); }

    unsigned char m_image[kImageSize];
    uint64_t m_length;
    bool m_operatorSet;
};

// A device-side filter: an 8-byte header (flags, block count, reserved) and
// its filter blocks back to back. The image is the body that adds the filter
// on a channel; the handle is the device's name for it once added.
class ZRBRIVET_API zrFilter : public zrBrivetLibObject {
public:
    static constexpr size_t kImageSize = 7196;
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kMaxBlocks = 255;

    static constexpr unsigned char kFlagAction = 0x01;
    static constexpr unsigned char kFlagActive = 0x02;
    static constexpr unsigned char kFlagLogicalOp = 0x04;

    zrFilter();
    zrFilter(const zrFilter& other) = default;
    zrFilter& operator=(const zrFilter& other) = default;
    ~zrFilter() = default;

    // Appends a copy of the block's bytes in use. A block that would pass the
    // image, or a 256th block, is refused with status 6 and nothing changes.
    bool AddFilterblock(const zrFilterblock& block);
    // Non-zero sets the action bit, zero clears it.
    bool SetAction(unsigned char action);
    bool SetActive(bool active);
    // 4 sets the logical-operation bit, 0 clears it; anything else: status 6.
    bool SetLogicalOp(unsigned char op);

private:
    friend class zrChannel;
    friend class zrBrivet;
    friend struct zrbrivet::detail::BuilderAccess;

    const unsigned char* Buffer() const { return m_image; }
    size_t Length() const { return static_cast<size_t>(m_length); }
    void GetHandle(unsigned char* handle) const;
    void SetHandle(unsigned char handle);
    // Back to a new filter: flags 0x03, no blocks, length 8, handle 0.
    void InitFilter();

    unsigned char m_image[kImageSize];
    uint64_t m_length;
    unsigned char m_handle;
};
