/*
 * Parses and builds the texts exchanged with the server, and turns refused status answers into one
 * delayed reconnect. StatusAnswers writes the due time into a watched cell, and a single
 * coroutine, started by the first refusal, sleeps on that cell until the time comes or the cell
 * changes. Each pending entry records the answer generation and the connection count of its
 * refusal; the coroutine compares both again before it acts, so an entry that has been overtaken
 * does nothing.
 */
#include "mqtt/topics.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "rt/runtime.hpp"

namespace vqt::mqtt::topics {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::topics";
constexpr std::string_view REQUEST_PREFIX = "request/";

// The library's DOM builder, keeping the parser's error as text instead of
// throwing it (the parser reports every failure here: syntax, numbers out of
// range, ill-formed UTF-8).
class KeepingErrorParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    KeepingErrorParser(nlohmann::json& root, std::string& error)
        : json_sax_dom_parser(root, /*allow_exceptions=*/false), error_(error) {}

    // Hides the base class's handler; the parser is a template that calls it on this type, so
    // nothing needs to be virtual. Returning false ends the parse and makes sax_parse() return
    // false.
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& e) {
        error_ = e.what();
        return false;
    }

private:
    std::string& error_;
};
}  // namespace

std::expected<nlohmann::json, std::string> parse_payload(std::string_view payload) {
    nlohmann::json value;
    std::string error;
    KeepingErrorParser parser(value, error);
    // Text left over after a complete value is an error too, as sax_parse() is strict by default.
    if (!nlohmann::json::sax_parse(payload, &parser)) {
        if (error.empty()) error = "invalid JSON";
        return std::unexpected(std::move(error));
    }
    return value;
}

std::optional<std::uint64_t> request_id_from_topic(std::string_view topic) {
    if (topic.size() < REQUEST_PREFIX.size() || !topic.starts_with(REQUEST_PREFIX)) return std::nullopt;
    auto rest = topic.substr(REQUEST_PREFIX.size());
    // "request/42/start" leaves "42"; with no further slash, find() gives npos and the whole rest
    // is taken.
    auto segment = rest.substr(0, rest.find('/'));
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
        // gives exactly MAX and passes; a digit 6 lowers the bound to ...160 and is rejected.
        if (value > (MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string request_to_response_topic(std::string_view topic) {
    if (topic.size() >= REQUEST_PREFIX.size() && topic.starts_with(REQUEST_PREFIX)) {
        return "response/" + std::string(topic.substr(REQUEST_PREFIX.size()));
    }
    return std::string(topic);
}

std::optional<std::string> card_status(std::string_view payload) {
    auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    // Text that is not JSON is treated like a refusal without a reason, and so is JSON that is no
    // object.
    if (value.is_discarded()) value = nullptr;
    if (value.is_object()) {
        auto served = value.find("served");
        // Only the boolean true counts as served, and it wins over any "reason"; the text "true"
        // or the number 1 is a refusal.
        if (served != value.end() && served->is_boolean() && served->get<bool>()) return std::nullopt;
        auto reason = value.find("reason");
        if (reason != value.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty()) {
            return reason->get<std::string>();
        }
    }
    return std::string("not_served");
}

std::string process_rapdu_mqtt_hex(std::string hex) {
    nlohmann::json reply;
    reply["payload"] = std::move(hex);
    return reply.dump();
}

std::string process_session_start_mqtt_hex(std::string hex, std::string protocol) {
    nlohmann::json reply;
    reply["payload"] = std::move(hex);
    // The library sorts object keys by default, so "payload" comes before "protocol" whatever the
    // order of these assignments.
    reply["protocol"] = std::move(protocol);
    return reply.dump();
}

std::uint64_t refusal_retry_delay_secs(std::uint32_t previous_refusals) noexcept {
    // The shift is capped because shifting by 64 or more is undefined. Two earlier refusals give
    // 60 << 2 = 240; three give 480, cut to 300 below.
    const std::uint64_t shifted = std::uint64_t{60} << std::min<std::uint32_t>(previous_refusals, 8);
    return std::min<std::uint64_t>(shifted, 300);
}

StatusTimings& status_timings() {
    static StatusTimings t;
    return t;
}

namespace {

using PendingCell = rt::Watch<std::optional<StatusAnswers::Pending>>;

// Waits for the pending reconnect of the moment; a re-arm or a served answer
// replaces it before it is due. Runs until the owner aborts it.
asio::awaitable<void> reconnect_when_due(std::shared_ptr<PendingCell> pending, client::MqttClient client,
                                         std::shared_ptr<std::atomic<std::uint64_t>> answer_generation,
                                         std::shared_ptr<std::atomic<std::uint64_t>> connection_counter,
                                         StatusAnswers::Checks checks, std::string label,
                                         std::shared_ptr<const std::atomic<bool>> closed) {
    for (;;) {
        // Taken before `closed` is read: the destructor sets the flag first and changes the cell
        // second, so a snapshot that already holds the final change is followed by a true flag.
        auto seen = pending->snapshot();
        if (closed->load()) co_return;
        if (!seen.value) {
            (void)co_await pending->changed(seen.version);
            continue;
        }
        const StatusAnswers::Pending due = *seen.value;
        // True means that the cell changed before the due time: start over with what it holds now.
        if (co_await pending->changed_until(seen.version, due.due)) continue;
        // Needed although a new answer also changes the cell: an answer can arrive just as the
        // wait runs out, and both answer paths move the generation before they touch the cell.
        if (answer_generation->load() == due.answer_generation && connection_counter->load() == due.connection &&
            (!checks.still_current || checks.still_current())) {
            VQT_INFO_FROM(label, "{} [CONN] status=reconnecting reason=not_served", label);
            // Set before the DISCONNECT is queued, because the connection may act on it from
            // another thread at once; taken back when nothing was queued.
            if (checks.disconnect_flag) checks.disconnect_flag->store(true);
            if (auto queued = client.try_disconnect(); !queued) {
                if (checks.disconnect_flag) checks.disconnect_flag->store(false);
                VQT_WARN_FROM(label, "{} [CONN] status=reconnect_failed err={}", label, queued.error().describe());
            }
        }
        // Done with this one; the next refusal arms the next.
        (void)co_await pending->changed(seen.version);
    }
}

}  // namespace

StatusAnswers::StatusAnswers(client::MqttClient client, std::shared_ptr<std::atomic<std::uint64_t>> connection_counter,
                             std::string label, Checks checks, rt::Runtime* runtime)
    : client_(std::move(client)),
      connection_counter_(std::move(connection_counter)),
      label_(std::move(label)),
      checks_(std::move(checks)),
      runtime_(runtime) {}

StatusAnswers::~StatusAnswers() {
    timer_.abort();
    // The abort reaches the task later, on its strand, and a runtime that
    // stops first would leave the task parked on the cell it holds, keeping
    // itself alive. So the task also ends by itself: it sees `closed` on its
    // next look, and this change wakes a wait already begun.
    closed_->store(true);
    pending_->set(std::nullopt);
}

std::uint64_t StatusAnswers::refused() {
    const std::uint32_t previous = refusals_;
    // Stops at the maximum; wrapping to 0 would bring the delay back to 60 s.
    if (refusals_ != std::numeric_limits<std::uint32_t>::max()) ++refusals_;
    // fetch_add() returns the old value, so the 1 is added again to get the generation this
    // refusal created.
    const std::uint64_t generation = answer_generation_->fetch_add(1) + 1;
    const std::uint64_t delay = refusal_retry_delay_secs(previous);
    // With the default timing, a delay of 120 is 120 * 1000 ms; a `second` of 10 ms makes it 1.2
    // s.
    pending_->set(Pending{rt::Clock::now() + delay * status_timings().second, generation, connection_counter_->load()});
    // Started after the cell is filled and only once: later refusals reach the running task
    // through the cell.
    if (!timer_) {
        auto task = reconnect_when_due(pending_, client_, answer_generation_, connection_counter_, checks_, label_,
                                       closed_);
        std::string name = "not_served_reconnect " + label_;
        timer_ = runtime_ ? runtime_->spawn_task(std::move(name), std::move(task))
                          : rt::spawn_task(std::move(name), std::move(task));
    }
    return delay;
}

void StatusAnswers::served() {
    refusals_ = 0;
    answer_generation_->fetch_add(1);
    // Leaves the cell alone when nothing is pending, so a run of served answers does not keep
    // waking the task.
    if (pending_->get()) pending_->set(std::nullopt);
}

}  // namespace vqt::mqtt::topics
