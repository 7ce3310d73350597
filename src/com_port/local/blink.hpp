#pragma once
// Slot blink: the user finds a slot because its light alternates between the
// profile's "served" pattern and its "unserved" one ("off" when the profile
// has no "unserved") every 250 ms. Only on a rack whose slot engine runs: the
// patterns are the engine profile's light templates, written through the
// engine's light writer. A blink ends by itself after 24 writes (6 s), or
// runs until stopped; it gives way at once to an authentication on its slot
// ("card_busy") and to the loss of the rack ("rack_gone"). Its end is sent to
// the window once, as "rack-slot-blink-ended" {"rack_id", "slot", "reason"}.
//
//   auto ms = co_await blink::blink("SC0001", 5, false);   // 6000, or an error code
//   co_await blink::stop_blink("SC0001", 5);               // returns after the end
//   blink::cancel_blinks("SC0001");                        // no wait (engine stop)
//
// State: BLINKS, the map (rack id, slot) -> BlinkControl behind one
// rt::PoisonMutex, held only for the map work of one call, never across a
// wait and never together with ENGINES (ENGINES is released first). A
// finished entry stays until the engine's light pass takes it
// (`take_finished`) or a new blink on the slot replaces it. Each blink runs
// as a task of its own, which nothing waits for; it holds its own references
// to the profile and the port, so it outlives its engine. Safe from any
// thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "com_port/local/engine.hpp"
#include "com_port/local/profile.hpp"
#include "com_port/transport/port_handle.hpp"
#include "rt/watch.hpp"

namespace vqt::com_port::local::blink {

inline constexpr std::string_view EVENT = "rack-slot-blink-ended";
inline constexpr std::uint64_t TIMED_BLINK_MS = 6000;

// End reasons.
namespace reason {
inline constexpr std::string_view STOPPED = "stopped";
inline constexpr std::string_view DONE = "done";
inline constexpr std::string_view RACK_GONE = "rack_gone";
inline constexpr std::string_view CARD_BUSY = "card_busy";
inline constexpr std::string_view LED_REJECTED = "led_rejected";
}  // namespace reason

// Start errors.
namespace code {
inline constexpr std::string_view NOT_LOCAL = "not_local";
inline constexpr std::string_view BAD_SLOT = "bad_slot";
inline constexpr std::string_view NO_INDICATOR = "no_indicator";
inline constexpr std::string_view CARD_BUSY = "card_busy";
inline constexpr std::string_view ALREADY_BLINKING = "already_blinking";
inline constexpr std::string_view LED_REJECTED = "led_rejected";
}  // namespace code

struct Timings {
    std::chrono::milliseconds tick{250};  // between two writes; the first tick comes one period after the start
    std::uint32_t timed_writes = 24;      // a timed blink ends at the first tick that finds this many done
};
Timings& timings();

// What the task marks at its end: the reason, or that it ended without one.
struct Finished {
    std::optional<std::string> reason;
    bool sender_gone = false;
};

struct BlinkControl {
    std::shared_ptr<rt::Watch<bool>> cancel;          // set true to stop the blink
    std::shared_ptr<rt::Watch<Finished>> finished;   // set by the task when it has ended
};

// What a blink uses of the rack link, the slot leases and the engine; the
// defaults are the real ones, tests replace members.
struct World {
    std::function<std::optional<Engine>(std::string_view rack_id)> engine_of;
    std::function<bool(const std::string& rack_id, const transport::SharedPort& port)> port_live;
    std::function<bool(const transport::SharedPort& port, std::uint16_t slot)> auth_active;
    std::function<asio::awaitable<bool>(std::string label, std::optional<std::string> tmpl,
                                        profile::SharedProfile profile, transport::SharedPort port,
                                        std::uint16_t slot)>
        write_led;
};
World& world();
World real_world();

asio::awaitable<std::expected<std::uint64_t, std::string>> blink(std::string rack_id, std::uint16_t slot,
                                                                 bool continuous);
asio::awaitable<void> stop_blink(std::string rack_id, std::uint16_t slot);
BlinkState blink_state(const std::string& rack_id, std::uint16_t slot);
// The light pass's look-up: a finished entry is removed and reported finished.
BlinkState take_finished(const std::string& rack_id, std::uint16_t slot);
void cancel_blinks(const std::string& rack_id);
void finish_blink(rt::Watch<Finished>& finished, const std::string& rack_id, std::uint16_t slot,
                  std::string_view reason);

// The seam through which the slot engine asks about blinks.
BlinkSeam engine_seam();

namespace testing {
// Empties BLINKS and puts back the real world and the timings.
void reset();
}  // namespace testing

}  // namespace vqt::com_port::local::blink
