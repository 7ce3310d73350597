#pragma once
// Changes to the card registry (the `cards` map of the configuration file).
//
// Every change is a full load-modify-save of the file under the
// configuration write lock, followed by a reload of the configuration cache
// and the window event "global-card-config-updated", all under the lock, so
// events of successive changes leave in the order of the changes. The
// registry holds no state of its own: the file is the truth, the cache its
// read copy.
//
// `persist_card`, `mutate_card_config`, `record_auth_result` and
// `remove_card_blocking` block on file work: run them on the pool for
// blocking work. Their forms without a guard take the write lock themselves
// (blocking); the forms with a `const store::WriteGuard&` run under the lock
// their caller holds (tasks take it with store::run_with_write_lock, which
// waits without holding a thread). `record_auth_result_detached` and
// `emit_all_card_configs` do no file work on the caller's thread;
// `remove_card_from_config` is a coroutine for the async runtime that does
// its file work on the pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "config/store.hpp"
#include "config/types.hpp"

namespace vqt::config::cards {

inline constexpr std::string_view CARD_CONFIG_EVENT = "global-card-config-updated";

enum class MutateOutcome {
    Updated,      // altered, saved, cache reloaded, event sent
    Unchanged,    // the record exists and the change altered nothing
    UnknownCard,  // no record under that card number
    Failed,       // the path, the load or the save failed
};

// Receives the stored record for modification; returns whether it altered it.
using CardChange = std::function<bool(types::CardConfig&)>;

// Adds a record, or merges `card` into the stored one. Errors are texts for
// the window.
std::expected<void, std::string> persist_card(const std::string& card_number, const types::CardConfig& card);

// Applies `change` to the stored record and saves when it altered it.
MutateOutcome mutate_card_config(const std::string& card_number, const CardChange& change);
MutateOutcome mutate_card_config(const store::WriteGuard& held, const std::string& card_number,
                                 const CardChange& change);

// Card file data learnt from EF_Identification. Each field: nullopt leaves the
// stored value alone; a present value replaces a different stored one, and a
// present empty value (nullopt inside) clears it.
CardChange identification_change(std::optional<std::optional<std::uint64_t>> expire,
                                  std::optional<std::optional<std::string>> company_name,
                                  std::optional<std::optional<std::string>> company_address);

// Card file data learnt from EF_Application_Identification: the card type
// replaces a different one; the structure version is stored only when none is
// stored or it is greater (major first, then minor).
CardChange application_identification_change(std::optional<std::uint8_t> card_type,
                                             std::optional<std::pair<std::uint8_t, std::uint8_t>> structure_version);

// The T protocol settled from the ATR ("T0" or "T1"); always counts as a change.
CardChange t_protocol_change(std::string t_protocol);

// An authentication result: stored unless the stored time is later.
CardChange auth_result_change(std::uint64_t unix_seconds, bool success);

// Records an authentication result (blocking), logging what cannot be stored.
void record_auth_result(const std::string& card_number, bool success, std::uint64_t unix_seconds);
void record_auth_result(const store::WriteGuard& held, const std::string& card_number, bool success,
                        std::uint64_t unix_seconds);

// Records an authentication result at the current UTC time (whole seconds)
// in a task of its own that takes the write lock and runs
// `record_auth_result` on the pool for blocking work. Never blocks, never
// waits; callable from any thread or task.
void record_auth_result_detached(const std::string& card_number, bool success);

// Sends one "global-card-config-updated" per cached record.
void emit_all_card_configs();

enum class RemoveOutcome { Removed, NotFound };

// The file part of removing a card: under the write lock, load, remove, save,
// reload the cache. Blocking.
std::expected<RemoveOutcome, std::string> remove_card_blocking(const std::filesystem::path& path,
                                                               const std::string& card_number);
std::expected<RemoveOutcome, std::string> remove_card_blocking(const store::WriteGuard& held,
                                                               const std::filesystem::path& path,
                                                               const std::string& card_number);

// Whether the registry holds `card_number`, from the cache (no file work, no
// job on the pool): a removal of a card it does not hold ends here, so that a
// window that asks again and again for unknown cards costs a lookup each.
// When it does not, logs the warning "Cardnumber {} not found in
// configuration" (the number cut; beyond the first few counted, not written)
// and returns "Card not found in configuration". Any thread.
std::expected<void, std::string> check_registered(const std::string& card_number);

// Removes a card: the file part on the pool for blocking work, then, with
// the write lock released, ends the card's MQTT sessions (awaited) and its
// rack sessions and sends "global-card-config-updated" with null content.
// Errors: "Card not found in configuration", the load or save error's text,
// "remove_card_from_config: blocking task failed: {}".
asio::awaitable<std::expected<void, std::string>> remove_card_from_config(std::filesystem::path path,
                                                                          std::string card_number);

}  // namespace vqt::config::cards
