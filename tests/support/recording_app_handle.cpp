/*
 * Notes down what the program asks of its application handle. Events and actions go to separate
 * lists under one mutex, and each addition notifies changed_, on which wait_for_events sleeps
 * until enough matching events are there. The getters return copies, so a test can inspect them
 * while other threads go on recording.
 */
#include "support/recording_app_handle.hpp"

#include <algorithm>

namespace vqt::test {

std::expected<void, std::string> RecordingAppHandle::emit(std::string_view event,
                                                          const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    // A refused event is not recorded and wakes no waiter.
    if (std::find(refused_.begin(), refused_.end(), event) != refused_.end())
        return std::unexpected(std::string("event name not allowed"));
    events_.push_back(RecordedEvent{std::string(event), payload});
    changed_.notify_all();
    return {};
}

void RecordingAppHandle::refuse_events(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(names);
}

std::vector<RecordedEvent> RecordingAppHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingAppHandle::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.event == name) out.push_back(e);
    return out;
}

std::vector<std::string> RecordingAppHandle::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

void RecordingAppHandle::clear() {
    std::lock_guard lock(mutex_);
    // The refusal list stays in force.
    events_.clear();
    actions_.clear();
}

bool RecordingAppHandle::wait_for_events(std::string_view name, std::size_t count,
                                         std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // Counts everything since the last clear(), so events recorded before the call are included
    // and a count of 0 returns true at once.
    return changed_.wait_for(lock, deadline, [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                      [&](const RecordedEvent& e) { return e.event == name; })) >=
               count;
    });
}

void RecordingAppHandle::action(std::string what) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(what));
    changed_.notify_all();
}

}  // namespace vqt::test
