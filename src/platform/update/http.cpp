/*
 * Fetches one URL into memory with a blocking libcurl transfer, limited to https, plus loopback
 * http when test hooks are compiled in. http_get first passes the URL through check_url, which
 * also initialises curl, then runs the transfer with two callbacks sharing one Transfer record.
 * on_write collects the body and enforces the size limit, while on_progress watches the stop flag
 * and the deadline. A callback can only tell curl to abort, so it notes the reason in the record,
 * and http_get reads that afterwards to choose the error.
 */
#include "platform/update/http.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace vqt::platform::update {

namespace {

// Global initialisation must happen once, before other curl use; call_once makes threads that
// arrive together wait for it.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Uses curl's own URL parser, so the scheme and host checked here are read by the same library
// that performs the transfer. With flags 0 no scheme is guessed, and text without one is an error.
std::expected<UrlParts, std::string> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::unexpected("out of memory");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (auto rc = curl_url_get(u.get(), part, &value, 0); rc != CURLUE_OK)
            return std::unexpected(std::string(curl_url_strerror(rc)));
        *out = value;
        // curl allocated this string, so it is copied first and then released with curl_free.
        curl_free(value);
    }
    return parts;
}

#ifdef VQT_TEST_HOOKS
bool loopback_http(const UrlParts& p) {
    // The whole host must match: "localhost.example.org" is not loopback.
    return p.scheme == "http" && (p.host == "127.0.0.1" || p.host == "localhost");
}
#endif

// Lives on http_get's stack; the callbacks may keep using pointers to it because curl_easy_perform
// returns only when the transfer is over.
struct Transfer {
    const HttpOptions* options = nullptr;
    CURL* curl = nullptr;
    std::vector<std::uint8_t> body;
    bool too_large = false;
    bool timed_out = false;
    bool stopped = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Tested before appending, so the body never exceeds the limit: with max_bytes 1000 and 900
    // bytes held, a chunk of 100 fits and one of 101 aborts. A limit of 0 means none.
    if (t->options->max_bytes != 0 && t->body.size() + n > t->options->max_bytes) {
        t->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->body.insert(t->body.end(), data, data + n);
    if (t->options->on_chunk) {
        curl_off_t length = -1;
        std::optional<std::uint64_t> total;
        // curl gives -1 when the server sent no length; the callback then gets an empty total.
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            total = static_cast<std::uint64_t>(length);
        t->options->on_chunk(n, total);
    }
    return n;
}

// curl also calls this while no data arrives, so a stalled transfer can still be ended. A nonzero
// return aborts it. The stop flag is tested first and wins when the deadline has passed too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->options->stop && t->options->stop->load()) {
        t->stopped = true;
        return 1;
    }
    if (t->options->deadline && std::chrono::steady_clock::now() >= *t->options->deadline) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> check_url(const std::string& url) {
    ensure_curl();
    auto parts = parse_url(url);
    if (!parts) return std::unexpected(parts.error());
    if (parts->scheme == "https") return {};
#ifdef VQT_TEST_HOOKS
    if (loopback_http(*parts)) return {};
#endif
    return std::unexpected(fmt::format("only https URLs are allowed, not {}", parts->scheme));
}

std::expected<std::vector<std::uint8_t>, HttpError> http_get(const std::string& url, const HttpOptions& options) {
    using Kind = HttpError::Kind;
    if (auto ok = check_url(url); !ok) return std::unexpected(HttpError{Kind::failed, ok.error()});
    const char* protocols = "https";
#ifdef VQT_TEST_HOOKS
    if (auto parts = parse_url(url); parts && loopback_http(*parts)) protocols = "http";
#endif

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{Kind::failed, "cannot start an HTTP transfer"});
    Transfer t;
    t.options = &options;
    t.curl = curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects are held to the same protocol, so an https address cannot lead to a plain http
    // one.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Makes a status of 400 or above an error; otherwise the server's error page would be returned
    // as the body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kestrum-updater/" VQT_VERSION);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line neither the deadline nor the stop flag
    // would take effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // Refuses at once when the server announces too large a size; on_write catches a body whose
    // length was not announced.
    if (options.max_bytes != 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return std::move(t.body);
    // The recorded reasons come before curl's own code, which says only that a callback aborted
    // the transfer.
    if (t.timed_out) return std::unexpected(HttpError{Kind::timed_out, "the transfer timed out"});
    if (t.stopped) return std::unexpected(HttpError{Kind::stopped, "the transfer was stopped"});
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(HttpError{Kind::failed, fmt::format("{} is larger than {} bytes", url, options.max_bytes)});
    // curl may leave the buffer empty, in which case the general text for the code is used.
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError{Kind::failed, fmt::format("request to {} failed: {}", url, detail)});
}

}  // namespace vqt::platform::update
