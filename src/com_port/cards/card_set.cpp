/*
 * Keeps an epoch counter per rack, turns a server payload into a checked list of slots and ICCIDs,
 * and decides whether work on such a list may start or go on. The work holds the epoch it was
 * given, or the one admit raised for it, and compares it with the rack's current one before each
 * step; a difference means that something newer has raised it. Parsing ends at the first bad
 * element, so a partly read set is never returned.
 */
#include "com_port/cards/card_set.hpp"

#include "base/json_error.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vqt::com_port::cards {

std::uint64_t CardEpochs::current(std::string_view rack_id) const {
    std::lock_guard lock(mutex_);
    return epoch_in(epochs_, rack_id);
}

std::uint64_t CardEpochs::bump(std::string_view rack_id) {
    std::lock_guard lock(mutex_);
    auto it = epochs_.find(rack_id);
    // A new rack is inserted at 0 and then raised with the others below, so its first epoch is 1
    // and differs from the 0 that current gives for a rack without entry.
    if (it == epochs_.end()) it = epochs_.emplace(std::string(rack_id), 0).first;
    return ++it->second;
}

void CardEpochs::bump_all() {
    std::lock_guard lock(mutex_);
    for (auto& [rack_id, epoch] : epochs_) ++epoch;
}

CardEpochs::Snapshot CardEpochs::snapshot() const {
    std::lock_guard lock(mutex_);
    return epochs_;
}

std::uint64_t epoch_in(const CardEpochs::Snapshot& snapshot, std::string_view rack_id) {
    auto it = snapshot.find(rack_id);
    return it == snapshot.end() ? 0 : it->second;
}

CardEpochs& card_epochs() {
    static CardEpochs epochs;
    return epochs;
}

std::uint64_t card_epoch(std::string_view rack_id) { return card_epochs().current(rack_id); }

std::uint64_t bump_card_epoch(std::string_view rack_id) { return card_epochs().bump(rack_id); }

}  // namespace vqt::com_port::cards

namespace vqt::com_port::cards::card_set {

namespace {

using nlohmann::json;

std::string reader_message(std::string_view payload) {
    auto message = json_error::reader_message(payload);
    return message.empty() ? std::string("unreadable JSON") : message;
}

// The slot as read: any non-negative integer, at full width; 0 for anything
// else (missing, negative, fractional, a number beyond 64 bits, not a number).
std::uint64_t slot_as_read(const json& element) {
    if (!element.is_object()) return 0;
    auto it = element.find("slot");
    if (it == element.end() || !it->is_number_unsigned()) return 0;
    // Kept at 64 bits until the range check has passed: narrowed to 16 bits first, 65541 would be
    // taken for slot 5.
    return it->get<std::uint64_t>();
}

const std::string* iccid_of(const json& element) {
    if (!element.is_object()) return nullptr;
    auto it = element.find("iccid");
    if (it == element.end() || !it->is_string()) return nullptr;
    // Points into the parsed document, so it holds only while that lives; the entry stores a copy.
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::expected<CardSet, std::string> parse_cards_set(std::string_view payload) {
    // Never throws: a payload that does not parse (a number out of range
    // included) comes back discarded, and its message is read separately.
    const json doc = json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::unexpected(fmt::format("bad_json: {}", reader_message(payload)));
    if (!doc.is_array()) return std::unexpected(std::string("not_an_array"));

    CardSet set;
    for (const json& element : doc) {
        const std::uint64_t slot = slot_as_read(element);
        const std::string* iccid = iccid_of(element);
        // A slot that could not be read arrives here as 0 and fails the lower bound, so it needs
        // no check of its own.
        if (iccid == nullptr || iccid->empty() || slot < MIN_SLOT || slot > MAX_SLOT)
            return std::unexpected(fmt::format("invalid_iccid_or_slot slot={}", slot));
        const auto slot16 = static_cast<std::uint16_t>(slot);  // 1..240 here
        // These linear searches stay short, because unique slots within 1..240 limit the set to
        // 240 entries. For 3:A followed by 7:A the slot passes, the ICCID does not, and the error
        // names slot 7.
        if (std::ranges::any_of(set, [&](const Entry& e) { return e.slot == slot16; }))
            return std::unexpected(fmt::format("duplicate_slot slot={}", slot));
        if (std::ranges::any_of(set, [&](const Entry& e) { return e.iccid == *iccid; }))
            return std::unexpected(fmt::format("duplicate_iccid slot={}", slot));
        set.push_back(Entry{slot16, *iccid});
    }
    return set;
}

bool contains(const CardSet& set, std::uint16_t slot, std::string_view iccid) {
    return std::ranges::any_of(set, [&](const Entry& e) { return e.slot == slot && e.iccid == iccid; });
}

std::string entries_text(const CardSet& set) {
    std::string out;
    for (const Entry& e : set) {
        if (!out.empty()) out.push_back(',');
        fmt::format_to(std::back_inserter(out), "{}:{}", e.slot, e.iccid);
    }
    return out;
}

Admission admit(CardEpochs& epochs, std::optional<std::uint64_t> epoch, std::string_view rack_id,
                const std::function<bool()>& port_is_live) {
    // Checked before the epoch is raised: a set for a replaced port must not supersede the work
    // running on the new one.
    if (!port_is_live()) return {Gate::port_replaced, epoch.value_or(0)};
    const std::uint64_t working = epoch ? *epoch : epochs.bump(rack_id);
    // The port may have been replaced while the epoch was being raised, hence the second look.
    if (!port_is_live()) return {Gate::port_replaced, working};
    // A server set that brings 4 is superseded once the rack stands at 5. A local set on a rack at
    // 4 raises it to 5 and passes unless someone else has raised it again by now.
    if (epochs.current(rack_id) != working) return {Gate::superseded, working};
    return {Gate::apply, working};
}

bool still_current(const CardEpochs& epochs, std::string_view rack_id, std::uint64_t epoch) {
    return epochs.current(rack_id) == epoch;
}

}  // namespace vqt::com_port::cards::card_set
