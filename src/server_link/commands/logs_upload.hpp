#pragma once
// The server command "fetch_logs": the log lines of the last N days cut out
// of log.txt and log.1.txt, packed into a deflate ZIP in memory and
// published in 1 MiB chunks, then a closing message.
//
// The period is checked before anything else: a bad one is answered with
// its own error whether or not an upload runs. An upload whose chunk the
// client or the server does not take (the server's Maximum Packet Size is
// below a chunk, a time-out, the link lost) stops there and is answered on
// "logs/{}/done" with {"error": "log upload stopped at chunk N of M: why"}.
// Chunks keep their size of 1 MiB whatever the server's limit: the server
// puts the archive together by chunk number.
//
// ACTIVE_REQUEST (a PoisonMutex over the request id being uploaded) is held
// only to test-and-set or clear it; one upload runs at a time, until its
// closing reply (done or error) is handed to the client: a server that asks
// again as soon as it has that reply is served. The
// collection blocks on file I/O and runs on the blocking pool; the upload
// task publishes through a clone of the application connection's client.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "platform/zip.hpp"

namespace vqt::logs_upload {

inline constexpr std::size_t CHUNK_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_SLICE_BYTES = 134'217'728;

struct Timings {
    std::chrono::milliseconds publish_bound{60'000};
    std::chrono::milliseconds reopen_sleep{50};
    int open_tries = 10;
};
Timings& timings();

// "1d" .. "365d" (optional sign) -> days.
std::optional<std::uint32_t> parse_period(std::string_view period);

// A log time stamp "%Y-%m-%d %H:%M:%S%.3f" at the start of `line`, as its
// 23 characters when valid (they compare in time order as text).
std::optional<std::string_view> line_timestamp(std::string_view line);
// The local time `days` days before `now` (default: now) in the time-stamp form.
std::string cutoff_text(std::uint32_t days, std::chrono::system_clock::time_point now);
std::string cutoff_text(std::uint32_t days);

using ZipWriter = platform::zip::ZipWriter;

// Copies the selected lines of one file (from the first line stamped at or
// after `cutoff` on), each with a line feed; `written` counts earlier files
// against the size limit. Returns the bytes written, or the I/O error text.
std::expected<std::uint64_t, std::string> filter_log_lines(ZipWriter& zip, std::FILE* file,
                                                           std::string_view cutoff, std::uint64_t written);

// (archive name, archive bytes), or the error text. Blocking.
std::expected<std::pair<std::string, std::string>, std::string> collect_zipped_logs(std::uint32_t days,
                                                                                   const std::string& period);

// True when the server acknowledged the publish (QoS 1, no retain) within
// timings().publish_bound; else logs publish_failed or publish_timeout.
asio::awaitable<bool> publish_with_timeout(mqtt::client::MqttClient client, std::string label, std::string topic,
                                           std::string payload);
asio::awaitable<void> publish_json(mqtt::client::MqttClient client, std::string label, std::string topic,
                                   nlohmann::json value);

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request);

}  // namespace vqt::logs_upload
