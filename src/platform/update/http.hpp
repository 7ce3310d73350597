#pragma once
// One HTTPS GET into memory, with libcurl (system root certificates, peer and
// host verified). A connect time-out and a low-speed limit bound a stalled
// transfer; a long transfer is bounded only by the caller's deadline or stop
// flag, which really abort it (curl's progress callback ends the transfer).
// Only https URLs are fetched, redirects included; test builds also accept
// plain http to 127.0.0.1 or localhost.
//
// Thread safety: http_get blocks the calling thread for the whole transfer
// (call it on the blocking pool); concurrent calls are independent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vqt::platform::update {

struct HttpOptions {
    std::chrono::seconds connect_timeout{30};
    long low_speed_limit_bytes = 1;               // below this many bytes per second ...
    std::chrono::seconds low_speed_time{30};      // ... for this long, the transfer fails
    std::size_t max_bytes = 0;                    // 0: no size limit
    std::optional<std::chrono::steady_clock::time_point> deadline;  // the transfer is aborted when it passes
    const std::atomic<bool>* stop = nullptr;      // the transfer is aborted when this becomes true
    // Called after each received chunk with its length and the total length
    // when the server sent one.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct HttpError {
    enum class Kind : unsigned char { failed, timed_out, stopped };
    Kind kind = Kind::failed;
    std::string message;
};

// Checks that `url` parses and is a URL this build fetches; the error text says why not.
std::expected<void, std::string> check_url(const std::string& url);

std::expected<std::vector<std::uint8_t>, HttpError> http_get(const std::string& url, const HttpOptions& options);

}  // namespace vqt::platform::update
