// The answer to CMD_BLM_GET_STATS (a channel's bus load statistics), arbitrary
// data: shorter than 36 bytes it is refused with status 7 and no output is
// written; otherwise the eleven figures are the big-endian fields at their
// places, whatever follows them.
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr uint8_t kDestBusLoad = 0x23, kCmdBlmGetStats = 0xA3;
fuzzing::Answers g_answers;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& rig = fuzzing::TheRig();
    static const bool installed = (g_answers.Install(rig.sim, kDestBusLoad, kCmdBlmGetStats), true);
    (void)installed;
    const std::vector<uint8_t> stats(data, data + std::min(size, fuzzing::kMaxResponseData));
    g_answers.Set(kDestBusLoad, kCmdBlmGetStats, 0, stats);

    zrChannel channel;
    fuzzing::LoadChannel(&channel, 3);
    constexpr uint32_t kUnset32 = 0xDEADBEEF;
    constexpr uint16_t kUnset16 = 0xBEEF;
    uint32_t s1 = kUnset32, s6 = kUnset32, s7 = kUnset32, s8 = kUnset32, s9 = kUnset32, s10 = kUnset32, s11 = kUnset32;
    uint16_t s2 = kUnset16, s3 = kUnset16, s4 = kUnset16, s5 = kUnset16;
    const bool ok = channel.GetBLMStats(&s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8, &s9, &s10, &s11);
    if (stats.size() < 36) {
        if (ok) fuzzing::Fail("statistics from a short answer");
        fuzzing::CheckStatus(channel, zrStatus::InvalidMessage, "short answer");
        if (s1 != kUnset32 || s2 != kUnset16 || s5 != kUnset16 || s6 != kUnset32 || s11 != kUnset32)
            fuzzing::Fail("a refused answer wrote an output");
        return 0;
    }
    if (!ok) fuzzing::Fail(("GetBLMStats: " + fuzzing::StatusText(channel)).c_str());
    fuzzing::CheckStatus(channel, zrStatus::OK, "statistics read");
    const uint8_t* d = stats.data();
    using fuzzing::Be16;
    using fuzzing::Be32;
    if (s1 != Be32(d) || s2 != Be16(d + 4) || s3 != Be16(d + 6) || s4 != Be16(d + 8) || s5 != Be16(d + 10) ||
        s6 != Be32(d + 12) || s7 != Be32(d + 16) || s8 != Be32(d + 20) || s9 != Be32(d + 24) || s10 != Be32(d + 28) ||
        s11 != Be32(d + 32))
        fuzzing::Fail("a figure differs from its field");
    return 0;
}
