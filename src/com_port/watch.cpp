/*
 * Polls a command on a rack and publishes the reply over MQTT when it differs from the last one
 * published or a refresh period has passed. A payload is parsed into a request, a task is spawned
 * to run the polling loop, and its handle goes into a table keyed by rack, where it replaces and
 * aborts an earlier one. The loop does its I/O through the functions of a WatchIo, which real_io
 * binds to the port and the client. The table is used only under its lock, and arming numbers tell
 * successive watches of one rack apart.
 */
#include "com_port/watch.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_error.hpp"
#include "com_port/links.hpp"
#include "com_port/rack.hpp"
#include "com_port/transport/duration_text.hpp"
#include "logger/logger.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::com_port::cards::watch {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::watch";

using nlohmann::json;
using transport::envelope::SerialEnvelope;

rt::PoisonMutex<std::map<std::string, RackWatch>>& RACK_WATCH_TASKS() {
    static rt::PoisonMutex<std::map<std::string, RackWatch>> m;
    return m;
}

std::atomic<std::uint64_t> NEXT_WATCH_ARMING{1};

// A duration key: a non-negative JSON integer, else none (the default applies).
std::optional<std::uint64_t> whole_ms(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    // nlohmann parses 1000 as unsigned and -5 as signed, so the second branch turns negatives
    // away; 2.5 and a quoted number match neither.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Clamping happens while the value is still unsigned, so a huge number becomes the maximum before
// the cast and cannot turn negative.
milliseconds clamp_refresh(std::uint64_t ms) {
    return milliseconds(static_cast<milliseconds::rep>(std::clamp(ms, MIN_REFRESH_MS, MAX_REFRESH_MS)));
}

// Takes its arguments by value because the coroutine can run on after the lambda that created it
// has returned; references to that lambda's parameters would dangle.
asio::awaitable<std::expected<void, std::string>> publish_via(mqtt::client::MqttClient client, std::string topic,
                                                              std::string payload) {
    auto sent = co_await client.publish(std::move(topic), std::move(payload));
    if (!sent) co_return std::unexpected(sent.error().describe());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> watch_task(WatchRequest request, std::string rack_id, std::string label, WatchIo io,
                                 std::uint64_t arming) {
    auto topic = fmt::format("rack/{}/watch", rack_id);
    co_await run_watch(std::move(request), std::move(topic), std::move(label), std::move(io));
    forget_rack_watch(rack_id, arming);
}

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

// ---- the request --------------------------------------------------------------

std::string_view reason_text(RequestError::Kind kind) noexcept {
    switch (kind) {
        case RequestError::Kind::bad_json: return "bad_json";
        case RequestError::Kind::no_cmd_field: return "no_cmd_field";
        case RequestError::Kind::bad_cmd_hex: return "bad_cmd_hex";
    }
    return "bad_json";
}

// Once the JSON is readable, only cmd can make a request fail. A document that is not an object,
// such as [1], counts as having no cmd, while absent or unusable durations fall back to defaults.
std::expected<WatchRequest, RequestError> parse_watch_request(std::string_view payload) {
    const json doc = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        auto why = json_error::reader_message(payload);
        return std::unexpected(RequestError{RequestError::Kind::bad_json, why.empty() ? "unreadable JSON" : why});
    }
    if (!doc.is_object()) return std::unexpected(RequestError{RequestError::Kind::no_cmd_field, {}});
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return std::unexpected(RequestError{RequestError::Kind::no_cmd_field, {}});
    auto hex = transport::envelope::normalize_hex(cmd->get_ref<const std::string&>());
    if (!hex) return std::unexpected(RequestError{RequestError::Kind::bad_cmd_hex, {}});

    using transport::envelope::clamp_timing;
    WatchRequest r;
    r.cmd = std::move(*hex);
    r.interval = clamp_timing(whole_ms(doc, "interval_ms").value_or(DEFAULT_INTERVAL_MS));
    r.refresh = clamp_refresh(whole_ms(doc, "refresh_ms").value_or(DEFAULT_REFRESH_MS));
    r.idle = clamp_timing(whole_ms(doc, "idle_ms").value_or(transport::envelope::DEFAULT_IDLE_MS));
    r.deadline = clamp_timing(whole_ms(doc, "deadline_ms").value_or(transport::envelope::DEFAULT_DEADLINE_MS));
    return r;
}

std::expected<WatchRequest, RequestError> parse_watch_request(std::span<const std::uint8_t> payload) {
    return parse_watch_request(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// Doubles the interval for each failed read up to the cap. With interval 1,000 and cap 60,000,
// three failures give 8,000 and six give 64,000, cut to 60,000. An interval above the cap is used
// unchanged, so backing off never shortens the wait.
milliseconds wait_before_read(milliseconds interval, std::uint32_t failed_reads, milliseconds cap) noexcept {
    const auto longest = std::max(interval, cap);
    const auto shift = std::min<std::uint32_t>(failed_reads, 10);
    // interval <= 300,000 ms in practice; stop doubling once past the cap so
    // nothing can overflow whatever the caller passes.
    auto wait = interval;
    for (std::uint32_t i = 0; i < shift && wait < longest; ++i) wait *= 2;
    return std::min(wait, longest);
}

// The comparison is with the last reply whose publish succeeded. With refresh 60,000 an unchanged
// reply is withheld at 59,999 ms and sent at 60,000.
bool should_publish(const std::optional<std::string>& last_published, const std::string& reply,
                    Clock::duration since_last_publish, milliseconds refresh) noexcept {
    if (!last_published) return true;
    if (*last_published != reply) return true;
    return since_last_publish >= refresh;
}

// ---- the task ---------------------------------------------------------------

WatchIo real_io(std::string rack_id, transport::SharedPort port, std::uint64_t generation,
                mqtt::client::MqttClient client, std::string label) {
    WatchIo io;
    io.rack_live = [rack_id, port] { return rack_port_is_live(rack_id, port); };
    // A flag that is true again after a reconnect would not reveal the change, so the generation
    // must match as well.
    io.app_current = [generation] { return rack::APP_ONLINE.load() && rack::APP_GENERATION.load() == generation; };
    io.read = [port, label](SerialEnvelope envelope) {
        return transport::operation::execute_envelope(port, std::move(envelope), label, false);
    };
    io.publish = [client](std::string topic, std::string payload) {
        return publish_via(client, std::move(topic), std::move(payload));
    };
    io.sleep = [](milliseconds d) { return rt::sleep_for(d); };
    io.now = [] { return Clock::now(); };
    return io;
}

// Loops until the rack link or the app connection is gone; failed reads and publishes do not end
// it. Each continue leads back to the sleep, so the first read comes one interval after the start
// and a failure is never retried without a wait.
asio::awaitable<Ended> run_watch(WatchRequest request, std::string topic, std::string label, WatchIo io) {
    std::optional<std::string> last_published;
    auto last_publish_at = io.now();
    std::uint32_t failed_reads = 0;
    SerialEnvelope envelope;
    envelope.command = request.cmd;
    envelope.idle = request.idle;
    envelope.deadline = request.deadline;

    for (;;) {
        co_await io.sleep(wait_before_read(request.interval, failed_reads, timings().backoff_cap));
        if (!io.rack_live()) {
            VQT_INFO_FROM(label, "{} [WATCH] status=ended reason=link_down", label);
            co_return Ended::link_down;
        }
        if (!io.app_current()) {
            VQT_INFO_FROM(label, "{} [WATCH] status=ended reason=app_connection_changed", label);
            co_return Ended::app_connection_changed;
        }
        auto result = co_await io.read(envelope);
        if (!result.exchange.ok()) {
            // Stops at the maximum, since wrapping to 0 would cancel the back-off.
            if (failed_reads < UINT32_MAX) ++failed_reads;
            continue;
        }
        failed_reads = 0;
        if (!should_publish(last_published, result.exchange.resp, io.now() - last_publish_at, request.refresh))
            continue;
        // The read suspended this coroutine, so both conditions may have changed since the checks
        // above. Only the report is dropped here; if the condition still holds after the next
        // sleep, the checks at the top end the watch.
        if (!io.rack_live()) {
            VQT_DEBUG_FROM(label, "{} [WATCH] status=report_dropped reason=link_down", label);
            continue;
        }
        if (!io.app_current()) {
            VQT_DEBUG_FROM(label, "{} [WATCH] status=report_dropped reason=app_connection_changed", label);
            continue;
        }
        VQT_INFO_FROM(label, "{} [WATCH] status=change_detected rx_bytes={} end={}", label,
                      result.exchange.resp.size() / 2, transport::end_reason_text(result.end));
        auto sent = co_await io.publish(topic, result.exchange.to_payload());
        if (!sent) {
            VQT_ERROR_FROM(label, "{} [WATCH] status=publish_failed err={}", label, sent.error());
            continue;
        }
        // Set only after a successful publish: on failure the old value stays, so the same reply
        // is due again at the next read.
        last_published = result.exchange.resp;
        last_publish_at = io.now();
    }
}

// ---- the table --------------------------------------------------------------

void start_rack_watch(std::string_view payload, std::uint64_t generation, const std::string& rack_id,
                      transport::SharedPort port, mqtt::client::MqttClient client, const std::string& label) {
    start_rack_watch_with(payload, rack_id, label, real_io(rack_id, std::move(port), generation, std::move(client), label));
}

// A bad request returns before the table is touched, so a watch already running for the rack goes
// on. A good one is spawned first and entered in the table afterwards.
void start_rack_watch_with(std::string_view payload, const std::string& rack_id, const std::string& label,
                           WatchIo io) {
    auto request = parse_watch_request(payload);
    if (!request) {
        const auto& e = request.error();
        if (e.kind == RequestError::Kind::bad_json) {
            VQT_WARN_REPEATED("watch ignored", label, "{} [WATCH] status=ignored reason=bad_json err={}", label,
                              e.detail);
        } else {
            VQT_WARN_REPEATED("watch ignored", label, "{} [WATCH] status=ignored reason={}", label,
                              reason_text(e.kind));
        }
        return;
    }
    VQT_INFO_FROM(label, "{} [WATCH] status=armed interval={} cmd_bytes={} idle_ms={} deadline_ms={}", label,
                  transport::compact_duration(request->interval), request->cmd.size() / 2, request->idle.count(),
                  request->deadline.count());
    const auto arming = NEXT_WATCH_ARMING.fetch_add(1);
    auto live = io.rack_live;
    auto task = rt::spawn_task("rack_watch", watch_task(std::move(*request), rack_id, label, std::move(io), arming));

    // Declared outside the locked block, so the old handle is destroyed after the table is
    // unlocked.
    rt::TaskHandle replaced;
    {
        auto table = RACK_WATCH_TASKS().lock();
        // Tested under the table lock, so stop_rack_watch cannot run between the test and the
        // insertion. If an unlink drops the link and then stops the watch, either this test sees
        // it or the stop finds the new entry.
        if (!live()) {
            task.abort();
            VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK {} | [WATCH] status=skipped reason=rack_not_linked",
                          rack_id);
            return;
        }
        auto& entry = (*table)[rack_id];
        replaced = std::exchange(entry.task, task);
        entry.arming = arming;
        replaced.abort();
    }
}

// Moving the entry out lets its handle outlive the lock, while the abort still happens under it.
// Without an entry the call returns silently, so a second stop does nothing.
void stop_rack_watch(const std::string& rack_id) {
    std::optional<RackWatch> removed;
    {
        auto table = RACK_WATCH_TASKS().lock();
        auto it = table->find(rack_id);
        if (it == table->end()) return;
        removed = std::move(it->second);
        table->erase(it);
        removed->task.abort();
    }
    VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK {} | [WATCH] status=stopped", rack_id);
}

// If watch 7 has been replaced by 8, a late call for 7 finds 8 in the entry and leaves it. Without
// the comparison the new task would run on with no handle in the table to stop it.
void forget_rack_watch(const std::string& rack_id, std::uint64_t arming) {
    auto table = RACK_WATCH_TASKS().lock();
    auto it = table->find(rack_id);
    if (it != table->end() && it->second.arming == arming) table->erase(it);
}

// The swap empties the table in one step under the lock, and the log lines are written after its
// release. A watch armed after the swap is not stopped by this call.
void stop_all_rack_watches() {
    std::map<std::string, RackWatch> removed;
    {
        auto table = RACK_WATCH_TASKS().lock();
        removed.swap(*table);
        for (auto& [_, w] : removed) w.task.abort();
    }
    for (const auto& [rack_id, _] : removed)
        VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK {} | [WATCH] status=stopped", rack_id);
}

// A number that differs between two calls shows that the rack was armed anew in between.
std::optional<std::uint64_t> watch_arming(const std::string& rack_id) {
    auto table = RACK_WATCH_TASKS().lock();
    auto it = table->find(rack_id);
    if (it == table->end()) return std::nullopt;
    return it->second.arming;
}

}  // namespace vqt::com_port::cards::watch
