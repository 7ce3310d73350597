#pragma once
// The memory of the last answered request of one connection, and the rule
// that decides what a new request with an id does against it: run, be
// answered again from memory, or be refused as conflicting or stale. Rack
// requests on the application connection and each rack card's requests on
// its own connection follow the same rule, each with a memory of its own
// (the held serial transaction lives beside it, not in it).
//
//   auto check = memory.check(request_id, payload);
//   switch (check.verdict) { case Verdict::replay: publish *check.reply (if any); ... }
//   ... run the request ...
//   if (request_id) memory.remember(*request_id, payload, reply_payload);
//
// A plain value: one owner (a slot's mutex, or the single serial worker of a
// card) reads and changes it; it never blocks, logs or throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vqt::com_port::transport {

// Refusal codes of the rule (answered in "serial_err", never remembered).
inline constexpr std::string_view REQUEST_CONFLICT = "request_conflict";
inline constexpr std::string_view STALE_REQUEST = "stale_request";

class RequestMemory {
public:
    enum class Verdict {
        run,       // no id, nothing remembered, or a higher id: go on
        replay,    // same id, same bytes: answer with the remembered reply, touch nothing
        conflict,  // same id, other bytes: "request_conflict"
        stale,     // a lower id (unsigned 64-bit): "stale_request"
    };
    struct Check {
        Verdict verdict = Verdict::run;
        std::optional<std::string> reply;  // replay only: the remembered reply (none: publish nothing)

        friend bool operator==(const Check&, const Check&) = default;
    };

    // The decision for a request; changes nothing (a refused request leaves
    // the last remembered one as it was). Payloads compare byte for byte.
    Check check(std::optional<std::uint64_t> request_id, std::string_view payload) const;

    // An answered request with an id: id, a copy of the payload and of the reply.
    void remember(std::uint64_t request_id, std::string_view payload, std::string_view reply);

    // Forget everything (a new connection begins).
    void reset();

    std::optional<std::uint64_t> last_request_id() const noexcept { return last_id_; }

private:
    std::optional<std::uint64_t> last_id_;
    std::string last_payload_;
    std::optional<std::string> cached_reply_;
};

}  // namespace vqt::com_port::transport
