/*
 * Routes publishes under "rack/" from the application connection to the rack they name, runs
 * serial requests on that rack's port, and publishes the replies and the link states.
 * handle_app_publish does not wait: it turns a release or a request into a job on the rack's
 * queue, and request_queue runs these one at a time, a request going through handle_rack_request
 * into run_serial_request. The IdempotencySlot, used under its async mutex, carries the stored
 * reply and the held serial lease from one request to the next. APP_ONLINE and APP_GENERATION tie
 * a queued request to the connection it came in on, so a job that finds either changed ends
 * without a reply. Link announcements take a path of their own, from announce_links to a single
 * publisher task.
 */
#include "com_port/rack.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "com_port/access.hpp"
#include "com_port/links.hpp"
#include "com_port/state.hpp"
#include "com_port/transport/operation.hpp"
#include "config/cards.hpp"
#include "logger/logger.hpp"
#include "logger/budget.hpp"
#include "mqtt/activity.hpp"
#include "mqtt/topics.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"
#include "server_link/commands/debug_log.hpp"
#include "server_link/commands/reply.hpp"

namespace vqt::com_port {

// Defined here because IdempotencySlot is a complete type at this point: creating the slot, and
// deleting it in the destructor, both need its definition.
SharedIdempotency::SharedIdempotency() : slot(std::make_unique<rack::IdempotencySlot>()) {}
SharedIdempotency::~SharedIdempotency() = default;

}  // namespace vqt::com_port

namespace vqt::com_port::rack {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::rack";

using Clock = std::chrono::steady_clock;
using transport::SerialExchange;
using Batch = std::pair<mqtt::client::MqttClient, std::vector<std::pair<std::string, bool>>>;

// A function-local static is built at the first call, so code that runs during static
// initialisation elsewhere still finds a constructed mutex.
rt::PoisonMutex<std::optional<mqtt::client::MqttClient>>& APP_CLIENT() {
    static rt::PoisonMutex<std::optional<mqtt::client::MqttClient>> m;
    return m;
}

// Racks whose "up" announcement went out and was not yet taken by take_rebind. Being a set, it
// keeps one mark per rack however many announcements were published.
rt::PoisonMutex<std::set<std::string>>& RACK_REBIND() {
    static rt::PoisonMutex<std::set<std::string>> m;
    return m;
}

// A JSON integer > 0 written without fraction or exponent.
std::optional<std::uint64_t> positive_integer(const nlohmann::json& v) {
    // The library also reports unsigned numbers as integers, so the unsigned case comes first: a
    // value above the int64 maximum would otherwise be read as a negative number. A 0 ends here
    // too and gives none.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > 0) return n;
    } else if (v.is_number_integer()) {
        // Parsed negative numbers land here, so -5 fails the test and gives none. The cast is
        // sound because n is known to be positive.
        auto n = v.get<std::int64_t>();
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}


// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The sequence length follows from the high bits of the lead byte: 0xC3 >> 5 is 6, so two
        // bytes; 0xE2 >> 4 is 0xE, so three. A continuation byte in lead position, or 0xF8 and
        // above, gives 0 and counts as invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test keeps the loop below from reading past the end when the text stops in
        // the middle of a sequence.
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        // 0xC0 and 0xC1 could only start a two-byte form of a code point below 0x80, which UTF-8
        // forbids.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Steps over one byte, not the claimed length, so the bytes after a bad lead are
            // judged afresh: E2 41 becomes U+FFFD followed by "A".
            ++i;
        }
    }
    return out;
}

std::string digest_or_dash(const std::optional<std::string>& hex) {
    return hex ? debug_log::frame_digest(*hex) : std::string("-");
}

std::string finish_text(const std::optional<bool>& f) {
    if (!f) return "None";
    return *f ? "Some(true)" : "Some(false)";
}

// Wraps the release as a coroutine so that it can wait in the rack's queue behind the requests
// sent before it. The token has to be the one the discovery lease was acquired with, which is the
// request id of that request, or 0 if it had none.
asio::awaitable<void> release_job(transport::SharedPort port, std::uint16_t slot, std::uint64_t token) {
    access::release(port, slot, access::LeaseKind::discovery, token);
    co_return;
}

// A job that found the rack's queue full: counted for the overflow's
// summary; the first few of an overflow are logged, the rest held back by
// the log until the overflow ends (see `accepting` in handle_app_publish).
void note_queue_full(RackJobQueue& queue, const std::string& label, const std::string& subtopic) {
    queue.note_refused();
    VQT_WARN_REPEATED("request_queue_full", label,
                      "{} [MQTT] status=refused reason=request_queue_full waiting={} topic={}", label,
                      queue.waiting(), quote::cut(subtopic));
}

// A request that found the rack's queue full: answered at once with
// "request_queue_full" on its reply topic, through the one queue of command
// replies (no task of its own) in the places kept for the racks' refusals, on
// the link it came on.
void refuse_queue_full(const std::shared_ptr<RackJobQueue>& queue, const mqtt::client::MqttClient& client,
                       const std::string& rack_id, const std::string& label, const std::string& subtopic) {
    note_queue_full(*queue, label, subtopic);
    auto reply = queue_full_reply(queue, client, rack_id, label, subtopic);
    if (!reply) {
        // note_queue_full has already counted this request as refused; this second count feeds the
        // `unanswered` figure of the overflow's summary.
        queue->note_unanswered();
        VQT_DEBUG_REPEATED("reply_dropped", label,
                           "{} [MQTT] status=reply_dropped reason=refusals_backlog_full topic={}", label,
                           quote::cut(subtopic));
        return;
    }
    // In a place of the racks' refusals: a rack flood never takes the places
    // that the server's own commands need.
    command_reply::queue_rack_refusal(std::move(*reply));
}

// The one consumer of the announcement queue. Each publish is awaited before the next begins, so a
// "down" followed by an "up" for the same rack goes out in that order. A batch uses the client it
// was queued with, not whichever is registered by the time its turn comes.
asio::awaitable<void> publish_links(std::shared_ptr<rt::UnboundedQueue<Batch>> queue) {
    for (;;) {
        auto batch = co_await queue->pop();
        if (!batch) co_return;
        auto& [client, events] = *batch;
        for (const auto& [rack_id, up] : events) {
            const auto state = up ? "up" : "down";
            auto published = co_await client.publish(fmt::format("rack/{}/link", rack_id), link_payload(rack_id, up));
            if (published) {
                // Marked after a successful publish, so a failed announcement leaves no mark for
                // take_rebind.
                if (up) mark_rebind(rack_id);
                VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK {} | [LINK] status=published state={}", rack_id,
                              state);
            } else {
                VQT_WARN_FROM(fmt::format("RACK {} |", rack_id),
                              "RACK {} | [LINK] status=publish_failed state={} err={}", rack_id, state,
                              published.error().describe());
            }
        }
    }
}

// Creates the queue and its task at the first announcement. The mutex keeps two first callers from
// starting two publishers, which would lose the order of the announcements. Later calls return the
// same queue, even if its task has ended.
std::shared_ptr<rt::UnboundedQueue<Batch>> link_publisher() {
    static std::mutex mutex;
    static std::shared_ptr<rt::UnboundedQueue<Batch>> LINK_PUBLISHER;
    std::lock_guard lock(mutex);
    if (!LINK_PUBLISHER) {
        LINK_PUBLISHER = std::make_shared<rt::UnboundedQueue<Batch>>();
        rt::spawn_task("rack_link_publisher", publish_links(LINK_PUBLISHER));
    }
    return LINK_PUBLISHER;
}

}  // namespace

std::optional<std::uint16_t> slot_number(const nlohmann::json& request, std::string_view key) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(key);
    if (it == request.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        // The range is tested at full width, before the narrowing: 65537 cast first would turn
        // into slot 1.
        if (n >= 1 && n <= 240) return static_cast<std::uint16_t>(n);
        return std::nullopt;
    }
    // The signed branch is where parsed negative numbers arrive; they fail the lower bound.
    auto n = it->get<std::int64_t>();
    if (n >= 1 && n <= 240) return static_cast<std::uint16_t>(n);
    return std::nullopt;
}

std::atomic<bool> APP_ONLINE{false};
// Raised at each connack and left alone when the connection goes down. A request notes the value
// when it is routed, which lets its job tell a reconnection from an unbroken connection even
// though APP_ONLINE is true in both.
std::atomic<std::uint64_t> APP_GENERATION{0};

// The temporary guard lives until the return value has been built, so the copy is made under the
// lock and used without it.
std::optional<mqtt::client::MqttClient> app_client() { return *APP_CLIENT().lock(); }

// ---- SerialControl ----------------------------------------------------------

std::string SerialControl::text() const {
    switch (kind) {
        case Kind::Plain: return "Plain";
        case Kind::Hold: return fmt::format("Hold({})", value);
        case Kind::Continue: return fmt::format("Continue({})", value);
        case Kind::Release: return fmt::format("Release({})", value);
    }
    return "Plain";
}

// At most one of the three control keys may be present, and its value must be a positive integer.
// Hold and Continue need a non-empty string in serial_cmd, while Release must come without that
// key. Neither key nor object means Plain. For example, serial_hold_ms 500 with a command gives
// Hold(500); adding serial_continue 7 to it is an error.
std::expected<SerialControl, std::string> parse_serial_control(const nlohmann::json& request) {
    if (!request.is_object()) return SerialControl{};
    const std::pair<std::string_view, SerialControl::Kind> keys[] = {
        {"serial_hold_ms", SerialControl::Kind::Hold},
        {"serial_continue", SerialControl::Kind::Continue},
        {"serial_release", SerialControl::Kind::Release},
    };
    std::optional<SerialControl> found;
    int present = 0;
    for (const auto& [key, kind] : keys) {
        auto it = request.find(key);
        if (it == request.end()) continue;
        auto n = positive_integer(*it);
        // A key with a bad value, such as 0, 2.5 or "500", is an error and not treated as absent;
        // otherwise the request would run as Plain.
        if (!n) return std::unexpected(std::string(code::BAD_SERIAL_CONTROL));
        ++present;
        found = SerialControl{kind, *n};
    }
    // `found` keeps just the last key seen, so a conflict between keys shows in the count alone.
    if (present > 1) return std::unexpected(std::string(code::BAD_SERIAL_CONTROL));
    if (!found) return SerialControl{};
    auto cmd = request.find("serial_cmd");
    if (found->kind == SerialControl::Kind::Release) {
        if (cmd != request.end()) return std::unexpected(std::string(code::BAD_SERIAL_CONTROL));
    } else if (cmd == request.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
        return std::unexpected(std::string(code::BAD_SERIAL_CONTROL));
    }
    return *found;
}

std::pair<std::string, std::string> failure(const std::string& reply_topic, std::string_view code) {
    return {reply_topic, SerialExchange::failed(code).to_payload()};
}

// ---- IdempotencySlot ----------------------------------------------------------

void IdempotencySlot::remember(std::uint64_t id, std::string_view payload, std::string_view reply) {
    memory.remember(id, payload, reply);
}

void IdempotencySlot::reset() {
    memory.reset();
    lease.reset();
}

// Runs one command under the lease rules of its control kind. The lease lives in this object
// between calls, so the caller must hold the slot's mutex across the whole await.
asio::awaitable<SerialExchange> IdempotencySlot::exchange(std::optional<std::uint64_t> id, SerialControl control,
                                                          transport::envelope::SerialEnvelope envelope,
                                                          transport::SharedPort port, std::string label) {
    using Kind = SerialControl::Kind;
    switch (control.kind) {
        case Kind::Plain: {
            // A Plain request ends a held transaction: the lease goes, and its port is freed,
            // before the command takes the port on its own.
            lease.reset();
            auto out = co_await transport::operation::execute_envelope(std::move(port), std::move(envelope),
                                                                       std::move(label), true);
            co_return out.exchange;
        }
        case Kind::Hold: {
            // A live lease refuses a second Hold and stays as it is; one that has expired is
            // dropped on the next line to make room.
            if (lease && lease->is_live()) co_return SerialExchange::failed(code::SERIAL_TRANSACTION_ACTIVE);
            lease.reset();
            // The request id becomes the lease id, so a Hold without one could not be named later.
            // A Hold on "request/7" is continued with serial_continue 7 and ended with
            // serial_release 7.
            if (!id) co_return SerialExchange::failed(code::BAD_REQUEST_ID);
            auto opened = co_await transport::lease::SerialLease::acquire(std::move(port), *id, control.value);
            if (!opened) co_return SerialExchange::failed(transport::code::SERIAL_QUEUE_TIMEOUT);
            lease.emplace(std::move(*opened));
            co_return co_await lease->execute(std::move(envelope), std::move(label), true);
        }
        case Kind::Continue: {
            // A missing lease and a wrong id get the same answer. A wrong id does not disturb the
            // lease that is held.
            if (!lease || lease->id() != control.value)
                co_return SerialExchange::failed(transport::code::SERIAL_TRANSACTION_EXPIRED);
            co_return co_await lease->execute(std::move(envelope), std::move(label), false);
        }
        // run_serial_request deals with Release before it gets here; this case completes the
        // switch and ends in the empty exchange below.
        case Kind::Release: break;
    }
    co_return SerialExchange{};
}

// ---- the request procedure ----------------------------------------------------------

asio::awaitable<std::optional<std::pair<std::string, std::string>>> run_serial_request(
    std::string label, std::string subtopic, std::string payload, transport::SharedPort port,
    IdempotencySlot& slot, std::optional<AuthContext> auth) {
    using Result = std::optional<std::pair<std::string, std::string>>;
    mqtt::activity::note_card_activity();
    const auto id = mqtt::topics::request_id_from_topic(subtopic);
    const auto reply_topic = mqtt::topics::request_to_response_topic(subtopic);

    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line turns into a failure. This happens before the memory is consulted, so nothing is stored
    // for the id.
    auto request = nlohmann::json::parse(payload, nullptr, false);
    if (request.is_discarded()) co_return Result(failure(reply_topic, code::BAD_JSON));

    auto control = parse_serial_control(request);
    if (!control) co_return Result(failure(reply_topic, code::BAD_SERIAL_CONTROL));

    if (control->kind == SerialControl::Kind::Release) {
        // Release publishes nothing, whether or not the id matched. A late release for an earlier
        // transaction therefore leaves the current lease in place.
        if (slot.lease && slot.lease->id() == control->value) slot.lease.reset();
        co_return Result{};
    }

    using Verdict = transport::RequestMemory::Verdict;
    // Consulted before anything reaches the card: a repeat of the remembered request gets its
    // stored reply and the command is not run a second time. Only the `run` verdict goes on from
    // here.
    switch (auto check = slot.memory.check(id, payload); check.verdict) {
        case Verdict::replay:
            VQT_DEBUG_FROM(label, "{} [XCHG] req={} status=replayed_from_cache has_reply={}", label, id.value_or(0),
                           check.reply.has_value());
            if (!check.reply) co_return Result{};
            co_return Result(std::make_pair(reply_topic, std::move(*check.reply)));
        case Verdict::conflict: co_return Result(failure(reply_topic, transport::REQUEST_CONFLICT));
        case Verdict::stale: co_return Result(failure(reply_topic, transport::STALE_REQUEST));
        case Verdict::run: break;
    }

    auto parsed = transport::envelope::parse_envelope(request);
    if (!parsed) {
        auto reply = SerialExchange::failed(parsed.error()).to_payload();
        // The error is stored like the reply of a finished exchange, so a repeat with this id is
        // answered from memory.
        if (id) slot.remember(*id, payload, reply);
        co_return Result(std::make_pair(reply_topic, std::move(reply)));
    }
    if (!*parsed) {
        // The parser found no envelope. If serial_cmd is there, its value was unusable and the
        // sender is told; without the key the message is no serial request, and it is logged and
        // left unanswered.
        if (request.is_object() && request.contains("serial_cmd"))
            co_return Result(failure(reply_topic, transport::code::BAD_HEX));
        VQT_WARN_FROM(label, "{} [MQTT] status=ignored reason=no_serial_cmd", label);
        co_return Result{};
    }
    auto envelope = std::move(**parsed);

    const auto start = Clock::now();
    // A card session has its slot fixed in `auth`, so a discovery_slot in its payload is
    // disregarded.
    const auto discovery_slot = auth ? std::nullopt : slot_number(request, "discovery_slot");
    // Two hex digits make one byte, so a command of 10 digits is logged as 5.
    const auto cmd_len = envelope.command.size() / 2;
    const auto cmd_digest = debug_log::frame_digest(envelope.command);
    const auto expect_digest = digest_or_dash(envelope.expect);
    std::optional<std::uint16_t> used_slot = auth ? std::optional<std::uint16_t>(auth->slot) : discovery_slot;
    const auto slot_text = used_slot ? std::to_string(*used_slot) : std::string("-");

    if (auth) {
        // `finish` has three states, and an absent one compares unequal to both true and false. An
        // explicit false takes the authentication lease under the session's token, an explicit
        // true marks the last step, and an absent value touches neither the lease nor the card
        // state.
        if (envelope.finish == false) {
            if (!co_await access::acquire(port, auth->slot, access::LeaseKind::auth, auth->session)) {
                VQT_DEBUG_FROM(label, "{} [XCHG] req={} slot={} status=refused reason=card_busy discovery={}", label,
                               id.value_or(0), slot_text, false);
                co_return Result(failure(reply_topic, code::CARD_BUSY));
            }
            // Set after the lease is granted, so a refusal with CARD_BUSY leaves the card's state
            // as it was.
            state::set_rack_card_state(auth->iccid, true, true);
        } else if (envelope.finish == true) {
            state::set_rack_card_state(auth->iccid, true, false);
        }
    } else if (discovery_slot) {
        // The lease outlasts this request: it is not given back below, but by a later "release"
        // message carrying the same slot and id, or by cancel_discovery when the connection
        // changes.
        if (!co_await access::acquire(port, *discovery_slot, access::LeaseKind::discovery, id.value_or(0),
                                      access::Origin::server)) {
            VQT_DEBUG_FROM(label, "{} [XCHG] req={} slot={} status=refused reason=card_busy discovery={}", label,
                           id.value_or(0), slot_text, true);
            co_return Result(failure(reply_topic, code::CARD_BUSY));
        }
    }

    SerialExchange exchange;
    // An empty command does no serial I/O: it drops the held lease and is answered with a default
    // exchange. Hold and Continue cannot come here with an empty serial_cmd, because
    // parse_serial_control has rejected that.
    if (control->kind == SerialControl::Kind::Plain && envelope.command.empty()) {
        slot.lease.reset();
    } else {
        // The envelope is copied, not moved, because its `finish` is read again after the
        // exchange.
        exchange = co_await slot.exchange(id, *control, envelope, port, label);
    }

    // Runs whatever the last exchange gave, so a failed final step also frees the card. The
    // release waits until the exchange is over, to keep the slot leased while the command is on
    // the wire. The recorded result is that of this last exchange.
    if (auth && envelope.finish == true) {
        access::release(port, auth->slot, access::LeaseKind::auth, auth->session);
        config::cards::record_auth_result_detached(auth->card_number, exchange.ok());
        VQT_INFO_FROM(label, "{} [MQTT] status=auth_finished success={}", label, exchange.ok());
    }

    VQT_DEBUG_FROM(label,
                   "{} [XCHG] req={} ctl={} slot={} finish={} cmd_len={} cmd_digest={} expect_digest={} resp_len={} "
                   "resp_digest={} err={} total_ms={}",
                   label, id.value_or(0), control->text(), slot_text, finish_text(envelope.finish), cmd_len, cmd_digest,
                   expect_digest, exchange.resp.size() / 2, debug_log::frame_digest(exchange.resp),
                   exchange.err.empty() ? std::string("-") : exchange.err,
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());

    auto reply = exchange.to_payload();
    // Stored before the reply is published and while the slot's lock is still held, so a request
    // repeated because its reply got lost can be answered from memory.
    if (id) slot.remember(*id, payload, reply);
    co_return Result(std::make_pair(reply_topic, std::move(reply)));
}

// ---- the rack-level job ----------------------------------------------------------

asio::awaitable<void> handle_rack_request(RackRequest request) {
    auto shared = request.rack.idempotency;
    // The rack's card worker shares this mutex, so the wait can last as long as a serial exchange.
    // That is why the connection and the port are checked after it and not before.
    auto guard = co_await shared->mutex.lock();
    // Both parts are needed. A request routed in generation 3 fails while the connection is down,
    // and it fails again after the reconnection, when APP_ONLINE is true but the generation is 4.
    auto current = [&] {
        return APP_ONLINE.load() && APP_GENERATION.load() == request.generation;
    };
    if (!current() || !rack_port_is_live(request.rack_id, request.rack.port)) co_return;
    auto result = co_await run_serial_request(request.label, request.subtopic, request.payload, request.rack.port,
                                              *shared->slot, std::nullopt);
    // Freed before the publish, so that a slow network does not hold up the next user of the
    // memory and the lease.
    guard.unlock();
    if (!result) co_return;
    // The exchange took time, so the port and then the connection are checked again; a reply is
    // not sent for a link that has since changed.
    if (!rack_port_is_live(request.rack_id, request.rack.port)) {
        VQT_WARN_FROM(request.label, "{} [MQTT] status=reply_dropped reason=link_down topic={}", request.label,
                      quote::cut(request.subtopic));
        co_return;
    }
    if (!current()) {
        VQT_WARN_FROM(request.label, "{} [MQTT] status=reply_dropped reason=app_connection_changed topic={}",
                      request.label, quote::cut(request.subtopic));
        co_return;
    }
    co_await publish_reply(request.client, request.rack_id, request.label, std::move(*result));
}

asio::awaitable<void> publish_reply(const mqtt::client::MqttClient& client, const std::string& rack_id,
                                    const std::string& label, std::pair<std::string, std::string> reply) {
    // The copy stays in this coroutine's frame for the whole await. The other references must
    // outlive the await as well; handle_rack_request sees to that by keeping the request in its
    // own frame.
    auto client_copy = client;
    auto sent = co_await client_copy.publish(fmt::format("rack/{}/{}", rack_id, reply.first), std::move(reply.second));
    if (!sent) VQT_ERROR_FROM(label, "{} [MQTT] status=reply_publish_failed err={}", label, sent.error().describe());
}

// ---- topics --------------------------------------------------------------------

bool handle_app_publish(const mqtt::client::MqttClient& client, const std::string& topic,
                        const std::string& payload, std::uint64_t link) {
    // The one path that returns false. A rack topic counts as taken even when it is malformed,
    // unknown or for a rack that is not linked.
    if (topic.size() < 5 || !topic.starts_with("rack/")) return false;
    const std::string_view rest = std::string_view(topic).substr(5);
    // The first slash parts the id from the rest: "rack/12/request/7" gives rack "12" and subtopic
    // "request/7". An empty id, as in "rack//watch", and an empty subtopic, as in "rack/12/", are
    // malformed.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) {
        VQT_WARN_REPEATED("malformed_rack_topic", "RACK |",
                          "RACK | [MQTT] status=ignored reason=malformed_rack_topic topic={}", quote::cut(topic));
        return true;
    }
    const std::string rack_id(rest.substr(0, slash));
    const std::string subtopic(rest.substr(slash + 1));
    // The server's text: a rack that is not linked may have any id.
    const auto label = fmt::format("RACK {} |", quote::cut(rack_id));
    auto linked = linked_rack(rack_id);
    // Commands are logged each; what can only be ignored (an unknown rack,
    // an unknown topic) is counted beyond the first few of a period, under
    // one source for every rack that is not linked (its id is the server's
    // text).
    const bool known = subtopic == "profile" || subtopic == "release" || subtopic == "watch" || subtopic == "cards" ||
                       (subtopic.size() >= 8 && subtopic.starts_with("request/"));
    // Lines about a rack that is not linked are the server's, under one peer
    // for every such rack: its id is the server's text.
    const std::string_view peer = linked ? std::string_view(label) : std::string_view("RACK |");
    if (linked && known) {
        VQT_INFO_REPEATED("command", peer, "{} [MQTT] event=command topic={} bytes={}", label, quote::cut(topic),
                          payload.size());
    } else {
        VQT_INFO_REPEATED("ignored command", peer, "{} [MQTT] event=command topic={} bytes={}", label,
                          quote::cut(topic), payload.size());
    }
    VQT_TRACE_FROM(peer, "{} [MQTT] command_text={}", label, lossy_utf8(payload));

    if (!linked) {
        VQT_WARN_REPEATED("rack_not_linked", "RACK |", "{} [MQTT] status=ignored reason=rack_not_linked topic={}",
                          label, quote::cut(topic));
        return true;
    }
    // Read while routing and not inside the job, so that a reconnection during the wait in the
    // queue is noticed.
    const auto generation = APP_GENERATION.load();
    const auto& hooks = engine_hooks();
    auto local_stop = [&] {
        if (hooks.local_stop) hooks.local_stop(rack_id, "server_driven");
    };
    auto closed = [&] {
        VQT_WARN_REPEATED("request_queue_closed", label, "RACK {} | [MQTT] status=ignored reason=request_queue_closed",
                          rack_id);
    };
    // A job just queued that is (about to be) the only one: the queue had run empty.
    auto accepting = [&] {
        const auto& queue = linked->requests->queue();
        // The count may be 1, or 0 if the queue's task has already taken the job. Anything higher
        // means that older jobs are still waiting, so the overflow is not over yet.
        if (queue->waiting() > 1) return;
        if (auto overflow = queue->end_overflow(); overflow.refused > 0) {
            // What the log held back of the overflow, then its whole count.
            logger::log_budget().settle(label);
            VQT_INFO_FROM(label, "{} [MQTT] status=request_queue_overflow_ended refused={} unanswered={}", label,
                          overflow.refused, overflow.unanswered);
        }
    };

    if (subtopic == "profile") {
        // Handed straight to the hook, past the queue and, unlike the other commands that reach
        // local operation, without a local_stop.
        if (hooks.local_start) hooks.local_start(payload, rack_id, *linked, label);
        return true;
    }
    if (subtopic == "release") {
        auto body = nlohmann::json::parse(payload, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return true;
        auto slot = slot_number(body, "slot");
        auto rid = body.find("request_id");
        // Zero is allowed here, unlike in positive_integer, because a discovery request without an
        // id takes its lease with token 0. A release lacking a usable slot or id is dropped
        // without an answer.
        if (!slot || rid == body.end() || !(rid->is_number_unsigned() || (rid->is_number_integer() && rid->get<std::int64_t>() >= 0)))
            return true;
        const auto token = rid->get<std::uint64_t>();
        // The job runs after this function has returned, so it captures copies of the port, slot
        // and token.
        RackJob job = [port = linked->port, s = *slot, token] { return release_job(port, s, token); };
        switch (linked->requests->send(std::move(job), 0)) {
            case JobPush::queued: accepting(); break;
            // A refused release is counted and logged but gets no reply; refuse_queue_full is for
            // requests.
            case JobPush::full: note_queue_full(*linked->requests->queue(), label, subtopic); break;
            case JobPush::closed: closed(); break;
        }
        return true;
    }
    if (subtopic == "watch" || subtopic == "cards") {
        local_stop();
        if (subtopic == "watch") {
            if (hooks.start_rack_watch) hooks.start_rack_watch(payload, generation, rack_id, linked->port, client, label);
        } else if (hooks.card_set) {
            if (auto applied = hooks.card_set(payload, rack_id, linked->port, label); !applied) {
                VQT_WARN_REPEATED("card set ignored", label, "{} [CARDS] status=ignored reason={}", label,
                                  applied.error());
            }
        }
        return true;
    }
    if (subtopic.size() >= 8 && subtopic.starts_with("request/")) {
        local_stop();
        // The reply goes out on the link the request came on, or not at all.
        RackRequest request{rack_id, subtopic, payload, label, client.for_link(link), *linked, generation};
        // The coroutine takes the request by value, so its frame owns the data and does not depend
        // on the lambda living on.
        RackJob job = [request = std::move(request)] { return handle_rack_request(request); };
        // The job's size is given as topic plus payload bytes: "request/7" with a payload of 100
        // bytes counts as 109, whereas a release is sent with 0.
        switch (linked->requests->send(std::move(job), subtopic.size() + payload.size())) {
            case JobPush::queued: accepting(); break;
            case JobPush::full:
                refuse_queue_full(linked->requests->queue(), client.for_link(link), rack_id, label, subtopic);
                break;
            case JobPush::closed: closed(); break;
        }
        return true;
    }
    VQT_WARN_REPEATED("unknown_topic", label, "{} [MQTT] status=ignored reason=unknown_topic topic={}", label,
                      quote::cut(topic));
    return true;
}

asio::awaitable<void> request_queue(std::shared_ptr<RackJobQueue> queue) {
    for (;;) {
        auto job = co_await queue->pop();
        if (!job) co_return;
        // Each job gets a task of its own so that a panic ends that job and not this loop. Joining
        // it before the next pop is what keeps the rack's jobs from overlapping.
        auto task = rt::spawn_task("rack_request", (*job)());
        auto outcome = co_await task.join();
        if (outcome.panicked()) VQT_ERROR("RACK | [MQTT] status=request_panicked err={}", outcome.panic_message);
    }
}

std::optional<command_reply::Queued> queue_full_reply(const std::shared_ptr<RackJobQueue>& queue,
                                                      const mqtt::client::MqttClient& client,
                                                      const std::string& rack_id, const std::string& label,
                                                      const std::string& subtopic) {
    // The place is taken before the reply is built. Without one the caller gets none, and
    // refuse_queue_full counts the request as unanswered.
    auto place = queue->begin_refusal();
    if (!place) return std::nullopt;
    // Every refusal says the same: the payload is made when its turn comes, from nothing.
    // The refusal's place goes with `done`: given back once the outcome is in, or
    // when the queue of replies drops the reply without one (its task aborted, or
    // ended by a panic).
    return command_reply::Queued{
        client, fmt::format("rack/{}/{}", rack_id, mqtt::topics::request_to_response_topic(subtopic)),
        [] { return SerialExchange::failed(code::REQUEST_QUEUE_FULL).to_payload(); }, std::chrono::milliseconds(60'000),
        [queue, label, place = std::move(*place)](const std::expected<void, std::string>& sent) {
            // The captured shared pointer keeps the queue alive until the outcome is in, so
            // counting here works even if the rack has gone in the meantime.
            if (!sent) {
                queue->note_unanswered();
                VQT_DEBUG_REPEATED("reply_publish_failed", label, "{} [MQTT] status=reply_publish_failed err={}", label,
                                   sent.error());
            }
        }};
}

// ---- the application connection ------------------------------------------------------

void register_app_client(const mqtt::client::MqttClient& client) {
    *APP_CLIENT().lock() = client;
    // A newly registered client counts as offline until on_app_connack reports its connection.
    on_app_offline();
}

void on_app_connack(const mqtt::client::MqttClient& client) {
    *APP_CLIENT().lock() = client;
    // The generation moves before APP_ONLINE turns true. In the other order, a job of the previous
    // connection could find the side online with its own old generation and run.
    APP_GENERATION.fetch_add(1);
    APP_ONLINE.store(true);
    // Watches, discovery leases and request memories of the previous connection are cleared before
    // the racks are announced as up to the new one.
    if (auto f = engine_hooks().stop_all_rack_watches) f();
    access::cancel_discovery();
    reset_all_rack_idempotency();
    auto ids = linked_rack_ids();
    if (ids.empty()) return;
    VQT_INFO("RACK | [LINK] phase=connack racks={}", ids.size());
    std::vector<std::pair<std::string, bool>> events;
    for (auto& id : ids) events.emplace_back(std::move(id), true);
    announce_links(std::move(events));
}

void on_app_offline() {
    access::cancel_discovery();
    // The exchange returns the old value, so the log line and the dropping of idle leases happen
    // once per loss of connection, however often this is called. Discovery is cancelled on each
    // call.
    if (APP_ONLINE.exchange(false)) {
        VQT_INFO("RACK | [LINK] status=app_offline");
        drop_idle_rack_leases();
    }
}

// ---- announcements --------------------------------------------------------------

std::string link_payload(const std::string& rack_id, bool up) {
    nlohmann::json body;
    if (!up) {
        // Assigning by key turns the null value into an object. A "down" payload carries the state
        // alone.
        body["state"] = "down";
        return body.dump();
    }
    // The rack's live card sessions, by slot (the hook gives them sorted).
    auto cards = nlohmann::json::array();
    // Without the hook `cards` stays an empty array, so the key is present in each "up" payload.
    // An entry is an object with `iccid` and `slot`.
    if (auto inventory = engine_hooks().inventory) {
        for (auto& [iccid, slot] : inventory(rack_id)) cards.push_back({{"iccid", std::move(iccid)}, {"slot", slot}});
    }
    body["cards"] = std::move(cards);
    body["guarded_discovery"] = true;
    body["local_ops"] = true;
    body["serial_transactions"] = true;
    body["state"] = "up";
    return body.dump();
}

void announce_links(std::vector<std::pair<std::string, bool>> events) {
    if (events.empty()) return;
    auto client = app_client();
    // The batch is not kept for later. on_app_connack announces each rack linked at that time
    // afresh, which makes up for an "up" that was dropped here.
    if (!client || !APP_ONLINE.load()) {
        VQT_DEBUG("RACK | [LINK] status=deferred reason=app_offline racks={}", events.size());
        return;
    }
    if (!link_publisher()->push(Batch{std::move(*client), std::move(events)})) {
        VQT_ERROR("RACK | [LINK] status=publisher_gone");
    }
}

void mark_rebind(const std::string& rack_id) { RACK_REBIND().lock()->insert(rack_id); }

// Testing and removing are one step under the lock, so of two callers asking for the same mark
// only one gets true.
bool take_rebind(const std::string& rack_id) { return RACK_REBIND().lock()->erase(rack_id) > 0; }

namespace testing {
void reset_app_state() {
    // Clears the connection state alone; rebind marks and the link publisher stay as they are.
    APP_CLIENT().lock()->reset();
    APP_ONLINE.store(false);
    APP_GENERATION.store(0);
}
}  // namespace testing

}  // namespace vqt::com_port::rack
