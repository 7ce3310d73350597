// Rack requests on the application connection ("rack/<id>/request/<n>") and
// the serial envelopes they carry: the subtopic (the first line of the
// input) and the payload (the rest), read in the order of the request
// procedure (request id, reply topic, JSON, serial control, the request
// memory's verdict, envelope, discovery slot), plus the "release" payload's
// slot and request id and the topic routing of a rack card's connection.
// The procedure itself runs serial I/O and is not run here. Checks that
//   - a serial control holds a positive value and agrees with "serial_cmd";
//   - an envelope's hex fields are normalised (even, upper case), its
//     timings lie in their ranges, and the envelope written back as a
//     request reads back the same;
//   - the request memory answers the same request again from memory, refuses
//     other bytes under its id and lower ids, and runs higher ids;
//   - a reply payload reads back to the code and bytes it was built from.

#include <nlohmann/json.hpp>

#include "com_port/cards/session_payloads.hpp"
#include "com_port/rack.hpp"
#include "com_port/transport/envelope.hpp"
#include "com_port/transport/request_memory.hpp"
#include "com_port/transport/wire.hpp"
#include "fuzz_support.hpp"
#include "mqtt/topics.hpp"
#include "server_link/commands/debug_log.hpp"

namespace envelope = vqt::com_port::transport::envelope;
namespace rack = vqt::com_port::rack;
using vqt::com_port::transport::RequestMemory;

namespace {

bool normalised(const std::string& hex) {
    auto again = envelope::normalize_hex(hex);
    return again && *again == hex;
}

void check_timing(std::chrono::milliseconds ms, std::uint64_t low, const char* what) {
    FUZZ_CHECK(ms.count() >= static_cast<std::int64_t>(low) &&
                   ms.count() <= static_cast<std::int64_t>(envelope::MAX_TIMING_MS),
               "{} {} ms", what, ms.count());
}

void check_envelope(const nlohmann::json& request) {
    auto parsed = envelope::parse_envelope(request);
    if (!parsed) {
        FUZZ_CHECK(parsed.error() == envelope::BAD_HEX, "error {}", parsed.error());
        return;
    }
    if (!*parsed) {
        FUZZ_CHECK(!request.is_object() || !request.contains("serial_cmd") || !request["serial_cmd"].is_string(),
                   "a text serial_cmd gave no envelope");
        return;
    }
    const envelope::SerialEnvelope& env = **parsed;
    FUZZ_CHECK(normalised(env.command), "command {}", env.command);
    if (env.expect) FUZZ_CHECK(normalised(*env.expect), "expect {}", *env.expect);
    check_timing(env.idle, envelope::MIN_TIMING_MS, "idle");
    check_timing(env.deadline, envelope::MIN_TIMING_MS, "deadline");
    // Durations as a server writes them: non-negative JSON integers.
    auto ms = [](std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); };
    nlohmann::json written = {{"serial_cmd", env.command}, {"idle_ms", ms(env.idle)}, {"deadline_ms", ms(env.deadline)}};
    if (env.expect) written["expect"] = *env.expect;
    if (env.finish) written["finish"] = *env.finish;
    if (env.poll) {
        FUZZ_CHECK(normalised(env.poll->cmd) && normalised(env.poll->while_reply), "poll {} / {}", env.poll->cmd,
                   env.poll->while_reply);
        check_timing(env.poll->interval, envelope::MIN_TIMING_MS, "poll interval");
        check_timing(env.poll->deadline, 0, "poll deadline");
        written["poll"] = {{"cmd", env.poll->cmd},
                           {"while", env.poll->while_reply},
                           {"interval_ms", ms(env.poll->interval)},
                           {"deadline_ms", ms(env.poll->deadline)}};
    }
    auto again = envelope::parse_envelope(written);
    FUZZ_CHECK(again && *again && **again == env, "the envelope written back reads differently: {}", written.dump());
    (void)vqt::debug_log::frame_digest(env.command);
}

void check_control(const nlohmann::json& request) {
    auto control = rack::parse_serial_control(request);
    if (!control) {
        FUZZ_CHECK(control.error() == rack::code::BAD_SERIAL_CONTROL, "error {}", control.error());
        return;
    }
    (void)control->text();
    using Kind = rack::SerialControl::Kind;
    if (control->kind == Kind::Plain) return;
    FUZZ_CHECK(control->value > 0, "{} without a positive value", control->text());
    const bool has_cmd = request.contains("serial_cmd");
    if (control->kind == Kind::Release) {
        FUZZ_CHECK(!has_cmd, "a release with a command");
    } else {
        FUZZ_CHECK(has_cmd && request["serial_cmd"].is_string() && !request["serial_cmd"].get<std::string>().empty(),
                   "{} without a command", control->text());
    }
}

void check_memory(std::optional<std::uint64_t> id, std::string_view payload) {
    RequestMemory memory;
    FUZZ_CHECK(memory.check(id, payload).verdict == RequestMemory::Verdict::run, "a fresh memory refuses");
    if (!id) return;
    const std::string reply = vqt::com_port::transport::SerialExchange{"9000", ""}.to_payload();
    memory.remember(*id, payload, reply);
    auto same = memory.check(id, payload);
    FUZZ_CHECK(same.verdict == RequestMemory::Verdict::replay && same.reply == reply, "the same request is not replayed");
    FUZZ_CHECK(memory.check(id, std::string(payload) + " ").verdict == RequestMemory::Verdict::conflict,
               "other bytes under the same id are not refused");
    FUZZ_CHECK(memory.check(std::nullopt, payload).verdict == RequestMemory::Verdict::run, "no id does not run");
    if (*id > 0) FUZZ_CHECK(memory.check(*id - 1, payload).verdict == RequestMemory::Verdict::stale, "lower id runs");
    if (*id < UINT64_MAX) FUZZ_CHECK(memory.check(*id + 1, payload).verdict == RequestMemory::Verdict::run, "higher id refused");
}

void check_release(const nlohmann::json& body) {
    if (!body.is_object()) return;
    auto slot = rack::slot_number(body, "slot");
    if (slot) FUZZ_CHECK(*slot >= 1 && *slot <= 240, "slot {}", *slot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [subtopic, payload] = vqt::fuzz::split_line(vqt::fuzz::text(data, size));
    (void)vqt::com_port::cards::session::classify_topic(subtopic);
    const auto id = vqt::mqtt::topics::request_id_from_topic(subtopic);
    (void)vqt::mqtt::topics::request_to_response_topic(subtopic);
    check_memory(id, payload);

    auto request = nlohmann::json::parse(payload, nullptr, false);
    if (request.is_discarded()) return 0;
    check_control(request);
    check_envelope(request);
    if (auto slot = rack::slot_number(request, "discovery_slot"))
        FUZZ_CHECK(*slot >= 1 && *slot <= 240, "discovery slot {}", *slot);
    check_release(request);

    const vqt::com_port::transport::SerialExchange exchange{"", std::string(rack::code::BAD_JSON)};
    auto reply = nlohmann::json::parse(exchange.to_payload());
    FUZZ_CHECK(reply.at("serial_err") == "bad_json" && reply.at("serial_resp") == "", "reply {}", reply.dump());
    return 0;
}
