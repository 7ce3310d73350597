#include "server_link/commands/debug_log.hpp"

#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <atomic>

#include "config/cache.hpp"
#include "config/settings.hpp"
#include "ui_state/global_app_handle.hpp"
#include "base/app_version.hpp"
#include "logger/logger.hpp"
#include "config/store.hpp"
#include "rt/rt.hpp"
#include "server_link/commands/config_server_event.hpp"
#include "server_link/commands/reply.hpp"

namespace vqt::debug_log {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::debug_log";

struct Window {
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> until;  // none: off; 0: no end
    bool expiry_running = false;         // the expiry task runs (at most one does)
};

// Never destroyed: the expiry task's frame may be destroyed with the runtime
// at exit, after this file's statics, and it touches the window then.
rt::PoisonMutex<Window>& WINDOW() {
    static auto* w = new rt::PoisonMutex<Window>();
    return *w;
}
// A persist task is queued and has not read the window yet: a change made
// meanwhile is written by it, so no second task is needed.
std::atomic<bool> g_persist_queued{false};

std::uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool at_least(logger::Level level) {
    return static_cast<int>(logger::max_level()) >= static_cast<int>(level);
}

bool logging_on() { return logger::max_level() != logger::Level::Off; }

// Writes the window as it stands under the configuration write lock, so the
// newest window is what reaches the file, whoever writes last.
void persist_locked(const config::store::WriteGuard& held) {
    std::optional<std::uint64_t> until;
    {
        auto w = WINDOW().lock();
        until = w->until;
    }
    auto saved = config::settings::set_debug_log_until(held, until);
    if (!saved && logging_on()) VQT_ERROR("[DEBUG] status=persist_failed err={}", saved.error());
}

asio::awaitable<void> persist_task() {
    auto held = co_await config::store::config_write_guard_async();
    g_persist_queued.store(false);  // a change from here on needs a persist of its own
    auto job = [held = std::move(held)]() mutable {
        config::store::WriteGuard h = std::move(held);
        persist_locked(h);
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done && logging_on()) VQT_ERROR("[DEBUG] status=persist_failed err={}", done.error().message);
}

// Persists without waiting. However many changes come, at most one persist
// waits for the configuration write lock, and no thread waits with it.
void spawn_persist() {
    if (g_persist_queued.exchange(true)) return;
    rt::spawn_task("debug_log_persist", persist_task());
}

#ifdef VQT_TEST_HOOKS
std::atomic<std::uint64_t> g_expiry_sleeps{0};
#endif

// Wakes the expiry task when the window changes.
rt::Notify& expiry_wake() {
    static auto* wake = new rt::Notify();
    return *wake;
}

// The expiry task: at most one runs, following whichever window is current
// (woken when it changes), and it ends once no window with an end is open.
// However often the window is set, one task and one timer wait for it.
asio::awaitable<void> expiry_task() {
    struct Running {
        bool armed = true;
        ~Running() {
            if (!armed) return;
            auto w = WINDOW().lock();
            w->expiry_running = false;
        }
    } running;
    for (;;) {
        std::uint64_t end = 0;
        std::uint64_t generation = 0;
        bool open = false;
        {
            auto w = WINDOW().lock();
            open = w->until && *w->until != 0;
            if (open) {
                end = *w->until;
                generation = w->generation;
            } else {
                w->expiry_running = false;
                running.armed = false;
            }
        }
        if (!open) co_return;
        const auto now = now_unix();
        if (now >= end) {
            std::optional<std::uint64_t> next;
            {
                auto w = WINDOW().lock();
                if (w->generation == generation) {
                    next = ++w->generation;
                    w->until.reset();
                }
            }
            if (next) {
                switched(false, 0, "expired");
                spawn_persist();
            }
            continue;
        }
#ifdef VQT_TEST_HOOKS
        g_expiry_sleeps.fetch_add(1);
#endif
        const auto wait = expiry_wait(end, now, timings().max_expiry_sleep);
        co_await expiry_wake().wait_for(wait);
    }
}

// Has the expiry task follow the window just opened: started when none runs,
// else woken to read it.
void follow_expiry() {
    bool start = false;
    {
        auto w = WINDOW().lock();
        if (!w->expiry_running) {
            w->expiry_running = true;
            start = true;
        }
    }
    if (start) {
        rt::spawn_task("debug_log_expiry", expiry_task());
    } else {
        expiry_wake().notify_one();
    }
}
}  // namespace

std::mutex g_hooks_mutex;
Hooks g_hooks;  // guarded by g_hooks_mutex

Hooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void set_hooks(Hooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

std::chrono::milliseconds expiry_wait(std::uint64_t end, std::uint64_t now, std::chrono::milliseconds max) {
    // The end may be any u64 (the configuration key is hand-editable): compare
    // in whole seconds first, so the milliseconds never overflow.
    const std::uint64_t left_secs = end > now ? end - now : 0;
    const auto max_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(max.count(), 0));
    if (left_secs > max_ms / 1000) return std::chrono::milliseconds(max_ms);
    return std::chrono::milliseconds(static_cast<std::int64_t>(left_secs * 1000));
}

Timings& timings() {
    static Timings t;
    return t;
}

void set_window(bool enable, std::uint64_t duration_secs, std::string source, std::string_view peer) {
    std::optional<std::uint64_t> until;
    if (enable) until = duration_secs == 0 ? 0 : now_unix() + duration_secs;
    {
        auto w = WINDOW().lock();
        ++w->generation;
        w->until = until;
    }
    switched(enable, until.value_or(0), source, peer);
    spawn_persist();
}

std::expected<std::pair<bool, std::uint64_t>, std::string> parse_command(const nlohmann::json& command) {
    bool enable = true;
    if (command.is_object() && command.contains("enable")) {
        const auto& e = command["enable"];
        if (!e.is_boolean()) return std::unexpected(std::string("enable must be a boolean"));
        enable = e.get<bool>();
    }
    std::uint64_t duration = 0;
    if (command.is_object() && command.contains("duration")) {
        const auto& d = command["duration"];
        const auto refused = fmt::format("duration must be 0..={} seconds", MAX_DURATION_SECS);
        if (d.is_number_unsigned()) {
            duration = d.get<std::uint64_t>();
        } else if (d.is_number_integer() && d.get<std::int64_t>() >= 0) {
            duration = static_cast<std::uint64_t>(d.get<std::int64_t>());
        } else {
            return std::unexpected(refused);
        }
        if (duration > MAX_DURATION_SECS) return std::unexpected(refused);
    }
    return std::pair{enable, duration};
}

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& command) {
    auto topic = fmt::format("debug/{}/done", request_id);
    auto args = parse_command(command);
    if (!args) {
        reply(std::move(client), std::move(label), std::move(topic), nlohmann::json{{"error", args.error()}});
        return;
    }
    const auto [enable, duration] = *args;
    if (at_least(logger::Level::Info)) {
        VQT_INFO_REPEATED("debug command", label, "{} [DEBUG] status=command request_id={} enable={} duration_s={}",
                          label, request_id, enable, duration);
    }
    set_window(enable, duration, fmt::format("server request_id={}", request_id), label);
    auto payload = status_json();
    payload["name"] = "debug_log";
    reply(std::move(client), std::move(label), std::move(topic), std::move(payload));
}

void reply(mqtt::client::MqttClient client, std::string label, std::string topic, nlohmann::json payload) {
    // At the server's pace: counted beyond the first few. Also when the
    // reply was handed to the client and lost afterwards.
    auto failed = [label, topic](const std::string& err) {
        VQT_ERROR_REPEATED("debug reply_failed", label, "{} [DEBUG] status=reply_failed topic={} err={}", label, topic,
                           err);
    };
    command_reply::Queued queued{std::move(client), topic, [text = payload.dump()]() mutable { return std::move(text); },
                                 timings().reply_bound,
                                 [failed](const std::expected<void, std::string>& sent) {
                                     if (!sent) failed(sent.error());
                                 },
                                 failed};
    command_reply::queue(std::move(queued));
}

void switched(bool on, std::uint64_t end, const std::string& source, std::string_view peer) {
    const auto baseline = logger::BASELINE_LEVEL.get();
    if (on) {
        logger::set_max_level(baseline && *baseline == logger::Level::Trace ? logger::Level::Trace
                                                                              : logger::Level::Debug);
        VQT_INFO_FROM(peer, "[DEBUG] status=enabled until={} source={} version={}", end, source, app_version());
        if (auto h = hooks(); h.log_rack_state_snapshot) h.log_rack_state_snapshot(peer);
        if (end != 0) follow_expiry();
    } else {
        logger::set_max_level(baseline ? *baseline : logger::Level::Info);
        if (at_least(logger::Level::Info)) VQT_INFO_FROM(peer, "[DEBUG] status=disabled source={}", source);
    }
    if (auto handle = global_app_handle::get_app_handle()) {
        auto emitted = config::settings::emit_global_config_server(*handle);
        if (!emitted && at_least(logger::Level::Warn)) {
            VQT_WARN_FROM(peer, "[DEBUG] status=config_emit_failed err={}", emitted.error());
        }
    }
}

void persist() {
    auto held = config::store::config_write_guard();
    persist_locked(held);
}

void restore_from_config() {
    std::optional<std::uint64_t> stored;
    {
        auto cache = config::cache::cache_guard();
        stored = cache->debug_log_until;
    }
    if (!stored) return;
    const auto t = *stored;
    if (t == 0 || t > now_unix()) {
        {
            auto w = WINDOW().lock();
            ++w->generation;
            w->until = t;
        }
        switched(true, t, "restart");
        return;
    }
    if (at_least(logger::Level::Info)) VQT_INFO("[DEBUG] status=expired_while_down until={} action=cleared", t);
    // Not inline: this also runs in the configuration retry's task, whose
    // thread must never wait for the configuration write lock.
    spawn_persist();
}

nlohmann::json status_json() {
    std::optional<std::uint64_t> until;
    {
        auto w = WINDOW().lock();
        until = w->until;
    }
    const bool verbose = at_least(logger::Level::Debug);
    return nlohmann::json{{"enabled", until.has_value() || verbose}, {"until", until.value_or(0)}};
}

std::string frame_digest(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) return "-";
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return "-";
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len < 4) return "-";
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

std::string server_timestamp(const mqtt::client::Publish& publish) {
    for (const auto& [key, value] : publish.user_properties) {
        if (key == "timestamp") return value;
    }
    return "-";
}

#ifdef VQT_TEST_HOOKS
namespace testing {
std::pair<std::optional<std::uint64_t>, std::uint64_t> window() {
    auto w = WINDOW().lock();
    return {w->until, w->generation};
}
void reset() {
    auto w = WINDOW().lock();
    ++w->generation;
    w->until.reset();
}
std::uint64_t expiry_sleeps() { return g_expiry_sleeps.load(); }
}  // namespace testing
#endif

}  // namespace vqt::debug_log
