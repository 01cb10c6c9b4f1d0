// The schedule book's watch of the receive thread (ScheduleBook::OnFrame) on an
// arbitrary received frame, with up to seven schedules kept as running and
// completions already waiting for starts in flight. A completion is an event
// frame carrying event 4 that holds 12 body bytes and announces at least 12; it
// ends the first kept schedule with its id (whose callback, if any, runs once)
// or is remembered for each start in flight (at most 64 each, the oldest
// dropped). Anything else changes nothing. The frame is read only within its length.
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "core/builder_access.h"
#include "services/schedule_book.h"
#include "fuzz_common.h"

using zrbrivet::detail::BuilderAccess;

namespace {

constexpr size_t kSchedules = 7;
std::atomic<unsigned long> g_ran[kSchedules];
unsigned long g_expected[kSchedules];

template <size_t N>
void Ran() {
    ++g_ran[N];
}
template <size_t... N>
constexpr std::array<zrScheduleCallback, sizeof...(N)> Callbacks(std::index_sequence<N...>) {
    return {&Ran<N>...};
}
constexpr auto kCallbacks = Callbacks(std::make_index_sequence<kSchedules>{});

bool RunCountsAre(const unsigned long* want) {
    for (size_t i = 0; i < kSchedules; ++i)
        if (g_ran[i].load() != want[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Input in(data, size);
    zrbrivet::detail::ScheduleBook st;
    // Kept schedules: byte n, then per schedule a byte (bit 0: has a callback) and its id.
    const size_t kept = in.Byte() % (kSchedules + 1);
    std::vector<std::pair<uint32_t, zrScheduleCallback>> before;
    for (size_t i = 0; i < kept; ++i) {
        const bool withCallback = in.Byte() & 1;
        const std::vector<uint8_t> id = in.Bytes(4);
        zrSchedule s;
        BuilderAccess::SetScheduleId(s, id.size() == 4 ? fuzzing::Be32(id.data()) : 0);
        BuilderAccess::SetCallback(s, withCallback ? kCallbacks[i] : nullptr);
        before.emplace_back(BuilderAccess::ScheduleId(s), BuilderAccess::Callback(s));
        st.activeSchedules.push_back({BuilderAccess::ScheduleId(s), BuilderAccess::Callback(s), s});
    }
    // Up to three starts in flight, each with completions already remembered for it
    // (0 to 70, so that the bound is reached).
    const size_t starts = in.Byte() % 4;
    for (size_t n = 0; n < starts; ++n) {
        std::deque<uint32_t> seen;
        const unsigned count = in.Byte() % 71u;
        for (unsigned i = 0; i < count; ++i) seen.push_back(0x10000 * static_cast<uint32_t>(n + 1) + i);
        st.startsInFlight.push_back(seen);
    }
    const std::list<std::deque<uint32_t>> seenBefore = st.startsInFlight;

    // The frame, in a buffer of exactly its length.
    const std::vector<uint8_t> rest = in.Rest();
    std::unique_ptr<uint8_t[]> frame(new uint8_t[rest.size()]);
    std::copy(rest.begin(), rest.end(), frame.get());
    if (st.OnFrame(frame.get(), rest.size()) != nullptr) fuzzing::Fail("a report from a completion");

    const bool completion = rest.size() >= 20 && rest[6] == 4 && rest[8] == 4 && fuzzing::Be16(&rest[4]) >= 12;
    const uint32_t id = completion ? fuzzing::Be32(&rest[16]) : 0;
    size_t ended = kept;
    for (size_t i = 0; completion && i < kept; ++i)
        if (before[i].first == id) {
            ended = i;
            break;
        }
    std::vector<std::pair<uint32_t, zrScheduleCallback>> after;
    for (const auto& copy : st.activeSchedules) after.emplace_back(copy.id, copy.callback);
    std::vector<std::pair<uint32_t, zrScheduleCallback>> want = before;
    if (ended < kept) want.erase(want.begin() + static_cast<long>(ended));
    if (after != want) fuzzing::Fail("kept schedules");

    // An unknown id is remembered for every start in flight.
    std::list<std::deque<uint32_t>> seenWant = seenBefore;
    for (auto& seen : seenWant) {
        if (!completion || ended != kept) break;
        if (seen.size() >= 64) seen.pop_front();
        seen.push_back(id);
    }
    if (st.startsInFlight != seenWant) fuzzing::Fail("remembered completions");

    // The callback runs on a thread of its own: wait for it, and catch a second run by the next input.
    if (ended < kept && before[ended].second) ++g_expected[ended];
    if (!fuzzing::Within(5000, [] { return RunCountsAre(g_expected); })) fuzzing::Fail("callback runs");
    return 0;
}
