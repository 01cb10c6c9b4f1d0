// The answer to CMD_CARD_GET_EVNAMES, arbitrary data: the event types must be
// exactly the whole 20-byte records it holds (a part record at the end is not
// one), each with its id byte and the 19 bytes of its meaning, nothing read
// beyond them; the text form of a meaning stops at its first zero byte.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr uint8_t kCmdGetEventNames = 0x4F;
constexpr size_t kRecord = 20, kRead = 7168;
fuzzing::Answers g_answers;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& rig = fuzzing::TheRig();
    static const bool installed = (g_answers.Install(rig.sim, 1, kCmdGetEventNames), true);
    (void)installed;
    std::vector<uint8_t> names(data, data + std::min(size, fuzzing::kMaxResponseData));
    g_answers.Set(1, kCmdGetEventNames, 0, names);
    if (names.size() > kRead) names.resize(kRead);

    zrChannel channel;
    fuzzing::LoadChannel(&channel, 2);
    zrEventType type;
    size_t n = 0;
    for (bool more = channel.GetFirstEventType(&type); more; more = channel.GetNextEventType(&type), ++n) {
        if (n >= names.size() / kRecord) fuzzing::Fail("an event type without a whole record");
        const uint8_t* record = names.data() + n * kRecord;
        if (type.GetId() != record[0]) fuzzing::Fail("event id");
        const std::string meaning = type.GetMeaning();
        if (meaning != std::string(reinterpret_cast<const char*>(record + 1), zrEventType::kMeaningSize))
            fuzzing::Fail("meaning bytes");
        char text[32];
        std::memset(text, 0x7F, sizeof text);
        type.GetMeaning(text, sizeof text);
        const size_t len = strnlen(reinterpret_cast<const char*>(record + 1), zrEventType::kMeaningSize);
        if (std::memcmp(text, record + 1, len) != 0) fuzzing::Fail("meaning text");
        for (size_t i = len; i < sizeof text; ++i)
            if (text[i] != 0) fuzzing::Fail("meaning text not ended at its first zero");
    }
    if (n != names.size() / kRecord) fuzzing::Fail("a whole record was left out");
    if (n == 0) fuzzing::CheckStatus(channel, zrStatus::Unavailable, "no event types");
    return 0;
}
