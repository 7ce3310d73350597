/*
 * Turns a JSON request into a checked SerialEnvelope. parse_envelope first decides whether the
 * object is a serial request at all, then passes each hex field through normalize_hex and each
 * duration through duration_ms. Malformed hex or a malformed "poll" rejects the whole request,
 * while an unusable duration or "finish" leaves that field at its default.
 */
#include "com_port/transport/envelope.hpp"

#include <algorithm>

namespace vqt::com_port::transport::envelope {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A duration counts only as a non-negative integer written without fraction
// or exponent; anything else gives nothing (and the caller its default).
std::optional<std::uint64_t> duration_ms(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // The JSON parser stores non-negative integer literals as unsigned, so 800 passes while -5,
    // 800.0 and 8e2 do not.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::unexpected<std::string> bad_hex() { return std::unexpected(std::string(BAD_HEX)); }

}  // namespace

std::expected<std::string, std::string> normalize_hex(std::string_view text) {
    if (text.size() % 2 != 0) return bad_hex();
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        int v = hex_value(c);
        if (v < 0) return bad_hex();
        out.push_back(DIGITS[v]);
    }
    return out;
}

std::expected<std::optional<SerialEnvelope>, std::string> parse_envelope(const nlohmann::json& request) {
    if (!request.is_object()) return std::optional<SerialEnvelope>{};
    auto cmd = request.find("serial_cmd");
    if (cmd == request.end() || !cmd->is_string()) return std::optional<SerialEnvelope>{};

    SerialEnvelope env;
    // An "expect" of another type is ignored, unlike "poll" below, where even a null value is an
    // error.
    if (auto expect = request.find("expect"); expect != request.end() && expect->is_string()) {
        auto hex = normalize_hex(expect->get_ref<const std::string&>());
        if (!hex) return bad_hex();
        env.expect = std::move(*hex);
    }
    if (auto poll = request.find("poll"); poll != request.end()) {
        if (!poll->is_object()) return bad_hex();
        auto pcmd = poll->find("cmd");
        auto pwhile = poll->find("while");
        // The types are checked first because get_ref throws when the value is not a string.
        if (pcmd == poll->end() || !pcmd->is_string() || pwhile == poll->end() || !pwhile->is_string())
            return bad_hex();
        PollTemplates p;
        auto c = normalize_hex(pcmd->get_ref<const std::string&>());
        if (!c) return bad_hex();
        auto w = normalize_hex(pwhile->get_ref<const std::string&>());
        if (!w) return bad_hex();
        p.cmd = std::move(*c);
        p.while_reply = std::move(*w);
        if (auto ms = duration_ms(*poll, "interval_ms")) p.interval = clamp_timing(*ms);
        // No lower bound here: 0 stays 0, whereas an interval of 5 is raised to 20. Taking the
        // minimum before the cast keeps huge unsigned values from turning negative; 400,000
        // becomes 300,000.
        if (auto ms = duration_ms(*poll, "deadline_ms"))
            p.deadline = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, MAX_TIMING_MS)));
        env.poll = std::move(p);
    }
    auto command = normalize_hex(cmd->get_ref<const std::string&>());
    if (!command) return bad_hex();
    env.command = std::move(*command);
    if (auto ms = duration_ms(request, "idle_ms")) env.idle = clamp_timing(*ms);
    if (auto ms = duration_ms(request, "deadline_ms")) env.deadline = clamp_timing(*ms);
    // Stays unset when absent or not a boolean, so the handlers can tell that from an explicit
    // false.
    if (auto finish = request.find("finish"); finish != request.end() && finish->is_boolean())
        env.finish = finish->get<bool>();
    return std::optional<SerialEnvelope>(std::move(env));
}

}  // namespace vqt::com_port::transport::envelope
