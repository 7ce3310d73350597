// The rack simulator's JSON control protocol and its JSON configuration
// (see README.md for the commands).

#include <stdexcept>

#include "rack_sim.hpp"

namespace vqt::test::racksim {

namespace {

using nlohmann::json;

// Turns JSON into calls on the simulator and turns its state back into JSON, for the start-up
// configuration as well as for single requests. Small field readers check type and range and throw
// when a value does not fit; the builders of steps, cards and options rest on them. Exceptions end
// in options_from_json and RackSim::command, which turn them into an unexpected value or an error
// reply. In command the fields of an op are parsed before the simulator call that uses them, so a
// request with a bad field leaves the simulator as it was.
Millis millis(const json& j, const char* key, Millis fallback) {
    if (!j.contains(key)) return fallback;
    const auto& v = j.at(key);
    // Signed and unsigned JSON integers both pass the first test, while 1.5 or a quoted "20" fails
    // it. An unsigned value from 2^63 up turns negative in the conversion to long long, so it is
    // rejected here as well.
    if (!v.is_number_integer() || v.get<long long>() < 0)
        throw std::invalid_argument(std::string(key) + " must be a non-negative integer");
    return Millis{v.get<long long>()};
}

// Keeps an absent key apart from an explicit 0: {} gives nullopt, {"recreate_ms": 0} gives
// Millis{0}. The fallback passed to millis is never used, because the key is known to be present
// by then.
std::optional<Millis> opt_millis(const json& j, const char* key) {
    if (!j.contains(key)) return std::nullopt;
    return millis(j, key, Millis{0});
}

Bytes hex_field(const json& j, const char* key) {
    if (!j.contains(key) || !j.at(key).is_string()) throw std::invalid_argument(std::string("missing hex \"") + key + "\"");
    return from_hex(j.at(key).get<std::string>());
}

int int_field(const json& j, const char* key) {
    if (!j.contains(key) || !j.at(key).is_number_integer()) throw std::invalid_argument(std::string("missing integer \"") + key + "\"");
    return j.at(key).get<int>();
}

// Strict about the type: 0, 1 or "true" throws instead of being converted. Only a missing key
// yields the fallback.
bool bool_field(const json& j, const char* key, bool fallback) {
    if (!j.contains(key)) return fallback;
    if (!j.at(key).is_boolean()) throw std::invalid_argument(std::string(key) + " must be a boolean");
    return j.at(key).get<bool>();
}

// A JSON null counts as absent here, unlike in the other field readers, so a client can send the
// key with no value. Any other value has to decode to exactly one byte: "ff" gives 0xff, while ""
// and "ffff" decode to other lengths and throw.
std::optional<std::uint8_t> opt_byte(const json& j, const char* key) {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    auto b = hex_field(j, key);
    if (b.size() != 1) throw std::invalid_argument(std::string(key) + " must be one byte");
    return b[0];
}

// The first key found in the order write, trickle, fill, hangup decides the kind of step; further
// kind keys in the same object are ignored. after_ms applies to each kind and defaults to 0. For
// hangup only the presence of the key counts, not its value.
Step step_from_json(const json& j) {
    if (!j.is_object()) throw std::invalid_argument("a step is an object");
    const auto after = millis(j, "after_ms", Millis{0});
    if (j.contains("write")) return Step::write(hex_field(j, "write"), after);
    if (j.contains("trickle")) {
        const auto every = millis(j, "every_ms", Millis{0});
        if (every.count() < 1) throw std::invalid_argument("a trickle needs every_ms >= 1");
        return Step::trickle(hex_field(j, "trickle"), every, after);
    }
    if (j.contains("fill")) {
        const auto& n = j.at("fill");
        // The parser stores non-negative integers as unsigned, so this one test rejects -1, 1.5
        // and "8" before the conversion to size_t.
        if (!n.is_number_unsigned()) throw std::invalid_argument("fill is a byte count");
        return Step::fill(n.get<std::size_t>(), after, opt_byte(j, "byte"));
    }
    if (j.contains("hangup")) return Step::hangup(after, opt_millis(j, "recreate_ms"));
    throw std::invalid_argument("a step has write, trickle, fill or hangup: " + j.dump());
}

json entry_json(const LogEntry& e, std::size_t index) {
    return {{"i", index}, {"t_us", e.t_us}, {"dir", e.out ? "out" : "in"}, {"hex", to_hex(e.bytes)}};
}

json slot_json(const SlotView& v) {
    json leds = json::array();
    for (const auto& w : v.leds) leds.push_back({{"t_us", w.t_us}, {"value", w.value}, {"accepted", w.accepted}});
    json apdus = json::array();
    for (const auto& a : v.apdus)
        apdus.push_back({{"t_us", a.t_us}, {"cmd", to_hex(a.command)}, {"resp", to_hex(a.response)}});
    json out = {{"status", v.status}, {"module", v.module}, {"fault", v.fault}, {"card", v.card.has_value()},
                {"powered", v.powered}, {"led", v.led}, {"leds", leds}, {"apdus", apdus}};
    // These four keys exist only while a card is in the slot, so a client has to look at "card"
    // before it reads them.
    if (v.card) {
        out["iccid"] = to_hex(v.card->iccid);
        out["atr"] = to_hex(v.card->atr);
        out["mute"] = v.card->mute;
        out["error"] = v.card->error;
    }
    return out;
}

}  // namespace

// Serves both the "cards" list of the configuration and the insert op. Unknown keys are ignored,
// which lets "slot", "op" and "id" sit in the same object as the card's own fields.
Card card_from_json(const json& j) {
    if (!j.is_object()) throw std::invalid_argument("a card is an object");
    Card card;
    if (j.contains("iccid")) card.iccid = hex_field(j, "iccid");
    // Stands outside the if above, so the ICCID a Card starts with is held to the same length as
    // one from the JSON.
    if (card.iccid.size() != 8) throw std::invalid_argument("an ICCID has 8 bytes");
    if (j.contains("atr")) card.atr = hex_field(j, "atr");
    if (card.atr.size() > 255) throw std::invalid_argument("an ATR has at most 255 bytes");
    card.mute = bool_field(j, "mute", false);
    card.error = bool_field(j, "error", false);
    if (j.contains("default")) card.default_response = hex_field(j, "default");
    if (j.contains("apdu")) {
        if (!j.at("apdu").is_object()) throw std::invalid_argument("apdu is an object of command: response");
        for (const auto& [cmd, resp] : j.at("apdu").items()) {
            if (!resp.is_string()) throw std::invalid_argument("an APDU response is hex text");
            // Command and response are both decoded, so the table is keyed by the command's bytes
            // and not by its hex text.
            card.apdu[from_hex(cmd)] = from_hex(resp.get<std::string>());
        }
    }
    return card;
}

// Works on its own copy of the options: absent keys keep the values the caller passed in, and on
// an error the half-filled copy is dropped. The link and the port list are not read from the JSON,
// so those stay as the caller set them.
std::expected<Options, std::string> options_from_json(const json& c, Options o) {
    try {
        if (!c.is_object()) throw std::invalid_argument("the configuration is an object");
        o.raw = bool_field(c, "raw", o.raw);
        o.rack = bool_field(c, "rack", o.rack);
        o.events = bool_field(c, "events", o.events);
        if (c.contains("slots")) o.slots = int_field(c, "slots");
        if (c.contains("status_slots")) o.status_slots = int_field(c, "status_slots");
        o.atr_delay = millis(c, "atr_delay_ms", o.atr_delay);
        o.busy = millis(c, "busy_ms", o.busy);
        o.reply_delay = millis(c, "reply_delay_ms", o.reply_delay);
        o.event_quiet = millis(c, "event_quiet_ms", o.event_quiet);
        if (c.contains("entry")) {
            if (!c.at("entry").is_object()) throw std::invalid_argument("entry is an object");
            // Merges key by key: entries the caller already had stay unless the JSON names the
            // same key. The cards and absent lists below are appended to in the same spirit.
            for (const auto& [k, v] : c.at("entry").items()) o.entry[k] = v;
        }
        if (c.contains("cards")) {
            for (const auto& card : c.at("cards")) o.cards.emplace_back(int_field(card, "slot"), card_from_json(card));
        }
        if (c.contains("absent")) {
            for (const auto& s : c.at("absent")) {
                if (!s.is_number_integer()) throw std::invalid_argument("absent lists slot numbers");
                o.absent.push_back(s.get<int>());
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
    return o;
}

// Runs one request and reports each std::exception as a reply with ok false and the error text.
// Most ops answer with ok alone; those that return data add their own key to the reply.
json RackSim::command(const json& request) {
    json reply = {{"ok", true}};
    try {
        if (!request.is_object() || !request.contains("op") || !request.at("op").is_string())
            throw std::invalid_argument("a request is an object with a string \"op\"");
        if (request.contains("id")) reply["id"] = request.at("id");
        const auto op = request.at("op").get<std::string>();
        const auto& r = request;
        if (op == "info") {
            reply["link"] = link().string();
            reply["slave"] = slave_path();
        } else if (op == "rule") {
            Rule rule;
            rule.cmd = hex_field(r, "cmd");
            if (r.contains("script")) {
                if (!r.at("script").is_array()) throw std::invalid_argument("script is a list of steps");
                // A faulty step throws here, before add_rule is reached, so a script is added
                // whole or not at all.
                for (const auto& s : r.at("script")) rule.script.push_back(step_from_json(s));
            }
            if (r.contains("times")) rule.times = int_field(r, "times");
            if (rule.times < 0) throw std::invalid_argument("times must be 0 (for ever) or more");
            add_rule(std::move(rule));
        } else if (op == "busy") {
            BusyScript b;
            b.cmd = hex_field(r, "cmd");
            b.expect = hex_field(r, "expect");
            b.while_reply = hex_field(r, "while");
            b.final_reply = hex_field(r, "final");
            b.count = int_field(r, "count");
            // The mode decides which further field counts: poll, the default, requires "poll" and
            // ignores interval_ms, while push takes an optional interval_ms and ignores "poll".
            const auto mode = r.value("mode", std::string("poll"));
            if (mode == "push") {
                b.pushed = true;
                b.interval = millis(r, "interval_ms", b.interval);
            } else if (mode == "poll") {
                b.poll = hex_field(r, "poll");
            } else {
                throw std::invalid_argument("mode is poll or push");
            }
            busy(b);
        } else if (op == "clear_rules") {
            clear_rules();
        } else if (op == "push") {
            push(hex_field(r, "hex"), millis(r, "after_ms", Millis{0}));
        } else if (op == "noise") {
            if (bool_field(r, "stop", false)) {
                stop_noise();
            } else {
                noise(millis(r, "every_ms", Millis{20}), millis(r, "duration_ms", Millis{1000}), opt_byte(r, "byte"));
            }
        } else if (op == "hangup") {
            hangup(opt_millis(r, "recreate_ms"));
        } else if (op == "unplug") {
            unplug();
        } else if (op == "recreate") {
            if (auto ok = recreate(); !ok) throw std::runtime_error(ok.error());
            // The slave path is read again after recreate() and sent along, so the client need not
            // rely on the one it got earlier.
            reply["slave"] = slave_path();
        } else if (op == "log") {
            const auto since = r.value("since", std::size_t{0});
            json entries = json::array();
            // Numbers the entries by their place in the whole log, not in this reply. With since 5
            // and three entries they get 5, 6 and 7, and next is 8, the since for the following
            // request. With no new entries next equals since.
            std::size_t i = since;
            for (const auto& e : log(since)) entries.push_back(entry_json(e, i++));
            reply["entries"] = entries;
            reply["next"] = i;
        } else if (op == "clear_log") {
            clear_log();
        } else if (op == "insert") {
            insert(int_field(r, "slot"), card_from_json(r));
        } else if (op == "remove") {
            remove(int_field(r, "slot"));
        } else if (op == "module") {
            // The flag defaults to true here and in the fault, mute, card_error and events ops, so
            // naming the op alone switches the state on and an explicit false switches it off.
            set_module(int_field(r, "slot"), bool_field(r, "present", true));
        } else if (op == "fault") {
            set_fault(int_field(r, "slot"), bool_field(r, "on", true));
        } else if (op == "mute") {
            set_mute(int_field(r, "slot"), bool_field(r, "on", true));
        } else if (op == "card_error") {
            set_card_error(int_field(r, "slot"), bool_field(r, "on", true));
        } else if (op == "apdu") {
            set_apdu(int_field(r, "slot"), hex_field(r, "cmd"), hex_field(r, "resp"));
        } else if (op == "event") {
            event(int_field(r, "slot"));
        } else if (op == "timing") {
            // Each absent key is passed as nullopt and not as 0, so the simulator can tell a delay
            // that was left out from one set to zero.
            set_timing(opt_millis(r, "atr_delay_ms"), opt_millis(r, "busy_ms"), opt_millis(r, "reply_delay_ms"));
        } else if (op == "events") {
            set_events(bool_field(r, "on", true));
        } else if (op == "slot") {
            reply["slot"] = slot_json(slot(int_field(r, "slot")));
        } else if (op == "leds") {
            // Every slot's LED history: {"<slot>": [values...]}, slots without writes left out.
            json all = json::object();
            // Slots are numbered from 1, so the last one is slot_count() itself. Each slot is
            // fetched by its own call, so the reply is put together from separate reads and is not
            // one snapshot.
            for (int s = 1; s <= slot_count(); ++s) {
                const auto v = slot(s);
                if (v.leds.empty()) continue;
                json values = json::array();
                for (const auto& w : v.leds) values.push_back(w.value);
                all[std::to_string(s)] = values;
            }
            reply["leds"] = all;
        } else if (op == "clear_histories") {
            clear_histories();
        } else if (op == "idle") {
            reply["idle"] = output_idle();
        } else {
            throw std::invalid_argument("unknown op " + op);
        }
    } catch (const std::exception& e) {
        // Replaces the whole reply, so fields set before the failure do not leak into the error.
        // That drops the id too, hence it is copied again, when the request is an object that has
        // one.
        reply = {{"ok", false}, {"error", e.what()}};
        if (request.is_object() && request.contains("id")) reply["id"] = request.at("id");
    }
    return reply;
}

}  // namespace vqt::test::racksim
