#pragma once
// What a rack card session says to the server about itself, built without
// touching the session: its log label, the link report it publishes on
// "rack" after every CONNACK (and repeats while a confirming slot engine
// waits for a status answer), the routing of the topics the server delivers
// to it; and the list of a rack's served cards that the link announcement
// carries.
//
// Pure functions; thread-safe; nothing blocks, logs or throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vqt::com_port::cards::session {

// The topic of the link report.
inline constexpr std::string_view LINK_REPORT_TOPIC = "rack";
// The card's problem while the rack's slot engine waits for the server to
// confirm the card (cleared by the first status answer).
inline constexpr std::string_view UNCONFIRMED = "unconfirmed";

// "RACKCARD <card number> |"
std::string session_label(std::string_view card_number);

// {"status":{"iccid":...,"local_ops":...,"rack":...,"serial_transactions":true,"slot":...}}
// compact, keys in this order; `local_ops` is whether a local slot engine
// runs for the rack. Text that is not UTF-8 is written with replacement
// characters instead of failing.
std::string link_report(std::string_view iccid, std::uint16_t slot, std::string_view rack_id, bool local_ops);

// What a publish delivered to the card's connection is.
enum class Topic {
    status,   // exactly "status": the server's served / not-served answer
    request,  // "request/" and anything after it (at least 8 bytes): a serial request
    other,    // anything else: ignored with a warning
};
Topic classify_topic(std::string_view topic);

}  // namespace vqt::com_port::cards::session

namespace vqt::com_port::cards::sessions {

// One live session of a rack.
struct InventoryEntry {
    std::string iccid;
    std::uint16_t slot = 0;
};

// The "cards" list of a rack's link announcement: one {"iccid": ..., "slot":
// ...} per live session, by slot ascending (entries of one slot keep their
// order); an empty array for none.
nlohmann::json inventory_json(std::vector<InventoryEntry> live);

}  // namespace vqt::com_port::cards::sessions
