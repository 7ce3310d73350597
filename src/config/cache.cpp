/*
 * Keeps a private copy of the configuration behind one lock and answers lookups from it.
 * load_config_to_cache builds a complete replacement and swaps it in, so readers see either the
 * old settings or the new ones, never a mix. The lookups go through cache_guard and return copies
 * made before the guard is released. Until the first load, they answer from an empty
 * CacheConfigData, which gives default or empty results.
 */
#include "config/cache.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/ranges.h>

#include "logger/logger.hpp"

namespace vqt::config::cache {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::config::cache";

// The function-local static is built on first call, so code that runs during static initialisation
// can already use it.
rt::PoisonMutex<CacheConfigData>& cache() {
    static rt::PoisonMutex<CacheConfigData> CACHE;
    return CACHE;
}
// Once recovered from a panic, the cache stays marked: every later taking warns.
std::atomic<bool> g_poisoned{false};

// The result is a view into the caller's characters, so it must not outlive them. Inner blanks
// stay: " a b\n" becomes "a b", and a string of blanks becomes empty.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string flag(const std::optional<bool>& v) { return v.value_or(false) ? "true" : "false"; }

}  // namespace

CacheGuard cache_guard() {
    auto guard = cache().lock();
    // Set before the check below, so the taking that discovers the poisoning warns as well.
    if (guard.recovered_from_poison()) g_poisoned.store(true);
    if (g_poisoned.load()) VQT_WARN("CACHE mutex was poisoned — recovering");
    return guard;
}

void load_config_to_cache(const types::ConfigurationFile& config) {
    VQT_DEBUG("load_config_to_cache");
    // Copy outside the lock; swap in under it.
    CacheConfigData next;
    // A field added to CacheConfigData must be copied here too; otherwise each load resets it to
    // its default.
    next.debug_log_until = config.debug_log_until;
    next.server = config.server;
    next.ident = config.ident;
    next.cards = config.cards;
    next.beta_updates = config.beta_updates;
    next.auto_install_updates = config.auto_install_updates;
    next.appearance = config.appearance;
    auto guard = cache_guard();
    // The old data moves into next, which was declared before the guard and so is destroyed after
    // the unlock.
    std::swap(*guard, next);
}

std::string get_from_cache(CacheSection section, std::string_view key) {
    auto guard = cache_guard();
    const CacheConfigData& c = *guard;
    switch (section) {
        case CacheSection::Server: {
            // Without a server section even "auth_enabled" gives "", whereas a section with the
            // flag unset gives "false".
            if (!c.server) return key == "host" ? types::default_server_host() : std::string();
            const auto& s = *c.server;
            if (key == "host") {
                auto host = trim(s.host);
                // A host of blanks counts as unset.
                return host.empty() ? types::default_server_host() : std::string(host);
            }
            if (key == "auth_enabled") return flag(s.auth_enabled);
            if (key == "username") return s.username.value_or("");
            if (key == "password") return s.password.value_or("");
            VQT_DEBUG("cache: unknown key for server section: {}", key);
            return {};
        }
        case CacheSection::Ident: return c.ident.value_or("");
        case CacheSection::Appearance:
            if (!c.appearance) return {};
            if (key == "dark_theme") return std::string(types::theme_name(c.appearance->dark_theme));
            VQT_DEBUG("cache: unknown key for appearance section: {}", key);
            return {};
        case CacheSection::Updates:
            if (key == "beta_updates") return flag(c.beta_updates);
            if (key == "auto_install_updates") return flag(c.auto_install_updates);
            VQT_DEBUG("cache: unknown key for updates section: {}", key);
            return {};
    }
    return {};
}

std::optional<std::pair<std::string, std::string>> saved_credentials() {
    auto guard = cache_guard();
    const auto& server = guard->server;
    // Both values are read under one lock, so the pair comes from the same load.
    if (!server || !server->username || server->username->empty()) return std::nullopt;
    return std::pair{*server->username, server->password.value_or("")};
}

std::optional<std::string> find_card_number_by_iccid(std::string_view iccid) {
    // Records may hold an empty ICCID, and an empty search would match them all.
    if (iccid.empty()) return std::nullopt;
    std::vector<std::string> matches;
    {
        auto guard = cache_guard();
        for (const auto& [number, card] : guard->cards)
            if (card.iccid == iccid) matches.push_back(number);
    }
    if (matches.empty()) return std::nullopt;
    if (matches.size() == 1) return matches.front();
    // Sorting makes the choice independent of the map's order.
    std::sort(matches.begin(), matches.end());
    VQT_WARN("Config error: ICCID {} is linked to {} card entries ({}). Using {} — remove the duplicate links.", iccid,
             matches.size(), fmt::join(matches, ", "), matches.front());
    return matches.front();
}

std::optional<types::CardConfig> get_card_config_from_cache(std::string_view card_number) {
    auto guard = cache_guard();
    auto it = guard->cards.find(std::string(card_number));
    if (it == guard->cards.end()) return std::nullopt;
    return it->second;
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset() {
    g_poisoned.store(false);
    // Locks directly, since cache_guard could set the flag again.
    auto guard = cache().lock();
    *guard = CacheConfigData{};
}
}  // namespace testing
#endif

}  // namespace vqt::config::cache
