#pragma once
// The reader sweep: for every reader of a reader-state list it decides
// whether the card is served, gone or new; ends the sessions of cards that
// left, probes new cards (open, ICCID, card number, T protocol) and hands them
// to the server link's session start, and reports each reader to the window
// ("global-cards-sync"). `evict_vanished_readers` ends the sessions of readers
// no longer attached.
//
// Ownership and threads:
// - `READER_SWEEP` (an async mutex) serialises whole sweeps and evictions and
//   is held across the card operations of a probe. Lock order: READER_SWEEP,
//   then TASK_POOL; TASK_POOL is never held across a card operation.
// - The memos (`UNSERVED_PROBES`, `FAILED_PROBES`, `REPORTED_READERS`,
//   `IDLE_RESCAN_PENDING`) are plain mutexes, each a leaf held for one lookup
//   or change.
// - Teardowns, delayed rescans and idle waits are tasks of their own that the
//   sweep never awaits.
// - The monitor calls the sweep through hooks on its blocking thread; the
//   hooks run the coroutines on the process runtime and wait for them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/pcsc.hpp"
#include "smart_card/smart_card.hpp"

namespace vqt::smart_card::sweep {

struct Timings {
    std::chrono::milliseconds retry_unit{1000};   // one second of the failed-probe retry delays
    std::chrono::milliseconds idle_poll{1000};    // stuck-reader poll interval
    std::chrono::minutes hook_wait{30};           // bound of one sweep run from the monitor thread
};
Timings& timings();

struct RegisteredCard {
    std::string iccid;
    std::string card_number;
    std::uint32_t protocol = platform::pcsc::PROTOCOL_T0;
};

// "State(CHANGED | PRESENT)"; "State(0x0)" with no flag (the state masked with 0x7ff).
std::string card_state_text(std::uint32_t event_state);
// Empty for IGNORE/UNKNOWN/EMPTY or no ATR bytes; else the ATR as lower-case hex.
std::string atr_text(const platform::pcsc::ReaderState& state);
// Bits 16 to 31 of the event state.
std::uint32_t event_counter(std::uint32_t event_state) noexcept;
bool is_virtual_reader(std::string_view name);

enum class Outcome { Served, NoCard, NeedsProbe };
struct Reconciled {
    Outcome outcome = Outcome::NeedsProbe;
    // Entries taken out of the pool, each with its teardown reason.
    std::vector<std::pair<ProcessingCard, std::string>> taken;
};
// The decision for one reader over the pool entries (TASK_POOL held by the caller).
Reconciled reconcile(std::vector<ProcessingCard>& entries, const std::string& reader, const std::string& atr);

asio::awaitable<void> process_reader_states(std::vector<platform::pcsc::ReaderState> states);
asio::awaitable<void> evict_vanished_readers(std::vector<std::string> present);
void forget_unserved_probes();

// Delay before the next automatic probe after a failed one (2, 6, 18 s), none after the third.
std::optional<std::uint32_t> next_failed_probe_retry(const std::string& reader, const std::string& atr,
                                                     std::uint32_t counter);
void rescan_when_reader_idle(const std::string& reader);

// Plugs the sweep into the reader monitor. Called once at start-up.
void install();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Empties every memo.
void reset();
bool unserved_probe_known(const std::string& reader);
bool reported(const std::string& reader);
}  // namespace testing
#endif

}  // namespace vqt::smart_card::sweep
