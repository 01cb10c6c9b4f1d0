/*
 * Builds the byte images of filters and of the blocks they contain. A block is filled field by
 * field with its operator set before its values, because the operator decides whether a mask is
 * needed. Finished blocks are then appended by copy to a filter, whose header keeps the flags and
 * the block count. Later changes to a block therefore do not reach a filter that already took it.
 */
#include <zrbrivet/filter.h>

#include <cstring>

#include "core/wire.h"

namespace {
// Adds 3 and clears the two low bits, so 5 becomes 8 while 8 stays 8.
size_t RoundUp4(size_t n) { return (n + 3) & ~size_t{3}; }

// Header offsets of a filter block.
constexpr size_t kBlockOffset = 0;
constexpr size_t kBlockFieldLength = 2;
constexpr size_t kBlockDataType = 4;
constexpr size_t kBlockOperator = 5;

// Header offsets of a filter.
constexpr size_t kFilterFlags = 0;
constexpr size_t kFilterBlockCount = 1;
// Shared by the constructor and InitFilter so that a fresh and a reset filter start alike: action
// and active set, logical operation clear.
constexpr unsigned char kNewFilterFlags = zrFilter::kFlagAction | zrFilter::kFlagActive;
}  // namespace

// ---- zrFilterblock

zrFilterblock::zrFilterblock() : m_image{}, m_length(kHeaderSize), m_operatorSet(false) {}

// The image starts zeroed and then receives just the bytes in use.
zrFilterblock::zrFilterblock(const zrFilterblock& other)
    : zrBrivetLibObject(other), m_image{}, m_length(other.m_length), m_operatorSet(other.m_operatorSet) {
    std::memcpy(m_image, other.m_image, Length());
}

zrFilterblock& zrFilterblock::operator=(const zrFilterblock& other) {
    if (this == &other) return *this;
    zrBrivetLibObject::operator=(other);
    // The length is taken over before the copy, which uses it as its byte count.
    m_length = other.m_length;
    m_operatorSet = other.m_operatorSet;
    std::memcpy(m_image, other.m_image, Length());
    return *this;
}

bool zrFilterblock::SetByteOffset(unsigned short offset) {
    zrbrivet::wire::PutBe16(m_image + kBlockOffset, offset);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFilterblock::SetDataType(unsigned char type) {
    m_image[kBlockDataType] = type;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFilterblock::SetOperator(unsigned char op) {
    m_image[kBlockOperator] = op;
    m_operatorSet = true;
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// All checks come before the first write, so a refused call keeps the earlier values and length.
bool zrFilterblock::SetValues(unsigned short length, const unsigned char* pattern, const unsigned char* mask) {
    if (!m_operatorSet) {
        SetLastOpStatus(zrStatus::Unsupported, "Filter Block operator not set: ");
        return false;
    }
    const size_t n = length;
    if (n > kMaxFieldLength) {
        SetLastOpStatus(zrStatus::InvalidParameter,
                        "Filter Block values longer than " + std::to_string(kMaxFieldLength) + " bytes: ");
        return false;
    }
    // Operator 0 is the one that needs a mask next to the pattern. With a length of 0, neither
    // pointer is required.
    const bool withMask = m_image[kBlockOperator] == 0;
    if (n > 0 && (pattern == nullptr || (withMask && mask == nullptr))) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Filter Block pattern or mask missing: ");
        return false;
    }
    zrbrivet::wire::PutBe16(m_image + kBlockFieldLength, length);
    if (n > 0) {
        std::memcpy(m_image + kHeaderSize, pattern, n);
        if (withMask) std::memcpy(m_image + kHeaderSize + n, mask, n);
    }
    // Padding after pattern and mask is always zero.
    const size_t used = kHeaderSize + 2 * n;
    // The field length stored in the header is that of one value, while the block length covers
    // two areas of n bytes plus padding: n = 3 takes 6 bytes after the header before rounding.
    m_length = RoundUp4(used);
    std::memset(m_image + used, 0, Length() - used);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// ---- zrFilter

zrFilter::zrFilter() : m_image{}, m_length(kHeaderSize), m_handle(0) { m_image[kFilterFlags] = kNewFilterFlags; }

// Blocks lie back to back in the order they were added. Both limits are checked first, so a
// refused block leaves the filter unchanged.
bool zrFilter::AddFilterblock(const zrFilterblock& block) {
    if (m_image[kFilterBlockCount] >= kMaxBlocks) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Filter already holds 255 Filter Blocks: ");
        return false;
    }
    const size_t n = block.Length();
    // Subtracting from the capacity, rather than adding the two lengths, keeps the comparison free
    // of overflow.
    if (n > kImageSize - Length()) {
        SetLastOpStatus(zrStatus::InvalidParameter, "Filter Block does not fit into the filter: ");
        return false;
    }
    std::memcpy(m_image + Length(), block.Buffer(), n);
    m_length += n;
    ++m_image[kFilterBlockCount];
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFilter::SetAction(unsigned char action) {
    if (action != 0)
        m_image[kFilterFlags] |= kFlagAction;
    else
        m_image[kFilterFlags] &= static_cast<unsigned char>(~kFlagAction);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

bool zrFilter::SetActive(bool active) {
    if (active)
        m_image[kFilterFlags] |= kFlagActive;
    else
        m_image[kFilterFlags] &= static_cast<unsigned char>(~kFlagActive);
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

// Accepts just 0 and 4, which clear and set one flag bit; other values leave the flags as they
// were.
bool zrFilter::SetLogicalOp(unsigned char op) {
    if (op == 4) {
        m_image[kFilterFlags] |= kFlagLogicalOp;
    } else if (op == 0) {
        m_image[kFilterFlags] &= static_cast<unsigned char>(~kFlagLogicalOp);
    } else {
        SetLastOpStatus(zrStatus::InvalidParameter, "");
        return false;
    }
    SetLastOpStatus(zrStatus::OK, "");
    return true;
}

void zrFilter::GetHandle(unsigned char* handle) const { *handle = m_handle; }
void zrFilter::SetHandle(unsigned char handle) { m_handle = handle; }

// Clearing the header also zeroes the block count. Old block bytes stay in the image but lie
// beyond the new length, and the next added block overwrites from there.
void zrFilter::InitFilter() {
    std::memset(m_image, 0, kHeaderSize);
    m_image[kFilterFlags] = kNewFilterFlags;
    m_length = kHeaderSize;
    m_handle = 0;
}
