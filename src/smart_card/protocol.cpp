/*
 * Decides between T=0 and T=1 for a card. parse_atr_and_get_protocol walks the interface bytes of
 * the ATR and yields an AtrChoice; resolve_t_protocol weighs it against the card's record. A valid
 * stored value wins, and a conclusive choice is written back when the record has none, so later
 * connections take the stored value. The registry is a pair of callbacks held in a global under a
 * mutex and copied out before use.
 */
#include "config/cache.hpp"
#include "smart_card/protocol.hpp"

#include <mutex>
#include <vector>

#include "logger/logger.hpp"
#include "base/hex.hpp"

namespace vqt::smart_card::protocol {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::smart_card::protocol";

using platform::pcsc::PROTOCOL_T0;
using platform::pcsc::PROTOCOL_T1;

std::mutex g_registry_mutex;
// The configuration's card registry: the record's stored protocol, and a
// change of it saved and announced through the registry.
TProtocolRegistry config_registry() {
    TProtocolRegistry r;
    r.lookup = [](const std::string& card_number) -> std::optional<std::optional<std::string>> {
        auto card = config::cache::get_card_config_from_cache(card_number);
        if (!card) return std::nullopt;
        return card->t_protocol;
    };
    r.store = [](const std::string& card_number, const std::string& t_protocol) {
        return config::cards::mutate_card_config(card_number, config::cards::t_protocol_change(t_protocol));
    };
    return r;
}

TProtocolRegistry g_registry = config_registry();  // guarded by g_registry_mutex

constexpr AtrChoice inconclusive() { return AtrChoice{true, PROTOCOL_T0}; }

std::string decimal_list(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// Surrounding white space and the case of the letter do not matter: " t1 " gives T=1. Other text
// gives none, such as "T=1", which has three characters.
std::optional<std::uint32_t> parse_stored(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.size() != 2 || (text[0] != 'T' && text[0] != 't')) return std::nullopt;
    if (text[1] == '0') return PROTOCOL_T0;
    if (text[1] == '1') return PROTOCOL_T1;
    return std::nullopt;
}

}  // namespace

std::string_view protocol_name(std::uint32_t protocol) noexcept { return protocol == PROTOCOL_T1 ? "T1" : "T0"; }

std::string protocols_debug(std::uint32_t protocols) {
    // Both bits are tested first because protocol_name compares the whole value and would show the
    // combination as T0.
    if ((protocols & PROTOCOL_T0) && (protocols & PROTOCOL_T1)) return "Protocols(T0 | T1)";
    return fmt::format("Protocols({})", protocol_name(protocols));
}

bool skip_interface_bytes(std::size_t& pos, std::uint8_t indicator, std::size_t atr_len) noexcept {
    for (std::uint8_t bit : {1, 2, 4}) {
        if (indicator & bit) {
            ++pos;
            // pos may equal atr_len: the announced bytes then fit exactly and nothing follows.
            // From pos 4, indicator 5 announces two bytes and moves to 6, which fits a length of 6
            // but not 5. Callers must compare again before reading at pos.
            if (pos > atr_len) return false;
        }
    }
    return true;
}

// Example: 3B 80 80 01 01. The second byte, 80, announces TD1 alone, so TD1 is the 80 at index 2.
// It names T=0 and announces TD2, the 01 at index 3, whose low half is 1, so the result is T=1.
AtrChoice parse_atr_and_get_protocol(std::string_view atr_hex) {
    auto decoded = hex::decode(atr_hex);
    if (!decoded) {
        VQT_ERROR("Invalid ATR format: {}", atr_hex);
        return inconclusive();
    }
    const auto& atr = *decoded;
    std::size_t n = atr.size();
    if (n == 0) return inconclusive();
    if (n == 1) {
        VQT_WARN("ATR is too short: {}", decimal_list(atr));
        return inconclusive();
    }
    std::uint8_t t0 = atr[1];
    std::size_t p = 2;
    for (std::uint8_t bit : {0x10, 0x20, 0x40}) {
        if (t0 & bit) {
            ++p;
            if (p > n) {
                VQT_WARN("ATR truncated inside its first interface bytes: {}", atr_hex);
                return inconclusive();
            }
        }
    }
    // Without TD1 the ATR names no protocol, which means T=0 by the standard; this counts as
    // conclusive.
    if (!(t0 & 0x80)) return AtrChoice{false, PROTOCOL_T0};
    if (p == n) {
        VQT_WARN("ATR claims TD1 but ends before it: {}", atr_hex);
        return inconclusive();
    }
    std::uint8_t td1 = atr[p];
    ++p;
    if (!skip_interface_bytes(p, static_cast<std::uint8_t>(td1 >> 4), n)) {
        VQT_WARN("ATR truncated inside its second interface bytes: {}", atr_hex);
        return inconclusive();
    }
    std::uint32_t first = (td1 & 0x0F) == 1 ? PROTOCOL_T1 : PROTOCOL_T0;
    if (!(td1 & 0x80)) return AtrChoice{false, first};
    if (p == n) {
        VQT_WARN("ATR claims TD2 but ends before it: {}", atr_hex);
        return inconclusive();
    }
    // TD2 overrides TD1, except that 15 marks global interface bytes and is no protocol, so TD1's
    // choice stands: TD1 81 with TD2 1F gives T=1.
    std::uint8_t td2_protocol = atr[p] & 0x0F;
    if (td2_protocol == 1) return AtrChoice{false, PROTOCOL_T1};
    if (td2_protocol == 15) return AtrChoice{false, first};
    return AtrChoice{false, PROTOCOL_T0};
}

void set_t_protocol_registry(TProtocolRegistry registry) {
    std::lock_guard lock(g_registry_mutex);
    g_registry = std::move(registry);
}

std::uint32_t resolve_t_protocol(const std::string& card_number, AtrChoice choice) {
    TProtocolRegistry registry;
    {
        std::lock_guard lock(g_registry_mutex);
        // Copied so that lookup and store, which may touch files, run without the lock.
        registry = g_registry;
    }
    return resolve_t_protocol(card_number, choice, registry);
}

std::uint32_t resolve_t_protocol(const std::string& card_number, AtrChoice choice, const TProtocolRegistry& registry) {
    // A card without a number has no record to read or write.
    if (card_number.empty()) return choice.protocol;
    std::optional<std::optional<std::string>> record;
    if (registry.lookup) record = registry.lookup(card_number);
    if (record && *record) {
        const std::string& stored_text = **record;
        auto stored = parse_stored(stored_text);
        if (!stored) {
            VQT_WARN("Card {}: invalid t_protocol value {} in config (expected \"T0\" or \"T1\"), using ATR-derived {}",
                     card_number, logger::quoted_text(stored_text), protocol_name(choice.protocol));
            // The unreadable value is left in the record and not overwritten with the ATR's
            // choice.
            return choice.protocol;
        }
        if (*stored != choice.protocol) {
            VQT_INFO("Card {}: using stored T protocol {} (ATR suggests {})", card_number, protocol_name(*stored),
                     protocol_name(choice.protocol));
        }
        return *stored;
    }
    // A stored value beats the ATR on later connections, so a mere fallback must not be saved: it
    // would outlive the bad read that caused it.
    if (choice.inconclusive) {
        VQT_WARN("Card {}: ATR did not conclusively identify the T protocol; using {} for this connection without "
                 "storing it",
                 card_number, protocol_name(choice.protocol));
        return choice.protocol;
    }
    // The outcome decides just the log line. With no store callback or no record, the connection
    // still uses the ATR's choice.
    MutateOutcome outcome = MutateOutcome::UnknownCard;
    if (registry.store) outcome = registry.store(card_number, std::string(protocol_name(choice.protocol)));
    if (outcome == MutateOutcome::Updated || outcome == MutateOutcome::Unchanged)
        VQT_INFO("Card {}: stored ATR-derived T protocol {} in config", card_number, protocol_name(choice.protocol));
    return choice.protocol;
}

}  // namespace vqt::smart_card::protocol
