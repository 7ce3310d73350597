#pragma once
// The rack profile: the server's description of a rack's command set (how to
// read every slot's status byte in one exchange, how to sort a status byte
// into a slot class, how to identify the card in a slot, how to confirm an
// empty slot, how to switch a slot's light, how to poll a slow command), and
// the template language and reply rules that turn it into serial frames.
//
//   auto parsed = Profile::parse(payload);            // shared profile or a short reason text
//   if (!parsed) log_warn("... reason={}", parsed.error());
//   const Profile& p = **parsed;
//   Class c = p.classify(status_byte);
//   auto env = p.slot_envelope(*p.led_off, slot);      // one per-slot serial request
//
// Templates are hex text (either case) with two placeholders: "{a}" anywhere
// (the slot number as one byte) and "{c}" as the last three characters only
// (the sum8 check byte, available only when the profile has the sum8 flag).
// They are stored as given and filled per use.
//
// A `Profile` is a plain value, immutable once parsed: `parse` hands it out
// behind a shared pointer to const, which any number of tasks on any thread
// may read at once. Every operation here is a pure function of the profile
// and its arguments; nothing blocks, logs or throws on input.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "com_port/transport/envelope.hpp"
#include "com_port/transport/shutdown.hpp"

namespace vqt::com_port::local::profile {

using Bytes = std::vector<std::uint8_t>;
using transport::envelope::PollTemplates;
using transport::envelope::SerialEnvelope;
using transport::shutdown::ShutdownCommand;

// The class of one slot status byte. Ordered: below `Idle` means no card,
// `Idle` and above a card or a fault.
enum class Class : std::uint8_t { None = 0, Free = 1, Idle = 2, Error = 3, Busy = 4 };
std::string_view class_name(Class c) noexcept;  // "None", "Free", ...

// The 8-bit sum of `bytes`, and the check byte that makes a frame's sum 0.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) noexcept;
std::uint8_t sum8_check(std::span<const std::uint8_t> bytes_before) noexcept;

// Fills a template for one slot; nothing when the text is no valid template
// (odd digit count, a character outside hex, "{c}" anywhere but at the end,
// or "{c}" without the sum8 flag). The empty template gives zero bytes.
std::optional<Bytes> fill(std::string_view tmpl, std::uint8_t slot, bool sum8);

// One comparison of a rule: reply[at + i] against eq[i], under an optional
// mask of one byte (for every i) or of eq's length.
struct Match {
    std::size_t at = 0;
    std::optional<Bytes> mask;
    Bytes eq;
    friend bool operator==(const Match&, const Match&) = default;
};

// How a reply is accepted, and which bytes it yields.
struct Rule {
    std::optional<std::size_t> len;  // the reply is cut to this length; shorter is a mismatch
    struct Take {
        std::size_t at = 0;
        std::size_t len = 0;  // never 0
        friend bool operator==(const Take&, const Take&) = default;
    };
    std::optional<Take> take;
    std::string head;  // template, filled without the sum8 flag; may be empty
    std::vector<Match> matches;
    friend bool operator==(const Rule&, const Rule&) = default;
};

// One identify step, in document order.
struct Step {
    Rule rule;
    std::string cmd;                    // template
    std::optional<std::string> expect;  // template: the echo that starts polling
    std::chrono::milliseconds deadline{500};
    friend bool operator==(const Step&, const Step&) = default;
};

// The result of checking a reply against a rule.
struct Applied {
    enum class Kind : std::uint8_t { mismatch, matched, taken };
    Kind kind = Kind::mismatch;
    Bytes taken;  // the taken bytes (the card id) when kind == taken
    friend bool operator==(const Applied&, const Applied&) = default;
};

// "Is this short slot reply complete?": some window of `window` consecutive
// bytes starts with `prefix` and sums to 0. Owns its bytes; a call compares
// and sums windows of the bytes received so far and allocates nothing.
struct CompletionPredicate {
    Bytes prefix;
    std::size_t window = 0;
    bool operator()(std::span<const std::uint8_t> received) const noexcept;
    friend bool operator==(const CompletionPredicate&, const CompletionPredicate&) = default;
};

struct Profile;
using SharedProfile = std::shared_ptr<const Profile>;

struct Profile {
    // The document as published, to recognise a repeated publish.
    std::string raw;

    // Status read.
    std::string status_cmd;  // upper-case hex, at least one byte
    std::size_t status_offset = 0;
    std::size_t slot_count = 0;  // 1 .. 240
    std::size_t status_len = 0;  // <= 4096, >= offset + slot count
    Bytes status_head;
    std::uint8_t status_mask = 0xFF;
    std::chrono::milliseconds status_interval{2'000};
    std::chrono::milliseconds status_idle{300};
    std::chrono::milliseconds status_deadline{3'000};
    std::uint32_t stable = 2;  // 1 .. 10
    std::size_t gap = 0;       // 0 .. 240

    // Class byte sets.
    Bytes class_free;
    Bytes class_none;
    Bytes class_idle;
    Bytes class_error;

    // Per-slot commands.
    std::chrono::milliseconds slot_idle{50};
    std::chrono::milliseconds slot_deadline{500};
    std::optional<std::string> probe_cmd;  // templates from here on
    std::vector<std::string> probe_empty;
    std::optional<std::string> led_served;
    std::optional<std::string> led_unserved;
    std::optional<std::string> led_off;
    std::optional<PollTemplates> poll;  // cmd and while_reply hold templates
    std::vector<Step> identify;

    bool sum8 = false;
    bool card_status = false;
    // The constant bytes a rack puts before the slot number in its slot frames.
    std::optional<Bytes> frame_head;

    friend bool operator==(const Profile&, const Profile&) = default;

    // Parses and checks a document; the first failing check gives the reason
    // ("bad_json: ...", "unsupported_version", "no_status", "bad_template cmd", ...).
    static std::expected<SharedProfile, std::string> parse(std::string_view payload);
    static std::expected<SharedProfile, std::string> parse(std::span<const std::uint8_t> payload);

    // True when `payload` is byte for byte the document this profile came from.
    bool same_document(std::string_view payload) const noexcept { return payload == raw; }

    // The class of one status byte: masked, then looked up in "none", "free",
    // "idle", "error" in this order (the first set that holds it wins); a byte
    // in no set is `Busy`.
    Class classify(std::uint8_t status_byte) const noexcept;

    // The serial request of one per-slot command (light, probe): no expected
    // reply, no poll, the slot idle time and deadline. Nothing when the
    // template does not fill.
    std::optional<SerialEnvelope> slot_envelope(std::string_view tmpl, std::uint8_t slot) const;
    // The serial request of one identify step; with an "expect" template and a
    // poll section it polls while the rack answers "still busy".
    std::optional<SerialEnvelope> step_envelope(const Step& step, std::uint8_t slot) const;

    // Checks a reply against a rule for one slot.
    Applied apply(const Rule& rule, std::uint8_t slot, std::span<const std::uint8_t> reply) const;

    // An identify reply without the echoes in front of it (the step's
    // "expect" and the poll's "while", as often as they lead). A reply that is
    // only an echo stays whole.
    Bytes outcome_part(const Step& step, std::uint8_t slot, std::span<const std::uint8_t> reply) const;

    // The slots an unsolicited frame names (after each occurrence of the frame
    // head), without repeats, in order of first appearance.
    std::vector<std::uint8_t> event_slots(std::span<const std::uint8_t> frame) const;

    // The same profile with its frame head derived from the echo, poll-while
    // and empty-reply templates.
    static Profile with_frame_head(Profile profile);

    // The completion rule of a short reply of this slot (light, probe), or
    // nothing when the profile gives no safe one.
    std::optional<CompletionPredicate> short_reply_complete(std::uint8_t slot) const;

    // The light-off commands for the slots seen (taken in ascending order,
    // each once), each with its slot's completion rule, ready for the
    // indicator-off writer. Slots outside 1 .. slot count, or whose "off"
    // template does not fill, give no command.
    std::vector<ShutdownCommand> shutdown_commands(std::span<const std::uint8_t> slots_seen) const;
    std::vector<ShutdownCommand> shutdown_commands(const std::set<std::uint8_t>& slots_seen) const;
};

}  // namespace vqt::com_port::local::profile
