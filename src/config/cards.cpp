/*
 * Changes single card records in the configuration file and brings the cache and the window into
 * line with it. persist_card and mutate_card_config follow the same path: load the file, edit the
 * loaded copy, save it, reload the cache, send the event. A failing step returns before the later
 * ones, so the cache and the window are not given data whose save failed. The functions ending in
 * _change build closures for mutate_card_config, and the closure's result decides whether anything
 * is saved. Removal does its file work first, then ends the card's connections and reports the
 * removal.
 */
#include "config/cards.hpp"

#include <chrono>

#include "config/cache.hpp"
#include "config/services.hpp"
#include "config/store.hpp"
#include "rt/rt.hpp"
#include "ui_state/global_app_handle.hpp"
#include "base/quote.hpp"
#include "logger/logger.hpp"

namespace vqt::config::cards {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::config::cards";

using types::CardConfig;

// Callers pass the complete stored record, not just the altered fields, so the window can replace
// what it shows for the card.
void emit_record(const std::string& card_number, const CardConfig& card) {
    global_app_handle::emit_card_config_event(CARD_CONFIG_EVENT,
                                              global_app_handle::CardConfigPayload{card_number, types::card_to_json(card)});
}

template <class T>
bool replace_when_present(std::optional<T>& stored, const std::optional<T>& incoming) {
    // An absent incoming value means "not supplied" and never clears the stored one. With 5
    // stored, an incoming nullopt or 5 reports no change, while 7 is stored and reports one.
    if (!incoming || stored == incoming) return false;
    stored = incoming;
    return true;
}

// Merges an update into a stored record (which keeps its ICCID when it has one).
bool merge_into(const std::string& card_number, CardConfig& stored, const CardConfig& incoming) {
    bool changed = false;
    // A record without an ICCID takes the ICCID and name together and counts as changed without a
    // comparison, so this branch always leads to a save.
    if (stored.iccid.empty()) {
        VQT_DEBUG("Existing card with empty ICCID. Updating: iccid = {}, name = {}, expire = {}", incoming.iccid,
                  types::debug_opt(incoming.name), types::debug_opt(incoming.expire));
        stored.iccid = incoming.iccid;
        stored.name = incoming.name;
        changed = true;
    } else if (stored.name != incoming.name) {
        VQT_DEBUG("Updating name for card {}: name = {}", card_number, types::debug_opt(incoming.name));
        // Unlike the fields below, the name is copied even when the incoming one is absent, so an
        // update without a name clears the stored name.
        stored.name = incoming.name;
        changed = true;
    }
    // The compound |= evaluates its right side each time, so every field is merged even after an
    // earlier one has changed. Chaining the calls with || would stop at the first change.
    changed |= replace_when_present(stored.expire, incoming.expire);
    changed |= replace_when_present(stored.card_type, incoming.card_type);
    changed |= replace_when_present(stored.structure_version, incoming.structure_version);
    changed |= replace_when_present(stored.company_name, incoming.company_name);
    changed |= replace_when_present(stored.company_address, incoming.company_address);
    changed |= replace_when_present(stored.last_auth, incoming.last_auth);
    changed |= replace_when_present(stored.t_protocol, incoming.t_protocol);
    return changed;
}

}  // namespace

std::expected<void, std::string> persist_card(const std::string& card_number, const CardConfig& card) {
    auto path = store::get_config_path();
    if (!path) {
        VQT_ERROR("Failed to get config path: {}", path.error());
        return std::unexpected(fmt::format("configuration file is unavailable: {}", path.error()));
    }
    // Held until the function returns, so no other holder of the write lock can save between this
    // load and save and have its change overwritten.
    auto guard = store::config_write_guard();
    // The steps run in a lambda so that each early return reaches the single error log below,
    // still under the lock.
    auto result = [&]() -> std::expected<void, std::string> {
        auto loaded = store::load_config(*path);
        if (!loaded) return std::unexpected(loaded.error().text());
        auto& config = *loaded;
        VQT_DEBUG("Loaded configuration: {}", config);

        auto existing = config.cards.find(card_number);
        // Only a new number is checked for form. A record already in the file under a number of
        // another form can still be updated.
        if (existing == config.cards.end() && !types::is_valid_card_number(card_number))
            return std::unexpected(
                fmt::format("invalid card number '{}': 16 characters A-Z, 0-9 expected", card_number));
        if (!types::is_valid_iccid(card.iccid))
            return std::unexpected(fmt::format("invalid ICCID '{}': hex digits expected", card.iccid));
        // Several cards may lack an ICCID, so an empty one is not compared. A non-empty one must
        // belong to one card only, because find_card_number_by_iccid looks cards up by it. The
        // card's own record is skipped, so saving the same ICCID again is no conflict.
        if (!card.iccid.empty()) {
            for (const auto& [other, record] : config.cards) {
                if (other != card_number && record.iccid == card.iccid)
                    return std::unexpected(
                        fmt::format("ICCID {} is already linked to card {}; unlink it there before assigning it to {}",
                                    card.iccid, other, card_number));
            }
        }

        bool changed = false;
        if (existing == config.cards.end()) {
            VQT_DEBUG("Adding new card: card_number = {}, iccid = {}, name = {}, expire = {}", card_number, card.iccid,
                      types::debug_opt(card.name), types::debug_opt(card.expire));
            // emplace returns an iterator to the new entry, so both branches leave existing
            // pointing at the record that the event sends.
            existing = config.cards.emplace(card_number, card).first;
            changed = true;
        } else {
            changed = merge_into(card_number, existing->second, card);
        }
        // Nothing differs from the file, so the save, cache reload and event are skipped and the
        // caller still gets success.
        if (!changed) return {};

        if (auto saved = store::save_config(*path, config); !saved) return std::unexpected(saved.error().text());
        VQT_DEBUG("Configuration saved successfully");
        // Reloaded only after a successful save; when the save fails, the cache keeps its previous
        // content.
        cache::load_config_to_cache(config);
        VQT_DEBUG("Configuration loaded to cache successfully");
        // Sends the merged record rather than the argument, which may lack fields that the stored
        // record kept.
        emit_record(card_number, existing->second);
        return {};
    }();
    if (!result) {
        VQT_ERROR("Failed to update config: {}", result.error());
        return result;
    }
    VQT_INFO("The card, {} is added to the configuration!", card_number);
    return {};
}

MutateOutcome mutate_card_config(const std::string& card_number, const CardChange& change) {
    auto held = store::config_write_guard();
    return mutate_card_config(held, card_number, change);
}

// The unnamed guard parameter is never read; it makes the caller show that the write lock is held.
// The lock has to cover the whole load, change and save.
MutateOutcome mutate_card_config(const store::WriteGuard&, const std::string& card_number, const CardChange& change) {
    auto path = store::get_config_path();
    if (!path) {
        VQT_ERROR("Failed to get config path: {}", path.error());
        return MutateOutcome::Failed;
    }
    auto loaded = store::load_config(*path);
    if (!loaded) {
        VQT_ERROR("mutate_card_config: failed to load config: {}", loaded.error());
        return MutateOutcome::Failed;
    }
    auto& config = *loaded;
    auto it = config.cards.find(card_number);
    if (it == config.cards.end()) {
        VQT_DEBUG("mutate_card_config: unknown card_number {}", card_number);
        return MutateOutcome::UnknownCard;
    }
    // The closure edits the loaded copy, so returning false drops whatever it did to the record. A
    // closure must return true for its edits to reach the file.
    if (!change(it->second)) return MutateOutcome::Unchanged;
    CardConfig saved_copy = it->second;
    if (auto saved = store::save_config(*path, config); !saved) {
        VQT_ERROR("mutate_card_config: failed to save config: {}", saved.error());
        return MutateOutcome::Failed;
    }
    cache::load_config_to_cache(config);
    emit_record(card_number, saved_copy);
    return MutateOutcome::Updated;
}

CardChange identification_change(std::optional<std::optional<std::uint64_t>> expire,
                                  std::optional<std::optional<std::string>> company_name,
                                  std::optional<std::optional<std::string>> company_address) {
    // Captures by value, because the closure may run after this function has returned and on
    // another thread.
    return [=](CardConfig& c) {
        bool changed = false;
        auto apply = [&changed](auto& stored, const auto& incoming) {
            // The outer optional says whether the field was read, the inner one what it held. With
            // a stored expire of 500, an outer nullopt keeps 500, a present 600 replaces it, and a
            // present but empty value clears it.
            if (incoming && stored != *incoming) {
                stored = *incoming;
                changed = true;
            }
        };
        apply(c.expire, expire);
        apply(c.company_name, company_name);
        apply(c.company_address, company_address);
        return changed;
    };
}

CardChange application_identification_change(std::optional<std::uint8_t> card_type,
                                             std::optional<std::pair<std::uint8_t, std::uint8_t>> structure_version) {
    return [=](CardConfig& c) {
        bool changed = false;
        if (card_type && c.card_type != card_type) {
            c.card_type = card_type;
            changed = true;
        }
        // Pairs compare by first element, then second: with (2, 1) stored, (2, 2) replaces it,
        // while (1, 9) and an equal (2, 1) do not. A version once stored therefore never goes
        // down.
        if (structure_version && (!c.structure_version || *structure_version > *c.structure_version)) {
            c.structure_version = structure_version;
            changed = true;
        }
        return changed;
    };
}

CardChange t_protocol_change(std::string t_protocol) {
    return [t = std::move(t_protocol)](CardConfig& c) {
        c.t_protocol = t;
        // Returned without a comparison, so settling the same protocol again still saves the file
        // and sends the event.
        return true;
    };
}

CardChange auth_result_change(std::uint64_t unix_seconds, bool success) {
    return [=](CardConfig& c) {
        // Results can arrive out of order, and an older one must not replace a newer one. With
        // (100, true) stored, time 99 is ignored, (100, false) replaces it because only a strictly
        // later stored time wins, and a repeated (100, true) causes no save.
        if (c.last_auth && c.last_auth->first > unix_seconds) return false;
        auto next = std::pair{unix_seconds, success};
        if (c.last_auth == next) return false;
        c.last_auth = next;
        return true;
    };
}

void record_auth_result(const std::string& card_number, bool success, std::uint64_t unix_seconds) {
    auto held = store::config_write_guard();
    record_auth_result(held, card_number, success, unix_seconds);
}

void record_auth_result(const store::WriteGuard& held, const std::string& card_number, bool success,
                        std::uint64_t unix_seconds) {
    // The outcome goes to the log only; callers are not told whether the result was stored.
    switch (mutate_card_config(held, card_number, auth_result_change(unix_seconds, success))) {
        case MutateOutcome::UnknownCard:
            VQT_DEBUG("record_auth_result: no config entry for card_number {}", card_number);
            break;
        case MutateOutcome::Failed:
            VQT_ERROR("record_auth_result: failed to persist last_auth for card_number {}", card_number);
            break;
        case MutateOutcome::Updated:
        case MutateOutcome::Unchanged: break;
    }
}

void record_auth_result_detached(const std::string& card_number, bool success) {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // Taken before the task is queued, so the stored time is that of the call, not of the later
    // moment when the lock becomes free. A clock set before 1970 gives 0 instead of wrapping to a
    // huge unsigned value.
    std::uint64_t now = since.count() > 0 ? static_cast<std::uint64_t>(duration_cast<seconds>(since).count()) : 0;
    // The lambda captures nothing and takes its arguments by value: the coroutine outlives this
    // function, and captures would live in the lambda object, which is gone by then.
    auto record = [](std::string number, bool ok, std::uint64_t when) -> asio::awaitable<void> {
        auto work = [number, ok, when](const store::WriteGuard& held) { record_auth_result(held, number, ok, when); };
        auto done = co_await store::run_with_write_lock(std::move(work));
        // Covers only a failure to run the work; a load or save failure is logged inside
        // record_auth_result.
        if (!done) VQT_ERROR("record_auth_result: blocking task failed: {}", done.error().message);
    };
    rt::spawn_task("record_auth_result", record(card_number, success, now));
}

void emit_all_card_configs() {
    std::vector<std::pair<std::string, CardConfig>> records;
    {
        // The records are copied so that the cache lock is free again before JSON is built and
        // events are sent.
        auto guard = cache::cache_guard();
        records.assign(guard->cards.begin(), guard->cards.end());
    }
    for (const auto& [number, card] : records) emit_record(number, card);
}

namespace {
// The window asks for removals at its own pace, with numbers of its choosing.
std::string card_not_found(const std::string& card_number) {
    // The number comes from the window and may have any length, so it is cut before it enters the
    // log.
    VQT_WARN_REPEATED("card not found", "main window", "Cardnumber {} not found in configuration",
                      quote::cut(card_number));
    return "Card not found in configuration";
}
}  // namespace

std::expected<void, std::string> check_registered(const std::string& card_number) {
    {
        // The inner block releases the cache lock before the warning is written.
        auto cache = cache::cache_guard();
        if (cache->cards.contains(card_number)) return {};
    }
    return std::unexpected(card_not_found(card_number));
}

std::expected<RemoveOutcome, std::string> remove_card_blocking(const std::filesystem::path& path,
                                                               const std::string& card_number) {
    auto held = store::config_write_guard();
    return remove_card_blocking(held, path, card_number);
}

std::expected<RemoveOutcome, std::string> remove_card_blocking(const store::WriteGuard&,
                                                               const std::filesystem::path& path,
                                                               const std::string& card_number) {
    VQT_DEBUG("Loading configuration from {}", logger::quoted(path));
    auto loaded = store::load_config(path);
    if (!loaded) return std::unexpected(loaded.error().text());
    auto& config = *loaded;
    // Returns before the save, so an unknown number leaves both file and cache untouched.
    if (config.cards.erase(card_number) == 0) return RemoveOutcome::NotFound;
    if (auto saved = store::save_config(path, config); !saved) return std::unexpected(saved.error().text());
    VQT_DEBUG("Configuration saved successfully after removal");
    cache::load_config_to_cache(config);
    VQT_DEBUG("Configuration loaded to cache successfully");
    return RemoveOutcome::Removed;
}

asio::awaitable<std::expected<void, std::string>> remove_card_from_config(std::filesystem::path path,
                                                                          std::string card_number) {
    auto work = [path, card_number](const store::WriteGuard& held) {
        return remove_card_blocking(held, path, card_number);
    };
    // The result has two layers: the outer error means the work did not run properly, the inner
    // one carries a load or save error, and the innermost value tells Removed from NotFound.
    auto removed = co_await store::run_with_write_lock(std::move(work));
    if (!removed)
        co_return std::unexpected(fmt::format("remove_card_from_config: blocking task failed: {}", removed.error().message));
    if (!*removed) co_return std::unexpected(removed->error());
    // Needed although check_registered exists: that check reads the cache without the write lock,
    // so the card may have gone before this work got its turn.
    if (**removed == RemoveOutcome::NotFound) co_return std::unexpected(card_not_found(card_number));
    std::vector<std::string> ids{card_number};
    // Reached only when the record was removed and saved, so a failed removal leaves the card's
    // connections running.
    co_await services::remove_connections(std::move(ids));
    VQT_DEBUG("Removed connection for card {}", card_number);
    services::disconnect_rack_card(card_number);
    // Sent last, after the awaited session removal and the rack disconnect; nullopt stands where
    // other events carry the record.
    global_app_handle::emit_card_config_event(CARD_CONFIG_EVENT,
                                              global_app_handle::CardConfigPayload{card_number, std::nullopt});
    co_return std::expected<void, std::string>{};
}

}  // namespace vqt::config::cards
