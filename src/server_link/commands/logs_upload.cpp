#include "server_link/commands/logs_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "config/store.hpp"
#include "logger/logger.hpp"
#include "rt/rt.hpp"

namespace vqt::logs_upload {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::logs_upload";

rt::PoisonMutex<std::optional<std::uint64_t>>& ACTIVE_REQUEST() {
    static rt::PoisonMutex<std::optional<std::uint64_t>> m;
    return m;
}

// Clears ACTIVE_REQUEST when the upload task ends, however it ends.
struct ActiveRequestReset {
    ~ActiveRequestReset() { *ACTIVE_REQUEST().lock() = std::nullopt; }
};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Opens a log file without following a symlink; none when it does not exist.
std::expected<std::FILE*, std::string> open_log(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return static_cast<std::FILE*>(nullptr);
        return std::unexpected(os_error(errno));
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    return f;
}

struct FileCloser {
    std::FILE* f = nullptr;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
    void reset(std::FILE* n) {
        if (f) std::fclose(f);
        f = n;
    }
};

// Reads one line (without its line feed and a carriage return before it);
// false at the end of the file; the error text on a read failure.
std::expected<bool, std::string> read_line(std::FILE* file, std::string& line) {
    line.clear();
    char buf[8192];
    bool any = false;
    while (std::fgets(buf, sizeof buf, file)) {
        any = true;
        const std::size_t n = std::strlen(buf);
        line.append(buf, n);
        if (n > 0 && buf[n - 1] == '\n') break;
    }
    if (std::ferror(file)) return std::unexpected(os_error(errno ? errno : EIO));
    if (!any) return false;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
int num(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}
}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

std::optional<std::uint32_t> parse_period(std::string_view period) {
    if (period.size() < 2 || period.back() != 'd') return std::nullopt;
    auto number = period.substr(0, period.size() - 1);
    bool negative = false;
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty() || number.size() > 9 || !digits(number)) return std::nullopt;
    const int value = num(number);
    if (negative || value < 1 || value > 365) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> line_timestamp(std::string_view line) {
    if (line.size() < 23) return std::nullopt;
    const auto ts = line.substr(0, 23);
    if (ts[4] != '-' || ts[7] != '-' || ts[10] != ' ' || ts[13] != ':' || ts[16] != ':' || ts[19] != '.')
        return std::nullopt;
    if (!digits(ts.substr(0, 4)) || !digits(ts.substr(5, 2)) || !digits(ts.substr(8, 2)) ||
        !digits(ts.substr(11, 2)) || !digits(ts.substr(14, 2)) || !digits(ts.substr(17, 2)) ||
        !digits(ts.substr(20, 3)))
        return std::nullopt;
    const int month = num(ts.substr(5, 2)), day = num(ts.substr(8, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (num(ts.substr(11, 2)) > 23 || num(ts.substr(14, 2)) > 59 || num(ts.substr(17, 2)) > 60) return std::nullopt;
    return ts;
}

std::string cutoff_text(std::uint32_t days) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The local wall-clock time as a naive value, minus whole days.
    std::time_t naive = timegm(&local) - static_cast<std::time_t>(days) * 86'400;
    std::tm cut{};
    gmtime_r(&naive, &cut);
    return format_tm(cut, "%Y-%m-%d %H:%M:%S") + ".000";
}

std::expected<std::uint64_t, std::string> filter_log_lines(ZipWriter& zip, std::FILE* file,
                                                           std::string_view cutoff, std::uint64_t written) {
    std::uint64_t count = 0;
    bool selecting = false;
    std::string raw;
    for (;;) {
        auto more = read_line(file, raw);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const std::string line = config::store::decode_lossy(raw);
        if (!selecting) {
            if (line.size() > 23 && (static_cast<unsigned char>(line[23]) & 0xC0) == 0x80) continue;
            const auto ts = line_timestamp(line);
            if (!ts || *ts < cutoff) continue;
            selecting = true;
        }
        if (written + count + line.size() + 1 > MAX_SLICE_BYTES) {
            return std::unexpected(std::string("log slice is too big"));
        }
        auto ok = zip.write(line);
        if (ok) ok = zip.write("\n");
        if (!ok) return std::unexpected(ok.error());
        count += line.size() + 1;
    }
    return count;
}

std::expected<std::pair<std::string, std::string>, std::string> collect_zipped_logs(std::uint32_t days,
                                                                                   const std::string& period) {
    const auto cutoff = cutoff_text(days);
    const auto [current_path, previous_path] = logger::log_file_paths();
    FileCloser current, previous;
    for (int attempt = 1;; ++attempt) {
        const auto epoch = logger::ROTATION_EPOCH.load();
        auto cur = open_log(current_path);
        if (!cur) return std::unexpected(fmt::format("cannot read log file: {}", cur.error()));
        current.reset(*cur);
        auto prev = open_log(previous_path);
        if (!prev) return std::unexpected(fmt::format("cannot read archived log file: {}", prev.error()));
        previous.reset(*prev);
        if ((epoch % 2 == 0 && logger::ROTATION_EPOCH.load() == epoch) || attempt >= timings().open_tries) break;
        current.reset(nullptr);
        previous.reset(nullptr);
        std::this_thread::sleep_for(timings().reopen_sleep);
    }
    bool need_previous = true;
    if (current.f) {
        std::string raw;
        for (;;) {
            auto more = read_line(current.f, raw);
            if (!more) return std::unexpected(fmt::format("cannot read log file: {}", more.error()));
            if (!*more) break;
            if (auto ts = line_timestamp(raw)) {
                need_previous = *ts > std::string_view(cutoff);
                break;
            }
        }
        if (std::fseek(current.f, 0, SEEK_SET) != 0) {
            return std::unexpected(fmt::format("cannot rewind log file: {}", os_error(errno)));
        }
    }
    ZipWriter zip;
    if (auto s = zip.start("log.txt"); !s) return std::unexpected(fmt::format("cannot start zip: {}", s.error()));
    std::uint64_t written = 0;
    if (previous.f && need_previous) {
        auto n = filter_log_lines(zip, previous.f, cutoff, 0);
        if (!n) return std::unexpected(fmt::format("cannot read archived log file: {}", n.error()));
        written += *n;
    }
    if (current.f) {
        auto n = filter_log_lines(zip, current.f, cutoff, written);
        if (!n) return std::unexpected(fmt::format("cannot read log file: {}", n.error()));
        written += *n;
    }
    if (written == 0) return std::unexpected(fmt::format("no log entries for the last {} day(s)", days));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    auto name = fmt::format("vqt_logs_{}_{}.zip", format_tm(local, "%Y%m%d_%H%M"), period);
    auto bytes = zip.finish();
    if (!bytes) return std::unexpected(fmt::format("cannot zip log data: {}", bytes.error()));
    return std::pair{std::move(name), std::move(*bytes)};
}

asio::awaitable<bool> publish_with_timeout(mqtt::client::MqttClient client, std::string label, std::string topic,
                                           std::string payload) {
    auto sent = co_await client.publish(topic, std::move(payload), 1, false, timings().publish_bound);
    if (sent) co_return true;
    if (sent.error().kind == mqtt::client::ClientError::Kind::Timeout) {
        VQT_ERROR("{} [LOGS] status=publish_timeout topic={}", label, topic);
    } else {
        VQT_ERROR("{} [LOGS] status=publish_failed topic={} err={}", label, topic, sent.error().describe());
    }
    co_return false;
}

asio::awaitable<void> publish_json(mqtt::client::MqttClient client, std::string label, std::string topic,
                                   nlohmann::json value) {
    const bool sent = co_await publish_with_timeout(std::move(client), std::move(label), std::move(topic), value.dump());
    (void)sent;  // error and closing replies are not retried
}

namespace {
// Built outside the coroutines (GCC 12 rejects string-literal initialisers there).
nlohmann::json error_json(const std::string& text) { return nlohmann::json{{"error", text}}; }
nlohmann::json done_json(std::size_t chunks, const std::string& name, std::size_t size) {
    return nlohmann::json{{"chunks", chunks}, {"name", name}, {"size", size}};
}

asio::awaitable<void> run_upload(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
                                 std::string period) {
    ActiveRequestReset reset;
    const auto done_topic = fmt::format("logs/{}/done", request_id);
    const auto days = parse_period(period);
    if (!days) {
        VQT_WARN("{} [LOGS] status=bad_period period={}", label, period);
        co_await publish_json(client, label, done_topic,
                              error_json(fmt::format("unsupported log period '{}'", period)));
        co_return;
    }
    const std::uint32_t n_days = *days;
    auto job = [n_days, period] { return collect_zipped_logs(n_days, period); };
    auto collected = co_await rt::spawn_blocking(std::move(job));
    if (!collected) {
        VQT_ERROR("{} [LOGS] status=collect_task_failed err={}", label, collected.error().message);
        co_await publish_json(client, label, done_topic, error_json("log collection task failed"));
        co_return;
    }
    if (!*collected) {
        const auto err = collected->error();
        VQT_WARN("{} [LOGS] status=collect_failed err={}", label, err);
        co_await publish_json(client, label, done_topic, error_json(err));
        co_return;
    }
    const std::string name = (*collected)->first;
    const std::string bytes = std::move((*collected)->second);
    std::size_t chunks = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES, ++chunks) {
        auto piece = bytes.substr(offset, CHUNK_BYTES);
        const bool sent =
            co_await publish_with_timeout(client, label, fmt::format("logs/{}/{}", request_id, chunks), std::move(piece));
        if (!sent) co_return;
    }
    co_await publish_json(client, label, done_topic,
                          done_json(chunks, name, bytes.size()));
    VQT_INFO("{} [LOGS] status=fetch_finished request_id={} name={} size={} chunks={}", label, request_id, name,
             bytes.size(), chunks);
}
}  // namespace

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request) {
    std::string period;
    if (request.is_object() && request.contains("period") && request["period"].is_string()) {
        period = request["period"].get<std::string>();
    }
    {
        auto active = ACTIVE_REQUEST().lock();
        if (*active && **active != request_id) {
            VQT_WARN("{} [LOGS] status=rejected_concurrent_request request_id={} active_request_id={}", label,
                     request_id, **active);
            rt::spawn_task("fetch_logs_rejected",
                           publish_json(std::move(client), label, fmt::format("logs/{}/done", request_id),
                                        error_json("another log upload is already in progress")));
            return;
        }
        if (*active) {
            VQT_WARN("{} [LOGS] status=duplicate_request request_id={}", label, request_id);
            return;
        }
        *active = request_id;
    }
    VQT_INFO("{} [LOGS] status=fetch_started request_id={} period={}", label, request_id, period);
    rt::spawn_task("fetch_logs", run_upload(std::move(client), std::move(label), request_id, std::move(period)));
}

}  // namespace vqt::logs_upload
