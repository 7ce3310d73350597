#pragma once
// The application handle: what the core may ask of the desktop shell.
//
// Implementations: the GTK shell (the product), the headless test shell and
// the recording fake of the unit tests. Every method may be called from any
// thread and never blocks on the window: `emit` queues the event and events
// reach the window in the order of the calls.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vqt {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Broadcasts `event` with `payload` to every window. Refuses (with the
    // shell's error text) an event name it does not accept.
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;

    // Asks the shell to end the process with `code` (goes through the exit path).
    virtual void exit(int code) = 0;
    // Restarts the process at once (after the caller has run the cleanup): the
    // shell's exit path runs (an exit request with RESTART_EXIT_CODE, then the
    // final exit event), then the process is replaced, keeping its id and its
    // arguments, by `program`, or by the program as it was started when none.
    // Should `program` fail to start, the program as it was started runs.
    virtual void restart(std::optional<std::string> program) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The exit status of a restart request: the largest signed 32-bit value.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

}  // namespace vqt
