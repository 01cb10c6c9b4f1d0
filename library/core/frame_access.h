#pragma once

// Internal access to a frame's buffer for library code that reads and writes
// whole frames: the receive path, the send path and the wire images that
// embed frames. zrFrame names this struct its friend. Not installed.

#include <cstddef>

#include <zrbrivet/frame.h>

namespace zrbrivet::detail {

struct FrameAccess {
    // The frame in wire order: header first, Length(f) bytes in use.
    static const unsigned char* Bytes(const zrFrame& f) { return f.Buffer(); }
    static unsigned char* Buffer(const zrFrame& f) { return f.Buffer(); }
    static size_t Length(const zrFrame& f) { return f.Length(); }
    static bool SetLength(zrFrame& f, size_t n) { return f.SetLength(n); }
    // Takes n bytes of a received frame, as an assignment would: the status stays.
    static void Assign(zrFrame& f, const unsigned char* bytes, size_t n);
};

}  // namespace zrbrivet::detail
