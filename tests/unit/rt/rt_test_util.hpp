#pragma once
// Helpers for the runtime tests: a started runtime, running an awaitable to
// completion from the test thread, polling with a deadline, panic capture.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "rt/rt.hpp"

namespace vqt::rt::testutil {

using namespace std::chrono_literals;

// Runs `aw` as a task of `runtime` and blocks until it ends (at most `limit`).
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> aw, Clock::duration limit = 10s) {
    std::optional<T> out;
    auto handle = runtime.spawn_task(
        "test-main", [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
            o.emplace(co_await std::move(a));
        }(std::move(aw), out));
    auto outcome = handle.wait_for(limit);
    if (!outcome) {
        handle.abort();
        handle.wait_for(limit);
        throw std::runtime_error("run_on: the awaitable did not finish in time");
    }
    if (!outcome->completed()) throw std::runtime_error("run_on: the task did not complete: " + outcome->panic_message);
    return std::move(*out);
}

inline void run_on(Runtime& runtime, asio::awaitable<void> aw, Clock::duration limit = 10s) {
    run_on(runtime, [](asio::awaitable<void> a) -> asio::awaitable<bool> {
        co_await std::move(a);
        co_return true;
    }(std::move(aw)), limit);
}

// Polls `condition` until it holds or `limit` passes.
using test::eventually;

// Captures panic reports while it lives (restores the previous hook after).
class PanicCapture {
public:
    PanicCapture() {
        previous_ = set_panic_hook([this](const PanicInfo& info) {
            std::lock_guard lock(mutex_);
            reports_.push_back(info);
        });
    }
    ~PanicCapture() { set_panic_hook(std::move(previous_)); }
    std::vector<PanicInfo> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PanicInfo> reports_;
    PanicHook previous_;
};

// A started runtime of four workers, stopped at the end of the test.
class RuntimeTest : public ::testing::Test {
protected:
    Runtime runtime{RuntimeOptions{4, "rt-worker"}};
    void SetUp() override { runtime.start(); }
};

}  // namespace vqt::rt::testutil
