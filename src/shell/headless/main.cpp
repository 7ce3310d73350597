// kestrum-headless: the application's real start-up on the headless test shell
// (test builds only).
//
// Test-only timing from the environment:
//   KESTRUM_HEADLESS_CARD_DEADLINE_MS  a positive number of milliseconds that
//       replaces the 30 s deadline of one card operation of a reader card
//       session (the time-out log line still quotes 30 s), so that a process
//       test of a card that never answers does not wait half a minute.
//   KESTRUM_HEADLESS_REPLY_BOUND_MS  a positive number of milliseconds that
//       replaces the 60 s that a reply to a server's command (get_settings,
//       and the others that share its bound) may wait for room, so that a
//       test of a server that takes no replies sees them time out in seconds.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shell/headless/headless_shell.hpp"
#include "app/run.hpp"
#include "server_link/card_session.hpp"
#include "server_link/commands/commands_settings.hpp"

namespace {

constexpr const char* CARD_DEADLINE_ENV = "KESTRUM_HEADLESS_CARD_DEADLINE_MS";
constexpr const char* REPLY_BOUND_ENV = "KESTRUM_HEADLESS_REPLY_BOUND_MS";

// The variable `name` as a positive number of milliseconds: none when it is
// not set; false when it is set to something else.
bool milliseconds_from(const char* name, std::optional<std::chrono::milliseconds>& out) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return true;
    long ms = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc() || ptr != end || ms <= 0) {
        std::fprintf(stderr, "kestrum-headless: %s must be a positive number of milliseconds, not '%s'\n", name,
                     text);
        return false;
    }
    out = std::chrono::milliseconds(ms);
    return true;
}

// False when a variable is set to something other than a positive number.
bool apply_timings() {
    std::optional<std::chrono::milliseconds> card, reply;
    if (!milliseconds_from(CARD_DEADLINE_ENV, card) || !milliseconds_from(REPLY_BOUND_ENV, reply)) return false;
    if (card) vqt::mqtt::card_session::card_io_timings().card_operation = *card;
    if (reply) vqt::commands_settings::timings().publish_bound = *reply;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!apply_timings()) return 2;
    return vqt::run(argc, argv, &vqt::shell::headless::run_shell);
}
