#pragma once
// T-protocol choice for a card in a PC/SC reader: from its ATR, or from the
// `t_protocol` stored in the card's registry record, which wins.
//
// `parse_atr_and_get_protocol` is pure (it only logs). `resolve_t_protocol`
// reads the card registry and may save it, so it blocks on file I/O: run it on
// the blocking pool. It holds no lock of its own and may run for several cards
// at once.

#include "config/cards.hpp"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pcsc.hpp"

namespace vqt::smart_card::protocol {

// The choice read from an ATR. `inconclusive` is set when the ATR is malformed
// or ends too early to decide; the protocol is then always T=0.
struct AtrChoice {
    bool inconclusive = true;
    std::uint32_t protocol = platform::pcsc::PROTOCOL_T0;
    friend bool operator==(const AtrChoice&, const AtrChoice&) = default;
};

// "T1" for T=1, "T0" for any other value.
std::string_view protocol_name(std::uint32_t protocol) noexcept;
// "Protocols(T0)" / "Protocols(T1)", the debug form used in log lines.
std::string protocols_debug(std::uint32_t protocol);

AtrChoice parse_atr_and_get_protocol(std::string_view atr_hex);

// Advances `pos` over the interface bytes announced by the bits 1, 2 and 4 of
// `indicator` (TA, TB, TC); false when the ATR (of `atr_len` bytes) ends before them.
bool skip_interface_bytes(std::size_t& pos, std::uint8_t indicator, std::size_t atr_len) noexcept;

// What the resolution needs of the card registry.
using MutateOutcome = config::cards::MutateOutcome;
struct TProtocolRegistry {
    // none: no record for the card; a record: its `t_protocol`, none when unset.
    std::function<std::optional<std::optional<std::string>>(const std::string& card_number)> lookup;
    // Sets the record's `t_protocol` to the text, saves and announces the change.
    std::function<MutateOutcome(const std::string& card_number, const std::string& t_protocol)> store;
};

// Replaces the registry used by `resolve_t_protocol` (tests). The default is
// the configuration's card registry.
void set_t_protocol_registry(TProtocolRegistry registry);

std::uint32_t resolve_t_protocol(const std::string& card_number, AtrChoice choice);
// The same with an explicit registry (tests, and callers that hold one).
std::uint32_t resolve_t_protocol(const std::string& card_number, AtrChoice choice, const TProtocolRegistry& registry);

}  // namespace vqt::smart_card::protocol
