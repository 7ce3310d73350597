#include "com_port/cards/session_payloads.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vqt::com_port::cards::session {

std::string session_label(std::string_view card_number) { return fmt::format("RACKCARD {} |", card_number); }

std::string link_report(std::string_view iccid, std::uint16_t slot, std::string_view rack_id, bool local_ops) {
    // Compact JSON with the members in ascending key order, as everything
    // sent to the server; the order of the report's keys is that order.
    nlohmann::json status = {
        {"iccid", iccid},
        {"local_ops", local_ops},
        {"rack", rack_id},
        {"serial_transactions", true},
        {"slot", slot},
    };
    nlohmann::json report = {{"status", std::move(status)}};
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Topic classify_topic(std::string_view topic) {
    if (topic == "status") return Topic::status;
    if (topic.starts_with("request/")) return Topic::request;
    return Topic::other;
}

}  // namespace vqt::com_port::cards::session

namespace vqt::com_port::cards::sessions {

nlohmann::json inventory_json(std::vector<InventoryEntry> live) {
    std::ranges::stable_sort(live, {}, &InventoryEntry::slot);
    nlohmann::json cards = nlohmann::json::array();
    for (auto& entry : live) cards.push_back({{"iccid", std::move(entry.iccid)}, {"slot", entry.slot}});
    return cards;
}

}  // namespace vqt::com_port::cards::sessions
