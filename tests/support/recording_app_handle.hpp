#pragma once
// A fake application handle that records every call (test builds only).
// Thread-safe: events and actions are appended under one lock, in call order.

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ui_state/app_handle.hpp"

namespace vqt::test {

struct RecordedEvent {
    std::string event;
    nlohmann::ordered_json payload;
};

class RecordingAppHandle final : public AppHandle {
public:
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void show() override { action("show"); }
    void hide() override { action("hide"); }
    void unminimize() override { action("unminimize"); }
    void set_focus() override { action("set_focus"); }
    void exit(int code) override { action("exit:" + std::to_string(code)); }
    // "restart", or "restart PROGRAM".
    void restart(std::optional<std::string> program) override {
        action(program ? "restart " + *program : std::string("restart"));
    }

    // Events whose name is in this list are refused with "event name not allowed".
    void refuse_events(std::vector<std::string> names);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    std::vector<std::string> actions() const;
    void clear();

    // Waits until `count` events named `name` were recorded; false at the deadline.
    bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds deadline) const;

private:
    void action(std::string what);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> actions_;
    std::vector<std::string> refused_;
};

}  // namespace vqt::test
