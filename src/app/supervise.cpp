#include "app/supervise.hpp"

#include <memory>
#include <mutex>

#include "logger/logger.hpp"
#include "rt/runtime.hpp"

namespace vqt {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib";

using TaskFactory = std::function<asio::awaitable<void>()>;

// One run of the supervised task. It holds the factory, so a coroutine lambda
// with captures stays valid even when the run outlives the supervisor (after
// an abort it unwinds on its own).
asio::awaitable<void> run_once(std::shared_ptr<const TaskFactory> factory) { co_await (*factory)(); }

}  // namespace

SuperviseTimings& supervise_timings() {
    static SuperviseTimings t;
    return t;
}

asio::awaitable<void> supervise(std::string name, std::function<asio::awaitable<void>()> task) {
    auto factory = std::make_shared<const TaskFactory>(std::move(task));
    for (;;) {
        rt::TaskHandle child = rt::spawn_task(name, run_once(factory));
        rt::TaskOutcome outcome;
        try {
            outcome = co_await child.join();
        } catch (...) {
            child.abort();  // the supervisor was aborted: the supervised task goes with it
            throw;
        }
        if (!outcome.panicked()) co_return;
        VQT_ERROR("{}: background task panicked, restarting in 5 s", name);
        co_await rt::sleep_for(supervise_timings().restart_delay);
    }
}

}  // namespace vqt
