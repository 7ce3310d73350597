// The rack card session's texts for the server: the link report byte for
// byte, the routing of delivered topics, the session label, and the cards
// list of a rack's link announcement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com_port/cards/session_payloads.hpp"

namespace vqt::com_port::cards {
namespace {

// One row per report: the four arguments of link_report and the full text it must give. The text
// is compared whole, so the key order and the absence of spaces are pinned along with the values.
// serial_transactions has no input here and is true in each row.
struct ReportCase {
    const char* name;
    std::string iccid;
    std::uint16_t slot;
    std::string rack_id;
    bool local_ops;
    std::string expected;
};

// The raw literals show the JSON as sent: the rack id R\1 has one backslash in memory and two in
// the report. The last row needs ordinary literals for its byte escapes: the lone byte FF is not
// valid UTF-8 and comes out as EF BF BD, the replacement character U+FFFD.
TEST(RackCardLinkReport, GoldenTexts) {
    const std::vector<ReportCase> cases = {
        {"server-driven rack", "0123456789ABCDEF", 7, "SC1234", false,
         R"({"status":{"iccid":"0123456789ABCDEF","local_ops":false,"rack":"SC1234","serial_transactions":true,"slot":7}})"},
        {"local slot engine running, last slot", "00000000000000FF", 240, "SC0001", true,
         R"({"status":{"iccid":"00000000000000FF","local_ops":true,"rack":"SC0001","serial_transactions":true,"slot":240}})"},
        {"ICCID as the set sent it, quotes escaped", "ab\"c", 1, "R\\1", false,
         R"({"status":{"iccid":"ab\"c","local_ops":false,"rack":"R\\1","serial_transactions":true,"slot":1}})"},
        {"text that is not UTF-8 is replaced, not refused", "A", 2, "R\xff", false,
         "{\"status\":{\"iccid\":\"A\",\"local_ops\":false,\"rack\":\"R\xef\xbf\xbd\",\"serial_transactions\":true,"
         "\"slot\":2}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session::link_report(c.iccid, c.slot, c.rack_id, c.local_ops), c.expected);
    }
}

// "status" must match exactly and case counts, while a request needs only the prefix "request/",
// slash included. What follows is not judged here: 18446744073709551616 is 2^64, one too big for a
// 64-bit id, and still routes as a request.
TEST(RackCardTopics, Routing) {
    using session::Topic;
    const std::vector<std::pair<std::string, Topic>> cases = {
        {"status", Topic::status},
        {"request/1", Topic::request},
        {"request/", Topic::request},  // 8 bytes: a request, the worker finds no id in it
        {"request/abc", Topic::request},
        {"request/18446744073709551616/x", Topic::request},
        {"request", Topic::other},
        {"requests/1", Topic::other},
        {"Status", Topic::other},
        {"status/", Topic::other},
        {"statu", Topic::other},
        {"", Topic::other},
        {"rack", Topic::other},
        {"/request/1", Topic::other},
    };
    for (const auto& [topic, expected] : cases) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(session::classify_topic(topic), expected);
    }
}

TEST(RackCardTopics, SessionLabel) {
    EXPECT_EQ(session::session_label("ABCD123456789012"), "RACKCARD ABCD123456789012 |");
}

TEST(RackCardInventory, BySlotAscending) {
    using sessions::InventoryEntry;
    struct Case {
        const char* name;
        std::vector<InventoryEntry> live;
        std::string expected;
    };
    // The empty list must dump as "[]"; a default-constructed JSON value would dump as "null".
    const std::vector<Case> cases = {
        {"no live session", {}, "[]"},
        {"one", {{"AA", 3}}, R"([{"iccid":"AA","slot":3}])"},
        {"inserted out of order",
         {{"C", 240}, {"A", 2}, {"B", 17}, {"D", 1}},
         R"([{"iccid":"D","slot":1},{"iccid":"A","slot":2},{"iccid":"B","slot":17},{"iccid":"C","slot":240}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessions::inventory_json(c.live).dump(), c.expected);
    }
}

TEST(RackCardInventory, ManyEntriesOfFewSlotsKeepTheirOrder) {
    // Enough entries that an unstable sort reorders equal slots.
    std::vector<sessions::InventoryEntry> live;
    // The slots run 3, 2, 1, 3, 2, 1 and so on, 20 entries each, and the iccid records the
    // insertion index. Slot 1 must therefore list 2, 5, 8 up to 59.
    for (int i = 0; i < 60; ++i)
        live.push_back({std::to_string(i), static_cast<std::uint16_t>(3 - i % 3)});
    const auto cards = sessions::inventory_json(live);
    ASSERT_EQ(cards.size(), live.size());
    for (std::size_t i = 1; i < cards.size(); ++i) {
        const auto& a = cards[i - 1];
        const auto& b = cards[i];
        ASSERT_LE(a["slot"].get<int>(), b["slot"].get<int>()) << i;
        if (a["slot"] == b["slot"]) {
            // Compared as numbers, because as text "11" would sort before "2".
            EXPECT_LT(std::stoi(a["iccid"].get<std::string>()), std::stoi(b["iccid"].get<std::string>())) << i;
        }
    }
}

}  // namespace
}  // namespace vqt::com_port::cards
