// kestrum-headless: the application's real start-up on the headless test shell
// (test builds only).
//
// Test-only timing from the environment:
//   KESTRUM_HEADLESS_CARD_DEADLINE_MS  a positive number of milliseconds that
//       replaces the 30 s deadline of one card operation of a reader card
//       session (the time-out log line still quotes 30 s), so that a process
//       test of a card that never answers does not wait half a minute.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/headless/headless_shell.hpp"
#include "app/run.hpp"
#include "server_link/card_session.hpp"

namespace {

constexpr const char* CARD_DEADLINE_ENV = "KESTRUM_HEADLESS_CARD_DEADLINE_MS";

// False when the variable is set to something other than a positive number.
bool apply_card_deadline() {
    const char* text = std::getenv(CARD_DEADLINE_ENV);
    if (text == nullptr || *text == '\0') return true;
    long ms = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc() || ptr != end || ms <= 0) {
        std::fprintf(stderr, "kestrum-headless: %s must be a positive number of milliseconds, not '%s'\n",
                     CARD_DEADLINE_ENV, text);
        return false;
    }
    vqt::mqtt::card_session::card_io_timings().card_operation = std::chrono::milliseconds(ms);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!apply_card_deadline()) return 2;
    return vqt::run(argc, argv, &vqt::shell::headless::run_shell);
}
