/*
 * Sends a list of commands to one port within a fixed time budget and reports the result only in
 * the log. write_shutdown_commands waits for the lock and then hands it to a blocking job running
 * write_all_commands, with the wait and the job drawing on the same budget. For each command the
 * job drains old input, writes, and reads the reply; the first failure or the end of the budget
 * skips the rest.
 */
#include "com_port/transport/shutdown.hpp"

#include <algorithm>
#include <utility>

#include "logger/logger.hpp"
#include "rt/blocking.hpp"

namespace vqt::com_port::transport::shutdown {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::transport::shutdown";

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Filled by the job and read only after it ends. reads can be lower than written, when the budget
// runs out between a write and its read.
struct Counters {
    std::size_t written = 0;
    std::size_t replies = 0;
    std::size_t framed = 0;
    std::size_t reads = 0;
    bool failed = false;
    microseconds exchange_sum{0};
    microseconds exchange_max{0};
};

// Writes the commands on the held port until the budget ends (the blocking job).
Counters write_all_commands(PortLock& lock, const std::vector<ShutdownCommand>& commands, milliseconds idle,
                            milliseconds deadline, Clock::time_point budget_end, std::string_view label) {
    auto& port = lock.port();
    const auto& t = timings();
    Counters c;
    auto left = [&] {
        auto d = budget_end - Clock::now();
        return d <= Clock::duration::zero() ? milliseconds{0} : std::chrono::duration_cast<milliseconds>(d);
    };
    // Whole milliseconds throughout: less than 1 ms left is a spent budget
    // (a read given 0 ms would return at once and let the next command out).
    auto spent = [&] { return left() <= milliseconds{0}; };
    for (const auto& command : commands) {
        if (spent()) break;
        // Each blocking step gets the smaller of its own limit and the time left: with a limit of
        // 50 ms and 30 ms left, it gets 30. Draining first keeps earlier bytes from being taken
        // for this command's reply.
        if (!port.set_timeout(std::min(left(), t.max_drain_timeout)) || !wire::drain_buffered(port, label)) {
            c.failed = true;
            break;
        }
        // The drain may have used up the budget, and no command should go out after its end.
        if (spent()) break;
        const auto exchange_start = Clock::now();
        if (!port.set_timeout(std::min(left(), t.max_write_timeout)) || !port.write_all(command.bytes)) {
            c.failed = true;
            break;
        }
        // Counted before the reply is read: a command that got no answer still counts as written.
        ++c.written;
        if (spent()) break;
        // Read once, so that the limits passed below share one value.
        const auto l = left();
        auto reply = wire::read_reply_inner(port, {}, std::min(deadline, l), std::min(idle, l), std::min(deadline, l),
                                            label, true, command.complete);
        // Covers the write and the read; the drain came before exchange_start.
        const auto took = std::chrono::duration_cast<microseconds>(Clock::now() - exchange_start);
        c.exchange_sum += took;
        c.exchange_max = std::max(c.exchange_max, took);
        ++c.reads;
        if (!reply.bytes.empty()) ++c.replies;
        if (reply.end == EndReason::frame) ++c.framed;
        const bool broken = reply.end == EndReason::eof || reply.end == EndReason::error;
        // Only a command with complete set can be rejected, and only if bytes came without forming
        // a frame. Silence is not a failure, so the next command still goes out.
        const bool rejected = command.complete && !reply.bytes.empty() && reply.end != EndReason::frame;
        if (broken || rejected) {
            c.failed = true;
            break;
        }
    }
    return c;
}

double as_ms(microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

asio::awaitable<void> write_shutdown_commands(SharedPort port, std::vector<ShutdownCommand> commands,
                                              milliseconds idle, milliseconds deadline, milliseconds budget,
                                              std::string label) {
    const auto start = Clock::now();
    // Fixed before the wait for the lock: with a budget of 2000 ms and a lock obtained after 1500
    // ms, 500 ms remain for the commands.
    const auto budget_end = start + budget;
    auto held = co_await lock_port_until(std::move(port), budget_end);
    if (!held) {
        VQT_WARN_FROM(label, "{} [LED] phase=shutdown status=port_busy", label);
        co_return;
    }
    // Taken before commands is moved into the job.
    const std::size_t total = commands.size();
    auto job = [lock = std::move(*held), commands = std::move(commands), idle, deadline, budget_end,
                label]() mutable {
        auto c = write_all_commands(lock, commands, idle, deadline, budget_end, label);
        lock.release();
        return c;
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) {
        VQT_ERROR("Indicator cleanup task failed: {}", done.error().message);
        co_return;
    }
    const auto& c = *done;
    const auto elapsed_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    // The lower bound of 1 avoids 0/0 when no reply was read; the average is then 0.00.
    const double avg = as_ms(c.exchange_sum) / static_cast<double>(std::max<std::size_t>(c.reads, 1));
    const double max = as_ms(c.exchange_max);
    // Both tests are needed. A spent budget leaves written below total without setting failed, and
    // a rejected last command sets failed with written equal to total. An empty list counts as
    // sent.
    if (c.written == total && !c.failed) {
        VQT_INFO_FROM(label,
                      "{} [LED] phase=shutdown status=off_sent written={} replies={} framed={} elapsed_ms={} "
                      "avg_exchange_ms={:.2f} max_exchange_ms={:.2f}",
                      label, c.written, c.replies, c.framed, elapsed_ms, avg, max);
    } else {
        VQT_WARN_FROM(label,
                      "{} [LED] phase=shutdown status=incomplete written={} total={} replies={} framed={} failed={} "
                      "elapsed_ms={} avg_exchange_ms={:.2f} max_exchange_ms={:.2f}",
                      label, c.written, total, c.replies, c.framed, c.failed, elapsed_ms, avg, max);
    }
}

}  // namespace vqt::com_port::transport::shutdown
