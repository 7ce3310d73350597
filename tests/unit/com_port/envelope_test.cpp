// Serial envelopes read from request JSON: defaults, clamps, hex
// normalisation, the "no envelope" and "bad_hex" outcomes and the poll rules;
// and the reply payload of an exchange.
#include <gtest/gtest.h>

#include "com_port/transport/envelope.hpp"
#include "com_port/transport/wire.hpp"

namespace vqt::com_port::transport::envelope {
namespace {

using namespace std::chrono_literals;

// Expected outcome of parse_envelope, whose result has two layers. none is a successful result
// holding an empty optional, bad_hex is the error string, and envelope is a successful result
// holding a value.
enum class Kind { none, bad_hex, envelope };

// One row of the table. Rows of kind none or bad_hex leave out expected, which then stays
// value-initialised and is not looked at.
struct Case {
    const char* name;
    const char* json;
    Kind kind;
    SerialEnvelope expected{};  // compared when kind == envelope
};

// Sets the command alone, so the other fields keep SerialEnvelope's own initial values. A row
// built on env() therefore checks that an absent or ignored JSON field leaves the struct's default
// in place, whatever that default is.
SerialEnvelope env(std::string cmd) {
    SerialEnvelope e;
    e.command = std::move(cmd);
    return e;
}

// Takes the envelope by value, edits that copy and returns it, so a row can state just its
// difference from env() inside the array initialiser.
template <class F>
SerialEnvelope with(SerialEnvelope e, F f) {
    f(e);
    return e;
}

// Interval comes before deadline, in the order PollTemplates is initialised. Both are
// milliseconds, so swapped arguments would still compile. The 20 ms and 5000 ms defaults are
// written out here, so a change to the parser's poll defaults has to be repeated in this helper.
PollTemplates poll(std::string cmd, std::string w, std::chrono::milliseconds interval = 20ms,
                   std::chrono::milliseconds deadline = 5000ms) {
    return PollTemplates{std::move(cmd), std::move(w), interval, deadline};
}

// The rows fix an order of checks: without a string serial_cmd the outcome is none, even if expect
// or poll is malformed; with one, bad hex in the command, expect or poll rejects the whole
// request. Durations count only as non-negative JSON integers, so -5, 150.5, 150.0 and 1e3 fall
// back to the default instead of being clamped. An integer idle_ms of 5 is raised to 20. The poll
// deadline has the 300000 ceiling but no floor, so 0 and 7 survive, while a poll interval of 0
// becomes 20.
const Case CASES[] = {
    // The command.
    {"empty command gets every default", R"({"serial_cmd": ""})", Kind::envelope, env("")},
    {"mixed case is stored upper case", R"({"serial_cmd": "a5Ff0b"})", Kind::envelope, env("A5FF0B")},
    {"odd number of digits", R"({"serial_cmd": "A50"})", Kind::bad_hex},
    {"character outside hex", R"({"serial_cmd": "A5G0"})", Kind::bad_hex},
    {"0x prefix", R"({"serial_cmd": "0xA5"})", Kind::bad_hex},
    {"space between bytes", R"({"serial_cmd": "A5 01"})", Kind::bad_hex},
    {"sign", R"({"serial_cmd": "+1"})", Kind::bad_hex},
    {"numeric command is no envelope", R"({"serial_cmd": 12})", Kind::none},
    {"null command is no envelope", R"({"serial_cmd": null})", Kind::none},
    {"missing command with a bad expect is no envelope", R"({"expect": "zz"})", Kind::none},
    {"missing command with a bad poll is no envelope", R"({"poll": null})", Kind::none},
    {"a JSON array is no envelope", R"(["serial_cmd"])", Kind::none},

    // "expect".
    {"expect normalised", R"({"serial_cmd": "01", "expect": "5a0180"})", Kind::envelope,
     with(env("01"), [](auto& e) { e.expect = "5A0180"; })},
    {"bad expect with a good command", R"({"serial_cmd": "01", "expect": "0"})", Kind::bad_hex},
    {"numeric expect counts as absent", R"({"serial_cmd": "01", "expect": 5})", Kind::envelope, env("01")},

    // Durations.
    {"idle below the floor", R"({"serial_cmd": "01", "idle_ms": 5})", Kind::envelope,
     with(env("01"), [](auto& e) { e.idle = 20ms; })},
    {"idle 0", R"({"serial_cmd": "01", "idle_ms": 0})", Kind::envelope, with(env("01"), [](auto& e) { e.idle = 20ms; })},
    {"deadline above the ceiling", R"({"serial_cmd": "01", "deadline_ms": 1000000})", Kind::envelope,
     with(env("01"), [](auto& e) { e.deadline = 300000ms; })},
    {"bounds themselves", R"({"serial_cmd": "01", "idle_ms": 20, "deadline_ms": 300000})", Kind::envelope,
     with(env("01"), [](auto& e) {
         // Both inputs sit exactly on a limit and must come back unchanged, which shows that the
         // limits are inclusive.
         e.idle = 20ms;
         e.deadline = 300000ms;
     })},
    {"negative idle gives the default", R"({"serial_cmd": "01", "idle_ms": -5})", Kind::envelope, env("01")},
    {"fractional idle gives the default", R"({"serial_cmd": "01", "idle_ms": 150.5})", Kind::envelope, env("01")},
    {"idle written 150.0 gives the default", R"({"serial_cmd": "01", "idle_ms": 150.0})", Kind::envelope, env("01")},
    {"deadline written 1e3 gives the default", R"({"serial_cmd": "01", "deadline_ms": 1e3})", Kind::envelope,
     env("01")},
    {"idle as a string gives the default", R"({"serial_cmd": "01", "idle_ms": "150"})", Kind::envelope, env("01")},
    {"plain values", R"({"serial_cmd": "01", "idle_ms": 150, "deadline_ms": 2500})", Kind::envelope,
     with(env("01"), [](auto& e) {
         e.idle = 150ms;
         e.deadline = 2500ms;
     })},

    // "poll".
    {"poll with defaults", R"({"serial_cmd": "01", "expect": "02", "poll": {"cmd": "0a", "while": "0b"}})",
     Kind::envelope, with(env("01"), [](auto& e) {
         e.expect = "02";
         // Both poll templates are upper-cased like the command, "0a" to "0A". The JSON gives no
         // timings, so the helper's default arguments are the expected values.
         e.poll = poll("0A", "0B");
     })},
    {"poll without while", R"({"serial_cmd": "01", "poll": {"cmd": "0A"}})", Kind::bad_hex},
    {"poll null", R"({"serial_cmd": "01", "poll": null})", Kind::bad_hex},
    {"poll not an object", R"({"serial_cmd": "01", "poll": ["0A", "0B"]})", Kind::bad_hex},
    {"poll cmd not a string", R"({"serial_cmd": "01", "poll": {"cmd": 10, "while": "0B"}})", Kind::bad_hex},
    {"poll cmd bad hex", R"({"serial_cmd": "01", "poll": {"cmd": "0", "while": "0B"}})", Kind::bad_hex},
    {"poll while bad hex", R"({"serial_cmd": "01", "poll": {"cmd": "0A", "while": "xy"}})", Kind::bad_hex},
    {"poll deadline 0 stays 0",
     R"({"serial_cmd": "01", "poll": {"cmd": "0A", "while": "0B", "deadline_ms": 0}})", Kind::envelope,
     with(env("01"), [](auto& e) { e.poll = poll("0A", "0B", 20ms, 0ms); })},
    {"poll deadline has no floor",
     R"({"serial_cmd": "01", "poll": {"cmd": "0A", "while": "0B", "deadline_ms": 7}})", Kind::envelope,
     with(env("01"), [](auto& e) { e.poll = poll("0A", "0B", 20ms, 7ms); })},
    {"poll interval 0 gets the floor",
     R"({"serial_cmd": "01", "poll": {"cmd": "0A", "while": "0B", "interval_ms": 0}})", Kind::envelope,
     with(env("01"), [](auto& e) { e.poll = poll("0A", "0B", 20ms); })},
    {"poll deadline above the ceiling",
     R"({"serial_cmd": "01", "poll": {"cmd": "0A", "while": "0B", "deadline_ms": 400000, "interval_ms": 350}})",
     Kind::envelope, with(env("01"), [](auto& e) { e.poll = poll("0A", "0B", 350ms, 300000ms); })},
    {"poll fractional interval gives the default",
     R"({"serial_cmd": "01", "poll": {"cmd": "0A", "while": "0B", "interval_ms": 50.5}})", Kind::envelope,
     with(env("01"), [](auto& e) { e.poll = poll("0A", "0B"); })},
    {"bad poll wins over a good command", R"({"serial_cmd": "01", "expect": "02", "poll": {"while": "0B"}})",
     Kind::bad_hex},

    // "finish".
    {"finish true", R"({"serial_cmd": "", "finish": true})", Kind::envelope,
     with(env(""), [](auto& e) { e.finish = true; })},
    {"finish false", R"({"serial_cmd": "", "finish": false})", Kind::envelope,
     with(env(""), [](auto& e) { e.finish = false; })},
    {"finish as a string is none", R"({"serial_cmd": "", "finish": "true"})", Kind::envelope, env("")},
};

TEST(SerialEnvelope, ParsesRequestsAsTheTableSays) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // nlohmann's parse throws on malformed text, so a typo in a row's JSON shows up as an
        // exception and not as a bad_hex outcome.
        auto r = parse_envelope(nlohmann::json::parse(c.json));
        switch (c.kind) {
            case Kind::none:
                // ASSERT leaves the test at once, which keeps the dereference below from touching
                // an error result but also skips the remaining rows. r.error() is evaluated only
                // when the assertion fails, that is, when an error exists.
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_FALSE(r->has_value());
                break;
            case Kind::bad_hex:
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), "bad_hex");
                break;
            case Kind::envelope:
                ASSERT_TRUE(r.has_value()) << r.error();
                ASSERT_TRUE(r->has_value());
                // The first dereference unwraps the result, the second the optional. The
                // comparison relies on SerialEnvelope's operator==, so a new field must take part
                // in it to be checked here.
                EXPECT_EQ(**r, c.expected);
                break;
        }
    }
}

TEST(SerialEnvelope, NormalizeHex) {
    // "f" fails for its odd length, whereas "0g", "-1", "0x" and "a b " have an even length and
    // fail only because of a character.
    const struct {
        const char* in;
        const char* out;  // nullptr: "bad_hex"
    } cases[] = {
        {"", ""},       {"0a1b", "0A1B"}, {"ABcd", "ABCD"}, {"00ff", "00FF"}, {"f", nullptr},
        {"0g", nullptr}, {"-1", nullptr},  {"0x", nullptr},  {"a b ", nullptr}, {"é0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = normalize_hex(c.in);
        // Tests the pointer, not the text, so the row expecting "" still takes the success branch.
        if (c.out) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "bad_hex");
        }
    }
}

TEST(SerialEnvelope, ClampTiming) {
    EXPECT_EQ(clamp_timing(0), 20ms);
    EXPECT_EQ(clamp_timing(19), 20ms);
    EXPECT_EQ(clamp_timing(20), 20ms);
    EXPECT_EQ(clamp_timing(300000), 300000ms);
    EXPECT_EQ(clamp_timing(300001), 300000ms);
    // Guards against converting to a signed count before clamping: UINT64_MAX would turn into -1
    // and come out as 20 ms instead of the ceiling.
    EXPECT_EQ(clamp_timing(UINT64_MAX), 300000ms);
}

TEST(SerialExchangePayload, IsCompactWithErrorFirst) {
    // The initialiser takes the response first and the error second, the reverse of the payload.
    // The exact string match also fixes key order and the lack of whitespace. The extra
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ((SerialExchange{"5A0180", ""}.to_payload()), R"({"serial_err":"","serial_resp":"5A0180"})");
    // A failed exchange still carries serial_resp, as an empty string, so both keys are present on
    // success and on failure.
    EXPECT_EQ(SerialExchange::failed("no_reply").to_payload(), R"({"serial_err":"no_reply","serial_resp":""})");
}

}  // namespace
}  // namespace vqt::com_port::transport::envelope
