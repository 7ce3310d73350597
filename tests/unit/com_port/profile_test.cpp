// The rack profile: every rejection reason, the order in which checks decide,
// defaults and clamps, JSON number types, the class sets; the template
// language, reply rules, echo stripping, event frames, the frame head, the
// short-reply completion rule and the light-off commands; and the rack
// simulator's profile with its exact values.
#include "com_port/local/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::local::profile {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::bytes;
using testutil::hex;

// A small valid document without the sum8 flag; rows edit it.
json base_doc() {
    // The four slot bytes start at offset 1 and end at 5, which leaves one spare byte within len
    // 6. Rows can therefore change one number and break a single limit.
    return json::parse(R"({"version": 1,
        "status": {"cmd": "A501", "offset": 1, "length": 4, "len": 6, "classes": {"free": "01"}},
        "slot": {}})");
}

// Turns the outcome into one string, so tables can compare it directly. A document that parses
// gives "<parsed>", which no row expecting a reason can match by accident.
std::string rejection(std::string_view payload) {
    auto p = Profile::parse(payload);
    return p ? std::string("<parsed>") : p.error();
}

// Reports a rejection as a non-fatal failure and returns a null pointer, since the fatal ASSERT
// macros cannot be used in a function that returns a value. Callers have to assert the result
// before they use it.
SharedProfile must_parse(std::string_view payload) {
    auto p = Profile::parse(payload);
    if (!p) ADD_FAILURE() << "rejected: " << p.error() << "\n" << payload;
    return p ? *p : nullptr;
}

// Binary mode keeps the bytes as they are on disk, which the comparison with the stored document
// text relies on. A file that cannot be opened gives an empty string, and parsing then rejects it
// as bad JSON.
std::string fixture_text() {
    std::ifstream in(std::string(VQT_TESTS_SOURCE_DIR) + "/fixtures/rack/profile.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Edit = std::function<void(json&)>;

// A step whose rule takes the card id; the rows replace what they test.
json step(json ok = json{{"take_at", 0}, {"take_len", 1}}) { return json{{"cmd", "A503{a}"}, {"ok", std::move(ok)}}; }

// ---- rejections --------------------------------------------------------------

TEST(ProfileParse, EveryReasonText) {
    // Each row breaks one thing in an otherwise valid document. The raw text is for inputs that a
    // json object cannot reproduce when dumped, such as a number written 1e0, or a document that
    // is no object.
    struct Row {
        const char* name;
        Edit edit;        // applied to the base document
        const char* raw;  // instead of the edited base, when set
        const char* reason;
    };
    const Row rows[] = {
        // Versions and checks.
        {"version missing", [](json& d) { d.erase("version"); }, nullptr, "unsupported_version"},
        {"version 1.0 is a fraction", [](json& d) { d["version"] = 1.0; }, nullptr, "unsupported_version"},
        {"version as text", [](json& d) { d["version"] = "1"; }, nullptr, "unsupported_version"},
        {"version 2", [](json& d) { d["version"] = 2; }, nullptr, "unsupported_version"},
        {"version -1", [](json& d) { d["version"] = -1; }, nullptr, "unsupported_version"},
        {"version written 1e0", nullptr, R"({"version": 1e0, "status": {}, "slot": {}})", "unsupported_version"},
        {"document is an array", nullptr, R"([{"version": 1}])", "unsupported_version"},
        {"document is a number", nullptr, "1", "unsupported_version"},
        {"check other than sum8", [](json& d) { d["check"] = "crc8"; }, nullptr, "unknown_check"},
        {"check in upper case", [](json& d) { d["check"] = "SUM8"; }, nullptr, "unknown_check"},
        // Sections.
        {"no status", [](json& d) { d.erase("status"); }, nullptr, "no_status"},
        {"status without classes", [](json& d) { d["status"].erase("classes"); }, nullptr, "no_classes"},
        {"status that is no object", [](json& d) { d["status"] = 5; }, nullptr, "no_classes"},
        {"no slot", [](json& d) { d.erase("slot"); }, nullptr, "no_slot"},
        // Status command.
        {"status cmd missing", [](json& d) { d["status"].erase("cmd"); }, nullptr, "bad_status_cmd"},
        {"status cmd empty", [](json& d) { d["status"]["cmd"] = ""; }, nullptr, "bad_status_cmd"},
        {"status cmd odd", [](json& d) { d["status"]["cmd"] = "A50"; }, nullptr, "bad_status_cmd"},
        {"status cmd not hex", [](json& d) { d["status"]["cmd"] = "A5G1"; }, nullptr, "bad_status_cmd"},
        {"status cmd a number", [](json& d) { d["status"]["cmd"] = 1234; }, nullptr, "bad_status_cmd"},
        {"status cmd a template", [](json& d) { d["status"]["cmd"] = "A5{a}"; }, nullptr, "bad_status_cmd"},
        // Status numbers.
        {"offset missing", [](json& d) { d["status"].erase("offset"); }, nullptr, "no_status_offset"},
        {"offset negative", [](json& d) { d["status"]["offset"] = -1; }, nullptr, "no_status_offset"},
        {"offset fraction", [](json& d) { d["status"]["offset"] = 1.0; }, nullptr, "no_status_offset"},
        {"length text", [](json& d) { d["status"]["length"] = "4"; }, nullptr, "no_status_length"},
        {"len missing", [](json& d) { d["status"].erase("len"); }, nullptr, "no_status_len"},
        {"len written 1e3", nullptr,
         R"({"version": 1, "status": {"cmd": "A5", "offset": 0, "length": 4, "len": 1e3, "classes": {}}, "slot": {}})",
         "no_status_len"},
        // Status region.
        {"slot count 0", [](json& d) { d["status"]["length"] = 0; }, nullptr, "bad_status_region"},
        {"slot count 241",
         [](json& d) {
             // The length of 400 leaves ample room for 1 + 241 bytes, so the limit of 240 slots is
             // what rejects this row.
             d["status"]["length"] = 241;
             d["status"]["len"] = 400;
         },
         nullptr, "bad_status_region"},
        {"240 slots at offset 3 need 243 bytes",
         [](json& d) {
             // Here the slot count is allowed, but 3 + 240 = 243 is one more than len. The same
             // document with len 243 is accepted further down.
             d["status"]["offset"] = 3;
             d["status"]["length"] = 240;
             d["status"]["len"] = 242;
         },
         nullptr, "bad_status_region"},
        {"len 4097", [](json& d) { d["status"]["len"] = 4097; }, nullptr, "bad_status_region"},
        {"offset beyond len", [](json& d) { d["status"]["offset"] = 7; }, nullptr, "bad_status_region"},
        {"offset + count overflows", [](json& d) { d["status"]["offset"] = std::numeric_limits<std::uint64_t>::max(); },
         nullptr, "bad_status_region"},
        // Status mask.
        {"mask empty", [](json& d) { d["status"]["mask"] = ""; }, nullptr, "bad_status_mask"},
        {"mask of two bytes", [](json& d) { d["status"]["mask"] = "0F0F"; }, nullptr, "bad_status_mask"},
        {"mask not hex", [](json& d) { d["status"]["mask"] = "G0"; }, nullptr, "bad_status_mask"},
        // Probe replies.
        {"empty entry not a string",
         [](json& d) {
             // Indexing a missing key creates it, so this line adds the probe section as well. The
             // first entry is valid, which shows that one bad entry is enough to reject the list.
             d["slot"]["probe"]["empty"] = {"5A{a}00", 7};
         },
         nullptr, "bad_template empty"},
        {"empty entry with {c} without sum8", [](json& d) { d["slot"]["probe"]["empty"] = {"5A{a}00{c}"}; }, nullptr,
         "bad_template empty"},
        {"empty entry odd", [](json& d) { d["slot"]["probe"]["empty"] = {"5A{a}0"}; }, nullptr, "bad_template empty"},
        // Poll.
        {"poll without cmd",
         [](json& d) {
             d["slot"]["poll"] = {{"while", "01"}};
         },
         nullptr, "no_poll_cmd"},
        {"poll cmd not a string",
         [](json& d) {
             d["slot"]["poll"] = {{"cmd", 1}, {"while", "01"}};
         },
         nullptr, "no_poll_cmd"},
        {"poll that is null", [](json& d) { d["slot"]["poll"] = nullptr; }, nullptr, "no_poll_cmd"},
        {"poll without while",
         [](json& d) {
             // A poll section needs both of its templates. Without "while" there would be no reply
             // that means "ask again".
             d["slot"]["poll"] = {{"cmd", "A504{a}"}};
         },
         nullptr, "no_poll_while"},
        {"poll cmd bad",
         [](json& d) {
             d["slot"]["poll"] = {{"cmd", "A50G"}, {"while", "01"}};
         },
         nullptr, "bad_template cmd"},
        {"poll while bad",
         [](json& d) {
             d["slot"]["poll"] = {{"cmd", "A504"}, {"while", "5A{a}8"}};
         },
         nullptr, "bad_template while"},
        // Identify steps.
        {"step without cmd",
         [](json& d) {
             // json::array is spelled out because nlohmann's brace lists turn into an object when
             // their elements look like key and value pairs. Here the list must stay an array of
             // steps.
             d["slot"]["identify"] = json::array({json{{"ok", {{"take_at", 0}, {"take_len", 1}}}}});
         },
         nullptr, "no_step_cmd"},
        {"step that is no object", [](json& d) { d["slot"]["identify"] = json::array({"A503"}); }, nullptr, "no_step_cmd"},
        {"step cmd bad",
         [](json& d) {
             // The check byte placeholder is valid in a command only when the document asks for
             // sum8, and the base document does not.
             auto s = step();
             s["cmd"] = "A5{c}";
             d["slot"]["identify"] = json::array({s});
         },
         nullptr, "bad_template cmd"},
        {"step expect bad",
         [](json& d) {
             auto s = step();
             s["expect"] = "5A{a}X0";
             d["slot"]["identify"] = json::array({s});
         },
         nullptr, "bad_template expect"},
        {"step without ok",
         [](json& d) {
             auto s = step();
             // With no "ok" key at all the reason is no_step_rule. An "ok" that is present but not
             // an object gets past this check and fails later, when the last step turns out to
             // take nothing.
             s.erase("ok");
             d["slot"]["identify"] = json::array({s});
         },
         nullptr, "no_step_rule"},
        {"rule head with {c}",
         [](json& d) {
             // The sum8 flag is switched on so that {c} would be valid in a command. The rejection
             // then shows that a rule head refuses it in its own right, since a head is just the
             // front of a reply and has no check byte.
             d["check"] = "sum8";
             d["slot"]["identify"] = json::array({step({{"head", "5A{a}{c}"}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_head"},
        {"rule head odd",
         [](json& d) {
             d["slot"]["identify"] = json::array({step({{"head", "5A{a}0"}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_head"},
        {"match without at",
         [](json& d) {
             // The three levels of braces make an array with one match object in it. With one
             // level fewer, nlohmann would build the object itself and there would be no list.
             d["slot"]["identify"] = json::array({step({{"match", {{{"eq", "3B"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_offset"},
        {"match at negative",
         [](json& d) {
             // A negative offset is treated like a missing one and gets the same reason, so it
             // never becomes a huge unsigned number.
             d["slot"]["identify"] = json::array({step({{"match", {{{"at", -1}, {"eq", "3B"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_offset"},
        {"match that is no object",
         [](json& d) {
             // The offset is the first thing looked up in a match, so an entry that is a plain
             // string fails as an offset and not as a value.
             d["slot"]["identify"] = json::array({step({{"match", {"3B"}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_offset"},
        {"match eq empty",
         [](json& d) {
             // An empty value would match any reply. It is refused with the same reason as a
             // missing or malformed one.
             d["slot"]["identify"] = json::array({step({{"match", {{{"at", 1}, {"eq", ""}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_value"},
        {"match eq missing",
         [](json& d) {
             d["slot"]["identify"] = json::array({step({{"match", {{{"at", 1}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_value"},
        {"match eq odd",
         [](json& d) {
             d["slot"]["identify"] = json::array({step({{"match", {{{"at", 1}, {"eq", "3B0"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_value"},
        {"match mask of three bytes for two",
         [](json& d) {
             // A mask has either one byte or as many bytes as the value. Three bytes for a
             // two-byte value fit neither form, while one and two bytes are accepted in the table
             // of valid shapes.
             d["slot"]["identify"] = json::array({
                 step({{"match", {{{"at", 1}, {"eq", "1234"}, {"mask", "0F0F0F"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_mask"},
        {"match mask not hex",
         [](json& d) {
             d["slot"]["identify"] = json::array({
                 step({{"match", {{{"at", 1}, {"eq", "12"}, {"mask", "G"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         nullptr, "bad_rule_mask"},
        {"take_len 0",
         [](json& d) {
             // A length of zero is an error in itself, unlike a missing length, which means that
             // the step takes nothing.
             d["slot"]["identify"] = json::array({step({{"take_at", 0}, {"take_len", 0}})});
         },
         nullptr, "bad_rule_take"},
        {"last step takes nothing (take_at alone)",
         [](json& d) {
             // The first step does take a byte, but the rule looks at the last one. Without a
             // length, take_at has no effect, so the last step yields no card id.
             d["slot"]["identify"] = json::array({step(), step({{"take_at", 3}})});
         },
         nullptr, "identify_yields_nothing"},
        {"last step's ok is no object", [](json& d) { d["slot"]["identify"] = json::array({step(json(5))}); }, nullptr,
         "identify_yields_nothing"},
        // Status head.
        {"status head not hex", [](json& d) { d["status"]["head"] = "5G"; }, nullptr, "bad_status_head"},
        {"status head odd", [](json& d) { d["status"]["head"] = "5A0"; }, nullptr, "bad_status_head"},
        // Class sets, each by its name.
        {"free set bad", [](json& d) { d["status"]["classes"]["free"] = "0"; }, nullptr, "bad_class free"},
        {"none set bad", [](json& d) { d["status"]["classes"]["none"] = "zz"; }, nullptr, "bad_class none"},
        {"idle set bad", [](json& d) { d["status"]["classes"]["idle"] = "02 03"; }, nullptr, "bad_class idle"},
        {"error set bad", [](json& d) { d["status"]["classes"]["error"] = "0x0E"; }, nullptr, "bad_class error"},
        // Probe command and lights.
        {"probe cmd bad",
         [](json& d) {
             d["slot"]["probe"] = {{"cmd", "A502{a}{c}"}};
         },
         nullptr, "bad_template cmd"},
        {"served bad",
         [](json& d) {
             // One digit follows the slot placeholder, so the template ends in half a byte.
             d["slot"]["led"] = {{"served", "A506{a}2"}};
         },
         nullptr, "bad_template served"},
        {"unserved bad",
         [](json& d) {
             // The slot placeholder is {a} and the check byte is {c}. A name other than these
             // makes the template invalid.
             d["slot"]["led"] = {{"unserved", "A506{b}"}};
         },
         nullptr, "bad_template unserved"},
        {"off bad",
         [](json& d) {
             d["slot"]["led"] = {{"off", "A506{a}00{c}"}};
         },
         nullptr, "bad_template off"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string payload;
        // Raw text wins over the edit, and rows that have it leave the edit empty. Calling an
        // empty std::function would throw.
        if (r.raw) {
            payload = r.raw;
        } else {
            json d = base_doc();
            r.edit(d);
            payload = d.dump();
        }
        // The payload is printed on failure because the edited document is not visible in the
        // table.
        EXPECT_EQ(rejection(payload), r.reason) << payload;
    }
}

TEST(ProfileParse, JsonErrorsAreReasonsNeverThrown) {
    // The list mixes syntax errors with inputs that fail for other causes: numbers too large for a
    // double and a byte that is not valid UTF-8. They all have to come back as a reason string.
    const char* payloads[] = {
        "",
        "{",
        R"({"version": 1,})",
        R"({"version": 1} trailing)",
        R"({"version": 1e400, "status": {}, "slot": {}})",  // out of range for a double
        R"({"version": 1, "status": {"cmd": "A5", "offset": -1e999}})",
        "{\"version\": 1, \"x\": \"\xff\"}",  // invalid UTF-8
    };
    for (const char* payload : payloads) {
        SCOPED_TRACE(payload);
        std::string reason;
        // The assignment sits inside the macro so that an exception ends the test here, before an
        // unset reason is looked at.
        ASSERT_NO_THROW(reason = rejection(payload));
        EXPECT_TRUE(reason.starts_with("bad_json: ")) << reason;
        // Something has to follow the prefix, namely the parser's own message. Its wording belongs
        // to the library and is not compared.
        EXPECT_GT(reason.size(), std::string_view("bad_json: ").size()) << reason;
    }
}

TEST(ProfileParse, DeeplyNestedDocuments) {
    // A parser that called itself once for each bracket could run out of stack at this depth.
    // Passing means that nesting costs no call depth, both for parsing and for freeing the result.
    const std::size_t depth = 200'000;
    const std::string closed = std::string(depth, '[') + std::string(depth, ']');
    // The closed form is valid JSON, so it gets as far as the version check and fails there
    // because an array has no version. The unclosed form already fails as JSON.
    EXPECT_EQ(rejection(closed), "unsupported_version");
    EXPECT_TRUE(rejection(std::string(depth, '[')).starts_with("bad_json: "));
}

TEST(ProfileParse, TheFirstFailingCheckDecides) {
    // Each row breaks two checks at once and expects the reason of the earlier one. A change to
    // the order of the checks in the parser shows up here even if each check still works alone.
    struct Row {
        const char* name;
        Edit edit;
        const char* reason;
    };
    const Row rows[] = {
        {"version before check",
         [](json& d) {
             d["version"] = 2;
             d["check"] = "crc";
         },
         "unsupported_version"},
        {"check before sections",
         [](json& d) {
             d["check"] = "crc";
             d.erase("status");
         },
         "unknown_check"},
        {"classes before slot",
         [](json& d) {
             // The section checks go from status to its classes and then to slot, so the missing
             // classes are named although a whole section is missing too.
             d["status"].erase("classes");
             d.erase("slot");
         },
         "no_classes"},
        {"slot before status cmd",
         [](json& d) {
             d.erase("slot");
             d["status"]["cmd"] = "";
         },
         "no_slot"},
        {"status cmd before offset",
         [](json& d) {
             d["status"]["cmd"] = "";
             d["status"].erase("offset");
         },
         "bad_status_cmd"},
        {"offset before length",
         [](json& d) {
             d["status"].erase("offset");
             d["status"].erase("length");
         },
         "no_status_offset"},
        {"length before len",
         [](json& d) {
             d["status"].erase("length");
             d["status"].erase("len");
         },
         "no_status_length"},
        {"region before mask",
         [](json& d) {
             // A slot count of zero fails the region check, which runs before the mask is decoded.
             d["status"]["length"] = 0;
             d["status"]["mask"] = "";
         },
         "bad_status_region"},
        {"mask before empty replies",
         [](json& d) {
             d["status"]["mask"] = "";
             d["slot"]["probe"]["empty"] = {1};
         },
         "bad_status_mask"},
        {"empty replies before poll",
         [](json& d) {
             // The probe's list of empty replies is checked before the poll section, while the
             // probe's command comes much later, after the classes. The order of the checks does
             // not follow the order of the sections.
             d["slot"]["probe"]["empty"] = {1};
             d["slot"]["poll"] = json::object();
         },
         "bad_template empty"},
        {"poll before identify",
         [](json& d) {
             d["slot"]["poll"] = {{"cmd", "01"}};
             d["slot"]["identify"] = json::array({json::object()});
         },
         "no_poll_while"},
        {"earlier step first",
         [](json& d) {
             // The first step has a command but no rule, and the second has neither. The answer
             // no_step_rule shows that a step is checked to its end before the next one is looked
             // at.
             d["slot"]["identify"] = json::array({json{{"cmd", "01"}}, json::object()});
         },
         "no_step_rule"},
        {"cmd before expect in a step",
         [](json& d) {
             d["slot"]["identify"] = json::array({json{{"cmd", "0"}, {"expect", "0"}}});
         },
         "bad_template cmd"},
        {"rule head before match",
         [](json& d) {
             // The head has an odd number of digits and the match has no offset. Within a rule,
             // the head is decided first.
             d["slot"]["identify"] = json::array({
                 step({{"head", "0"}, {"match", {{{"eq", "3B"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         "bad_rule_head"},
        {"rule value before mask in one match",
         [](json& d) {
             // Both the empty value and the two-byte mask are wrong. The value has to come first,
             // because the permitted mask length depends on it.
             d["slot"]["identify"] = json::array({
                 step({{"match", {{{"at", 0}, {"eq", ""}, {"mask", "0102"}}}}, {"take_at", 0}, {"take_len", 1}})});
         },
         "bad_rule_value"},
        {"rule take before yields-nothing",
         [](json& d) {
             // The fault in the first step is found while the steps are read. Whether the last
             // step takes anything is asked after that, once the whole list is known.
             d["slot"]["identify"] = json::array({step({{"take_at", 0}, {"take_len", 0}}), step(json::object())});
         },
         "bad_rule_take"},
        {"yields-nothing before status head",
         [](json& d) {
             // The status head belongs to the status section, yet it is checked after the identify
             // steps.
             d["slot"]["identify"] = json::array({step(json::object())});
             d["status"]["head"] = "X";
         },
         "identify_yields_nothing"},
        {"status head before classes",
         [](json& d) {
             d["status"]["head"] = "X";
             d["status"]["classes"]["free"] = "X";
         },
         "bad_status_head"},
        {"free before none",
         [](json& d) {
             // The parser reports free before none, whereas a byte found in both sets is
             // classified as None. The two orders are independent of each other.
             d["status"]["classes"]["none"] = "X";
             d["status"]["classes"]["free"] = "X";
         },
         "bad_class free"},
        {"idle before error",
         [](json& d) {
             // The dumped text has its keys sorted, so "error" stands in front of "idle". Getting
             // the idle reason shows that a fixed order decides and not the order in the document.
             d["status"]["classes"]["error"] = "X";
             d["status"]["classes"]["idle"] = "X";
         },
         "bad_class idle"},
        {"classes before probe cmd",
         [](json& d) {
             d["status"]["classes"]["error"] = "X";
             d["slot"]["probe"]["cmd"] = "X";
         },
         "bad_class error"},
        {"probe cmd before lights",
         [](json& d) {
             d["slot"]["probe"]["cmd"] = "X";
             d["slot"]["led"]["served"] = "X";
         },
         "bad_template cmd"},
        {"served before off",
         [](json& d) {
             // "off" sorts before "served" in the dumped text, but the served template is checked
             // first.
             d["slot"]["led"]["off"] = "X";
             d["slot"]["led"]["served"] = "X";
         },
         "bad_template served"},
        {"unserved before off",
         [](json& d) {
             d["slot"]["led"]["off"] = "X";
             d["slot"]["led"]["unserved"] = "X";
         },
         "bad_template unserved"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json d = base_doc();
        r.edit(d);
        EXPECT_EQ(rejection(d.dump()), r.reason) << d.dump();
    }
}

// ---- values, defaults and clamps ---------------------------------------------

TEST(ProfileParse, DefaultsClampsAndNumberTypes) {
    using Get = std::function<std::int64_t(const Profile&)>;
    // Makes a reader from a pointer to a duration member. It returns the bare count, so the
    // numbers in the rows are milliseconds, like the _ms keys they come from.
    auto ms = [](auto field) -> Get { return [field](const Profile& p) { return (p.*field).count(); }; };
    const Get interval = ms(&Profile::status_interval);
    const Get status_idle = ms(&Profile::status_idle);
    const Get status_deadline = ms(&Profile::status_deadline);
    const Get slot_idle = ms(&Profile::slot_idle);
    const Get slot_deadline = ms(&Profile::slot_deadline);
    const Get stable = [](const Profile& p) { return p.stable; };
    const Get gap = [](const Profile& p) { return static_cast<std::int64_t>(p.gap); };
    const Get mask = [](const Profile& p) { return p.status_mask; };
    // A missing poll section reads as -1, which no row expects. The row then fails on the value,
    // without an empty optional being dereferenced.
    const Get poll_interval = [](const Profile& p) { return p.poll ? p.poll->interval.count() : -1; };
    const Get poll_deadline = [](const Profile& p) { return p.poll ? p.poll->deadline.count() : -1; };
    // Reads the last step. The rows that use this have exactly one, so it is the step they have
    // edited.
    const Get step_deadline = [](const Profile& p) {
        return p.identify.empty() ? -1 : p.identify.back().deadline.count();
    };
    const Get sum8 = [](const Profile& p) { return p.sum8; };
    const Get card_status = [](const Profile& p) { return p.card_status; };
    const Get slot_count = [](const Profile& p) { return static_cast<std::int64_t>(p.slot_count); };
    // Captures by copy because the returned edit runs later, in the loop, when the arguments of
    // this call are gone.
    auto set = [](const char* section, const char* key, json v) -> Edit {
        return [=](json& d) { d[section][key] = v; };
    };
    auto poll = [](json extra) -> Edit {
        return [=](json& d) {
            json p = {{"cmd", "A504{a}"}, {"while", "5A{a}02"}};
            // The two required templates come first and the row's keys are laid over them, so a
            // row can name a single timing and still give a poll section that parses.
            p.update(extra);
            d["slot"]["poll"] = p;
        };
    };
    auto one_step = [](json extra) -> Edit {
        return [=](json& d) {
            json s = step();
            // As with the poll section, the row's keys are added to a step that is valid without
            // them.
            s.update(extra);
            d["slot"]["identify"] = json::array({s});
        };
    };
    struct Row {
        const char* name;
        Edit edit;
        Get get;
        std::int64_t expected;
    };
    // A whole number that is not negative is clamped, for times to 20 .. 300,000 ms. A negative
    // number, a fraction, a text or a number beyond 64 bits counts as not given: interval 5
    // becomes 20, but interval -1 becomes the default 2000.
    const Row rows[] = {
        {"status interval default", nullptr, interval, 2000},
        {"status idle default", nullptr, status_idle, 300},
        {"status deadline default", nullptr, status_deadline, 3000},
        {"slot idle default", nullptr, slot_idle, 50},
        {"slot deadline default", nullptr, slot_deadline, 500},
        {"interval 5 clamps up", set("status", "interval_ms", 5), interval, 20},
        {"interval 1,000,000 clamps down", set("status", "interval_ms", 1'000'000), interval, 300'000},
        {"interval -1 is the default", set("status", "interval_ms", -1), interval, 2000},
        {"interval 500.0 is the default", set("status", "interval_ms", 500.0), interval, 2000},
        {"interval as text is the default", set("status", "interval_ms", "500"), interval, 2000},
        {"interval beyond 64 bits is the default", set("status", "interval_ms", 18446744073709551615.0 * 2), interval,
         2000},
        {"interval at the 64-bit maximum clamps",
         set("status", "interval_ms", std::numeric_limits<std::uint64_t>::max()), interval, 300'000},
        {"status idle 0 clamps up", set("status", "idle_ms", 0), status_idle, 20},
        {"status deadline given", set("status", "deadline_ms", 1234), status_deadline, 1234},
        {"slot idle 300,001 clamps", set("slot", "idle_ms", 300'001), slot_idle, 300'000},
        {"slot deadline 19 clamps", set("slot", "deadline_ms", 19), slot_deadline, 20},
        {"stable default", nullptr, stable, 2},
        {"stable 0 becomes 1", set("status", "stable", 0), stable, 1},
        {"stable 25 becomes 10", set("status", "stable", 25), stable, 10},
        {"stable 2^40 becomes 10", set("status", "stable", 1ULL << 40), stable, 10},
        {"stable 2.5 is the default", set("status", "stable", 2.5), stable, 2},
        {"stable 7", set("status", "stable", 7), stable, 7},
        {"gap default", nullptr, gap, 0},
        {"gap 300 becomes 240", set("status", "gap", 300), gap, 240},
        {"gap -3 is 0", set("status", "gap", -3), gap, 0},
        {"gap 8", set("status", "gap", 8), gap, 8},
        {"mask default", nullptr, mask, 0xFF},
        {"mask 0f", set("status", "mask", "0f"), mask, 0x0F},
        {"mask given as the number 15", set("status", "mask", 15), mask, 0xFF},
        {"poll defaults", poll(json::object()), poll_interval, 20},
        {"poll deadline default", poll(json::object()), poll_deadline, 5000},
        {"poll interval 0 clamps up", poll({{"interval_ms", 0}}), poll_interval, 20},
        {"poll deadline 0 clamps up", poll({{"deadline_ms", 0}}), poll_deadline, 20},
        {"poll deadline 400,000 clamps", poll({{"deadline_ms", 400'000}}), poll_deadline, 300'000},
        {"step deadline of its own", one_step({{"deadline_ms", 800}}), step_deadline, 800},
        {"step deadline 5 clamps", one_step({{"deadline_ms", 5}}), step_deadline, 20},
        {"step deadline missing: slot deadline", one_step(json::object()), step_deadline, 500},
        {"step deadline negative: slot deadline",
         [&](json& d) {
             // The helper returns an edit, and the second pair of parentheses applies it at once.
             // It replaces the identify list and leaves the slot deadline alone, so the 444 set
             // next is what the step falls back on.
             one_step({{"deadline_ms", -3}})(d);
             d["slot"]["deadline_ms"] = 444;
         },
         step_deadline, 444},
        {"step deadline fraction: slot deadline (clamped)",
         [&](json& d) {
             // The fraction does not count, so the step takes the slot's deadline. That one is 1
             // and has been clamped to 20 by then, which is the value expected here.
             one_step({{"deadline_ms", 100.5}})(d);
             d["slot"]["deadline_ms"] = 1;
         },
         step_deadline, 20},
        {"check null: no sum8", [](json& d) { d["check"] = nullptr; }, sum8, 0},
        {"check a number: no sum8", [](json& d) { d["check"] = 8; }, sum8, 0},
        {"check sum8", [](json& d) { d["check"] = "sum8"; }, sum8, 1},
        {"card_status true", [](json& d) { d["card_status"] = true; }, card_status, 1},
        {"card_status text true", [](json& d) { d["card_status"] = "true"; }, card_status, 0},
        {"card_status 1", [](json& d) { d["card_status"] = 1; }, card_status, 0},
        {"240 slots at offset 3 in 243 bytes",
         [](json& d) {
             // 3 + 240 = 243 fits exactly, so the end of the slot bytes may be equal to len.
             d["status"]["offset"] = 3;
             d["status"]["length"] = 240;
             d["status"]["len"] = 243;
         },
         slot_count, 240},
        {"len 4096 with one slot at the end",
         [](json& d) {
             // This is the largest len that is allowed, with its last byte in use: 4095 + 1 =
             // 4096.
             d["status"]["offset"] = 4095;
             d["status"]["length"] = 1;
             d["status"]["len"] = 4096;
         },
         slot_count, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json d = base_doc();
        // Rows about defaults have no edit and read the base document as it is.
        if (r.edit) r.edit(d);
        auto p = must_parse(d.dump());
        ASSERT_TRUE(p);
        EXPECT_EQ(r.get(*p), r.expected) << d.dump();
    }
}

TEST(ProfileParse, AcceptedShapes) {
    // These documents look doubtful but have to parse. Optional parts of the wrong type are mostly
    // passed over as if they were missing, and these rows keep that leniency from being tightened
    // unnoticed.
    struct Row {
        const char* name;
        Edit edit;
    };
    const Row rows[] = {
        {"slot that is no object", [](json& d) { d["slot"] = 7; }},
        {"identify that is no array", [](json& d) { d["slot"]["identify"] = json::object(); }},
        {"identify empty", [](json& d) { d["slot"]["identify"] = json::array(); }},
        {"take_at alone on a step that is not the last",
         [](json& d) {
             // A step that takes nothing is fine as long as another one follows. It then serves as
             // a check that has to pass before the next command is sent.
             d["slot"]["identify"] = json::array({step({{"take_at", 2}}), step()});
         }},
        {"two-byte eq with a one-byte mask",
         [](json& d) {
             // A single mask byte is used for both bytes of the value, so its length need not
             // match.
             d["slot"]["identify"] = json::array({
                 step({{"match", {{{"at", 0}, {"eq", "1234"}, {"mask", "0F"}}}}, {"take_at", 0}, {"take_len", 1}})});
         }},
        {"two-byte eq with a two-byte mask",
         [](json& d) {
             d["slot"]["identify"] = json::array({
                 step({{"match", {{{"at", 0}, {"eq", "1234"}, {"mask", "FF0F"}}}}, {"take_at", 0}, {"take_len", 1}})});
         }},
        {"a numeric mask means none",
         [](json& d) {
             // A mask that is not a string is ignored, which leaves an exact comparison. A string
             // that is not valid hex is rejected instead.
             d["slot"]["identify"] = json::array({
                 step({{"match", {{{"at", 0}, {"eq", "1234"}, {"mask", 15}}}}, {"take_at", 0}, {"take_len", 1}})});
         }},
        {"rule head ending in {a}",
         [](json& d) {
             // The slot placeholder may stand at the end of a head, which ties the reply to its
             // slot without fixing the byte after it.
             d["slot"]["identify"] = json::array({step({{"head", "5A{a}"}, {"take_at", 0}, {"take_len", 1}})});
         }},
        {"empty reply with {c} under sum8",
         [](json& d) {
             // The flag has to be set in the same document, because without it this same
             // placeholder is rejected in an empty reply.
             d["check"] = "sum8";
             d["slot"]["probe"]["empty"] = {"5A{a}80{c}"};
         }},
        {"probe with replies and no cmd", [](json& d) { d["slot"]["probe"]["empty"] = {"5A{a}80"}; }},
        {"empty list that is no array", [](json& d) { d["slot"]["probe"]["empty"] = "ZZ"; }},
        {"lights that are no strings",
         [](json& d) {
             d["slot"]["led"] = {{"served", 1}, {"off", nullptr}};
         }},
        {"empty status head and class sets",
         [](json& d) {
             // An empty string gives an empty set, and a number in place of a set is passed over.
             // Bytes of such a class then fall through to the later sets or to busy.
             d["status"]["head"] = "";
             d["status"]["classes"] = {{"free", ""}, {"none", 5}};
         }},
        {"lower-case hex everywhere",
         [](json& d) {
             d["status"]["cmd"] = "a5ff";
             d["slot"]["led"]["off"] = "a506{a}0f";
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json d = base_doc();
        r.edit(d);
        EXPECT_EQ(rejection(d.dump()), "<parsed>") << d.dump();
    }
}

TEST(ProfileParse, RuleMatchesAndTakesAreRead) {
    json d = base_doc();
    // The rule is written in lower case with the keys in mixed order, and one of its two matches
    // has no mask. That covers the conversion to bytes as well as the optional part.
    d["slot"]["identify"] = json::array({step({{"len", 12},
                                   {"head", "5a{a}85"},
                                   {"match", {{{"at", 4}, {"eq", "3b"}, {"mask", "fb"}}, {{"at", 1}, {"eq", "0102"}}}},
                                   {"take_at", 3},
                                   {"take_len", 8}})});
    auto p = must_parse(d.dump());
    ASSERT_TRUE(p);
    // The head stays text exactly as written, since it still needs the slot number. Masks and
    // values are already bytes, and the matches keep the order of the document.
    const Rule expected{12,
                        Rule::Take{3, 8},
                        "5a{a}85",
                        {Match{4, Bytes{0xFB}, Bytes{0x3B}}, Match{1, std::nullopt, Bytes{0x01, 0x02}}}};
    EXPECT_EQ(p->identify.at(0).rule, expected);
    EXPECT_EQ(p->status_cmd, "A501");
}

TEST(ProfileParse, KeepsTheDocumentToRecogniseARepeat) {
    const std::string text = fixture_text();
    auto p = must_parse(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->raw, text);
    EXPECT_TRUE(p->same_document(text));
    // dump() writes compact text with sorted keys, so the comparison is made on bytes. A
    // reformatted profile counts as a new one.
    EXPECT_FALSE(p->same_document(json::parse(text).dump()));  // same content, other bytes
    const Bytes raw(text.begin(), text.end());
    // The overload for raw bytes must give the same profile as the one for text.
    auto again = Profile::parse(std::span<const std::uint8_t>(raw));
    ASSERT_TRUE(again);
    // The first star opens the parse result and the second follows the shared pointer, so whole
    // profiles are compared and not their addresses.
    EXPECT_EQ(**again, *p);
}

// ---- classes -----------------------------------------------------------------

TEST(ProfileClassify, SetsInOrderUnderTheMask) {
    json d = base_doc();
    d["status"]["mask"] = "0F";
    // Neighbouring sets share one byte each: 01 is in none and free, 02 in free and idle, 03 in
    // idle and error. This is what makes the order of the sets visible.
    d["status"]["classes"] = {{"none", "0001"}, {"free", "0102"}, {"idle", "0203"}, {"error", "0E03"}};
    auto p = must_parse(d.dump());
    ASSERT_TRUE(p);
    // The mask is applied before the sets are searched: 0xF2 becomes 0x02 and is Free. 0xFF
    // becomes 0x0F, which is in no set here, so it is Busy.
    const std::pair<std::uint8_t, Class> rows[] = {
        {0x00, Class::None},  {0x01, Class::None},  // in none and free: none wins
        {0x31, Class::None},                        // masked to 0x01
        {0x02, Class::Free},  {0xF2, Class::Free},  // in free and idle: free wins
        {0x03, Class::Idle},                        // in idle and error: idle wins
        {0x0E, Class::Error}, {0x4E, Class::Error}, {0x05, Class::Busy}, {0x0F, Class::Busy}, {0xFF, Class::Busy},
    };
    for (auto [byte, cls] : rows) {
        SCOPED_TRACE(static_cast<int>(byte));
        // Comparing the names makes a failure print "Free" or "Busy" instead of a bare number.
        EXPECT_EQ(class_name(p->classify(byte)), class_name(cls));
    }
    // Without a mask every bit counts.
    d["status"].erase("mask");
    auto unmasked = must_parse(d.dump());
    ASSERT_TRUE(unmasked);
    // The missing mask is FF, so 0x31 is no longer cut to 0x01 and is found in no set.
    EXPECT_EQ(unmasked->classify(0x31), Class::Busy);
    EXPECT_EQ(unmasked->classify(0x01), Class::None);
    // No sets at all: everything is busy.
    d["status"]["classes"] = json::object();
    auto none = must_parse(d.dump());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->classify(0x00), Class::Busy);
}

TEST(ProfileClassify, OrderAndNames) {
    // The enum values rise in the same order in which classify tries the sets, with Busy, the
    // class of whatever is left over, at the end. Reordering the enum would change these
    // comparisons.
    EXPECT_LT(Class::Free, Class::Idle);
    EXPECT_LT(Class::None, Class::Free);
    EXPECT_LT(Class::Idle, Class::Error);
    EXPECT_LT(Class::Error, Class::Busy);
    EXPECT_EQ(class_name(Class::None), "None");
    EXPECT_EQ(class_name(Class::Free), "Free");
    EXPECT_EQ(class_name(Class::Idle), "Idle");
    EXPECT_EQ(class_name(Class::Error), "Error");
    EXPECT_EQ(class_name(Class::Busy), "Busy");
}

// ---- templates ---------------------------------------------------------------

TEST(ProfileTemplates, Fill) {
    struct Row {
        const char* tmpl;
        std::uint8_t slot;
        bool sum8;
        std::optional<const char*> expected;  // hex; nullopt: the fill fails
    };
    // {a} becomes the slot as one byte. {c} is accepted once, at the very end, on a whole byte and
    // under sum8; it becomes the byte that brings the sum to zero. For A5{a}{c} and slot 5: A5 +
    // 05 = AA, and 100 - AA = 56.
    const Row rows[] = {
        {"A0{a}{a}", 10, false, "A00A0A"},
        {"{a}", 1, false, "01"},
        {"{a}", 240, false, "F0"},
        {"a5{a}ff", 0xAB, false, "A5ABFF"},
        {"0102{c}", 1, true, "0102FD"},
        {"{c}", 1, true, "00"},
        {"A5{a}{c}", 5, true, "A50556"},
        {"A506{a}00{c}", 24, true, "A50618003D"},
        {"", 1, false, ""},
        {"", 1, true, ""},
        {"010{c}", 1, true, std::nullopt},
        {"01{c}02", 1, true, std::nullopt},
        {"0102{c}", 1, false, std::nullopt},
        {"{c}", 1, false, std::nullopt},
        {"{c}{c}", 1, true, std::nullopt},
        {"0G", 1, false, std::nullopt},
        {"012", 1, false, std::nullopt},
        {"0{a}", 1, false, std::nullopt},
        {"{b}", 1, false, std::nullopt},
        {"{A}", 1, false, std::nullopt},
        {"01 02", 1, false, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tmpl);
        auto got = fill(r.tmpl, r.slot, r.sum8);
        if (!r.expected) {
            // The streamed text is evaluated only when the check fails, which is when got holds a
            // value, so the dereference is sound.
            EXPECT_FALSE(got) << hex(*got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(hex(*got), *r.expected);
        }
    }
    // The check byte makes the frame's sum zero.
    for (unsigned s = 1; s <= 240; ++s) {
        // For slot 1 the bytes 5A 01 80 00 add up to DB, so the check byte is 25 and the whole
        // frame sums to 100, which is 0 in eight bits.
        auto frame = fill("5A{a}8000{c}", static_cast<std::uint8_t>(s), true);
        ASSERT_TRUE(frame);
        EXPECT_EQ(sum8(*frame), 0) << s;
    }
}

// ---- envelopes ---------------------------------------------------------------

TEST(ProfileEnvelopes, SlotAndStepEnvelopes) {
    auto p = must_parse(fixture_text());
    ASSERT_TRUE(p);
    // A light: the slot's timings, nothing else.
    auto led = p->slot_envelope(*p->led_served, 7);
    ASSERT_TRUE(led);
    // The expected envelope starts from the defaults and sets three fields. Comparing the whole
    // struct then also proves that a light neither expects a reply text nor polls.
    SerialEnvelope expected_led;
    // A5 + 06 + 07 + 02 = B4, and 100 - B4 gives the check byte 4C.
    expected_led.command = "A50607024C";
    expected_led.idle = 40ms;
    expected_led.deadline = 400ms;
    EXPECT_EQ(*led, expected_led);
    // After the slot is filled in, one digit is left over, so there is no command to send and no
    // envelope either.
    EXPECT_FALSE(p->slot_envelope("A5{a}0", 7));
    // A step with "expect" in a profile with a poll section polls.
    auto first = p->step_envelope(p->identify.at(0), 5);
    ASSERT_TRUE(first);
    SerialEnvelope expected_first;
    expected_first.command = "A5030553";
    // The step's "expect" and the section's "while" are separate templates that happen to be equal
    // in this profile. Both are filled for slot 5: 5A + 05 + 80 + 02 = E1, so the check byte is
    // 1F.
    expected_first.expect = "5A0580021F";
    // The 50 ms and 2000 ms come from the poll section. They are apart from the deadline of 800 ms
    // below, which the step sets for itself and which applies to a single exchange.
    expected_first.poll = PollTemplates{"A5040552", "5A0580021F", 50ms, 2000ms};
    expected_first.idle = 40ms;
    expected_first.deadline = 800ms;
    EXPECT_EQ(*first, expected_first);
    // A step without "expect" neither expects nor polls; its deadline is the slot's.
    auto second = p->step_envelope(p->identify.at(1), 5);
    ASSERT_TRUE(second);
    SerialEnvelope expected_second;
    expected_second.command = "A5050551";
    expected_second.idle = 40ms;
    expected_second.deadline = 400ms;
    EXPECT_EQ(*second, expected_second);

    // A step with "expect" in a profile without a poll section does not poll.
    json d = json::parse(fixture_text());
    d["slot"].erase("poll");
    auto no_poll = must_parse(d.dump());
    ASSERT_TRUE(no_poll);
    auto plain = no_poll->step_envelope(no_poll->identify.at(0), 5);
    ASSERT_TRUE(plain);
    // Without a poll section the expected text is left out as well, so the first reply is returned
    // whatever it says.
    EXPECT_FALSE(plain->expect);
    EXPECT_FALSE(plain->poll);
    EXPECT_EQ(plain->command, "A5030553");
    // A step whose command does not fill gives no envelope.
    Step broken = p->identify.at(0);
    broken.cmd = "A5{a}0";
    EXPECT_FALSE(p->step_envelope(broken, 5));
}

// ---- reply rules -------------------------------------------------------------

TEST(ProfileRules, Apply) {
    json plain_doc = base_doc();
    auto plain = must_parse(plain_doc.dump());
    json summed_doc = base_doc();
    summed_doc["check"] = "sum8";
    auto summed = must_parse(summed_doc.dump());
    // Two profiles that differ in the sum8 flag alone let the same rule run with and without the
    // check of the sum.
    ASSERT_TRUE(plain && summed);

    using K = Applied::Kind;
    Rule len4;
    len4.len = 4;
    Rule mask1;
    // The one mask byte applies to both value bytes: 52 and 12 both give 02 under 0F, and F4 and
    // 34 both give 04, so 52 F4 passes for 12 34.
    mask1.matches = {Match{1, Bytes{0x0F}, Bytes{0x12, 0x34}}};
    Rule mask2 = mask1;
    // Now the first byte has to match in full, so 52 fails against 12, while F4 still passes for
    // 34 under 0F.
    mask2.matches[0].mask = Bytes{0xFF, 0x0F};
    Rule exact;
    exact.matches = {Match{0, std::nullopt, Bytes{0x80}}, Match{2, std::nullopt, Bytes{0x02}}};
    Rule take;
    take.head = "5A{a}85";
    take.take = Rule::Take{3, 2};
    // Cutting the reply to 4 bytes comes before the take, which needs bytes 3 and 4 and so runs
    // past the end. Without the cut the same reply yields AABB.
    Rule cut_take = take;
    cut_take.len = 4;
    Rule far_match;
    // Adding the value's one byte to this offset wraps round to 0. A bounds check written as
    // offset + length <= size would let it through and read far outside the reply.
    far_match.matches = {Match{std::numeric_limits<std::size_t>::max(), std::nullopt, Bytes{0x01}}};
    Rule far_take;
    // Here the sum wraps to 1, which is less than the size of the reply. The take needs the same
    // care as the match.
    far_take.take = Rule::Take{std::numeric_limits<std::size_t>::max(), 2};
    Rule bad_head;
    bad_head.head = "5A{a}{c}";  // only parse keeps such heads out; a rule head never gets the check byte

    struct Row {
        const char* name;
        const Profile* profile;
        const Rule* rule;
        std::uint8_t slot;
        const char* reply;
        K kind;
        // Rows that take nothing leave this out, and the loop then checks that no bytes are
        // returned for them.
        const char* taken = "";
    };
    // The length is applied first and the sum is taken over what remains: 80 01 02 7D adds up to
    // 100 and passes, although the FF behind it would spoil the sum. An empty reply fails under
    // sum8, although the sum of no bytes is zero.
    const Row rows[] = {
        {"length cuts a longer reply", plain.get(), &len4, 1, "800102030405", K::matched},
        {"shorter than the length", plain.get(), &len4, 1, "800102", K::mismatch},
        {"sum8 over the cut reply: zero", summed.get(), &len4, 1, "8001027DFF", K::matched},
        {"sum8 over the cut reply: not zero", summed.get(), &len4, 1, "8001020300", K::mismatch},
        {"sum8: empty reply", summed.get(), &exact, 1, "", K::mismatch},
        {"sum8: whole reply sums to zero", summed.get(), &exact, 1, "807F02FF", K::matched},
        {"one-byte mask accepts 52 F4 for 12 34", plain.get(), &mask1, 1, "0052F4", K::matched},
        {"two-byte mask FF 0F rejects 52 F4", plain.get(), &mask2, 1, "0052F4", K::mismatch},
        {"two-byte mask FF 0F accepts 12 F4", plain.get(), &mask2, 1, "0012F4", K::matched},
        {"match beyond the reply", plain.get(), &mask1, 1, "0052", K::mismatch},
        {"every match must hold", plain.get(), &exact, 1, "800003", K::mismatch},
        {"matches without mask", plain.get(), &exact, 1, "8000020000", K::matched},
        {"match offset that would overflow", plain.get(), &far_match, 1, "01", K::mismatch},
        {"head and take", plain.get(), &take, 3, "5A0385AABBCC", K::taken, "AABB"},
        {"head of another slot", plain.get(), &take, 4, "5A0385AABBCC", K::mismatch},
        {"reply shorter than the head", plain.get(), &take, 3, "5A03", K::mismatch},
        {"take ends beyond the cut reply", plain.get(), &cut_take, 3, "5A0385AABBCC", K::mismatch},
        {"take exactly at the end", plain.get(), &take, 3, "5A0385AABB", K::taken, "AABB"},
        {"take offset that would overflow", plain.get(), &far_take, 1, "01020304", K::mismatch},
        {"head that does not fill", plain.get(), &bad_head, 1, "5A0100", K::mismatch},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = r.profile->apply(*r.rule, r.slot, bytes(r.reply));
        // The cast gives the test library a number that it can print when the kinds differ.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(r.kind));
        EXPECT_EQ(hex(got.taken), r.taken);
    }
}

TEST(ProfileRules, FixtureIdentifyRules) {
    auto p = must_parse(fixture_text());
    ASSERT_TRUE(p);
    const Rule& atr = p->identify.at(0).rule;
    const Rule& iccid = p->identify.at(1).rule;
    // ATR reply of slot 5: 5A 05 83 .. 3B (or 3F under mask FB) .., summing to 0.
    auto with_check = [](Bytes b) {
        // Takes its argument by value and appends the check byte, so the calls below can state the
        // frames without it.
        b.push_back(sum8_check(b));
        return b;
    };
    EXPECT_EQ(p->apply(atr, 5, with_check(bytes("5A0583093B95"))).kind, Applied::Kind::matched);
    // 3F and 3B differ in the one bit that the mask FB clears, so both pass. 3A differs from 3B in
    // the lowest bit, which the mask keeps, and fails below.
    EXPECT_EQ(p->apply(atr, 5, with_check(bytes("5A0583093F95"))).kind, Applied::Kind::matched);
    EXPECT_EQ(p->apply(atr, 5, with_check(bytes("5A0583093A95"))).kind, Applied::Kind::mismatch);
    // The bytes before the last add up to BB in eight bits, so the check byte would have to be 45.
    // The head and the match both fit, which leaves the sum as the cause of the mismatch.
    EXPECT_EQ(p->apply(atr, 5, bytes("5A0583093B9500")).kind, Applied::Kind::mismatch);  // bad check byte
    // ICCID reply: 12 bytes, the 8 bytes at 3 are the card id; extra bytes are cut.
    const Bytes reply = with_check(bytes("5A0585112233445566778800"));
    // Twelve bytes were given and one was appended. The rule cuts to 12, so this check byte would
    // fall outside the cut.
    ASSERT_EQ(reply.size(), 13u);
    const Bytes cut(reply.begin(), reply.begin() + 12);
    Bytes fixed = cut;
    // The check byte therefore moves to the twelfth place, over the filler byte, and covers the 11
    // bytes before it. Those add up to 48 in eight bits, which makes it B8.
    fixed.back() = sum8_check(Bytes(cut.begin(), cut.end() - 1));
    auto got = p->apply(iccid, 5, fixed);
    EXPECT_EQ(got.kind, Applied::Kind::taken);
    EXPECT_EQ(hex(got.taken), "1122334455667788");
    fixed.push_back(0x42);  // trailing noise beyond "len" is cut off
    EXPECT_EQ(p->apply(iccid, 5, fixed).taken, got.taken);
    // The frame names slot 5 in its second byte, so the head filled for slot 6 does not fit.
    EXPECT_EQ(p->apply(iccid, 6, fixed).kind, Applied::Kind::mismatch);  // other slot's head
}

// ---- echoes ------------------------------------------------------------------

TEST(ProfileRules, OutcomePart) {
    json d = base_doc();
    // Filled for slot 2, the "while" text is 90 02 01. Together with the step's own "expect" it
    // forms the texts that count as echoes in front of a reply.
    d["slot"]["poll"] = {{"cmd", "A504{a}"}, {"while", "90{a}01"}};
    d["slot"]["identify"] = json::array({json{{"cmd", "A503{a}"}, {"expect", "9000"}, {"ok", {{"take_at", 0}, {"take_len", 1}}}},
                             json{{"cmd", "A503{a}"}, {"ok", {{"take_at", 0}, {"take_len", 1}}}}});
    auto p = must_parse(d.dump());
    json no_poll_doc = d;
    no_poll_doc["slot"].erase("poll");
    auto q = must_parse(no_poll_doc.dump());
    ASSERT_TRUE(p && q);
    const Step& with_expect = p->identify.at(0);
    const Step& without_expect = p->identify.at(1);
    Step empty_expect = with_expect;
    // An empty text fits the front of any reply without making it shorter. A loop that accepted it
    // as an echo would not end.
    empty_expect.expect = "";
    struct Row {
        const char* name;
        const Profile* profile;
        const Step* step;
        const char* reply;
        const char* rest;
    };
    // Echoes are removed from the front again and again, in any mix, as long as something remains
    // behind them. In 9002019000900201AB three go and AB stays. Of 9000 9000 the first goes, and
    // the second stays because it is all that is left.
    const Row rows[] = {
        {"echoes repeat", p.get(), &with_expect, "900090001122", "1122"},
        {"only an echo stays whole", p.get(), &with_expect, "9000", "9000"},
        {"two echoes, the last as long as the rest", p.get(), &with_expect, "90009000", "9000"},
        {"poll-while echoes for slot 2", p.get(), &with_expect, "9002019000900201AB", "AB"},
        {"poll-while of another slot stays", p.get(), &with_expect, "900301AB", "900301AB"},
        {"poll-while without expect", p.get(), &without_expect, "900201900201CC", "CC"},
        {"no echo in front", p.get(), &with_expect, "11229000", "11229000"},
        {"no candidates: whole reply", q.get(), &without_expect, "90001122", "90001122"},
        {"an empty expect is no candidate", q.get(), &empty_expect, "90001122", "90001122"},
        {"empty reply", p.get(), &with_expect, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The slot is fixed at 2, so the "while" text filled for slot 3 is no echo here.
        EXPECT_EQ(hex(r.profile->outcome_part(*r.step, 2, bytes(r.reply))), r.rest);
    }
}

// ---- event frames and frame head ---------------------------------------------

TEST(ProfileEvents, EventSlots) {
    json d = base_doc();
    d["status"]["length"] = 3;  // len 6 at offset 1
    // The literal byte in front of {a} makes 80 the frame head of this profile.
    d["slot"]["probe"]["empty"] = {"80{a}00"};
    auto p = must_parse(d.dump());
    json two = base_doc();
    two["status"]["length"] = 5;
    two["slot"]["probe"]["empty"] = {"5A80{a}"};
    auto q = must_parse(two.dump());
    // The base document has no template with {a}, so no head can be derived, and no frame can name
    // a slot.
    auto headless = must_parse(base_doc().dump());
    ASSERT_TRUE(p && q && headless);
    d["status"]["length"] = 8;
    // The length grows with the slot count, since 1 + 8 = 9 bytes are needed. The old value of 6
    // would get the document rejected.
    d["status"]["len"] = 9;
    auto eight = must_parse(d.dump());
    ASSERT_TRUE(eight);

    struct Row {
        const char* name;
        const Profile* profile;
        const char* frame;
        std::vector<std::uint8_t> slots;
    };
    // The byte after a head counts as a slot if it lies in 1 .. the slot count and has not been
    // listed yet. In 80 80 02 the first head is followed by 80, which is too large. The search
    // moves on by one byte, so the second 80 is still seen as a head and names slot 2.
    const Row rows[] = {
        {"one slot named twice, one above the count", eight.get(), "00800580058 0F3", {5}},
        {"in order of first appearance", p.get(), "80038001800380 02", {3, 1, 2}},
        {"slot 0 does not count", p.get(), "8000", {}},
        {"head at the very end names nothing", p.get(), "800180", {1}},
        {"a head byte may be the slot of another head", p.get(), "808002", {2}},
        {"two-byte head", q.get(), "5A80045A80035A8005", {4, 3, 5}},
        {"a partial head names nothing", q.get(), "80045A05", {}},
        {"no frame head", headless.get(), "8001", {}},
        {"empty frame", p.get(), "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string frame = r.frame;
        // The spaces are there for the reader of the table and are taken out before the text is
        // decoded.
        std::erase(frame, ' ');
        EXPECT_EQ(r.profile->event_slots(bytes(frame)), r.slots);
    }
}

TEST(ProfileEvents, FrameHeadSearch) {
    struct Row {
        const char* name;
        Edit edit;
        std::optional<const char*> head;
    };
    auto steps = [](std::vector<std::optional<std::string>> expects) -> json {
        json out = json::array();
        for (auto& e : expects) {
            json s = step();
            // An empty entry stands for a step without "expect", so a row can place such a step in
            // front of one that has it.
            if (e) s["expect"] = *e;
            out.push_back(s);
        }
        return out;
    };
    const Row rows[] = {
        {"nothing to derive from", nullptr, std::nullopt},
        {"expect first",
         [&](json& d) {
             // Three different heads are offered so that the result tells which source was used:
             // first the steps, then the poll section, then the empty replies.
             d["slot"]["identify"] = steps({"AA{a}"});
             d["slot"]["poll"] = {{"cmd", "01"}, {"while", "BB{a}"}};
             d["slot"]["probe"]["empty"] = {"CC{a}"};
         },
         "AA"},
        {"steps without expect are skipped",
         [&](json& d) {
             d["slot"]["identify"] = steps({std::nullopt, "AB{a}"});
         },
         "AB"},
        {"poll while before empty replies",
         [&](json& d) {
             // A text without {a} does not say where the slot stands, so the search goes on to the
             // next source. The head found there has two bytes and is written in lower case.
             d["slot"]["identify"] = steps({"AA"});  // no {a}
             d["slot"]["poll"] = {{"cmd", "01"}, {"while", "bb01{a}"}};
             d["slot"]["probe"]["empty"] = {"CC{a}"};
         },
         "BB01"},
        {"empty replies in list order",
         [&](json& d) {
             // A text that starts with {a} has nothing in front of it, and an empty head would be
             // found everywhere. It is skipped and the next entry decides.
             d["slot"]["probe"]["empty"] = {"{a}CC", "DD{a}", "EE{a}"};  // nothing before {a}: skipped
         },
         "DD"},
        {"first {a} decides", [&](json& d) { d["slot"]["probe"]["empty"] = {"5A{a}5B{a}"}; }, "5A"},
        {"head only before the first {a}",
         [&](json& d) {
             // The 5A stands between two slot placeholders. Just the part before the first one
             // counts, which is empty here, so this template is passed over as a whole.
             d["slot"]["identify"] = steps({"{a}5A{a}"});
             d["slot"]["probe"]["empty"] = {"77{a}"};
         },
         "77"},
        {"no template qualifies",
         [&](json& d) {
             d["slot"]["probe"]["empty"] = {"5A00", "{a}01"};
         },
         std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json d = base_doc();
        if (r.edit) r.edit(d);
        auto p = must_parse(d.dump());
        ASSERT_TRUE(p);
        if (!r.head) {
            EXPECT_FALSE(p->frame_head) << hex(*p->frame_head);
        } else {
            ASSERT_TRUE(p->frame_head);
            EXPECT_EQ(hex(*p->frame_head), *r.head);
        }
    }
    // The derivation itself: the same profile with the head set, nothing else changed.
    auto p = must_parse(fixture_text());
    ASSERT_TRUE(p);
    Profile stripped = *p;
    // Clearing the field in a copy and deriving it again must give back the parsed profile. That
    // comparison fails if the derivation touches any other compared field.
    stripped.frame_head.reset();
    EXPECT_EQ(Profile::with_frame_head(stripped), *p);
}

// ---- short replies -----------------------------------------------------------

TEST(ProfileShortReply, PredicateFromTheTemplates) {
    // Builds a sum8 document from a list of empty replies. The optional edit runs last, so it can
    // add steps or a poll section.
    auto sum8_doc = [](std::vector<std::string> empty, Edit more = nullptr) {
        json d = base_doc();
        d["check"] = "sum8";
        d["slot"]["probe"]["empty"] = empty;
        if (more) more(d);
        return d.dump();
    };
    struct Row {
        const char* name;
        std::string doc;
        std::optional<const char*> prefix;  // for slot 3
        std::size_t window = 0;
    };
    // A prefix needs at least two different replies of the shortest length that agree beyond head
    // and slot. For slot 3 the first row gives 5A 03 80 00 23 and 5A 03 80 0F 14. They share 5A 03
    // 80, and the window is their length of 5 bytes.
    const Row rows[] = {
        {"two replies sharing more than head and slot", sum8_doc({"5A{a}8000{c}", "5A{a}800F{c}"}), "5A0380", 5},
        {"a single reply", sum8_doc({"5A{a}8000{c}"}), std::nullopt},
        {"the same reply twice", sum8_doc({"5A{a}8000{c}", "5a{a}8000{c}"}), std::nullopt},
        {"replies that differ right after the slot", sum8_doc({"5A{a}8000{c}", "5A{a}9000{c}"}), std::nullopt},
        {"only the shortest length counts", sum8_doc({"5A{a}8000{c}", "5A{a}800F{c}", "5A{a}01020304{c}"}), "5A0380",
         5},
        {"a longer pair does not count when one is shortest",
         sum8_doc({"5A{a}81{c}", "5A{a}800001{c}", "5A{a}800002{c}"}), std::nullopt},
        {"a reply that does not sum to zero is dropped", sum8_doc({"5A{a}8000{c}", "5A{a}800F{c}", "5A{a}80FF"}),
         "5A0380", 5},
        {"a reply without the slot prefix is dropped", sum8_doc({"5A{a}8000{c}", "5A{a}800F{c}", "5B{a}{c}"}), "5A0380",
         5},
        {"echo and poll-while join in",
         sum8_doc({"5A{a}8100{c}"},
                  [](json& d) {
                      // One empty reply would not be enough. The "while" text and the step's
                      // "expect" bring the number of different five-byte replies to three, and
                      // they share 5A 03 81.
                      d["slot"]["poll"] = {{"cmd", "A504{a}{c}"}, {"while", "5A{a}8101{c}"}};
                      d["slot"]["identify"] = json::array({json{{"cmd", "A503{a}{c}"},
                                                    {"expect", "5A{a}8102{c}"},
                                                    {"ok", {{"take_at", 0}, {"take_len", 1}}}}});
                  }),
         "5A0381", 5},
        {"without the sum8 flag",
         [] {
             json d = base_doc();
             // The replies share a prefix and have equal lengths, so the missing flag is what
             // prevents a rule. Without a check byte there would be no sum to confirm that the
             // frame is whole.
             d["slot"]["probe"]["empty"] = {"5A{a}8000", "5A{a}800F"};
             return d.dump();
         }(),
         std::nullopt},
        {"without a frame head", sum8_doc({"{a}8000{c}", "{a}800F{c}"}), std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = must_parse(r.doc);
        ASSERT_TRUE(p);
        auto got = p->short_reply_complete(3);
        if (!r.prefix) {
            EXPECT_FALSE(got) << hex(got->prefix);
        } else {
            ASSERT_TRUE(got);
            // The prefix is already filled for slot 3, so a predicate holds for one slot and has
            // to be made anew for another.
            EXPECT_EQ(hex(got->prefix), *r.prefix);
            EXPECT_EQ(got->window, r.window);
        }
    }
}

TEST(ProfileShortReply, PredicateOverAByteStream) {
    // The predicate looks for five bytes in a row that begin with 5A 03 80 and add up to zero in
    // eight bits.
    const CompletionPredicate complete{bytes("5A0380"), 5};
    struct Row {
        const char* name;
        const char* received;
        bool done;
    };
    // Prefix and sum have to hold at the same place. In AA5A03805A03800023 the first prefix starts
    // a window that sums to 3A, so the search must go on to the real frame three bytes later. In
    // 0102FD000000 the sum fits but the prefix does not.
    const Row rows[] = {
        {"the frame alone", "5A03800023", true},
        {"noise before the frame", "FF005A03800023", true},
        {"noise after the frame", "5A0380002311", true},
        {"fewer bytes than the window", "5A038000", false},
        {"nothing", "", false},
        {"right prefix, wrong check byte", "5A03800024", false},
        {"a window summing to 0 at another offset", "0102FD000000", false},
        {"the frame cut short after a zero-sum run", "00000000005A038000", false},
        {"another slot's frame", "5A04800022", false},
        {"frame split in the middle of noise", "AA5A03805A03800023", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(complete(bytes(r.received)), r.done);
    }
    // Growing byte by byte, the frame completes exactly at its last byte.
    const Bytes stream = bytes("EE115A03800023");
    // The loop includes the full length: lengths 0 to 6 must not complete, and 7 must. Completing
    // early would cut the check byte off the reply and leave it for the next exchange.
    for (std::size_t n = 0; n <= stream.size(); ++n)
        EXPECT_EQ(complete(std::span(stream).first(n)), n == stream.size()) << n;
}

// ---- the simulator's profile -------------------------------------------------

TEST(ProfileFixture, GoldenValues) {
    auto p = must_parse(fixture_text());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->sum8);
    EXPECT_FALSE(p->card_status);
    // The status command is stored ready to send. Its bytes A5 01 00 5A already add up to 100, so
    // its last byte serves as the check byte although no {c} is written.
    EXPECT_EQ(p->status_cmd, "A501005A");
    EXPECT_EQ(p->status_offset, 3u);
    // The 24 slot bytes run from offset 3 to 26, which leaves one byte of the 28 behind them.
    EXPECT_EQ(p->slot_count, 24u);
    EXPECT_EQ(p->status_len, 28u);
    EXPECT_EQ(hex(p->status_head), "5A0018");
    EXPECT_EQ(p->status_mask, 0x0F);
    EXPECT_EQ(p->status_interval, 500ms);
    EXPECT_EQ(p->status_idle, 40ms);
    EXPECT_EQ(p->status_deadline, 1000ms);
    EXPECT_EQ(p->stable, 2u);
    EXPECT_EQ(p->gap, 8u);
    EXPECT_EQ(hex(p->class_none), "00");
    EXPECT_EQ(hex(p->class_free), "01");
    EXPECT_EQ(hex(p->class_idle), "02");
    EXPECT_EQ(hex(p->class_error), "0E0F");
    EXPECT_EQ(p->slot_idle, 40ms);
    EXPECT_EQ(p->slot_deadline, 400ms);
    EXPECT_EQ(p->probe_cmd, "A502{a}{c}");
    EXPECT_EQ(p->probe_empty, (std::vector<std::string>{"5A{a}8000{c}", "5A{a}800F{c}"}));
    EXPECT_EQ(p->led_served, "A506{a}02{c}");
    EXPECT_EQ(p->led_unserved, "A506{a}01{c}");
    EXPECT_EQ(p->led_off, "A506{a}00{c}");
    ASSERT_TRUE(p->poll);
    // The stored templates still have their placeholders. They are filled for a slot when an
    // envelope is made.
    EXPECT_EQ(*p->poll, (PollTemplates{"A504{a}{c}", "5A{a}8002{c}", 50ms, 2000ms}));
    ASSERT_EQ(p->identify.size(), 2u);
    // This first step checks the reply without taking anything from it, so its rule has neither a
    // length nor a take.
    EXPECT_EQ(p->identify[0], (Step{Rule{std::nullopt, std::nullopt, "5A{a}83", {Match{4, Bytes{0xFB}, Bytes{0x3B}}}},
                                    "A503{a}{c}", "5A{a}8002{c}", 800ms}));
    // The step takes 8 bytes from offset 3 and so ends at 11, within the 12 bytes the reply is cut
    // to. The 400 ms are the slot's deadline, copied into the step while parsing.
    EXPECT_EQ(p->identify[1], (Step{Rule{12, Rule::Take{3, 8}, "5A{a}85", {}}, "A505{a}{c}", std::nullopt, 400ms}));
    ASSERT_TRUE(p->frame_head);
    EXPECT_EQ(hex(*p->frame_head), "5A");

    // Status classes under mask 0F.
    EXPECT_EQ(p->classify(0x00), Class::None);
    EXPECT_EQ(p->classify(0x11), Class::Free);
    EXPECT_EQ(p->classify(0x02), Class::Idle);
    EXPECT_EQ(p->classify(0x0E), Class::Error);
    // FF becomes 0F under the mask, and this profile lists 0F as an error.
    EXPECT_EQ(p->classify(0xFF), Class::Error);
    EXPECT_EQ(p->classify(0x03), Class::Busy);

    // Short replies of every slot: "5A s 80", five bytes.
    for (unsigned s = 1; s <= 24; ++s) {
        auto pred = p->short_reply_complete(static_cast<std::uint8_t>(s));
        ASSERT_TRUE(pred) << s;
        // The four texts that can be echoes or empty replies go on with 00, 0F or 02 after 80, so
        // the shared part ends at 80 for all 24 slots.
        EXPECT_EQ(*pred, (CompletionPredicate{Bytes{0x5A, static_cast<std::uint8_t>(s), 0x80}, 5})) << s;
    }
    // An unsolicited event frame of the simulator names its slot.
    EXPECT_EQ(p->event_slots(bytes("5A038E17")), (std::vector<std::uint8_t>{3}));
}

TEST(ProfileFixture, LightOffCommands) {
    auto p = must_parse(fixture_text());
    ASSERT_TRUE(p);
    // The set holds the values just outside the range on both sides, 0 and 25, together with the
    // last valid slot, 24.
    const std::set<std::uint8_t> seen{0, 1, 5, 24, 25, 200};
    auto commands = p->shutdown_commands(seen);
    ASSERT_EQ(commands.size(), 3u);  // 0, 25 and 200 are outside 1 .. 24
    // A5 + 06 + 01 + 00 = AC, which gives the check byte 54. For slot 5 the sum is B0 and the byte
    // is 50.
    EXPECT_EQ(hex(commands[0].bytes), "A506010054");
    EXPECT_EQ(hex(commands[1].bytes), "A506050050");
    EXPECT_EQ(hex(commands[2].bytes), "A50618003D");
    // The table holds pointers, so the commands are not copied. It pairs each one with its slot,
    // because the position in the list is not the slot number.
    for (const auto& [c, slot] :
         {std::pair{&commands[0], 1}, std::pair{&commands[1], 5}, std::pair{&commands[2], 24}}) {
        ASSERT_TRUE(c->complete);
        Bytes ack{0x5A, static_cast<std::uint8_t>(slot), 0x80, 0x00};
        ack.push_back(sum8_check(ack));
        EXPECT_TRUE(c->complete(ack)) << slot;
        // This acknowledgement is complete and its sum is right, but it names the next slot. A
        // rule that looked at the sum alone would end the exchange on another slot's frame.
        Bytes other{0x5A, static_cast<std::uint8_t>(slot + 1), 0x80, 0x00};
        other.push_back(sum8_check(other));
        EXPECT_FALSE(c->complete(other)) << slot;
    }
    // Unsorted input with repeats gives ascending order, once each.
    const std::vector<std::uint8_t> unsorted{9, 2, 9, 2};
    // A set is already sorted and free of repeats, so the overload for a plain list is the one
    // that shows the sorting and the removal of repeats.
    auto twice = p->shutdown_commands(std::span<const std::uint8_t>(unsorted));
    ASSERT_EQ(twice.size(), 2u);
    // The slot is the third byte of the command, after A5 and 06.
    EXPECT_EQ(twice[0].bytes[2], 2);
    EXPECT_EQ(twice[1].bytes[2], 9);

    // Without an "off" template there is nothing to send; without the sum8
    // flag the commands have no completion rule.
    json d = json::parse(fixture_text());
    d["slot"]["led"].erase("off");
    auto no_off = must_parse(d.dump());
    ASSERT_TRUE(no_off);
    EXPECT_TRUE(no_off->shutdown_commands(seen).empty());
    json plain = json::parse(fixture_text());
    // Once the flag is gone, a template with {c} is an error. The lines below replace each one, or
    // the document would be rejected before any command could be built.
    plain.erase("check");
    plain["slot"]["probe"]["cmd"] = "A502{a}";
    plain["slot"]["probe"]["empty"] = {"5A{a}8000", "5A{a}800F"};
    // The whole section is replaced, which also drops the two other lights with their check bytes.
    plain["slot"]["led"] = {{"off", "A506{a}00"}};
    plain["slot"]["poll"] = {{"cmd", "A504{a}"}, {"while", "5A{a}8002"}};
    plain["slot"]["identify"][0]["cmd"] = "A503{a}";
    plain["slot"]["identify"][0]["expect"] = "5A{a}8002";
    plain["slot"]["identify"][1]["cmd"] = "A505{a}";
    auto unchecked = must_parse(plain.dump());
    ASSERT_TRUE(unchecked);
    auto bare = unchecked->shutdown_commands(seen);
    ASSERT_EQ(bare.size(), 3u);
    // The command ends with its last data byte, and no check byte is added.
    EXPECT_EQ(hex(bare[0].bytes), "A5060100");
    EXPECT_FALSE(bare[0].complete);
}

// The light-off commands built from the profile drive the indicator-off
// writer: each exchange ends on the completion rule, not on silence, even
// with noise in front of the rack's acknowledgement.
using ProfileShutdownWriter = testutil::TransportTest;

TEST_F(ProfileShutdownWriter, CompletionRuleEndsEachExchange) {
    auto p = must_parse(fixture_text());
    ASSERT_TRUE(p);
    auto rack = testutil::fake_rack();
    rack.fake->set_responder([](test::FakeSerialPort& port, const Bytes& w) {
        // The third byte of the command is the slot, and the acknowledgement has to repeat it. The
        // stray byte in front moves the frame to offset 1.
        Bytes reply{0xEE, 0x5A, w[2], 0x80, 0x00};  // a stray byte, then the acknowledgement
        // The sum is taken without the stray byte, since the check byte covers the frame alone.
        // With EE included, the five-byte window would not add up to zero.
        reply.push_back(sum8_check(std::span(reply).subspan(1)));
        port.arrive(reply);
    });
    test::LogCapture logs;
    const auto start = rt::Clock::now();
    // An idle time of 5 s: only the completion rule can end these exchanges quickly.
    run(transport::shutdown::write_shutdown_commands(rack.port, p->shutdown_commands(std::set<std::uint8_t>{2, 3, 4}),
                                                     5000ms, 5000ms, 20000ms, "R |"));
    // The limit is shorter than a single idle time. One exchange that ended on silence would break
    // it, and three of them would take 15 s.
    EXPECT_LT(rt::Clock::now() - start, 4000ms);
    // The commands go out in ascending order of their slots, once each, with no repeat caused by
    // the stray byte.
    EXPECT_EQ(rack.fake->writes(), (std::vector<Bytes>{bytes("A506020053"), bytes("A506030052"), bytes("A506040051")}));
    // The three replies are also counted as framed, which confirms through the log what the time
    // limit above shows from outside.
    EXPECT_TRUE(logs.contains("R | [LED] phase=shutdown status=off_sent written=3 replies=3 framed=3"));
}

}  // namespace
}  // namespace vqt::com_port::local::profile
