/*
 * Turns the JSON profile of a rack into an immutable Profile and answers the engine's questions
 * about it: which class a status byte has, which bytes to send to a slot, and what a reply means.
 * Parsing fills every template once for slot 1, so a bad template is refused before anything is
 * sent. Later calls fill the same templates with the real slot number, and `apply` judges the
 * reply after `outcome_part` has removed leading poll frames. The frame head, derived last from
 * the parsed templates, serves both event recognition and the early end of short replies. Nothing
 * here does I/O or keeps state between calls.
 */
#include "com_port/local/profile.hpp"

#include "base/json_error.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/hex.hpp"

namespace vqt::com_port::local::profile {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Keeps a slot number within one byte, which the "{a}" placeholder, the event frames and the
// 256-bit set in shutdown_commands rely on.
constexpr std::size_t MAX_SLOTS = 240;
constexpr std::size_t MAX_STATUS_LEN = 4096;
constexpr std::uint32_t MIN_STABLE = 1;
constexpr std::uint32_t MAX_STABLE = 10;
constexpr std::uint32_t DEFAULT_STABLE = 2;

// Defaults in milliseconds for keys that are missing or not a non-negative integer. They pass
// through the same clamp as received values.
constexpr std::uint64_t STATUS_INTERVAL_MS = 2'000;
constexpr std::uint64_t STATUS_IDLE_MS = 300;
constexpr std::uint64_t STATUS_DEADLINE_MS = 3'000;
constexpr std::uint64_t SLOT_IDLE_MS = 50;
constexpr std::uint64_t SLOT_DEADLINE_MS = 500;
constexpr std::uint64_t POLL_INTERVAL_MS = 20;
constexpr std::uint64_t POLL_DEADLINE_MS = 5'000;

// The result -1 marks a character that is no hex digit; spaces and separators are therefore
// refused too.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes of an even number of hex digits; false on anything else.
bool decode_into(std::string_view text, Bytes& out) {
    // `out` may already hold bytes, and a bad digit further on leaves the pairs before it
    // appended. Callers must discard `out` when the result is false.
    if (text.size() % 2 != 0) return false;
    out.reserve(out.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// An empty text gives an empty byte list and not nullopt, so callers that need content check for
// that themselves.
std::optional<Bytes> decode(std::string_view text) {
    Bytes out;
    if (!decode_into(text, out)) return std::nullopt;
    return out;
}

// An empty prefix matches any bytes, which is how a rule without a head accepts every reply at
// this point.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) noexcept {
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// ---- key readers: a missing key, or a parent that is no object, is absent ----

const json* member(const json& object, const char* key) {
    // The returned pointer refers into the document and is valid only while that document lives
    // unchanged.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A non-negative integer (written without fraction or exponent).
std::optional<std::uint64_t> number(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    // The parser stores non-negative integers as unsigned. A value such as 2.0, -1 or "2" ends as
    // nullopt, so for the caller it is the same as a missing key.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

milliseconds millis(const json& object, const char* key, std::uint64_t default_ms) {
    return transport::envelope::clamp_timing(number(object, key).value_or(default_ms));
}

const std::string* text(const json& object, const char* key) {
    const json* v = member(object, key);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::unexpected<std::string> fail(std::string reason) { return std::unexpected(std::move(reason)); }

// A missing class is an empty set and no error; status bytes that end up in no set are classified
// Busy.
std::expected<Bytes, std::string> byte_set(const json& classes, const char* name) {
    const std::string* s = text(classes, name);
    if (s == nullptr) return Bytes{};
    auto bytes = decode(*s);
    if (!bytes) return fail(std::string("bad_class ") + name);
    return std::move(*bytes);
}

// A template key: absent or not a string gives no template; a string must
// fill for slot 1 with the profile's sum8 flag.
std::expected<std::optional<std::string>, std::string> template_at(const json& object, const char* key, bool sum8) {
    // One trial with slot 1 is enough: another slot changes just the two hex digits put in for
    // "{a}", not the length or validity of the text. A template accepted here therefore also fills
    // for the other slots.
    const std::string* s = text(object, key);
    if (s == nullptr) return std::optional<std::string>{};
    if (!fill(*s, 1, sum8)) return fail(std::string("bad_template ") + key);
    return std::optional<std::string>(*s);
}

// A value that is no object gives an empty rule, which accepts a reply without looking at its
// content, apart from the sum check that `apply` makes under sum8.
std::expected<Rule, std::string> parse_rule(const json& ok) {
    Rule rule;
    if (!ok.is_object()) return rule;
    if (auto n = number(ok, "len")) rule.len = static_cast<std::size_t>(*n);
    if (const std::string* head = text(ok, "head")) {
        // Filled without sum8, as in `apply`: a head is the start of a frame, so a "{c}" in it is
        // refused.
        if (!fill(*head, 1, false)) return fail("bad_rule_head");
        rule.head = *head;
    }
    if (const json* matches = member(ok, "match"); matches != nullptr && matches->is_array()) {
        for (const json& entry : *matches) {
            Match m;
            // An entry that is no object has no "at" either and is refused here; a bad entry is
            // not skipped, since that would loosen the rule.
            auto at = number(entry, "at");
            if (!at) return fail("bad_rule_offset");
            m.at = static_cast<std::size_t>(*at);
            // An empty value would match any reply that is long enough, so it is an error.
            const std::string* eq = text(entry, "eq");
            if (eq == nullptr || !decode_into(*eq, m.eq) || m.eq.empty()) return fail("bad_rule_value");
            if (const std::string* mask = text(entry, "mask")) {
                // A mask is either one byte used for the whole value or one byte for each byte of
                // the value; `apply` picks between the two by its size.
                auto bytes = decode(*mask);
                if (!bytes || (bytes->size() != 1 && bytes->size() != m.eq.size())) return fail("bad_rule_mask");
                m.mask = std::move(*bytes);
            }
            rule.matches.push_back(std::move(m));
        }
    }
    auto take_at = number(ok, "take_at");
    auto take_len = number(ok, "take_len");
    // Both keys are needed; one alone leaves the rule without a take. Rule::take being set is what
    // later separates a "taken" outcome from a "matched" one.
    if (take_at && take_len) {
        if (*take_len == 0) return fail("bad_rule_take");
        rule.take = Rule::Take{static_cast<std::size_t>(*take_at), static_cast<std::size_t>(*take_len)};
    }
    return rule;
}

// The first failed check ends the parse with its reason, so the order decides which error is
// reported. Some steps also depend on it: sum8 must be known before the first template is tried,
// and the slot deadline before the identify steps that inherit it.
std::expected<Profile, std::string> parse_document(std::string_view payload) {
    // 1. JSON, without exceptions (a number out of range is a parse error too).
    json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
    // With exceptions turned off, a failed parse returns a discarded value without a reason; the
    // text for the error is fetched separately.
    if (doc.is_discarded()) {
        const auto why = json_error::reader_message(payload);
        return fail("bad_json: " + (why.empty() ? std::string("invalid document") : why));
    }

    // 2. Version.
    const json* version = member(doc, "version");
    // The version must be written as an integer: 1.0 and "1" are refused as well.
    if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return fail("unsupported_version");

    Profile p;
    p.raw = std::string(payload);

    // 3. Check.
    if (const std::string* check = text(doc, "check")) {
        // Another name is refused rather than ignored, because replies would otherwise be accepted
        // unchecked. A value that is not a string leaves sum8 off.
        if (*check != "sum8") return fail("unknown_check");
        p.sum8 = true;
    }

    // 4. Sections.
    const json* status = member(doc, "status");
    if (status == nullptr) return fail("no_status");
    const json* classes = member(*status, "classes");
    if (classes == nullptr) return fail("no_classes");
    const json* slot = member(doc, "slot");
    // Only presence is tested. A "slot" that is no object passes and acts like an empty one: no
    // poll, identify steps, probe or lights.
    if (slot == nullptr) return fail("no_slot");

    // 5. Status command.
    {
        const std::string* cmd = text(*status, "cmd");
        std::optional<Bytes> bytes = cmd != nullptr ? decode(*cmd) : std::nullopt;
        // The command is plain hex, not a template: "{a}" or "{c}" fails to decode, and no check
        // byte is added to it.
        if (!bytes || bytes->empty()) return fail("bad_status_cmd");
        p.status_cmd = smart_card::hex::encode_upper(*bytes);
    }

    // 6, 7. Status region.
    auto offset = number(*status, "offset");
    if (!offset) return fail("no_status_offset");
    auto length = number(*status, "length");
    if (!length) return fail("no_status_length");
    auto len = number(*status, "len");
    if (!len) return fail("no_status_len");
    // The offset is compared with len before the subtraction, because the unsigned difference
    // would wrap. Adding offset and length instead could overflow for huge values. With len 20 and
    // offset 4, a length of up to 16 passes.
    if (*length < 1 || *length > MAX_SLOTS || *offset > *len || *length > *len - *offset || *len > MAX_STATUS_LEN)
        return fail("bad_status_region");
    p.status_offset = static_cast<std::size_t>(*offset);
    p.slot_count = static_cast<std::size_t>(*length);
    p.status_len = static_cast<std::size_t>(*len);

    // 8. Status mask.
    if (const std::string* mask = text(*status, "mask")) {
        auto bytes = decode(*mask);
        if (!bytes || bytes->size() != 1) return fail("bad_status_mask");
        p.status_mask = (*bytes)[0];
    }

    // 9. Empty replies of the probe.
    const json* probe = member(*slot, "probe");
    if (probe != nullptr) {
        if (const json* empty = member(*probe, "empty"); empty != nullptr && empty->is_array()) {
            for (const json& entry : *empty) {
                // One bad entry refuses the whole profile. The entries are read here, ahead of the
                // probe's command.
                if (!entry.is_string() || !fill(entry.get_ref<const std::string&>(), 1, p.sum8))
                    return fail("bad_template empty");
                p.probe_empty.push_back(entry.get<std::string>());
            }
        }
    }

    // 10. Poll.
    if (const json* poll = member(*slot, "poll")) {
        auto cmd = template_at(*poll, "cmd", p.sum8);
        // The result has two layers: the outer one fails for a bad template, the inner one is
        // empty for a missing key. A poll needs both of its templates, so an empty inner value is
        // an error of its own.
        if (!cmd) return fail(cmd.error());
        if (!*cmd) return fail("no_poll_cmd");
        auto while_reply = template_at(*poll, "while", p.sum8);
        if (!while_reply) return fail(while_reply.error());
        if (!*while_reply) return fail("no_poll_while");
        p.poll =
            PollTemplates{std::move(**cmd), std::move(**while_reply), millis(*poll, "interval_ms", POLL_INTERVAL_MS),
                          millis(*poll, "deadline_ms", POLL_DEADLINE_MS)};
    }

    // 11, 12. Identify steps.
    p.slot_deadline = millis(*slot, "deadline_ms", SLOT_DEADLINE_MS);
    if (const json* identify = member(*slot, "identify"); identify != nullptr && identify->is_array()) {
        for (const json& entry : *identify) {
            Step step;
            auto cmd = template_at(entry, "cmd", p.sum8);
            if (!cmd) return fail(cmd.error());
            if (!*cmd) return fail("no_step_cmd");
            step.cmd = std::move(**cmd);
            // Optional. An expect reply has an effect on the exchange only if the profile also has
            // a poll; see step_envelope.
            auto expect = template_at(entry, "expect", p.sum8);
            if (!expect) return fail(expect.error());
            step.expect = std::move(*expect);
            auto own = number(entry, "deadline_ms");
            step.deadline = own ? transport::envelope::clamp_timing(*own) : p.slot_deadline;
            const json* ok = member(entry, "ok");
            // The key must be present, but its value may be something other than an object, which
            // gives the empty rule.
            if (ok == nullptr) return fail("no_step_rule");
            auto rule = parse_rule(*ok);
            if (!rule) return fail(rule.error());
            step.rule = std::move(*rule);
            p.identify.push_back(std::move(step));
        }
    }

    // 13. The last step yields the card id.
    if (!p.identify.empty() && !p.identify.back().rule.take) return fail("identify_yields_nothing");

    // 14. Status timings.
    p.status_interval = millis(*status, "interval_ms", STATUS_INTERVAL_MS);
    p.status_idle = millis(*status, "idle_ms", STATUS_IDLE_MS);
    p.status_deadline = millis(*status, "deadline_ms", STATUS_DEADLINE_MS);

    // 15. Status head.
    if (const std::string* head = text(*status, "head")) {
        auto bytes = decode(*head);
        if (!bytes) return fail("bad_status_head");
        p.status_head = std::move(*bytes);
    }

    // 16. Debounce and gap.
    {
        auto stable = number(*status, "stable").value_or(DEFAULT_STABLE);
        // Out-of-range values are pulled in, not refused: 0 becomes 1, 25 becomes 10, a missing
        // key gives 2. The clamp works on 64 bits, since narrowing first would turn 2^32 + 3 into
        // 3.
        p.stable = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(stable, MIN_STABLE, MAX_STABLE));
        p.gap = static_cast<std::size_t>(std::min<std::uint64_t>(number(*status, "gap").value_or(0), MAX_SLOTS));
    }

    // 17. Class sets.
    for (auto [name, set] : {std::pair{"free", &p.class_free}, std::pair{"none", &p.class_none},
                             std::pair{"idle", &p.class_idle}, std::pair{"error", &p.class_error}}) {
        auto bytes = byte_set(*classes, name);
        if (!bytes) return fail(bytes.error());
        *set = std::move(*bytes);
    }

    // 18. Slot idle time.
    p.slot_idle = millis(*slot, "idle_ms", SLOT_IDLE_MS);

    // 19. Probe command.
    if (probe != nullptr) {
        // The command may be missing although empty replies are listed; those still serve as
        // candidates for the frame head.
        auto cmd = template_at(*probe, "cmd", p.sum8);
        if (!cmd) return fail(cmd.error());
        p.probe_cmd = std::move(*cmd);
    }

    // 20. Light templates.
    if (const json* led = member(*slot, "led")) {
        for (auto [key, field] : {std::pair{"served", &p.led_served}, std::pair{"unserved", &p.led_unserved},
                                  std::pair{"off", &p.led_off}}) {
            // A light without a template stays unset, and the light pass then records the wanted
            // state without writing to the slot.
            auto t = template_at(*led, key, p.sum8);
            if (!t) return fail(t.error());
            *field = std::move(*t);
        }
    }

    // 21. Card status.
    if (const json* cs = member(doc, "card_status"); cs != nullptr && cs->is_boolean()) p.card_status = cs->get<bool>();

    // 22. Frame head.
    return Profile::with_frame_head(std::move(p));
}

bool contains(const Bytes& set, std::uint8_t b) noexcept { return std::find(set.begin(), set.end(), b) != set.end(); }

}  // namespace

std::string_view class_name(Class c) noexcept {
    switch (c) {
        case Class::None:
            return "None";
        case Class::Free:
            return "Free";
        case Class::Idle:
            return "Idle";
        case Class::Error:
            return "Error";
        case Class::Busy:
            return "Busy";
    }
    // Reached only for a value outside the enumeration; it gets the name of the catch-all class,
    // as in `classify`.
    return "Busy";
}

std::uint8_t sum8(std::span<const std::uint8_t> bytes) noexcept {
    unsigned s = 0;
    for (auto b : bytes) s += b;
    return static_cast<std::uint8_t>(s & 0xFF);
}

// The byte that brings the sum of the whole frame to 0 modulo 256. For 02 10 the sum is 0x12 and
// the check 0xEE, and 0x12 + 0xEE = 0x100. A sum of 0 gives 256, which the mask turns into 0.
std::uint8_t sum8_check(std::span<const std::uint8_t> bytes_before) noexcept {
    return static_cast<std::uint8_t>((256 - sum8(bytes_before)) & 0xFF);
}

// Replaces each "{a}" by the slot as two hex digits and a final "{c}" by the check byte, then
// decodes the text. "02{a}{c}" for slot 16 becomes "0210" and then 02 10 EE. A "{c}" elsewhere
// stays in the text and fails to decode.
std::optional<Bytes> fill(std::string_view tmpl, std::uint8_t slot, bool with_sum8) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    static constexpr std::string_view SLOT = "{a}";
    static constexpr std::string_view CHECK = "{c}";
    std::string text;
    text.reserve(tmpl.size());
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl.substr(i, SLOT.size()) == SLOT) {
            text.push_back(DIGITS[slot >> 4]);
            text.push_back(DIGITS[slot & 0x0F]);
            i += SLOT.size();
        } else {
            text.push_back(tmpl[i++]);
        }
    }
    std::string_view filled = text;
    const bool checked = filled.ends_with(CHECK);
    if (checked) {
        // A template that asks for a check byte in a profile without sum8 is refused rather than
        // sent without the byte.
        if (!with_sum8) return std::nullopt;
        filled.remove_suffix(CHECK.size());
    }
    Bytes out;
    if (!decode_into(filled, out)) return std::nullopt;
    if (checked) out.push_back(sum8_check(out));
    return out;
}

bool CompletionPredicate::operator()(std::span<const std::uint8_t> received) const noexcept {
    // An empty window would have sum 0 and could match at once, so it counts as not complete.
    if (window == 0 || received.size() < window) return false;
    // Tries the window at each offset, so stray bytes before the frame do no harm. With window 5
    // and 7 bytes received, the starts are 0, 1 and 2.
    for (std::size_t start = 0; start + window <= received.size(); ++start) {
        auto w = received.subspan(start, window);
        if (starts_with(w, prefix) && sum8(w) == 0) return true;
    }
    return false;
}

std::expected<SharedProfile, std::string> Profile::parse(std::string_view payload) {
    auto p = parse_document(payload);
    if (!p) return std::unexpected(std::move(p.error()));
    // The profile is const from here on, so copies of the handle can be read from several threads
    // without a lock.
    return std::make_shared<const Profile>(std::move(*p));
}

std::expected<SharedProfile, std::string> Profile::parse(std::span<const std::uint8_t> payload) {
    return parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The sets are searched in this order, so a byte listed twice gets the first class. The mask
// applies to the status byte and not to the sets: under mask 0F the byte 31 is looked up as 01,
// and a set entry 31 could not match.
Class Profile::classify(std::uint8_t status_byte) const noexcept {
    const std::uint8_t b = status_byte & status_mask;
    if (contains(class_none, b)) return Class::None;
    if (contains(class_free, b)) return Class::Free;
    if (contains(class_idle, b)) return Class::Idle;
    if (contains(class_error, b)) return Class::Error;
    return Class::Busy;
}

std::optional<SerialEnvelope> Profile::slot_envelope(std::string_view tmpl, std::uint8_t slot) const {
    auto bytes = fill(tmpl, slot, sum8);
    if (!bytes) return std::nullopt;
    SerialEnvelope env;
    env.command = smart_card::hex::encode_upper(*bytes);
    env.idle = slot_idle;
    env.deadline = slot_deadline;
    return env;
}

std::optional<SerialEnvelope> Profile::step_envelope(const Step& step, std::uint8_t slot) const {
    auto cmd = fill(step.cmd, slot, sum8);
    if (!cmd) return std::nullopt;
    SerialEnvelope env;
    env.command = smart_card::hex::encode_upper(*cmd);
    env.idle = slot_idle;
    env.deadline = step.deadline;
    // Polling needs both the expected reply and the poll templates. With one of them missing, the
    // step is sent as a plain exchange whose reply is judged by the rule alone.
    if (step.expect && poll) {
        auto expect = fill(*step.expect, slot, sum8);
        auto poll_cmd = fill(poll->cmd, slot, sum8);
        auto poll_while = fill(poll->while_reply, slot, sum8);
        if (!expect || !poll_cmd || !poll_while) return std::nullopt;
        env.expect = smart_card::hex::encode_upper(*expect);
        env.poll = PollTemplates{smart_card::hex::encode_upper(*poll_cmd), smart_card::hex::encode_upper(*poll_while),
                                 poll->interval, poll->deadline};
    }
    return env;
}

Applied Profile::apply(const Rule& rule, std::uint8_t slot, std::span<const std::uint8_t> reply) const {
    const Applied mismatch{};
    if (rule.len) {
        // A longer reply is cut, not refused. The sum, the head, the matches and the take below
        // see just these first bytes.
        if (reply.size() < *rule.len) return mismatch;
        reply = reply.first(*rule.len);
    }
    if (sum8) {
        // An empty reply also sums to 0, so it is excluded explicitly. The function needs its
        // namespace here because the member flag sum8 hides it.
        if (reply.empty() || profile::sum8(reply) != 0) return mismatch;
    }
    // With "{a}" in the head, a reply that carries another slot number is a mismatch.
    auto head = fill(rule.head, slot, false);
    if (!head || !starts_with(reply, *head)) return mismatch;
    for (const Match& m : rule.matches) {
        // Comparing the offset first keeps the unsigned subtraction from wrapping.
        if (m.at > reply.size() || m.eq.size() > reply.size() - m.at) return mismatch;
        if (m.mask && m.mask->size() != 1 && m.mask->size() != m.eq.size()) return mismatch;
        for (std::size_t i = 0; i < m.eq.size(); ++i) {
            // Differing bits count only where the mask has a 1. Value 40 against reply 47 gives
            // the difference 07, which mask F0 clears, so the byte matches; without a mask it
            // would not.
            const std::uint8_t diff = m.eq[i] ^ reply[m.at + i];
            const std::uint8_t mask = !m.mask ? 0xFF : m.mask->size() == 1 ? (*m.mask)[0] : (*m.mask)[i];
            if ((diff & mask) != 0) return mismatch;
        }
    }
    if (!rule.take) return Applied{Applied::Kind::matched, {}};
    const auto [at, len] = *rule.take;
    if (at > reply.size() || len > reply.size() - at) return mismatch;
    auto taken = reply.subspan(at, len);
    return Applied{Applied::Kind::taken, Bytes(taken.begin(), taken.end())};
}

Bytes Profile::outcome_part(const Step& step, std::uint8_t slot, std::span<const std::uint8_t> reply) const {
    std::vector<Bytes> echoes;
    auto add = [&](const std::string& tmpl) {
        // Empty echoes are left out: they would match without shortening the rest, and the loop
        // below would not end.
        if (auto bytes = fill(tmpl, slot, sum8); bytes && !bytes->empty()) echoes.push_back(std::move(*bytes));
    };
    if (step.expect) add(*step.expect);
    if (poll) add(poll->while_reply);
    auto rest = reply;
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (const Bytes& echo : echoes) {
            // Strictly shorter, so a reply that consists of nothing but an echo keeps its last one
            // and does not become empty. After a drop the search starts over, so the echoes may
            // come in any order and number: while, while, expect, data leaves data.
            if (echo.size() < rest.size() && starts_with(rest, echo)) {
                rest = rest.subspan(echo.size());
                dropped = true;
                break;
            }
        }
    }
    return Bytes(rest.begin(), rest.end());
}

std::vector<std::uint8_t> Profile::event_slots(std::span<const std::uint8_t> frame) const {
    std::vector<std::uint8_t> slots;
    if (!frame_head || frame_head->empty()) return slots;
    const Bytes& head = *frame_head;
    // The bound leaves room for the slot byte after the head. With head 7E and at least 5 slots,
    // the frame 7E 03 00 7E 05 gives slots 3 and 5.
    for (std::size_t i = 0; i + head.size() < frame.size(); ++i) {
        if (!std::equal(head.begin(), head.end(), frame.begin() + static_cast<std::ptrdiff_t>(i))) continue;
        const std::uint8_t s = frame[i + head.size()];
        // Numbers outside the rack are dropped, so callers can use the result minus 1 as a slot
        // index. A slot named twice is listed once, at its first place.
        if (s >= 1 && s <= slot_count && std::find(slots.begin(), slots.end(), s) == slots.end()) slots.push_back(s);
    }
    return slots;
}

Profile Profile::with_frame_head(Profile profile) {
    std::vector<const std::string*> candidates;
    // The order of the candidates matters: step replies come first, then the poll reply, then the
    // probe's empty replies, and the first usable head wins. The pointers refer into `profile`,
    // whose templates must not change before the loop below is done.
    for (const Step& step : profile.identify)
        if (step.expect) candidates.push_back(&*step.expect);
    if (profile.poll) candidates.push_back(&profile.poll->while_reply);
    for (const std::string& empty : profile.probe_empty) candidates.push_back(&empty);

    profile.frame_head.reset();
    for (const std::string* tmpl : candidates) {
        // The head is what stands before the slot number: "5A01{a}00{c}" gives 5A 01. A template
        // without "{a}", or with nothing before it, is passed over.
        auto at = tmpl->find("{a}");
        if (at == std::string::npos) continue;
        auto head = decode(std::string_view(*tmpl).substr(0, at));
        if (head && !head->empty()) {
            profile.frame_head = std::move(*head);
            break;
        }
    }
    return profile;
}

// Derives a test by which a short reply of this slot can be recognised as complete before the idle
// time has run out. It returns none when the known replies do not allow a distinct pattern.
std::optional<CompletionPredicate> Profile::short_reply_complete(std::uint8_t slot) const {
    if (!sum8 || !frame_head) return std::nullopt;
    Bytes slot_prefix = *frame_head;
    slot_prefix.push_back(slot);

    std::vector<Bytes> candidates;
    auto add = [&](const std::string& tmpl) {
        auto bytes = fill(tmpl, slot, sum8);
        // Only frames that start with the head and this slot and sum to 0 qualify, because the
        // predicate tests exactly a prefix and a zero sum.
        if (bytes && !bytes->empty() && starts_with(*bytes, slot_prefix) && profile::sum8(*bytes) == 0)
            candidates.push_back(std::move(*bytes));
    };
    for (const std::string& empty : probe_empty) add(empty);
    for (const Step& step : identify)
        if (step.expect) add(*step.expect);
    if (poll) add(poll->while_reply);
    if (candidates.empty()) return std::nullopt;

    std::size_t m = candidates.front().size();
    for (const Bytes& c : candidates) m = std::min(m, c.size());
    // The predicate has a single window size, so just the shortest frames are kept. Equal lengths
    // also make the three-argument mismatch below valid.
    std::erase_if(candidates, [m](const Bytes& c) { return c.size() != m; });
    // Byte-wise order through mismatch: GCC 12 at -O3 flags the memcmp that
    // vector's own operator< inlines here with a bogus size bound.
    std::sort(candidates.begin(), candidates.end(), [](const Bytes& a, const Bytes& b) {
        const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        return ib != b.end() && (ia == a.end() || *ia < *ib);
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // At least two different frames are needed: with one, the common part would be the complete
    // frame and not a pattern.
    if (candidates.size() < 2) return std::nullopt;

    std::size_t common = m;
    for (const Bytes& c : candidates) {
        auto diff = std::mismatch(c.begin(), c.end(), candidates.front().begin());
        common = std::min(common, static_cast<std::size_t>(diff.first - c.begin()));
    }
    // The common part must reach past the head and slot. For slot 3, the replies 5A 03 01 00 A2
    // and 5A 03 01 01 A1 share 5A 03 01, which is longer than 5A 03; the result is that prefix
    // with window 5.
    if (common <= slot_prefix.size()) return std::nullopt;
    return CompletionPredicate{
        Bytes(candidates.front().begin(), candidates.front().begin() + static_cast<std::ptrdiff_t>(common)), m};
}

std::vector<ShutdownCommand> Profile::shutdown_commands(std::span<const std::uint8_t> slots_seen) const {
    std::bitset<256> seen;
    // The set removes duplicates and puts the commands in ascending slot order. A byte cannot
    // exceed its 256 places, and the loop below ignores 0 and numbers above the slot count.
    for (auto s : slots_seen) seen.set(s);
    std::vector<ShutdownCommand> out;
    if (!led_off) return out;
    for (std::size_t s = 1; s <= slot_count; ++s) {
        if (!seen.test(s)) continue;
        const auto slot = static_cast<std::uint8_t>(s);
        auto bytes = fill(*led_off, slot, sum8);
        if (!bytes) continue;
        ShutdownCommand command{std::move(*bytes), nullptr};
        // Without a predicate `complete` stays null, and the command carries no early-end test.
        if (auto predicate = short_reply_complete(slot)) command.complete = std::move(*predicate);
        out.push_back(std::move(command));
    }
    return out;
}

std::vector<ShutdownCommand> Profile::shutdown_commands(const std::set<std::uint8_t>& slots_seen) const {
    // A span needs contiguous memory, which a set does not have, so the numbers are copied first.
    const std::vector<std::uint8_t> slots(slots_seen.begin(), slots_seen.end());
    return shutdown_commands(std::span<const std::uint8_t>(slots));
}

}  // namespace vqt::com_port::local::profile
