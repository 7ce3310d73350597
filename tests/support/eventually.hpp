#pragma once
// Polls `condition` every few milliseconds until it holds or `deadline`
// passes; returns its last value. For tests that wait on another thread.

#include <chrono>
#include <functional>
#include <thread>

namespace vqt::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace vqt::test
