// The memory of the last answered request of a connection: a repeat with the
// same bytes is answered from memory, a repeat with other bytes conflicts, a
// lower id is stale (unsigned 64-bit order), a higher id or a request without
// id runs, and a reset forgets everything.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "com_port/transport/request_memory.hpp"

namespace vqt::com_port::transport {
namespace {

using Verdict = RequestMemory::Verdict;
using Check = RequestMemory::Check;
using namespace std::string_literals;

constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t HIGH_BIT = std::uint64_t{1} << 63;

struct Answered {
    std::uint64_t id;
    std::string payload;
    std::string reply;
};

struct Case {
    const char* name;
    std::vector<Answered> answered;  // remembered in this order
    bool reset = false;              // then forgotten
    std::optional<std::uint64_t> id;
    std::string payload;
    Check expected;
};

const std::string P = R"({"serial_cmd":"AA01"})";
const std::string R1 = R"({"serial_err":"","serial_resp":"9000"})";
const std::string R2 = R"({"serial_err":"","serial_resp":"6A82"})";

TEST(RequestMemory, Verdicts) {
    const std::vector<Case> cases = {
        {"nothing remembered", {}, false, 5, P, {Verdict::run, {}}},
        {"request without id", {{5, P, R1}}, false, std::nullopt, P, {Verdict::run, {}}},
        {"same id, same bytes", {{5, P, R1}}, false, 5, P, {Verdict::replay, R1}},
        {"same id, an empty reply remembered", {{5, P, ""}}, false, 5, P, {Verdict::replay, ""s}},
        {"same id, whitespace differs", {{5, P, R1}}, false, 5, P + " ", {Verdict::conflict, {}}},
        {"same id, payload is a prefix", {{5, P, R1}}, false, 5, P.substr(0, 5), {Verdict::conflict, {}}},
        {"same id, empty payload", {{5, P, R1}}, false, 5, "", {Verdict::conflict, {}}},
        {"same id, bytes after a NUL differ", {{5, "A\0B"s, R1}}, false, 5, "A\0C"s, {Verdict::conflict, {}}},
        {"same id, same bytes with a NUL", {{5, "A\0B"s, R1}}, false, 5, "A\0B"s, {Verdict::replay, R1}},
        {"lower id", {{5, P, R1}}, false, 4, P, {Verdict::stale, {}}},
        {"id 0 after 5", {{5, P, R1}}, false, 0, P, {Verdict::stale, {}}},
        {"higher id", {{5, P, R1}}, false, 6, P, {Verdict::run, {}}},
        {"highest id after 5", {{5, P, R1}}, false, MAX_ID, P, {Verdict::run, {}}},
        {"anything below the highest id is stale", {{MAX_ID, P, R1}}, false, 1, P, {Verdict::stale, {}}},
        {"ids compare unsigned above 2^63", {{HIGH_BIT, P, R1}}, false, 1, P, {Verdict::stale, {}}},
        {"above 2^63 is higher than below it", {{1, P, R1}}, false, HIGH_BIT, P, {Verdict::run, {}}},
        {"only the last answer is kept: earlier id is stale", {{5, P, R1}, {7, P, R2}}, false, 5, P,
         {Verdict::stale, {}}},
        {"only the last answer is kept: its reply replays", {{5, P, R1}, {7, P, R2}}, false, 7, P,
         {Verdict::replay, R2}},
        {"a reset forgets the id", {{5, P, R1}}, true, 5, P, {Verdict::run, {}}},
        {"a reset forgets the order", {{5, P, R1}}, true, 1, P, {Verdict::run, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestMemory memory;
        for (const auto& a : c.answered) memory.remember(a.id, a.payload, a.reply);
        if (c.reset) memory.reset();
        EXPECT_EQ(memory.check(c.id, c.payload), c.expected);
    }
}

TEST(RequestMemory, RefusalsLeaveTheLastAnswerInPlace) {
    RequestMemory memory;
    memory.remember(5, P, R1);
    EXPECT_EQ(memory.check(5, P + " ").verdict, Verdict::conflict);
    EXPECT_EQ(memory.check(3, P).verdict, Verdict::stale);
    // The remembered request still replays, and a higher id after the
    // refusals still runs.
    EXPECT_EQ(memory.check(5, P), (Check{Verdict::replay, R1}));
    EXPECT_EQ(memory.check(6, P).verdict, Verdict::run);
    EXPECT_EQ(memory.last_request_id(), std::optional<std::uint64_t>(5));
    memory.reset();
    EXPECT_EQ(memory.last_request_id(), std::nullopt);
    // After a reset, the same id with other bytes is a new request, not a conflict.
    EXPECT_EQ(memory.check(5, "other").verdict, Verdict::run);
}

}  // namespace
}  // namespace vqt::com_port::transport
