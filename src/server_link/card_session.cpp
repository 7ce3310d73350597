/*
 * Serves one smart card over its own MQTT link. ensure_connection claims the card's place in the
 * pool and spawns CardSession::run, which reads the ICCID, then polls the link and passes events
 * to the handlers; on_request turns a request into card operations and queues the reply. Requests
 * are awaited inside the loop, so a session works on one at a time. Between them, auth_pending_
 * tells whether the next start must reset the card, and reset_generation_ whether a cached reply
 * still holds. A session whose pool entry is gone counts as retired and ends.
 */
#include "server_link/card_session.hpp"

#include "server_link/served_client.hpp"

#include <algorithm>
#include <mutex>

#include "apdu_sniffer/apdu_sniffer.hpp"
#include "config/cache.hpp"
#include "config/cards.hpp"
#include "config/store.hpp"
#include "config/types.hpp"
#include "ui_state/global_app_handle.hpp"
#include "mqtt/activity.hpp"
#include "server_link/teardown.hpp"
#include "platform/pcsc.hpp"
#include "rt/runtime.hpp"
#include "ui_state/shutdown_state.hpp"
#include "smart_card/protocol.hpp"
#include "base/quote.hpp"

namespace vqt::mqtt::card_session {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::card_session";

namespace pcsc = platform::pcsc;
using smart_card::ProcessingCard;
using smart_card::card::ApduError;
using smart_card::card::ManagedCard;

// Sent in place of the card's own status word when an exchange gives no usable answer: four hex
// characters, two bytes.
constexpr std::string_view ERROR_SW = "6F00";

std::mutex g_rack_mutex;
std::function<void(const std::string&)> g_abort_rack_card_session;  // guarded by g_rack_mutex

// Copies the step under the mutex and calls it after the release, so the step may itself call
// set_abort_rack_card_session without a deadlock.
void abort_rack_card_session(const std::string& card_number) {
    std::function<void(const std::string&)> step;
    {
        std::lock_guard lock(g_rack_mutex);
        step = g_abort_rack_card_session;
    }
    if (step) step(card_number);
}

std::string or_unknown(const std::optional<std::string>& v) { return v ? *v : std::string("unknown"); }

// The visitor has no catch-all, so a new event type does not compile until it gets a name here.
std::string_view event_name(const client::Event& e) {
    struct V {
        std::string_view operator()(const client::ConnAck&) const { return "ConnAck"; }
        std::string_view operator()(const client::Publish&) const { return "Publish"; }
        std::string_view operator()(const client::PubAck&) const { return "PubAck"; }
        std::string_view operator()(const client::PingResp&) const { return "PingResp"; }
        std::string_view operator()(const client::OutgoingDisconnect&) const { return "Outgoing(Disconnect)"; }
    };
    return std::visit(V{}, e);
}

// PC/SC errors of a handle that was never reached: the APDU did not get to the card.
bool undelivered(std::uint32_t code) {
    switch (code) {
        case pcsc::code::INVALID_HANDLE:
        case pcsc::code::NO_SMARTCARD:
        case pcsc::code::READER_UNAVAILABLE:
        case pcsc::code::NO_SERVICE:
        case pcsc::code::SERVICE_STOPPED:
        case pcsc::code::UNRESPONSIVE_CARD:
        case pcsc::code::UNPOWERED_CARD:
        case pcsc::code::RESET_CARD: return true;
        // An unlisted code counts as possibly delivered. exchange then sets auth_pending_, which
        // costs at worst an extra card reset at the next start.
        default: return false;
    }
}

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

// An empty function switches the step off.
void set_abort_rack_card_session(std::function<void(const std::string&)> step) {
    std::lock_guard lock(g_rack_mutex);
    g_abort_rack_card_session = std::move(step);
}

// ---- pool ---------------------------------------------------------------------

bool still_pooled(std::uint64_t session_id) {
    // try_lock because the callers include plain functions that cannot wait. A busy pool answers
    // true: a wrong "gone" would end a live session, while a wrong "still there" is put right at a
    // later check.
    auto& pool = smart_card::TASK_POOL();
    auto guard = pool.mutex.try_lock();
    if (!guard) return true;
    return std::any_of(pool.entries.begin(), pool.entries.end(),
                       [&](const ProcessingCard& e) { return e.session_id == session_id; });
}

// The caller must hold the pool lock. Returns true when the place is free for a new entry. A
// running task on the same reader keeps its place (false); a finished task, or one on another
// reader, is taken out and replaced.
bool take_over_pool_entry(std::vector<ProcessingCard>& entries, const std::string& reader,
                          const std::string& client_id) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ProcessingCard& e) { return e.client_id == client_id; });
    if (it == entries.end()) return true;
    // Read once, so that the decision and the logged reason agree even if the task ends in
    // between.
    const bool finished = it->task.is_finished();
    if (it->reader && *it->reader == reader && !finished) {
        VQT_INFO("[CONN] phase=ensure_connection status=skip_existing reader={} client_id={}", reader, client_id);
        return false;
    }
    // Moved out before the erase, which would otherwise destroy the task and client the teardown
    // still needs.
    ProcessingCard old = std::move(*it);
    entries.erase(it);
    apdu_sniffer::forget(client_id);
    VQT_WARN("[CONN] phase=ensure_connection status=replacing_stale reader={} client_id={} reason={}", reader,
             client_id, finished ? "task_finished" : "reader_changed");
    std::vector<ProcessingCard> one;
    one.push_back(std::move(old));
    // Spawned because the caller holds the pool lock, which must not be kept while an old
    // connection closes.
    teardown::spawn_shutdown_connections(std::move(one), "stale_entry_replaced");
    return true;
}

void log_task_pool(const std::vector<ProcessingCard>& entries) {
    VQT_INFO("MQTT task registered in TASK_POOL. Current size: {}", entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        VQT_DEBUG("TASK_POOL: [{}] Client ID: {}, Reader: {}, ATR: {}", i, e.client_id.empty() ? "unknown" : e.client_id,
                  or_unknown(e.reader), or_unknown(e.atr));
    }
}

// Takes over the card handle. The early returns pass it to release(), and the path that succeeds
// moves it into the session; a new early return has to release it as well.
asio::awaitable<void> ensure_connection(std::string reader, std::string card_number, std::string atr,
                                        ManagedCard card) {
    VQT_INFO("[CONN] phase=ensure_connection status=start reader={} client_id={} atr_len={}", reader, card_number,
             atr.size());
    if (card_number.empty()) {
        VQT_WARN("Reader: {}. ClientID is empty. Cannot ensure connection.", quote::c_string(reader));
        std::move(card).release();
        co_return;
    }
    auto& pool = smart_card::TASK_POOL();
    // Held to the end of the function, so no other holder of the lock can see the old entry gone
    // and the new one not yet there.
    auto guard = co_await pool.mutex.lock();
    if (shutdown::in_progress()) {
        VQT_INFO("[CONN] phase=ensure_connection status=skip_shutdown reader={} client_id={}", reader, card_number);
        std::move(card).release();
        co_return;
    }
    // Resolved before the old entry is touched, so an invalid host leaves an existing connection
    // running.
    const auto address = config::types::split_host_to_parts(
        config::cache::get_from_cache(config::cache::CacheSection::Server, "host"));
    if (!address) {
        VQT_ERROR("[CONN] phase=ensure_connection status=failed reason=invalid_host reader={} client_id={} err={}",
                  reader, card_number, address.error());
        std::move(card).release();
        co_return;
    }
    if (!take_over_pool_entry(pool.entries, reader, card_number)) {
        std::move(card).release();
        co_return;
    }
    // Comes after the place is won and before the new client is built with the same id. The step
    // runs with the pool lock held, so it must not wait for that lock.
    abort_rack_card_session(card_number);
    const auto& [host, port] = *address;
    VQT_INFO("[CONN] phase=connect_attempt status=initialized reader={} client_id={} host={}:{}", reader,
             card_number, host, port);
    auto [client, loop] = client::build_mqtt_client(card_number, host, port);
    const std::uint64_t session_id = smart_card::next_session_id();
    // Has to be set before the card is moved into the session.
    card.set_session_id(session_id);
    auto session = std::make_shared<CardSession>(card_number, session_id, reader, atr, std::move(card), client);
    // The task may start before its entry is pushed. A still_pooled() asked that early fails to
    // get the lock held here and answers true, so the new session does not take itself for
    // retired.
    auto task = rt::spawn_task("card_session:" + card_number, CardSession::run(std::move(session), std::move(loop)));
    pool.entries.push_back(ProcessingCard{card_number, reader, atr, std::make_shared<server_link::MqttServedClient>(client),
                                          std::move(task), session_id});
    log_task_pool(pool.entries);
}

// ---- session --------------------------------------------------------------------

CardSession::CardSession(std::string client_id, std::uint64_t session_id, std::string reader_name, std::string atr,
                         ManagedCard card, client::MqttClient client)
    : card_(std::move(card)),
      client_id_(std::move(client_id)),
      atr_(std::move(atr)),
      label_(fmt::format("{} |", client_id_)),
      last_activity_(std::chrono::steady_clock::now()),
      reader_name_(std::move(reader_name)),
      client_(std::move(client)),
      session_id_(session_id),
      status_answers_(client_, connack_count_, label_,
                      {not_served_disconnect_, [session_id] { return card_session::still_pooled(session_id); }}) {}

bool CardSession::still_pooled() const { return card_session::still_pooled(session_id_); }

// `authentication` has three states: true during an exchange, false when idle, and nullopt when
// the event says nothing about it, as on a change of the link.
void CardSession::emit(bool online, std::optional<bool> authentication) const {
    global_app_handle::card_emit_event("global-cards-sync", iccid_, reader_name_, "PRESENT", client_id_, online,
                                       authentication);
}

// Any protocol other than T1, including none at all, is named T0.
std::string CardSession::protocol_name() const {
    return card_.protocol() == pcsc::PROTOCOL_T1 ? "T1" : "T0";
}

// Static with a shared_ptr so that the coroutine frame owns the session while it runs; a member
// coroutine would hold just a bare `this`.
asio::awaitable<void> CardSession::run(std::shared_ptr<CardSession> self, client::EventLoop loop) {
    CardSession& s = *self;
    // Read before the first poll, so no connection is attempted for a card whose ICCID cannot be
    // read.
    auto iccid = co_await s.card_.get_iccid();
    if (!iccid) {
        VQT_ERROR_FROM(s.label_, "{} [CONN] phase=init status=aborted reason=iccid_resolve_failed err={}", s.label_,
                       iccid.error().message());
        s.emit(false, std::nullopt);
        {
            auto& pool = smart_card::TASK_POOL();
            auto guard = co_await pool.mutex.lock();
            // Matched by session id, not by client id: a newer session for the same card may hold
            // the place by now, and its entry must stay.
            auto it = std::find_if(pool.entries.begin(), pool.entries.end(),
                                   [&](const ProcessingCard& e) { return e.session_id == s.session_id_; });
            if (it != pool.entries.end()) {
                pool.entries.erase(it);
                VQT_INFO_FROM(s.label_, "{} [CONN] phase=init status=pool_entry_dropped reason=iccid_resolve_failed",
                              s.label_);
            }
        }
        // Runs after the inner block has dropped the entry and released the pool lock.
        co_await teardown::connect_pending_rack_cards();
        co_return;
    }
    VQT_INFO_FROM(s.label_, "{} [CONN] phase=init status=iccid_resolved", s.label_);
    s.iccid_ = *iccid;
    VQT_INFO_FROM(s.label_, "{} [CONN] phase=eventloop status=started reader={} iccid={}", s.label_, s.reader_name_,
                  s.iccid_);

    for (;;) {
        auto polled = co_await loop.poll();
        // Handled before the online switch below, since an unsent disconnect is a successful poll
        // although no link is up.
        if (const auto* out = polled ? std::get_if<client::OutgoingDisconnect>(&*polled) : nullptr;
            out && !out->sent) {
            // Asked for while no link was up: nothing went out.
            if (s.not_served_disconnect_->exchange(false)) {
                VQT_DEBUG_FROM(s.label_, "{} [CONN] event=disconnect_done reason=not_served link=down", s.label_);
                continue;
            }
            VQT_INFO_FROM(s.label_, "{} [CONN] phase=shutdown status=closed_offline", s.label_);
            co_return;
        }
        if (polled) {
            if (!s.online_) {
                s.online_ = true;
                // Marks the time unless one is already noted, so an earlier mark is not
                // overwritten.
                if (!s.backoff_.connected_since) s.backoff_.mark_connected();
                // A retired session stays silent, as its card may already belong to a successor.
                if (s.still_pooled()) s.emit(true, std::nullopt);
                VQT_INFO_FROM(s.label_, "{} [CONN] state=OFFLINE->ONLINE cause=eventloop_poll_ok", s.label_);
            }
            const auto& event = *polled;
            VQT_TRACE_FROM(s.label_, "{} Notification: {}", s.label_, event_name(event));
            if (std::holds_alternative<client::ConnAck>(event)) {
                s.on_connack();
            } else if (std::holds_alternative<client::PingResp>(event)) {
                s.on_ping_resp();
            } else if (const auto* p = std::get_if<client::Publish>(&event)) {
                if (p->topic == "status") {
                    s.on_status(p->payload);
                } else {
                    // Awaited here, so the next poll starts after the reply has been queued. That
                    // order lets the session's state change without a lock between requests.
                    co_await s.on_request(*p);
                }
            } else if (std::holds_alternative<client::OutgoingDisconnect>(event)) {
                // The flag tells two disconnects apart: one made because the server does not serve
                // the card, after which the session goes on and reconnects, and one from a
                // teardown, which ends it. exchange(false) uses the flag up, so the next
                // disconnect is judged anew.
                if (s.not_served_disconnect_->exchange(false)) {
                    VQT_DEBUG_FROM(s.label_, "{} [CONN] event=disconnect_sent reason=not_served", s.label_);
                } else {
                    VQT_INFO_FROM(s.label_, "{} [CONN] phase=shutdown status=disconnect_sent", s.label_);
                    co_return;
                }
            }
            continue;
        }
        const auto& error = polled.error();
        // The pool is asked before anything is reported, so a retired session does not show its
        // card as offline over a successor's state.
        if (!s.still_pooled()) {
            VQT_INFO_FROM(s.label_, "{} [CONN] phase=shutdown status=retired err={}", s.label_, error.description);
            co_return;
        }
        s.emit(false, std::nullopt);
        const bool was_online = s.online_;
        s.online_ = false;
        // The count moves on a failed poll as well as on a ConnAck: connected at 1, lost at 2,
        // connected again at 3. Whoever kept an earlier value can tell that the link has changed.
        s.connack_count_->fetch_add(1);
        // The rest is scaled by timings().second: a count of 4000 waits four of those units, so a
        // shorter unit shortens the waits while the log still shows the unscaled delay.
        const auto delay = s.backoff_.failed_delay();
        client::log_connection_failure(s.label_, "CONN", was_online ? "ONLINE->OFFLINE" : "OFFLINE", error,
                                       backoff::Backoff::whole_seconds(delay));
        // Cut short by a disconnect asked for meanwhile (the teardown).
        co_await loop.rest(timings().second * delay.count() / 1000);
        // A teardown may have removed the entry during the rest; leaving here avoids another
        // connection attempt.
        if (!s.still_pooled()) co_return;
    }
}

void CardSession::on_connack() {
    // A request repeated after a reconnect is therefore run on the card again, not answered from
    // the cache.
    cached_reply_.reset();
    connack_count_->fetch_add(1);
    // Asks the server whether it serves this card. The answer arrives as a publish on "status" and
    // ends up in on_status; a question that cannot be queued is logged and not repeated here.
    if (auto r = client_.try_publish("status", "{}", 1, false); !r)
        VQT_WARN_FROM(label_, "{} [CONN] status=status_question_failed err={}", label_, r.error().describe());
    VQT_DEBUG_FROM(label_, "{} [CONN] event=CONNACK status=received", label_);
}

void CardSession::on_status(const std::string& payload) {
    // Holds the reason for a refusal, so an empty optional means that the card is served.
    auto refused = topics::card_status(payload);
    if (!refused) {
        status_answers_.served();
        global_app_handle::set_card_problem(client_id_, std::nullopt);
        VQT_INFO_REPEATED("status served", label_, "{} [CONN] status=served", label_);
        return;
    }
    const auto delay = status_answers_.refused();
    // The reason is the server's text: cut in the line, never a kind of its own.
    VQT_WARN_REPEATED("status not_served", label_, "{} [CONN] status=not_served reason={} retry_secs={}", label_,
                      quote::cut(*refused), delay);
    global_app_handle::set_card_problem(client_id_, *refused);
}

// Uses ping answers as its clock, so no timer is needed. With idle_clear at 60 s and the last
// request at 0 s, a ping at 40 s does nothing and one at 70 s clears the busy state. auth_pending_
// is left alone, so the next start still resets the card.
void CardSession::on_ping_resp() {
    VQT_DEBUG_FROM(label_, "{} Ping response received from the server.", label_);
    if (std::chrono::steady_clock::now() - last_activity_ < timings().idle_clear) return;
    if (authenticating_) {
        VQT_DEBUG_FROM(label_, "{} [CONN] event=ping_resp status=idle action=clear_busy", label_);
        authenticating_ = false;
    }
    if (still_pooled()) emit(true, false);
}

// ---- requests -------------------------------------------------------------------

std::optional<ReaderRequest> read_request(std::string_view payload, std::string_view label) {
    // Two kinds of bad input are told apart: broken JSON or a missing `finish` gives nullopt and
    // no reply at all, while a missing payload gives Kind::no_payload, which is answered with an
    // error status.
    auto parsed = topics::parse_payload(payload);
    if (!parsed) {
        VQT_ERROR_REPEATED("parsing JSON payload issue", label, "{} parsing JSON payload issue: {}", label,
                           parsed.error());
        return std::nullopt;
    }
    const nlohmann::json& request = *parsed;
    VQT_TRACE_FROM(label, "Parsed JSON payload: {}", request.dump());
    // A payload that is valid JSON but no object takes the same path as a missing member.
    auto finish = request.is_object() ? request.find("finish") : request.end();
    if (finish == request.end() || !finish->is_boolean()) {
        VQT_ERROR_REPEATED("no finish parameter", label, "{} Finish parameter not found or is not a boolean",
                           label);
        return std::nullopt;
    }
    ReaderRequest out;
    VQT_DEBUG_FROM(label, "{} Finish parameter: {}", label, finish->get<bool>());
    out.protocol = CardSession::requested_protocol(request, label);
    // `finish` wins over a payload. With it false, "" means start, "00A4" means apdu, and an
    // absent or non-string payload means no_payload.
    if (finish->get<bool>()) {
        out.kind = ReaderRequest::Kind::finish;
        return out;
    }
    auto hex = request.find("payload");
    if (hex == request.end() || !hex->is_string()) {
        out.kind = ReaderRequest::Kind::no_payload;
        return out;
    }
    out.command_hex = hex->get<std::string>();
    out.kind = out.command_hex.empty() ? ReaderRequest::Kind::start : ReaderRequest::Kind::apdu;
    return out;
}

// Surrounding white space and letter case are ignored: " t1 " gives T1, "T=1" gives a warning and
// nullopt. A missing or non-string member gives nullopt without a warning.
std::optional<std::uint32_t> CardSession::requested_protocol(const nlohmann::json& request, std::string_view label) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find("protocol");
    if (it == request.end() || !it->is_string()) return std::nullopt;
    // A reference into the request, not a copy; the view trimmed below is valid as long as the
    // JSON value lives, while `raw` keeps the untrimmed text for the warning.
    const auto& raw = it->get_ref<const std::string&>();
    std::string_view t = raw;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.size() == 2 && (t[0] == 't' || t[0] == 'T') && (t[1] == '0' || t[1] == '1'))
        return t[1] == '1' ? pcsc::PROTOCOL_T1 : pcsc::PROTOCOL_T0;
    VQT_WARN_REPEATED("unknown T protocol", label, "{} server requested unknown T protocol '{}': ignoring", label, raw);
    return std::nullopt;
}

// Bound to the link the request came on, so an answer is not sent on a later link. A failed
// publish is logged and not tried again.
void CardSession::publish_reply(std::uint64_t link, const std::string& topic, const std::string& reply) {
    if (auto r = client_.for_link(link).try_publish(topic, reply, 1, false); r) {
        VQT_DEBUG_FROM(label_, "{} MQTT response published successfully", label_);
    } else {
        VQT_ERROR_FROM(label_, "{} MQTT publish failed: {}", label_, r.error().describe());
    }
}

// No result in time counts the same as a different card: both give false, and the callers then
// leave auth_pending_ set.
asio::awaitable<bool> CardSession::verify_card(std::chrono::steady_clock::time_point deadline) {
    auto same = co_await card_io_by(deadline, label_, "verify_card", card_.ensure_same_card(client_id_));
    co_return same.value_or(false);
}

asio::awaitable<void> CardSession::on_request(const client::Publish& publish) {
    // Until the reply is queued: a teardown's DISCONNECT (the reader vanished
    // during the exchange) waits for it instead of cutting it off.
    const auto owed = client_.owe_reply();
    activity::note_card_activity();
    // Noted before the request is checked, so even a malformed one puts off the idle clearing in
    // on_ping_resp.
    last_activity_ = std::chrono::steady_clock::now();
    const std::string& topic = publish.topic;  // the bytes the server sent
    if (auto bad = config::store::utf8_error(topic)) {
        VQT_ERROR_REPEATED("invalid UTF-8 in topic", label_, "{} Failed to decode incoming topic as UTF-8: {}", label_,
                           *bad);
        co_return;
    }
    const std::string reply_topic = topics::request_to_response_topic(topic);
    const auto id = topics::request_id_from_topic(topic);

    // A repeated delivery must not run its command on the card twice, since a second run could
    // change the card's state or give another answer.
    if (cached_reply_ && id && *id == cached_reply_->request_id) {
        // A reply holds for the reset generation it was stored in. Request 12 stored at generation
        // 3 is replayed while the count is 3; once a reset has made it 4, the request is run
        // again.
        if (cached_reply_->reset_generation == reset_generation_) {
            VQT_WARN_REPEATED("duplicate request_id", label_,
                              "{} duplicate request_id=Some({}): re-sending cached response, skipping card exchange",
                              label_, *id);
            publish_reply(publish.link, reply_topic, cached_reply_->reply);
            co_return;
        }
        VQT_WARN_FROM(label_,
                      "{} duplicate request_id=Some({}) predates a card reset: re-running it on the card instead of "
                      "replaying the cache",
                      label_, *id);
        cached_reply_.reset();
    }

    auto request = read_request(publish.payload, label_);
    if (!request) co_return;

    std::string reply;
    // Cleared for failures, so that a repeat of the same request gets a fresh try instead of the
    // stored error.
    bool cacheable = true;
    switch (request->kind) {
        // Stays cacheable even if the reset fails, because the reply to a finish is the same
        // either way.
        case ReaderRequest::Kind::finish: reply = co_await finish_session(); break;
        case ReaderRequest::Kind::no_payload:
            VQT_ERROR_REPEATED("no hex value", label_, "{} Hex value not found or is not a string", label_);
            reply = topics::process_rapdu_mqtt_hex(std::string(ERROR_SW));
            cacheable = false;
            break;
        case ReaderRequest::Kind::start: {
            VQT_TRACE_FROM(label_, "{} TRACKER: Payload hex value: {}", label_, request->command_hex);
            auto [text, ok] = co_await start_session(request->protocol);
            reply = std::move(text);
            cacheable = ok;
            VQT_TRACE_FROM(label_, "{} CARD: Payload hex value: {}", label_, reply);
            break;
        }
        case ReaderRequest::Kind::apdu: {
            VQT_TRACE_FROM(label_, "{} TRACKER: Payload hex value: {}", label_, request->command_hex);
            auto response = co_await exchange(request->command_hex, request->protocol);
            cacheable = response.has_value();
            reply = topics::process_rapdu_mqtt_hex(response ? *response : std::string(ERROR_SW));
            VQT_TRACE_FROM(label_, "{} CARD: Payload hex value: {}", label_, reply);
            break;
        }
    }
    // The generation is read after the operation. A finish that raises it from 3 to 4 is stored
    // with 4, so its repeat is answered from the cache and does not reset the card again. A
    // request without an id is not stored.
    if (cacheable && id) cached_reply_ = CachedReply{reply, *id, reset_generation_};
    publish_reply(publish.link, reply_topic, reply);
}

// Returns the card's answer in hex, or nullopt for any failure, which on_request turns into
// ERROR_SW. Along the way auth_pending_ records whether the card may have seen a command since its
// last reset.
asio::awaitable<std::optional<std::string>> CardSession::exchange(std::string command_hex,
                                                                   std::optional<std::uint32_t> requested) {
    // The protocol is changed at a start, where the switch counts as a reset; doing it here would
    // break the running authentication, so the wish is just logged.
    if (requested) {
        const std::string want(smart_card::protocol::protocol_name(*requested));
        if (want != protocol_name())
            VQT_WARN_FROM(label_, "{} server requested T protocol {} mid-session while card is on {}: ignoring", label_,
                          want, protocol_name());
    }
    if (!auth_pending_) VQT_INFO_FROM(label_, "{} Authentication APDU exchange started", label_);
    auto r = co_await card_io(label_, "send_apdu", card_.send_apdu(command_hex, client_id_));
    // No result at all: the command may or may not have reached the card, so the card is taken as
    // used.
    if (!r) {
        auth_pending_ = true;
        co_return std::nullopt;
    }
    if (!*r) {
        const ApduError& e = r->error();
        // In these cases auth_pending_ keeps its value and is not cleared, since an earlier
        // command of the same authentication may have reached the card.
        const bool unchanged = e.kind() == ApduError::Kind::TaskDied ||
                               (e.kind() == ApduError::Kind::Pcsc && undelivered(e.code()));
        if (!unchanged) auth_pending_ = true;
        co_return std::nullopt;
    }
    auth_pending_ = true;
    // The size counts hex characters: "9000" has 4 and passes, "90" has 2 and is logged as 1 byte.
    if ((*r)->size() < 4) {
        // A response APDU ends with its two status bytes. Less than that is a
        // broken exchange (a card pulled out mid-command can end the transmit
        // "successfully" with no bytes), never an answer to pass on.
        VQT_ERROR_FROM(label_, "{} card response without a status word ({} bytes): replying {}", label_,
                       (*r)->size() / 2, ERROR_SW);
        co_return std::nullopt;
    }
    apdu_sniffer::sniff(client_id_, command_hex, **r);
    // Reported at the first good answer; later commands skip this until a start, a finish or an
    // idle ping clears the flag.
    if (!authenticating_) {
        emit(true, true);
        authenticating_ = true;
    }
    co_return std::move(**r);
}

// Returns the reply text and whether the start succeeded; on_request caches the reply in the
// second case alone, so a failed start can be repeated.
asio::awaitable<std::pair<std::string, bool>> CardSession::start_session(std::optional<std::uint32_t> requested) {
    apdu_sniffer::forget(client_id_);
    // One deadline covers all the card steps of this start. If card_operation is 10 s and the
    // reconnect takes 4 s, the protocol switch and the check share the remaining 6 s.
    const auto deadline = std::chrono::steady_clock::now() + card_io_timings().card_operation;
    bool check = false;
    // Set here means that the card may have seen commands without a completed finish, so the
    // attempt is recorded as failed and the card is reset.
    if (auth_pending_) {
        check = true;
        VQT_WARN_FROM(label_, "{} Empty payload received while auth in progress. Reconnecting card.", label_);
        config::cards::record_auth_result_detached(client_id_, false);
        const bool done = co_await card_io_by(deadline, label_, "reconnect", card_.reconnect());
        // Raised even if the reconnect failed, since the card may have been reset before the
        // failure; replies cached earlier are then not replayed.
        ++reset_generation_;
        auth_pending_ = !done;
        authenticating_ = false;
    }
    if (requested) {
        // Compared before the switch, because protocol_name() reads the card's present protocol
        // and would afterwards give the new one.
        check = check || smart_card::protocol::protocol_name(*requested) != protocol_name();
        const bool done = co_await card_io_by(deadline, label_, "switch_protocol", card_.switch_protocol(*requested));
        // Sets the flag but does not clear it on success, so a failed reconnect above is not
        // forgotten.
        if (!done) auth_pending_ = true;
        ++reset_generation_;
    }
    // After a reconnect or a change of protocol another card could be in the reader, so its
    // identity is checked before the start is confirmed.
    if (check) {
        const bool same = co_await verify_card(deadline);
        if (!same) {
            auth_pending_ = true;
            // The error status takes the place of the ATR, and the flag set above makes the next
            // start reconnect first.
            co_return std::pair{topics::process_session_start_mqtt_hex(std::string(ERROR_SW), protocol_name()), false};
        }
    }
    VQT_INFO_FROM(label_, "{} Authentication process started", label_);
    if (still_pooled()) emit(true, false);
    // The ATR is the one given at construction, not read again; the protocol name is read now and
    // so reflects a switch made above.
    co_return std::pair{topics::process_session_start_mqtt_hex(atr_, protocol_name()), true};
}

// The reply is the same whether or not the reset succeeds; a failure shows up in auth_pending_ and
// is dealt with at the next start.
asio::awaitable<std::string> CardSession::finish_session() {
    if (still_pooled()) emit(true, false);
    VQT_INFO_FROM(label_, "{} Authentication process is finished", label_);
    // Has to precede the reset, which overwrites the flag. A finish without a command that may
    // have reached the card records no success.
    if (auth_pending_) config::cards::record_auth_result_detached(client_id_, true);
    const auto deadline = std::chrono::steady_clock::now() + card_io_timings().card_operation;
    const bool done = co_await card_io_by(deadline, label_, "reconnect", card_.reconnect());
    ++reset_generation_;
    if (done) {
        const bool same = co_await verify_card(deadline);
        // The flag is cleared when the reset worked and the same card answered; otherwise the next
        // start reconnects again.
        auth_pending_ = !same;
    } else {
        auth_pending_ = true;
    }
    authenticating_ = false;
    co_return topics::process_rapdu_mqtt_hex("");
}

}  // namespace vqt::mqtt::card_session
