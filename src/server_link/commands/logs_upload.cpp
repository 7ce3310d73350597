#include "server_link/commands/logs_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/quote.hpp"
#include "config/store.hpp"
#include "logger/logger.hpp"
#include "rt/rt.hpp"
#include "server_link/commands/reply.hpp"

namespace vqt::logs_upload {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::logs_upload";

rt::PoisonMutex<std::optional<std::uint64_t>>& ACTIVE_REQUEST() {
    static rt::PoisonMutex<std::optional<std::uint64_t>> m;
    return m;
}

// Clears ACTIVE_REQUEST when the upload task ends, however it ends, or
// before its closing reply goes out: once the server has that reply the
// upload is over for it, and it may ask for the next one at once.
struct ActiveRequestReset {
    ~ActiveRequestReset() { release(); }
    void release() {
        if (std::exchange(released, true)) return;
        *ACTIVE_REQUEST().lock() = std::nullopt;
    }
    bool released = false;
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

// Reads a log file line by line through a buffer of 8,192 bytes. Lines end
// at line feeds only; every other byte (NUL included) belongs to the line.
class LineReader {
public:
    explicit LineReader(std::FILE* file) : file_(file) {}

    // One line without its line feed and a carriage return before it; false
    // at the end of the file; the error text on a read failure.
    std::expected<bool, std::string> next(std::string& line) {
        line.clear();
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                if (eof_) break;
                len_ = std::fread(buf_, 1, sizeof buf_, file_);
                pos_ = 0;
                if (len_ < sizeof buf_) {
                    if (std::ferror(file_)) return std::unexpected(os_error(errno ? errno : EIO));
                    eof_ = true;
                }
                if (len_ == 0) break;
            }
            any = true;
            const char* start = buf_ + pos_;
            const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            if (lf) {
                line.append(start, static_cast<std::size_t>(lf - start));
                pos_ += static_cast<std::size_t>(lf - start) + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
        if (!any) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

private:
    std::FILE* file_;
    char buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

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
    if (number.empty() || !digits(number)) return std::nullopt;
    // A decimal integer: leading zeros do not count.
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    if (number.size() > 9) return std::nullopt;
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

std::string cutoff_text(std::uint32_t days, std::chrono::system_clock::time_point at) {
    const std::time_t now = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&now, &local);
    // The local wall-clock time as a naive value, minus whole days.
    std::time_t naive = timegm(&local) - static_cast<std::time_t>(days) * 86'400;
    std::tm cut{};
    gmtime_r(&naive, &cut);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    return fmt::format("{}.{:03}", format_tm(cut, "%Y-%m-%d %H:%M:%S"), ms < 0 ? ms + 1000 : ms);
}

std::string cutoff_text(std::uint32_t days) { return cutoff_text(days, std::chrono::system_clock::now()); }

std::expected<std::uint64_t, std::string> filter_log_lines(ZipWriter& zip, std::FILE* file,
                                                           std::string_view cutoff, std::uint64_t written) {
    std::uint64_t count = 0;
    bool selecting = false;
    std::string raw;
    LineReader reader(file);
    for (;;) {
        auto more = reader.next(raw);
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
        LineReader reader(current.f);
        for (;;) {
            auto more = reader.next(raw);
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

namespace {
// The one place an upload's publish that failed is logged: "timeout", or the
// client's description. Counted beyond the first few per connection: a
// server that floods fetch_logs and takes no replies controls their rate.
void log_publish_failure(const std::string& label, const std::string& topic, const std::string& err) {
    if (err == "timeout") {
        VQT_ERROR_REPEATED("logs publish_timeout", label, "{} [LOGS] status=publish_timeout topic={}", label, topic);
    } else {
        VQT_ERROR_REPEATED("logs publish_failed", label, "{} [LOGS] status=publish_failed topic={} err={}", label,
                           topic, err);
    }
}

// One publish of the upload, confirmed by the server; the error text
// ("timed out" or the client's description) once logged.
asio::awaitable<std::expected<void, std::string>> publish_chunk(mqtt::client::MqttClient client, std::string label,
                                                                std::string topic,
                                                                std::string payload) {
    // Sent means the server has it: a large archive goes at the pace of
    // the server's acknowledgements, and a stalled or lost link is noticed.
    auto sent = co_await client.publish_confirmed(topic, std::move(payload), 1, false, timings().publish_bound);
    if (sent) co_return std::expected<void, std::string>{};
    const bool timed_out = sent.error().kind == mqtt::client::ClientError::Kind::Timeout;
    const auto text = timed_out ? std::string("timeout") : sent.error().describe();
    log_publish_failure(label, topic, text);
    co_return std::unexpected(sent.error().describe());
}
}  // namespace

asio::awaitable<bool> publish_with_timeout(mqtt::client::MqttClient client, std::string label, std::string topic,
                                           std::string payload) {
    auto sent = co_await publish_chunk(std::move(client), label, std::move(topic), std::move(payload));
    co_return sent.has_value();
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

// The archive and its chunks are large and short-lived: when the upload
// ends, the allocator gives the freed memory back to the system.
struct ReturnMemory {
    ~ReturnMemory() { rt::return_freed_memory(); }
};

asio::awaitable<void> run_upload(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
                                 std::uint32_t n_days, std::string period) {
    ReturnMemory return_memory;  // declared first: runs after every buffer below is freed
    ActiveRequestReset reset;
    const auto done_topic = fmt::format("logs/{}/done", request_id);
    auto job = [n_days, period] { return collect_zipped_logs(n_days, period); };
    auto collected = co_await rt::spawn_blocking(std::move(job));
    if (!collected) {
        VQT_ERROR_FROM(label, "{} [LOGS] status=collect_task_failed err={}", label, collected.error().message);
        reset.release();
        co_await publish_json(client, label, done_topic, error_json("log collection task failed"));
        co_return;
    }
    if (!*collected) {
        const auto err = collected->error();
        VQT_WARN_FROM(label, "{} [LOGS] status=collect_failed err={}", label, err);
        reset.release();
        co_await publish_json(client, label, done_topic, error_json(err));
        co_return;
    }
    const std::string name = (*collected)->first;
    const std::string bytes = std::move((*collected)->second);
    const std::size_t total = (bytes.size() + CHUNK_BYTES - 1) / CHUNK_BYTES;
    std::size_t chunks = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES, ++chunks) {
        auto piece = bytes.substr(offset, CHUNK_BYTES);
        auto sent = co_await publish_chunk(client, label, fmt::format("logs/{}/{}", request_id, chunks),
                                           std::move(piece));
        if (!sent) {
            // The server would otherwise wait for a closing message that never
            // comes: it hears that the upload stopped, and why (a server whose
            // Maximum Packet Size is below a chunk can never take one).
            reset.release();
            // Made before the co_await (GCC 12 and temporaries inside one).
            auto failure = error_json(fmt::format("log upload stopped at chunk {} of {}: {}", chunks, total,
                                                  sent.error()));
            co_await publish_json(client, label, done_topic, std::move(failure));
            co_return;
        }
    }
    reset.release();
    co_await publish_json(client, label, done_topic,
                          done_json(chunks, name, bytes.size()));
    VQT_INFO_FROM(label, "{} [LOGS] status=fetch_finished request_id={} name={} size={} chunks={}", label, request_id,
                  quote::cut(name), bytes.size(), chunks);
}

// An error reply on "logs/{}/done" for a request refused before any upload
// began, through the reply queue: a burst of these holds no task each.
void reply_error(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id, std::string text) {
    const auto topic = fmt::format("logs/{}/done", request_id);
    command_reply::queue(command_reply::Queued{
        std::move(client), topic, [text = std::move(text)] { return error_json(text).dump(); },
        timings().publish_bound, [label, topic](const std::expected<void, std::string>& sent) {
            if (!sent) log_publish_failure(label, topic, sent.error());
        },
        [label, topic](const std::string& err) { log_publish_failure(label, topic, err); }});
}
}  // namespace

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request) {
    std::string period;
    if (request.is_object() && request.contains("period") && request["period"].is_string()) {
        period = request["period"].get<std::string>();
    }
    // The arguments first: a bad period is answered with its own error,
    // whether or not an upload runs.
    const auto days = parse_period(period);
    if (!days) {
        // The server chooses how often, and the period's text: counted
        // beyond the first few per connection, and cut.
        VQT_WARN_REPEATED("logs bad_period", label, "{} [LOGS] status=bad_period period={}", label,
                          quote::cut(period));
        reply_error(std::move(client), std::move(label), request_id, fmt::format("unsupported log period '{}'", period));
        return;
    }
    {
        auto active = ACTIVE_REQUEST().lock();
        if (*active && **active != request_id) {
            VQT_WARN_REPEATED("logs rejected_concurrent_request", label,
                              "{} [LOGS] status=rejected_concurrent_request request_id={} active_request_id={}",
                              label, request_id, **active);
            reply_error(std::move(client), std::move(label), request_id, "another log upload is already in progress");
            return;
        }
        if (*active) {
            VQT_WARN_REPEATED("logs duplicate_request", label, "{} [LOGS] status=duplicate_request request_id={}",
                              label, request_id);
            return;
        }
        *active = request_id;
    }
    VQT_INFO_FROM(label, "{} [LOGS] status=fetch_started request_id={} period={}", label, request_id,
                  quote::cut(period));
    rt::spawn_task("fetch_logs",
                   run_upload(std::move(client), std::move(label), request_id, *days, std::move(period)));
}

}  // namespace vqt::logs_upload
