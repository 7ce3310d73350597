// ATRs of cards in PC/SC readers and the T-protocol choice made from them.
// The input is read twice: as the ATR's hex text (any bytes), and as the
// ATR's bytes (written as hex, the way the reader layer hands them over).
// Also the stored `t_protocol` text of the card's registry record: the first
// line of the input. Checks that
//   - the choice is T=0 or T=1, and T=0 whenever it is inconclusive;
//   - the case of the hex digits does not matter;
//   - bytes after the ATR's decisive part do not change a conclusive choice;
//   - the resolution gives T=0 or T=1, a valid stored value wins, and an
//     inconclusive ATR is never stored.

#include <algorithm>
#include <cctype>

#include "base/hex.hpp"
#include "fuzz_support.hpp"
#include "platform/pcsc.hpp"
#include "smart_card/protocol.hpp"

namespace protocol = vqt::smart_card::protocol;
namespace pcsc = vqt::platform::pcsc;

namespace {

std::string cased(std::string_view s, bool up) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [up](unsigned char c) {
        return static_cast<char>(up ? std::toupper(c) : std::tolower(c));
    });
    return out;
}

protocol::AtrChoice check_atr(std::string_view atr_hex) {
    const auto choice = protocol::parse_atr_and_get_protocol(atr_hex);
    FUZZ_CHECK(choice.protocol == pcsc::PROTOCOL_T0 || choice.protocol == pcsc::PROTOCOL_T1, "protocol {}",
               choice.protocol);
    if (choice.inconclusive) FUZZ_CHECK(choice.protocol == pcsc::PROTOCOL_T0, "inconclusive but T=1");
    FUZZ_CHECK(protocol::parse_atr_and_get_protocol(cased(atr_hex, true)) == choice, "upper case differs: {}", atr_hex);
    FUZZ_CHECK(protocol::parse_atr_and_get_protocol(cased(atr_hex, false)) == choice, "lower case differs: {}", atr_hex);
    if (!choice.inconclusive) {
        const auto longer = std::string(atr_hex) + "00";
        FUZZ_CHECK(protocol::parse_atr_and_get_protocol(longer) == choice, "a trailing byte changes {}", atr_hex);
    }
    return choice;
}

void check_resolution(protocol::AtrChoice choice, std::string_view stored) {
    bool stored_called = false;
    protocol::TProtocolRegistry registry;
    registry.lookup = [&](const std::string&) -> std::optional<std::optional<std::string>> {
        return std::optional<std::string>(std::string(stored));
    };
    registry.store = [&](const std::string&, const std::string&) {
        stored_called = true;
        return protocol::MutateOutcome::Updated;
    };
    const auto chosen = protocol::resolve_t_protocol("1000000000000000", choice, registry);
    FUZZ_CHECK(chosen == pcsc::PROTOCOL_T0 || chosen == pcsc::PROTOCOL_T1, "resolved {}", chosen);
    FUZZ_CHECK(!stored_called, "a card with a stored value was stored again");
    if (stored == "T0" || stored == "T1")
        FUZZ_CHECK(protocol::protocol_name(chosen) == stored, "stored {} lost to {}", stored, chosen);

    protocol::TProtocolRegistry unset;
    unset.lookup = [](const std::string&) -> std::optional<std::optional<std::string>> {
        return std::optional<std::string>();
    };
    unset.store = registry.store;
    const auto fresh = protocol::resolve_t_protocol("1000000000000000", choice, unset);
    FUZZ_CHECK(fresh == choice.protocol, "an unset record does not follow the ATR");
    FUZZ_CHECK(stored_called == !choice.inconclusive, "stored={} for inconclusive={}", stored_called, choice.inconclusive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vqt::fuzz::text(data, size);
    check_atr(input);
    const auto choice = check_atr(vqt::smart_card::hex::encode_upper(std::span(data, size)));
    const auto [first_line, rest] = vqt::fuzz::split_line(input);
    (void)rest;
    check_resolution(choice, first_line);
    return 0;
}
