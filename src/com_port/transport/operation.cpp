/*
 * Runs an envelope as one exchange, followed by polling for as long as the rack keeps sending the
 * waiting reply. run_envelope_inner is the blocking core and works on a port that is already
 * locked. execute_envelope_timed obtains the lock, moves it with the envelope into a pool job
 * around that core, and logs the result; execute_envelope drops the wire time from it. All time
 * limits inside the core are recomputed as it goes, because a lease deadline draws nearer with
 * every step.
 */
#include "com_port/transport/operation.hpp"

#include <algorithm>
#include <utility>

#include "com_port/transport/duration_text.hpp"
#include "com_port/transport/health.hpp"
#include "logger/logger.hpp"
#include "rt/blocking.hpp"

namespace vqt::com_port::transport::operation {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::transport::operation";

using std::chrono::milliseconds;

milliseconds whole_ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

// Carries the time on the line back from the pool thread together with the outcome; wire stays 0
// when the job itself failed.
struct JobResult {
    EnvelopeOutcome outcome;
    milliseconds wire{0};
};

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

EnvelopeOutcome run_envelope_inner(platform::serial::Port& port, const envelope::SerialEnvelope& env, bool strict,
                                   std::optional<Clock::time_point> lease_deadline, std::string_view label) {
    const std::uint64_t key = port.key();
    // Time left until the lease deadline (zero when passed); without a lease, unbounded.
    auto time_left = [&]() -> milliseconds {
        // The largest value makes each std::min below choose the envelope's or the poll's own
        // limit.
        if (!lease_deadline) return milliseconds::max();
        auto left = *lease_deadline - Clock::now();
        // Less than 1 ms left is cut to 0, which the poll loop treats as expired.
        return left <= Clock::duration::zero() ? milliseconds{0} : whole_ms(left);
    };
    // Evaluated anew at each use: an env.deadline of 2000 ms with 500 ms of lease left gives 500,
    // and less on the next call.
    auto exchange_deadline = [&] { return std::min(env.deadline, time_left()); };

    EnvelopeOutcome outcome;
    auto first = wire::exchange_once(port, env.command, env.idle, exchange_deadline(), strict, label);
    outcome.exchange = std::move(first.exchange);
    outcome.end = first.end;

    // Polling starts only if the first reply equals the expected one and the envelope has a poll
    // part; any other reply is the final result.
    const bool polls = outcome.exchange.ok() && env.expect && env.poll && outcome.exchange.resp == *env.expect;
    if (polls) {
        const auto& poll = *env.poll;
        // The minimum also keeps the unbounded time_left() of a call without a lease out of the
        // addition, where it would overflow the time point.
        const auto poll_end = Clock::now() + std::min(poll.deadline, time_left());
        for (;;) {
            // Without a lease this is zero only if env.deadline itself is zero.
            if (exchange_deadline() == milliseconds{0}) {
                outcome.exchange = SerialExchange::failed(code::SERIAL_TRANSACTION_EXPIRED);
                break;
            }
            if (health::must_stop(key)) {
                // Set as a failure, so the marking and resynchronising after the loop also happen
                // on this way out.
                outcome.exchange = SerialExchange::failed(code::NO_REPLY);
                outcome.end = EndReason::shutdown;
                break;
            }
            // Listening for a push doubles as the pause between polls, for at most poll.interval.
            auto push = wire::wait_for_push(port, std::min(poll.interval, time_left()), env.idle, exchange_deadline(),
                                            label);
            if (!push.bytes.empty()) {
                ++outcome.pushes;
                outcome.end = push.end;
                auto pushed = push.into_exchange();
                // A push equal to while_reply means the rack is still busy, so the poll below is
                // sent anyway. Any other push, or a failed one, is the final answer and no further
                // poll goes out.
                if (!pushed.ok() || pushed.resp != poll.while_reply) {
                    outcome.exchange = std::move(pushed);
                    break;
                }
            }
            // Read again because the wait above used time; the same value is then tested and
            // passed on, so the two cannot disagree.
            const auto ed = exchange_deadline();
            if (ed == milliseconds{0}) {
                outcome.exchange = SerialExchange::failed(code::SERIAL_TRANSACTION_EXPIRED);
                break;
            }
            ++outcome.polls;
            auto r = wire::exchange_once(port, poll.cmd, env.idle, ed, false, label);
            outcome.end = r.end;
            if (!r.exchange.ok() || r.exchange.resp != poll.while_reply) {
                outcome.exchange = std::move(r.exchange);
                break;
            }
            // Tested only after a poll, so a short poll deadline still lets one out. With an
            // interval of 500 ms, a deadline of 1200 ms and quick replies, the turns end near 500,
            // 1000 and 1500 ms, and the loop stops after 3 polls. The last reply is returned as a
            // success, though it still equals while_reply.
            if (Clock::now() < poll_end) continue;
            VQT_WARN_FROM(label, "{} [SERIAL] poll deadline {} reached after {} polls — returning the last reply",
                          label, compact_duration(poll.deadline), outcome.polls);
            outcome.exchange = std::move(r.exchange);
            break;
        }
    }

    // Reached once per envelope, whichever exchange failed. The line is resynchronised here
    // because the caller still holds the port; afterwards the lock may pass to another user.
    if (!outcome.exchange.ok()) {
        health::mark_failed_envelope(key);
        wire::resync_line(port, label);
    }
    return outcome;
}

asio::awaitable<TimedExchange> execute_envelope_timed(SharedPort port, envelope::SerialEnvelope env,
                                                      std::string label, bool info) {
    // Read now because env is moved into the job, while the log lines below still need both
    // values.
    const auto idle_ms = env.idle.count();
    const auto deadline_ms = env.deadline.count();
    const auto queue_start = Clock::now();

    auto held = co_await lock_port_until(port, queue_start + timings().queue_wait);
    if (!held) {
        VQT_WARN_FROM(label, "{} [SERIAL] op failed err={} queue_ms={}", label, code::SERIAL_QUEUE_TIMEOUT,
                      whole_ms(Clock::now() - queue_start).count());
        co_return TimedExchange{SerialExchange::failed(code::SERIAL_QUEUE_TIMEOUT), EndReason::deadline, {}};
    }
    const auto queue_ms = whole_ms(Clock::now() - queue_start).count();

    // The job owns the lock and the envelope; it releases the port when it ends.
    auto job = [lock = std::move(*held), env = std::move(env), label]() mutable {
        const auto wire_start = Clock::now();
        JobResult r;
        r.outcome = run_envelope_inner(lock.port(), env, true, std::nullopt, label);
        health::finish_op(lock.key());
        // Covers the whole envelope, with its polls and any resynchronising, but not the wait for
        // the lock or for a pool thread.
        r.wire = whole_ms(Clock::now() - wire_start);
        lock.release();
        return r;
    };
    auto done = co_await rt::spawn_blocking(std::move(job));

    JobResult r;
    if (!done) {
        VQT_ERROR_FROM(label, "{} [SERIAL] exchange task failed: {}", label, done.error().message);
        r.outcome.exchange = SerialExchange::failed(code::NO_REPLY);
        r.outcome.end = EndReason::error;
    } else {
        r = std::move(*done);
    }
    const auto& o = r.outcome;
    // resp has two characters for each byte, so a reply of 24 characters is logged as 12.
    const std::size_t rx_bytes = o.exchange.resp.size() / 2;
    if (!o.exchange.ok()) {
        VQT_WARN_FROM(
            label,
            "{} [SERIAL] op failed err={} end={} polls={} pushes={} partial_bytes={} idle_ms={} deadline_ms={} "
            "queue_ms={} wire_ms={}",
            label, o.exchange.err, end_reason_text(o.end), o.polls, o.pushes, rx_bytes, idle_ms, deadline_ms, queue_ms,
            r.wire.count());
    } else if (info) {
        VQT_INFO_FROM(label,
                      "{} [SERIAL] op done polls={} pushes={} end={} rx bytes={} idle_ms={} deadline_ms={} queue_ms={} "
                      "wire_ms={}",
                      label, o.polls, o.pushes, end_reason_text(o.end), rx_bytes, idle_ms, deadline_ms, queue_ms,
                      r.wire.count());
    } else {
        VQT_DEBUG_FROM(label, "{} [SERIAL] op done end={} rx bytes={} queue_ms={} wire_ms={}", label,
                       end_reason_text(o.end), rx_bytes, queue_ms, r.wire.count());
    }
    // o refers into r, so the exchange may be moved out only after the logging.
    co_return TimedExchange{std::move(r.outcome.exchange), r.outcome.end, r.wire};
}

asio::awaitable<PlainExchange> execute_envelope(SharedPort port, envelope::SerialEnvelope env, std::string label,
                                                bool info) {
    auto r = co_await execute_envelope_timed(std::move(port), std::move(env), std::move(label), info);
    co_return PlainExchange{std::move(r.exchange), r.end};
}

}  // namespace vqt::com_port::transport::operation
