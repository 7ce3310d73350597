// Card sets of a rack (rack/<id>/cards): any bytes as the payload. Checks
// that an accepted set holds slots 1..240, each slot and each ICCID once and
// no empty ICCID; that every entry is found by `contains`; and that the set
// written back as a payload reads back the same.

#include <set>

#include <nlohmann/json.hpp>

#include "com_port/cards/card_set.hpp"
#include "fuzz_support.hpp"

namespace card_set = vqt::com_port::cards::card_set;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload = vqt::fuzz::text(data, size);
    auto set = card_set::parse_cards_set(payload);
    if (!set) {
        const auto& e = set.error();
        FUZZ_CHECK(e.starts_with("bad_json: ") || e == "not_an_array" || e.starts_with("invalid_iccid_or_slot slot=") ||
                       e.starts_with("duplicate_slot slot=") || e.starts_with("duplicate_iccid slot="),
                   "unknown error {}", e);
        return 0;
    }
    std::set<std::uint16_t> slots;
    std::set<std::string> iccids;
    nlohmann::json written = nlohmann::json::array();
    for (const auto& entry : *set) {
        FUZZ_CHECK(entry.slot >= card_set::MIN_SLOT && entry.slot <= card_set::MAX_SLOT, "slot {}", entry.slot);
        FUZZ_CHECK(!entry.iccid.empty(), "an empty ICCID in slot {}", entry.slot);
        FUZZ_CHECK(slots.insert(entry.slot).second, "slot {} twice", entry.slot);
        FUZZ_CHECK(iccids.insert(entry.iccid).second, "ICCID twice (slot {})", entry.slot);
        FUZZ_CHECK(card_set::contains(*set, entry.slot, entry.iccid), "slot {} not found", entry.slot);
        written.push_back({{"slot", entry.slot}, {"iccid", entry.iccid}});
    }
    (void)card_set::entries_text(*set);
    auto again = card_set::parse_cards_set(written.dump());
    FUZZ_CHECK(again && *again == *set, "the set written back reads differently: {}", written.dump());
    return 0;
}
