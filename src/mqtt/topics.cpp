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
}  // namespace

std::optional<std::uint64_t> request_id_from_topic(std::string_view topic) {
    if (topic.size() < REQUEST_PREFIX.size() || !topic.starts_with(REQUEST_PREFIX)) return std::nullopt;
    auto rest = topic.substr(REQUEST_PREFIX.size());
    auto segment = rest.substr(0, rest.find('/'));
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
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
    if (value.is_discarded()) value = nullptr;
    if (value.is_object()) {
        auto served = value.find("served");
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
    reply["protocol"] = std::move(protocol);
    return reply.dump();
}

std::uint64_t refusal_retry_delay_secs(std::uint32_t previous_refusals) noexcept {
    const std::uint64_t shifted = std::uint64_t{60} << std::min<std::uint32_t>(previous_refusals, 8);
    return std::min<std::uint64_t>(shifted, 300);
}

StatusTimings& status_timings() {
    static StatusTimings t;
    return t;
}

void StatusAnswers::served() {
    refusals = 0;
    generation->fetch_add(1);
}

namespace {

asio::awaitable<void> delayed_reconnect(std::chrono::milliseconds delay, client::MqttClient client,
                                        std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t c,
                                        std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t g,
                                        std::shared_ptr<std::atomic<bool>> flag, std::function<bool()> still_current,
                                        std::string label) {
    co_await rt::sleep_for(delay);
    if (counter->load() != c || generation->load() != g) co_return;
    if (still_current && !still_current()) co_return;
    VQT_INFO("{} [CONN] status=reconnecting reason=not_served", label);
    if (flag) flag->store(true);
    auto queued = client.try_disconnect();
    if (!queued) {
        if (flag) flag->store(false);
        VQT_WARN("{} [CONN] status=reconnect_failed err={}", label, queued.error().describe());
    }
}

}  // namespace

std::uint64_t StatusAnswers::refused(client::MqttClient client,
                                     std::shared_ptr<std::atomic<std::uint64_t>> connection_counter,
                                     std::shared_ptr<std::atomic<bool>> disconnect_flag,
                                     std::function<bool()> still_current, std::string label, rt::Runtime& runtime) {
    const std::uint32_t previous = refusals;
    if (refusals != std::numeric_limits<std::uint32_t>::max()) ++refusals;
    const std::uint64_t g = generation->fetch_add(1) + 1;
    const std::uint64_t c = connection_counter->load();
    const std::uint64_t delay = refusal_retry_delay_secs(previous);
    std::string name = "not_served_reconnect " + label;
    runtime.spawn_task(std::move(name),
                       delayed_reconnect(delay * status_timings().second, std::move(client),
                                         std::move(connection_counter), c, generation, g, std::move(disconnect_flag),
                                         std::move(still_current), std::move(label)));
    return delay;
}

}  // namespace vqt::mqtt::topics
