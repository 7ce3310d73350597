#include "server_link/commands/commands_settings.hpp"

#include "server_link/commands/reply.hpp"

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include "config/cache.hpp"
#include "config/settings.hpp"
#include "server_link/commands/debug_log.hpp"
#include "ui_state/global_app_handle.hpp"
#include "base/app_version.hpp"
#include "logger/logger.hpp"
#include "mqtt/activity.hpp"
#include "mqtt/credentials.hpp"
#include "platform/sysinfo.hpp"
#include "rt/rt.hpp"
#include "server_link/commands/config_server_event.hpp"

namespace vqt::commands_settings {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::commands_settings";

std::atomic<std::size_t> g_pending_changes{0};

std::mutex g_activity_mutex;
CardActivity g_activity;  // guarded by g_activity_mutex

// The installed reads, else the process's card-activity clock.
CardActivity activity() {
    std::lock_guard lock(g_activity_mutex);
    if (g_activity.now_secs && g_activity.last_activity_secs) return g_activity;
    return CardActivity{
        [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - mqtt::activity::PROCESS_START())
                                                   .count());
        },
        [] { return mqtt::activity::LAST_CARD_ACTIVITY_SECS.load(); }};
}

// A command's reply that did not go out, at the server's pace: counted
// beyond the first few per connection.
void log_reply_failed(const std::string& label, const std::string& topic, const std::string& err) {
    VQT_ERROR_REPEATED("reply_failed", label, "{} [CONN] status=reply_failed topic={} err={}", label, topic, err);
}

// A "get_settings" reply that did not go out, or was lost once handed to the
// client: throttled as above.
void log_settings_reply_failed(const std::string& label, std::uint64_t request_id, const std::string& err) {
    VQT_ERROR_REPEATED("settings reply_failed", label, "{} [SETTINGS] status=reply_failed request_id={} err={}", label,
                       request_id, err);
}

const char* arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}
}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

Limits& limits() {
    static Limits l;
    return l;
}

ChangeSlot::~ChangeSlot() {
    if (held_) g_pending_changes.fetch_sub(1);
}

std::expected<ChangeSlot, std::string> admit_change() {
    const auto limit = limits().pending_changes;
    auto pending = g_pending_changes.load();
    do {
        if (pending >= limit)
            return std::unexpected(
                fmt::format("too many settings changes in progress ({}); try again later", limit));
    } while (!g_pending_changes.compare_exchange_weak(pending, pending + 1));
    return ChangeSlot();
}

void set_card_activity(CardActivity a) {
    std::lock_guard lock(g_activity_mutex);
    g_activity = std::move(a);
}

std::string settings_report_payload() {
    // Made for every "get_settings": the cheap query, nothing from /proc.
    const auto info = platform::sysinfo::os_info();
    const auto auth = mqtt::credentials::auth_state();
    nlohmann::json report;
    report["app_info"] = {{"arch", arch()},
                          {"os", info.os_type.empty() ? "Unknown" : info.os_type},
                          {"os_release", info.os_release.empty() ? "Unknown" : info.os_release},
                          {"version", app_version()}};
    report["authentication"] = {{"enabled", auth.enabled}, {"saved", auth.saved}, {"username", auth.username}};
    report["debug_log"] = debug_log::status_json();
    report["server"] = {{"host", config::cache::get_from_cache(config::cache::CacheSection::Server, "host")}};
    return report.dump();
}

asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, command_reply::Dropped dropped) {
    return command_reply::publish_bounded(std::move(client), std::move(topic), std::move(payload),
                                          timings().publish_bound, std::move(dropped));
}

void queue_get_settings(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id) {
    // The report is made when the reply's turn comes: a burst of these holds
    // no report each while it waits.
    command_reply::queue(command_reply::Queued{
        std::move(client), fmt::format("settings/{}/done", request_id), [] { return settings_report_payload(); },
        timings().publish_bound, [label, request_id](const std::expected<void, std::string>& sent) {
            // One line per answer at the server's pace: counted beyond the
            // first few per connection (a flood of valid commands whose
            // replies all time out ends in thousands of failures at once).
            if (sent) {
                VQT_INFO_REPEATED("settings report_replied", label, "{} [SETTINGS] status=report_replied request_id={}",
                                  label, request_id);
            } else {
                log_settings_reply_failed(label, request_id, sent.error());
            }
        },
        // Handed to the client, then lost with its link or its queue.
        [label, request_id](const std::string& err) { log_settings_reply_failed(label, request_id, err); }});
}

asio::awaitable<void> publish_settings_report(mqtt::client::MqttClient client, std::string label) {
    auto sent = co_await publish_bounded(std::move(client), "settings", settings_report_payload());
    if (sent) {
        VQT_INFO_FROM(label, "{} [SETTINGS] status=report_published", label);
    } else {
        VQT_ERROR_FROM(label, "{} [SETTINGS] status=report_failed err={}", label, sent.error());
    }
}

asio::awaitable<void> wait_for_card_quiet(std::string label) {
    const auto t = timings();
    const auto begun = rt::Clock::now();
    const auto limit = begun + std::chrono::duration_cast<rt::Clock::duration>(t.max_wait);
    bool postponed = false;
    for (;;) {
        const auto a = activity();
        const auto last = a.last_activity_secs();
        if (last == std::numeric_limits<std::uint64_t>::max()) co_return;
        const auto now = a.now_secs();
        const std::uint64_t quiet = now > last ? now - last : 0;
        const auto wanted = static_cast<std::uint64_t>(t.quiet.count());
        if (quiet >= wanted) co_return;
        const auto clock = rt::Clock::now();
        if (clock >= limit) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock - begun).count();
            VQT_WARN_FROM(label, "{} [CONN] status=reconnect_wait_expired quiet_secs={} waited_secs={}", label, quiet,
                          waited);
            co_return;
        }
        if (!postponed) {
            postponed = true;
            VQT_INFO_FROM(label, "{} [CONN] status=reconnect_postponed reason=card_activity quiet_secs={}", label,
                          quiet);
        }
        auto sleep = std::min<rt::Clock::duration>(limit - clock, std::chrono::seconds(wanted - quiet));
        sleep = std::min<rt::Clock::duration>(sleep, t.max_sleep);
        sleep = std::max<rt::Clock::duration>(sleep, t.min_sleep);
        co_await rt::sleep_for(sleep);
    }
}

void reply_refused(mqtt::client::MqttClient client, std::string label, std::string topic, const std::string& text) {
    command_reply::queue(command_reply::Queued{
        std::move(client), topic, [text = nlohmann::json{{"error", text}}.dump()]() mutable { return std::move(text); },
        timings().publish_bound, [label, topic](const std::expected<void, std::string>& sent) {
            if (!sent) log_reply_failed(label, topic, sent.error());
        },
        [label, topic](const std::string& err) { log_reply_failed(label, topic, err); }});
}

asio::awaitable<void> reply_then_reconnect(mqtt::client::MqttClient client, std::string label, std::string topic,
                                           nlohmann::json reply, std::string command, bool reconnect,
                                           Reconnect reconnect_everything) {
    // The reply takes its turn in the reply queue, behind the replies to the
    // commands that came before it, and the reconnect below waits for that
    // turn: they are all queued on the old connection, in order, before its
    // teardown queues the DISCONNECT behind them. Should one be lost all the
    // same (the link ends first, or the teardown finds no room for its
    // DISCONNECT and closes the connection), that is logged too.
    const bool refused = reply.is_object() && reply.contains("error");
    command_reply::Queued queued{
        std::move(client), topic, [text = reply.dump()]() mutable { return std::move(text); },
        timings().publish_bound,
        [label, topic](const std::expected<void, std::string>& sent) {
            if (!sent) log_reply_failed(label, topic, sent.error());
        },
        [label, topic](const std::string& err) { log_reply_failed(label, topic, err); }};
    if (refused) {
        // Nothing was changed: the reply goes out in its turn, nothing waits for it.
        command_reply::queue(std::move(queued));
        co_return;
    }
    (void)co_await command_reply::queue_and_wait(std::move(queued));
    if (auto handle = global_app_handle::get_app_handle()) {
        auto emitted = config::settings::emit_global_config_server(*handle);
        if (!emitted) VQT_WARN_FROM(label, "{} [CONN] status=config_emit_failed err={}", label, emitted.error());
    }
    if (!reconnect) {
        VQT_INFO_REPEATED("reconnect_skipped", label, "{} [CONN] status=reconnect_skipped reason=settings_unchanged command={}",
                          label, command);
        co_return;
    }
    co_await wait_for_card_quiet(label);
    co_await reconnect_everything(command);
}

}  // namespace vqt::commands_settings
