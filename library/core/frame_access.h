#pragma once

// Read access to a frame's encoded bytes for library code that copies whole
// frames (or their bodies) into its own wire images. Internal; not installed.

#include <cstddef>

#include <zrbrivet/frame.h>

namespace zrbrivet::detail {

struct FrameAccess {
    // The frame in wire order: header first, Length(f) bytes in use.
    static const unsigned char* Bytes(const zrFrame& f) { return f.Buffer(); }
    static size_t Length(const zrFrame& f) { return f.Length(); }
};

}  // namespace zrbrivet::detail
