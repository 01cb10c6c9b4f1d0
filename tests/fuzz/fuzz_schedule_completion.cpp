// The schedule-completion step of the receive thread (CompleteSchedule) on an
// arbitrary received frame, with up to seven schedules kept as running and
// completions already waiting for starts in flight. A completion is an event 4
// whose frame holds 12 body bytes and announces at least 12; it ends the first
// kept schedule with its id (whose callback, if any, runs once) or, while a
// start is in flight, is remembered (at most 64, the oldest dropped). Anything
// else changes nothing. The frame is read only within its length.
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "core/builder_access.h"
#include "core/session_state.h"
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
    zrbrivet::detail::SessionState st;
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
        st.activeSchedules.push_back(s);
    }
    // Starts in flight and completions already remembered (0 to 70, so that the bound is reached).
    const uint8_t flight = in.Byte();
    st.startsInFlight = flight & 1;
    for (unsigned i = 0; i < (flight >> 1) % 71; ++i) st.unclaimedCompletions.push_back(0x10000 + i);
    const std::deque<uint32_t> unclaimedBefore = st.unclaimedCompletions;

    // The frame, in a buffer of exactly its length.
    const std::vector<uint8_t> rest = in.Rest();
    std::unique_ptr<uint8_t[]> frame(new uint8_t[rest.size()]);
    std::copy(rest.begin(), rest.end(), frame.get());
    zrbrivet::detail::CompleteSchedule(st, frame.get(), rest.size());

    const bool completion = rest.size() >= 20 && rest[8] == 4 && fuzzing::Be16(&rest[4]) >= 12;
    const uint32_t id = completion ? fuzzing::Be32(&rest[16]) : 0;
    size_t ended = kept;
    for (size_t i = 0; completion && i < kept; ++i)
        if (before[i].first == id) {
            ended = i;
            break;
        }
    std::vector<std::pair<uint32_t, zrScheduleCallback>> after;
    for (const zrSchedule& s : st.activeSchedules) after.emplace_back(BuilderAccess::ScheduleId(s), BuilderAccess::Callback(s));
    std::vector<std::pair<uint32_t, zrScheduleCallback>> want = before;
    if (ended < kept) want.erase(want.begin() + static_cast<long>(ended));
    if (after != want) fuzzing::Fail("kept schedules");

    std::deque<uint32_t> unclaimedWant = unclaimedBefore;
    if (completion && ended == kept && st.startsInFlight != 0) {
        if (unclaimedWant.size() >= 64) unclaimedWant.pop_front();
        unclaimedWant.push_back(id);
    }
    if (st.unclaimedCompletions != unclaimedWant) fuzzing::Fail("remembered completions");

    // The callback runs on a thread of its own: wait for it, and catch a second run by the next input.
    if (ended < kept && before[ended].second) ++g_expected[ended];
    if (!fuzzing::Within(5000, [] { return RunCountsAre(g_expected); })) fuzzing::Fail("callback runs");
    return 0;
}
