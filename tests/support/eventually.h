#pragma once
// Polls a condition that another thread makes true, for the cases where
// nothing signals it.
#include <chrono>
#include <thread>

#include "wait.h"

namespace zrtest {

// True as soon as pred() holds; false when it still does not after ms milliseconds.
template <typename Pred>
bool Eventually(Pred pred, int ms = kEventWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zrtest
