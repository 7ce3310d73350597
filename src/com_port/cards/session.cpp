/*
 * Runs the MQTT session of one rack card. The coroutine at the end waits for a usable host, builds
 * the client, starts the serial worker, then polls the event loop and hands events to
 * `CardSession`. Requests go on to the worker's queue, or to the refusal replies when it is full,
 * while status answers drive the delayed reconnect. CONNACKs and connection errors raise
 * `link_generation_`, by which the worker and the reconnect timer recognise what belongs to an
 * earlier connection. A handler that finds the worker's queue closed ends the session.
 */
#include "com_port/cards/session.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "com_port/cards/session_payloads.hpp"
#include "com_port/state.hpp"
#include "config/cache.hpp"
#include "config/types.hpp"
#include "logger/logger.hpp"
#include "rt/runtime.hpp"
#include "server_link/commands/debug_log.hpp"

namespace vqt::com_port::cards::session {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::session";

std::mutex g_queries_mutex;
EngineQueries g_queries;  // guarded by g_queries_mutex

// Starts at 1, so the first token handed out differs from the 0 that `WorkerArgs::session` has by
// default.
std::atomic<std::uint64_t> NEXT_AUTH_SESSION{1};

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a replaced byte takes three bytes in the output, so the text can
    // outgrow it.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool incomplete = false;
        const auto len = utf8::sequence_length(bytes, i, incomplete);
        // Skipping one byte per replacement guarantees progress and resumes at the very next byte:
        // 61 FF 62 becomes 61 EF BF BD 62.
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string qos_text(std::uint8_t qos) {
    switch (qos) {
        case 0: return "AtMostOnce";
        case 1: return "AtLeastOnce";
        default: return "ExactlyOnce";
    }
}

std::string event_text(const mqtt::client::Event& e) {
    // There is no catch-all overload, so a new kind of event does not compile until it is given a
    // text here.
    struct V {
        std::string operator()(const mqtt::client::ConnAck&) const { return "Incoming(ConnAck)"; }
        std::string operator()(const mqtt::client::Publish& p) const {
            return fmt::format("Incoming(Publish(topic={}))", lossy(p.topic));
        }
        std::string operator()(const mqtt::client::PubAck& a) const {
            return fmt::format("Incoming(PubAck({}))", a.message_id);
        }
        std::string operator()(const mqtt::client::PingResp&) const { return "Incoming(PingResp)"; }
        std::string operator()(const mqtt::client::OutgoingDisconnect&) const { return "Outgoing(Disconnect)"; }
    };
    return std::visit(V{}, e);
}

// Publishes a link report that the client's queue refused at CONNACK, waiting for room.
asio::awaitable<void> deferred_link_report(mqtt::client::MqttClient client, std::string report, std::string label) {
    auto sent = co_await client.publish(std::string(LINK_REPORT_TOPIC), std::move(report), 1, false);
    if (sent) {
        VQT_INFO_FROM(label, "{} [MQTT] status=link_report_sent deferred=true", label);
    } else {
        VQT_ERROR_FROM(label, "{} [MQTT] status=link_report_failed err={}", label, sent.error().describe());
    }
}

}  // namespace

// The waits in the session loop read this object afresh, so a changed value takes effect from the
// next wait on.
Timings& timings() {
    static Timings t;
    return t;
}

void set_engine_queries(EngineQueries queries) {
    std::lock_guard lock(g_queries_mutex);
    g_queries = std::move(queries);
}

// The callback is copied under the lock and called after it is released. A slow callback therefore
// does not hold up other sessions, and one that calls `set_engine_queries` does not deadlock. With
// no callback installed the answer is false.
bool local_is_active(const std::string& rack_id) {
    std::function<bool(const std::string&)> f;
    {
        std::lock_guard lock(g_queries_mutex);
        f = g_queries.is_active;
    }
    return f && f(rack_id);
}

// Same copy-then-call pattern as `local_is_active`. False, also given when no callback is
// installed, means that `on_connack` does not wait for a status answer.
bool local_confirms_cards(const std::string& rack_id) {
    std::function<bool(const std::string&)> f;
    {
        std::lock_guard lock(g_queries_mutex);
        f = g_queries.confirms_cards;
    }
    return f && f(rack_id);
}

bool ClientCell::set(mqtt::client::MqttClient client) {
    std::lock_guard lock(mutex_);
    // The first client stays for the life of the cell; a later one is turned away with false and
    // not stored.
    if (client_) return false;
    client_ = std::move(client);
    return true;
}

std::optional<mqtt::client::MqttClient> ClientCell::get() const {
    std::lock_guard lock(mutex_);
    return client_;
}

std::uint64_t next_auth_session() { return NEXT_AUTH_SESSION.fetch_add(1); }

// Makes one attempt without waiting, because it is called from the event handlers and the event
// loop is not polled while they run. On false the caller decides what follows: `on_connack` hands
// the report to a waiting task, `on_ping_resp` leaves it to the next ping response.
bool try_publish_link_report(mqtt::client::MqttClient& client, const std::string& iccid, std::uint16_t slot,
                             const std::string& rack_id, const std::string& label, const std::string& success,
                             const std::string& failure) {
    auto report = link_report(iccid, slot, rack_id, local_is_active(rack_id));
    auto queued = client.try_publish(std::string(LINK_REPORT_TOPIC), std::move(report), 1, false);
    if (queued) {
        VQT_INFO_FROM(label, "{} [MQTT] status={}", label, success);
        return true;
    }
    VQT_WARN_FROM(label, "{} [MQTT] status={} err={}", label, failure, queued.error().describe());
    return false;
}

// ---- CardSession ------------------------------------------------------------------

CardSession::CardSession(std::string card_number, std::string iccid, std::string rack_id, std::uint16_t slot,
                         mqtt::client::MqttClient client, std::shared_ptr<std::atomic<bool>> online)
    : card_number_(std::move(card_number)),
      iccid_(std::move(iccid)),
      rack_id_(std::move(rack_id)),
      slot_(slot),
      label_(session_label(card_number_)),
      client_(std::move(client)),
      online_(std::move(online)) {}

void CardSession::start_worker(std::uint64_t session, transport::SharedPort port) {
    // `link_generation_` and `busy_` are passed as shared pointers, so the worker sees the
    // session's later increments and the session sees when the worker is busy.
    auto [jobs, worker] = spawn_serial_worker(
        WorkerArgs{iccid_, card_number_, slot_, session, std::move(port), client_, link_generation_, busy_, label_});
    jobs_ = std::move(jobs);
    worker_ = std::move(worker);
}

// False only when the worker's queue is closed. It is used here for `LinkReset` jobs, which are
// queued without a bound; requests call `send_job` directly because they must tell full from
// closed.
bool CardSession::enqueue(CardJob job) {
    if (send_job(jobs_, std::move(job)) != JobPush::closed) return true;
    VQT_ERROR_FROM(label_, "{} [MQTT] status=serial_worker_died", label_);
    return false;
}

void CardSession::on_poll_ok() {
    // Only the first successful poll after a start or a connection error passes this point, so the
    // transition is logged once per connection.
    if (connected_) return;
    connected_ = true;
    if (!backoff_.connected_since) backoff_.mark_connected();
    VQT_INFO_FROM(label_, "{} [MQTT] state=OFFLINE->ONLINE cause=eventloop_poll_ok", label_);
}

bool CardSession::on_connack() {
    // Raised before the reset is queued. Requests still ahead of the reset then no longer match
    // and are dropped instead of reaching the port: with 6 raised to 7, those stamped 6 are
    // discarded. The reply of a request already running is dropped by the same comparison.
    link_generation_->fetch_add(1);
    if (!enqueue(CardJob{CardJob::LinkReset{}})) return false;
    // A rack that confirms its cards shows the card as unconfirmed until a status answer arrives;
    // for other racks an old problem is cleared at once.
    awaiting_status_ = local_confirms_cards(rack_id_);
    state::set_rack_card_problem(iccid_, awaiting_status_ ? std::optional<std::string>(std::string(UNCONFIRMED))
                                                          : std::nullopt);
    state::set_rack_card_state(iccid_, true, false);
    if (!try_publish_link_report(client_, iccid_, slot_, rack_id_, label_,
                                 fmt::format("link_report_sent slot={} iccid={}", slot_, iccid_),
                                 "link_report_deferred reason=request_channel_full")) {
        // Built again because the first report was moved into the failed attempt. Waiting for room
        // is left to a separate task, since waiting here would stop the polling that makes room.
        auto report = link_report(iccid_, slot_, rack_id_, local_is_active(rack_id_));
        rt::spawn_task("rack_card_link_report", deferred_link_report(client_, std::move(report), label_));
    }
    online_->store(true);
    return true;
}

bool CardSession::on_publish(const mqtt::client::Publish& publish) {
    // The topic is the server's text: cut in log lines.
    const std::string topic = quote::cut(lossy(publish.topic));
    // Classified by the raw topic, not by the shortened copy made for the log.
    const Topic kind = classify_topic(publish.topic);
    // Every kind of publish is written at the server's ordinary pace and
    // counted beyond it, requests included (a flood of them is refused by the
    // queue, but each would still write its line).
    VQT_INFO_REPEATED("command", label_, "{} [MQTT] event=command topic={} bytes={} qos={}", label_, topic,
                      publish.payload.size(), qos_text(publish.qos));
    VQT_DEBUG_FROM(label_, "{} [MQTT] rx pkid={} server_ts={} rack={} slot={}", label_, publish.pkid,
                   debug_log::server_timestamp(publish), rack_id_, slot_);
    VQT_TRACE_FROM(label_, "{} [MQTT] command_text={}", label_, lossy(publish.payload));
    switch (kind) {
        case Topic::status: {
            // Served or refused, an answer has come, so ping responses stop repeating the link
            // report.
            awaiting_status_ = false;
            auto refused = mqtt::topics::card_status(publish.payload);
            // An empty result means served; otherwise it holds the server's reason, which becomes
            // the card's problem text.
            if (!refused) {
                answers_.served();
                state::set_rack_card_problem(iccid_, std::nullopt);
                VQT_INFO_REPEATED("status served", label_, "{} [MQTT] status=served slot={}", label_, slot_);
            } else {
                // Also arms the delayed reconnect; the value returned is used only for the log
                // line.
                const auto delay = answers_.refused();
                state::set_rack_card_problem(iccid_, *refused);
                // The reason is the server's text: cut in the line, never a kind of its own.
                VQT_WARN_REPEATED("status not_served", label_,
                                  "{} [MQTT] status=not_served reason={} slot={} retry_secs={}", label_,
                                  quote::cut(*refused), slot_, delay);
            }
            return true;
        }
        case Topic::request: {
            // The request is stamped with the generation and link of its arrival. The worker
            // compares the generation before running it and again before replying, and binds the
            // reply to the link.
            const auto pushed = send_job(
                jobs_, CardJob{CardJob::Request{publish.topic, publish.payload, link_generation_->load(), publish.link}});
            // A closed queue means the worker has ended and cannot serve further requests, so the
            // session ends as well. A full queue is no reason to end it.
            if (pushed == JobPush::closed) {
                VQT_ERROR_FROM(label_, "{} [MQTT] status=serial_worker_died", label_);
                return false;
            }
            if (pushed == JobPush::queued) return true;
            // Full: answered at once, not behind the queue; unless the answers
            // of a flood still wait for room in the client's queue in such
            // numbers that this one is not taken. The first few of each are
            // logged, the rest counted in the log's summary of the kind.
            auto reply_topic = mqtt::topics::request_to_response_topic(publish.topic);
            // `refused_` counts all requests that found the queue full, `unanswered_` those among
            // them whose reply was not taken either. Three refusals with one reply not taken add 3
            // and 1.
            ++refused_;
            const bool answered = queue_full_.add(reply_topic, publish.link);
            if (!answered) ++unanswered_;
            if (answered)
                VQT_WARN_REPEATED("request_refused", label_,
                                  "{} [MQTT] status=request_refused reason={} topic={} refused={} unanswered={}",
                                  label_, QUEUE_FULL, quote::cut(reply_topic), refused_, unanswered_);
            else
                VQT_WARN_REPEATED("request_unanswered", label_,
                                  "{} [MQTT] status=request_unanswered reason={} topic={} refused={} unanswered={}",
                                  label_, QUEUE_FULL, quote::cut(reply_topic), refused_, unanswered_);
            return true;
        }
        case Topic::other: break;
    }
    // An unknown topic is only logged; returning true keeps the session running.
    VQT_WARN_REPEATED("unknown_topic", label_, "{} [MQTT] status=ignored reason=unknown_topic topic={}", label_,
                      topic);
    return true;
}

void CardSession::on_ping_resp() {
    // The worker sets `busy_` while a request runs. A ping response in that time leaves the card's
    // state alone, so the card is not marked idle in the middle of a request.
    if (!busy_->load()) {
        state::set_rack_card_state(iccid_, true, false);
        VQT_DEBUG_FROM(label_, "{} [MQTT] event=ping_resp status=idle", label_);
    }
    // The report goes out again with every ping response until a status answer arrives. The result
    // is ignored because the next ping response tries again.
    if (awaiting_status_) {
        try_publish_link_report(client_, iccid_, slot_, rack_id_, label_, "link_report_repeated reason=no_status_answer",
                                "link_report_repeat_failed");
    }
}

// Returns how long to wait before polling again, or nullopt when the worker is gone and the
// session must end.
std::optional<std::chrono::milliseconds> CardSession::on_connection_error(const mqtt::client::ConnectionError& error) {
    // Read before `connected_` is cleared, so the log can tell a lost connection from a failed
    // attempt to connect.
    const char* transition = connected_ ? "ONLINE->OFFLINE" : "OFFLINE";
    connected_ = false;
    online_->store(false);
    // Raised here as well as at CONNACK: a loss at 5 makes it 6 and the new connection 7. Requests
    // stamped 5 are thus already stale while the session is offline, and a reconnect armed at 5 no
    // longer fires.
    link_generation_->fetch_add(1);
    if (!enqueue(CardJob{CardJob::LinkReset{}})) return std::nullopt;
    state::set_rack_card_state(iccid_, false, false);
    // Millisecond jitter: sessions that lose the broker together come back
    // spread over the whole band; the log line keeps whole seconds.
    const auto delay = backoff_.failed_delay();
    mqtt::client::log_connection_failure(label_, "MQTT", transition, error, backoff::Backoff::whole_seconds(delay));
    return delay;
}

// ---- the task -----------------------------------------------------------------------

asio::awaitable<void> rack_card_mqtt_loop(std::string card_number, std::string iccid, std::string rack_id,
                                          std::uint16_t slot, transport::SharedPort port,
                                          std::shared_ptr<ClientCell> client_cell,
                                          std::shared_ptr<std::atomic<bool>> online) {
    // Taken once per task and not per connection, so the lease token stays the same across
    // reconnects.
    const std::uint64_t session_no = next_auth_session();
    const std::string label = session_label(card_number);

    std::pair<std::string, std::uint16_t> address;
    for (;;) {
        // The host is read from the cache again on each round, so a corrected setting is picked up
        // without restarting the task.
        auto split = config::types::split_host_to_parts(
            config::cache::get_from_cache(config::cache::CacheSection::Server, "host"));
        if (split) {
            address = std::move(*split);
            break;
        }
        VQT_WARN_FROM(label, "{} [MQTT] phase=config status=waiting reason=invalid_host err={} retry_secs={}", label,
                      split.error(), timings().host_retry.count());
        co_await rt::sleep_for(timings().host_retry);
    }
    VQT_INFO_FROM(label, "{} [MQTT] phase=connect_attempt status=initialized host={}:{} slot={}", label, address.first,
                  address.second, slot);

    auto [client, loop] = mqtt::client::build_mqtt_client(card_number, address.first, address.second);
    // The client is put in the cell before the first poll, so holders of the cell can get it while
    // the connection is still being made.
    client_cell->set(client);
    // The session is destroyed before the event loop (declared after it):
    // its worker is aborted first, then the connection closes.
    CardSession session(card_number, iccid, rack_id, slot, client, std::move(online));
    // Must come before the first poll: a CONNACK or a connection error queues a `LinkReset` at
    // once, and a closed queue would end the session.
    session.start_worker(session_no, std::move(port));

    for (;;) {
        // The handlers called below never suspend, so after an event the loop soon returns here;
        // its one pause is the delay after a connection error.
        auto polled = co_await loop.poll();
        if (polled) {
            session.on_poll_ok();
            const auto& event = *polled;
            if (std::holds_alternative<mqtt::client::ConnAck>(event)) {
                if (!session.on_connack()) co_return;
            } else if (const auto* p = std::get_if<mqtt::client::Publish>(&event)) {
                if (!session.on_publish(*p)) co_return;
            } else if (std::holds_alternative<mqtt::client::PingResp>(event)) {
                session.on_ping_resp();
            } else {
                VQT_DEBUG_FROM(label, "{} [MQTT] event=other detail={}", label, event_text(event));
            }
            continue;
        }
        auto delay = session.on_connection_error(polled.error());
        if (!delay) co_return;
        // The delay counts milliseconds, so it is scaled to `timings().second`. Multiplying comes
        // first because dividing the count alone would cut 1500 to 1 and lose the jitter.
        co_await rt::sleep_for(timings().second * delay->count() / 1000);
    }
}

}  // namespace vqt::com_port::cards::session
