#pragma once
// Field codecs of the device side: big-endian numbers, fixed-width texts and
// the parts of a data frame body the services read.
#include <brivetsim/simulator.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brivetsim::wire {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void Append16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void Append32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

inline void Put16(std::vector<uint8_t>& out, size_t offset, uint16_t v) {
    out[offset] = static_cast<uint8_t>(v >> 8);
    out[offset + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A text in a field of width bytes: cut to the width, the rest left as it is.
inline void PutText(std::vector<uint8_t>& out, size_t offset, const std::string& text, size_t width) {
    std::memcpy(out.data() + offset, text.data(), std::min(text.size(), width));
}
// The text of a field of width bytes: up to its first zero byte.
inline std::string GetText(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The length of a data frame body (without padding) that starts at p, from
// its own length fields; 0 when n bytes cannot hold it.
inline size_t DataBodyLength(const uint8_t* p, size_t n) {
    if (n < 16) return 0;
    const size_t len = 16 + size_t{p[0]} + Get16(p + 2) + p[4];
    return len <= n ? len : 0;
}

// Return codes the device's services answer with.
enum : uint32_t {
    kInvalidChannel = 4,
    kInvalidParameter = 6,
    kInvalidLength = 8,
    kBufferFull = 15,
    kNoSuchJob = 16,
};

// A reply that carries only a return code.
inline Reply Code(uint32_t code) {
    Reply r;
    r.code = code;
    return r;
}

}  // namespace brivetsim::wire
