// Rack profiles (rack/<id>/profile) and what the slot engine does with one:
// the input up to its first NUL byte is the document; the bytes after it
// stand for what the rack sends back (replies to the profile's commands and
// unsolicited frames). Checks that
//   - an accepted profile keeps its fields in their ranges (slot count
//     1..240, status region inside the status reply of at most 4096 bytes,
//     debounce 1..10, gap 0..240) and parses the same again;
//   - every template of an accepted profile fills for every slot, and the
//     serial requests built from them are normalised hex;
//   - a status byte is classed as the profile's sets say;
//   - rules, echo stripping, event slots, completion rules and light-off
//     commands work on any reply: a taken card id has the rule's length, an
//     outcome is part of the reply, slots are named once and in range.

#include <algorithm>
#include <cstring>
#include <set>

#include "com_port/local/profile.hpp"
#include "com_port/transport/envelope.hpp"
#include "fuzz_support.hpp"

namespace profile = vqt::com_port::local::profile;
namespace envelope = vqt::com_port::transport::envelope;
using profile::Class;
using profile::Profile;

namespace {

bool normalised(const std::string& hex) {
    auto again = envelope::normalize_hex(hex);
    return again && *again == hex;
}

void check_envelope(const std::optional<profile::SerialEnvelope>& env, const char* what, unsigned slot) {
    FUZZ_CHECK(env.has_value(), "{} does not fill for slot {}", what, slot);
    FUZZ_CHECK(normalised(env->command), "{} slot {}: command {}", what, slot, env->command);
    if (env->expect) FUZZ_CHECK(normalised(*env->expect), "{} slot {}: expect {}", what, slot, *env->expect);
    if (env->poll)
        FUZZ_CHECK(normalised(env->poll->cmd) && normalised(env->poll->while_reply), "{} slot {}: poll", what, slot);
}

Class expected_class(const Profile& p, std::uint8_t b) {
    const std::uint8_t m = b & p.status_mask;
    auto in = [m](const profile::Bytes& set) { return std::find(set.begin(), set.end(), m) != set.end(); };
    if (in(p.class_none)) return Class::None;
    if (in(p.class_free)) return Class::Free;
    if (in(p.class_idle)) return Class::Idle;
    if (in(p.class_error)) return Class::Error;
    return Class::Busy;
}

void check_slot(const Profile& p, std::uint8_t slot, std::span<const std::uint8_t> reply) {
    for (const auto* t : {&p.probe_cmd, &p.led_served, &p.led_unserved, &p.led_off})
        if (*t) check_envelope(p.slot_envelope(**t, slot), "slot template", slot);
    for (const auto& empty : p.probe_empty)
        FUZZ_CHECK(profile::fill(empty, slot, p.sum8).has_value(), "empty reply template {} slot {}", empty, slot);
    if (p.poll) {
        FUZZ_CHECK(profile::fill(p.poll->cmd, slot, p.sum8) && profile::fill(p.poll->while_reply, slot, p.sum8),
                   "poll templates slot {}", slot);
    }
    for (const auto& step : p.identify) {
        check_envelope(p.step_envelope(step, slot), "identify step", slot);
        const auto applied = p.apply(step.rule, slot, reply);
        FUZZ_CHECK(applied == p.apply(step.rule, slot, reply), "a rule applied twice differs");
        if (applied.kind == profile::Applied::Kind::taken) {
            FUZZ_CHECK(step.rule.take && applied.taken.size() == step.rule.take->len, "took {} bytes",
                       applied.taken.size());
        } else {
            FUZZ_CHECK(applied.taken.empty(), "bytes taken without a take");
        }
        const auto outcome = p.outcome_part(step, slot, reply);
        FUZZ_CHECK(outcome.size() <= reply.size() &&
                       std::equal(outcome.begin(), outcome.end(), reply.end() - static_cast<std::ptrdiff_t>(outcome.size())),
                   "the outcome of {} bytes is not the end of the reply of {}", outcome.size(), reply.size());
    }
    if (auto complete = p.short_reply_complete(slot)) (void)(*complete)(reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t doc_size = nul ? static_cast<std::size_t>(nul - data) : size;
    const std::span<const std::uint8_t> reply = nul ? std::span(nul + 1, data + size) : std::span<const std::uint8_t>();

    auto parsed = Profile::parse(std::span(data, doc_size));
    if (!parsed) return 0;
    const Profile& p = **parsed;
    FUZZ_CHECK(p.same_document(vqt::fuzz::text(data, doc_size)), "the profile lost its document");
    FUZZ_CHECK(p.slot_count >= 1 && p.slot_count <= 240, "slot count {}", p.slot_count);
    FUZZ_CHECK(p.status_len <= 4096 && p.status_offset + p.slot_count <= p.status_len, "status region {}+{} of {}",
               p.status_offset, p.slot_count, p.status_len);
    FUZZ_CHECK(p.stable >= 1 && p.stable <= 10 && p.gap <= 240, "stable {} gap {}", p.stable, p.gap);
    FUZZ_CHECK(!p.status_cmd.empty() && normalised(p.status_cmd), "status command {}", p.status_cmd);
    if (!p.identify.empty()) FUZZ_CHECK(p.identify.back().rule.take.has_value(), "the last step takes nothing");
    auto again = Profile::parse(vqt::fuzz::text(data, doc_size));
    FUZZ_CHECK(again && **again == p, "the same document parses differently");

    for (unsigned b = 0; b < 256; ++b)
        FUZZ_CHECK(p.classify(static_cast<std::uint8_t>(b)) == expected_class(p, static_cast<std::uint8_t>(b)),
                   "byte {:02X} classed {}", b, profile::class_name(p.classify(static_cast<std::uint8_t>(b))));

    for (std::size_t slot = 1; slot <= p.slot_count; ++slot) check_slot(p, static_cast<std::uint8_t>(slot), reply);

    const auto events = p.event_slots(reply);
    FUZZ_CHECK(std::set(events.begin(), events.end()).size() == events.size(), "an event slot named twice");

    const auto commands = p.shutdown_commands(reply);
    const std::set<std::uint8_t> seen(reply.begin(), reply.end());
    std::size_t in_range = 0;
    for (auto s : seen) in_range += s >= 1 && s <= p.slot_count;
    FUZZ_CHECK(commands.size() <= in_range, "{} light-off commands for {} slots", commands.size(), in_range);
    if (p.led_off) FUZZ_CHECK(commands.size() == in_range, "{} light-off commands for {} slots", commands.size(), in_range);
    for (const auto& c : commands)
        if (c.complete) (void)c.complete(reply);
    return 0;
}
