#pragma once
// The in-memory copy of the configuration's settings and card registry: the
// only read path of the configuration for the rest of the system.
//
// CACHE: one process-wide blocking lock around one CacheConfigData, created
// on first use and never cleared. Every operation holds it only while it
// copies data in or out and calls nothing that takes another lock; nothing
// returned refers into the cache. Lock order: the configuration write lock,
// then CACHE (writers reload the cache under the write lock); the write lock
// is never taken while CACHE is held. Safe from any thread; never blocks on
// anything but this lock.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/types.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::config::cache {

struct CacheConfigData {
    std::optional<std::uint64_t> debug_log_until;
    std::optional<types::ServerConfig> server;
    std::optional<std::string> ident;
    types::CardMap cards;
    std::optional<bool> beta_updates;
    std::optional<bool> auto_install_updates;
    std::optional<types::AppearanceConfig> appearance;
};

enum class CacheSection { Server, Ident, Appearance, Updates };

using CacheGuard = rt::PoisonMutex<CacheConfigData>::Guard;

// The exclusive guard of CACHE. Once a holder has panicked, every taking logs
// "CACHE mutex was poisoned — recovering" and hands out the data unchanged.
CacheGuard cache_guard();

// Replaces the whole cache from `config` (cards, server, ident,
// debug_log_until, update flags, appearance). Never fails.
void load_config_to_cache(const types::ConfigurationFile& config);

// One setting as text ("" or "false" when unset); see the table of keys:
// Server "host" (default endpoint when unset), "auth_enabled", "username",
// "password"; Ident (any key); Appearance "dark_theme"; Updates
// "beta_updates", "auto_install_updates".
std::string get_from_cache(CacheSection section, std::string_view key);

// (user name, password) when a non-empty user name is stored.
std::optional<std::pair<std::string, std::string>> saved_credentials();

// The card number whose record holds exactly this ICCID. Several: the
// smallest, with a warning on every lookup.
std::optional<std::string> find_card_number_by_iccid(std::string_view iccid);

// A copy of the record stored under exactly this card number.
std::optional<types::CardConfig> get_card_config_from_cache(std::string_view card_number);

#ifdef VQT_TEST_HOOKS
namespace testing {
// Empties the cache and forgets a past poisoning.
void reset();
}  // namespace testing
#endif

}  // namespace vqt::config::cache
