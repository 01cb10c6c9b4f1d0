#pragma once
// How long a test waits for something that is expected to happen: long enough
// for a busy machine, a sanitizer or Wine, and never paid by a passing test,
// whose wait ends on the event. A wait that shows that nothing arrives is
// short instead, and set where it is used.

namespace zrtest {

constexpr int kEventWaitMs = 30000;

}  // namespace zrtest
