// The answers to CMD_CARD_GET_SPEEDS and CMD_CARD_GET_SPEED, arbitrary: input
// bytes 0-1 give the length of the first answer's data, the rest is the second
// answer's data. The presets must be exactly the whole records the first answer
// holds, each with its own bytes; a short or over-counted answer loads nothing
// and reports status 7; the current preset is one of the list or refused.
#include <vector>

#include "core/builder_access.h"
#include "fuzz_common.h"

using zrbrivet::detail::BuilderAccess;

namespace {

constexpr uint8_t kCmdGetSpeed = 0x41, kCmdGetSpeeds = 0x50;
constexpr size_t kRead = 7168;  // the channel reads at most this much response data

fuzzing::Answers g_answers;

// A record's size is one byte, so 256 bytes hold the largest. The 0xA5 fill makes a byte that was
// counted but not written differ from the answer's, and both getters must give the same size.
std::vector<uint8_t> PresetBytes(zrChannelSpeed& s) {
    std::vector<uint8_t> b(256, 0xA5);
    size_t got = 0, size = 0;
    if (!s.GetIOCtlData(b.data(), b.size(), &got) || !s.GetIOCtlDataSize(&size) || got != size)
        fuzzing::Fail("preset data");
    b.resize(got);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& rig = fuzzing::TheRig();
    // The comma expression runs once per process; later inputs only replace the answers' data
    // through Set.
    static const bool installed = (g_answers.Install(rig.sim, 1, kCmdGetSpeeds),
                                   g_answers.Install(rig.sim, 1, kCmdGetSpeed), true);
    (void)installed;
    fuzzing::Input in(data, size);
    // Big-endian: bytes 01 02 ask for 258 bytes.
    const size_t first = (size_t{in.Byte()} << 8) | in.Byte();
    std::vector<uint8_t> speeds = in.Bytes(std::min(first, fuzzing::kMaxResponseData));
    const std::vector<uint8_t> current = in.Bytes(fuzzing::kMaxResponseData);
    g_answers.Set(1, kCmdGetSpeeds, 0, speeds);
    g_answers.Set(1, kCmdGetSpeed, 0, current);
    // Done after Set: the channel is still offered the whole answer, while the expectations below
    // count only what it can have read.
    if (speeds.size() > kRead) speeds.resize(kRead);

    zrChannel channel;
    fuzzing::LoadChannel(&channel, 1);
    zrChannelSpeed preset;
    const bool listed = channel.GetFirstPresetSpeed(&preset);
    // Bytes 0-3 hold the set code, 4-7 the get code, 8 the record size, 9 the count, and the
    // records start at 10. A shorter answer gives zeros here instead of a read past its end.
    const size_t recordSize = speeds.size() >= 10 ? speeds[8] : 0, count = speeds.size() >= 10 ? speeds[9] : 0;
    // Three records of 4 bytes need 10 + 12 = 22 bytes: 21 are refused, while bytes beyond the 22
    // are allowed and ignored.
    if (speeds.size() < 10 || 10 + recordSize * count > speeds.size()) {
        if (listed) fuzzing::Fail("presets from a short or over-counted answer");
        fuzzing::CheckStatus(channel, zrStatus::InvalidMessage, "short answer");
        if (channel.GetSpeedDataSize() != 0) fuzzing::Fail("data size from a refused answer");
        zrChannelSpeed again;
        if (channel.GetSpeed(&again)) fuzzing::Fail("current preset without a list");
        return 0;
    }
    // A count of zero is a valid answer with nothing to list, so it reports Unavailable and not
    // InvalidMessage.
    if (listed != (count != 0)) fuzzing::Fail("first preset");
    if (!listed) fuzzing::CheckStatus(channel, zrStatus::Unavailable, "empty list");
    std::vector<std::vector<uint8_t>> presets;
    // Ids count from 1 in the answer's order. The check against count also ends a listing that
    // would never stop.
    for (bool more = listed; more; more = channel.GetNextPresetSpeed(&preset)) {
        if (BuilderAccess::SpeedId(preset) != presets.size() + 1) fuzzing::Fail("preset ids");
        presets.push_back(PresetBytes(preset));
        if (presets.size() > count) fuzzing::Fail("more presets than counted");
    }
    if (presets.size() != count) fuzzing::Fail("presets counted but not listed");
    for (size_t i = 0; i < count; ++i)
        if (presets[i] != std::vector<uint8_t>(speeds.begin() + static_cast<long>(10 + recordSize * i),
                                               speeds.begin() + static_cast<long>(10 + recordSize * (i + 1))))
            fuzzing::Fail("preset bytes");
    uint32_t set = 0, get = 0;
    if (!channel.GetSetSpeedIOCtl(&set) || !channel.GetGetSpeedIOCtl(&get) || set != fuzzing::Be32(&speeds[0]) ||
        get != fuzzing::Be32(&speeds[4]) || channel.GetSpeedDataSize() != recordSize)
        fuzzing::Fail("IOCtl codes or data size");

    zrChannelSpeed now;
    const unsigned char mark[1] = {0xEE};
    // The mark shows whether GetSpeed touched the preset: it must survive a refusal and an answer
    // of 0.
    BuilderAccess::SetSpeed(now, 0xEE, mark, 1);
    const bool got = channel.GetSpeed(&now);
    const unsigned char id = BuilderAccess::SpeedId(now);
    // The first byte is an id from 1 to count, or 0 for no current preset. Zero is handled before
    // the last branch, where current[0] - 1 is used as an index.
    if (current.empty() || current[0] > count) {
        if (got) fuzzing::Fail("current preset from an empty or out-of-list answer");
        fuzzing::CheckStatus(channel, zrStatus::InvalidMessage, "current preset refused");
        if (id != 0xEE) fuzzing::Fail("refused answer wrote the preset");
    } else if (!got) {
        fuzzing::Fail(("GetSpeed: " + fuzzing::StatusText(channel)).c_str());
    } else if (current[0] == 0) {
        if (id != 0xEE) fuzzing::Fail("no current preset wrote the preset");
    } else if (id != current[0] || PresetBytes(now) != presets[current[0] - 1u]) {
        fuzzing::Fail("current preset");
    }
    return 0;
}
