#pragma once
// Awaits an operation under a deadline.
//
//   auto r = co_await with_deadline(card.send_apdu(apdu, id), 30s);   // std::optional<T>
//   bool done = co_await with_deadline(card.reconnect(), 30s);        // for awaitable<void>
//
// - The operation finishes first: its value (true for void) is returned at
//   once; the timer is cancelled and its late handler does nothing.
// - The deadline passes first: none (false) is returned and the operation is
//   abandoned where it stands: it is cancelled, so the wait it is suspended in
//   throws operation_aborted and its frame unwinds without running its later
//   code. Blocking work it had started runs on by itself (see rt/blocking.hpp).
//   The operation's unwinding is queued on the executor before the caller's
//   resumption, so with the runtime's waits it has unwound when the caller goes on.
// - An exception escaping the operation is rethrown to the caller.
// - The awaiting task is aborted: the operation is cancelled as well and the
//   caller unwinds with operation_aborted like at any other wait.
// Nobody waits for the loser: whatever happens to it later is ignored.
//
// How: the operation is co_spawned on the caller's executor with a
// cancellation signal of its own, beside a steady_timer; the caller awaits one
// custom async operation that the first of {operation done, timer expired,
// caller aborted} completes. The shared state (DeadlineRace) is owned by the
// operation's completion handler and the timer's handler (shared_ptr); the
// caller's cancellation handler holds it weakly, so a caller that is never
// resumed (runtime torn down) leaks nothing. Everything runs on the caller's
// executor (the task's strand), so the state needs no lock. Nothing blocks.
// The operation's value type must be default-constructible (co_spawn's contract).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vqt::rt {

namespace detail {

// R is what the caller gets: std::optional<T>, or bool for void operations.
// Used on the caller's executor only.
template <class R>
struct DeadlineRace {
    explicit DeadlineRace(const asio::any_io_executor& ex) : timer(ex) {}

    asio::steady_timer timer;
    asio::cancellation_signal cancel_op;  // bound to the operation's co_spawn
    // Resumes the caller; empty once the race is decided. `defer` posts the
    // resumption instead of running it inline.
    std::move_only_function<void(std::exception_ptr, R, bool defer)> resume;

    bool decided() const noexcept { return !resume; }

    void finish(std::exception_ptr e, R r, bool defer) {
        auto h = std::exchange(resume, nullptr);
        timer.cancel();
        h(std::move(e), std::move(r), defer);
    }

    // The deadline passed or the caller was aborted: cancel the operation
    // first, so its unwinding is queued ahead of the caller's resumption.
    void abandon_op(std::exception_ptr e, R r) {
        cancel_op.emit(asio::cancellation_type::terminal);
        finish(std::move(e), std::move(r), true);
    }
};

template <class T, class R>
struct OpDone {
    std::shared_ptr<DeadlineRace<R>> race;
    void operator()(std::exception_ptr e, T value) {
        if (race->decided()) return;  // lost the race: ignored
        if (e) race->finish(std::move(e), R{}, false);
        else race->finish(nullptr, R(std::move(value)), false);
    }
};

template <class R>
struct OpDone<void, R> {
    std::shared_ptr<DeadlineRace<R>> race;
    void operator()(std::exception_ptr e) {
        if (race->decided()) return;
        const bool ok = !e;
        race->finish(std::move(e), R(ok), false);
    }
};

template <class T, class R>
struct DeadlineInit {
    asio::awaitable<T> op;
    asio::any_io_executor ex;
    std::chrono::steady_clock::duration deadline;

    template <class Handler>
    void operator()(Handler handler) {
        auto race = std::make_shared<DeadlineRace<R>>(ex);
        auto slot = asio::get_associated_cancellation_slot(handler);
        race->resume = [h = std::move(handler)](std::exception_ptr e, R r, bool defer) mutable {
            auto ex = asio::get_associated_executor(h);
            auto go = [h = std::move(h), e = std::move(e), r = std::move(r)]() mutable {
                // Drop our cancellation handler first; the caller's next wait installs its own.
                auto s = asio::get_associated_cancellation_slot(h);
                if (s.is_connected()) s.clear();
                std::move(h)(std::move(e), std::move(r));
            };
            if (defer) asio::post(ex, std::move(go));
            else asio::dispatch(ex, std::move(go));
        };

        race->timer.expires_after(deadline);
        race->timer.async_wait([race](const std::error_code& ec) {
            if (ec || race->decided()) return;  // cancelled, or the operation already won
            race->abandon_op(nullptr, R{});
        });

        if (slot.is_connected()) {
            // Emitted on the caller's executor when its task is aborted.
            slot.assign([weak = std::weak_ptr<DeadlineRace<R>>(race)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                auto race = weak.lock();
                if (!race || race->decided()) return;
                race->abandon_op(
                    std::make_exception_ptr(asio::system_error(asio::error::operation_aborted, "cancelled")), R{});
            });
        }

        auto done = asio::bind_cancellation_slot(race->cancel_op.slot(), OpDone<T, R>{race});
        asio::co_spawn(ex, std::move(op), std::move(done));
    }
};

}  // namespace detail

// The operation's value, or none when the deadline passed first.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration deadline) {
    using R = std::optional<T>;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    detail::DeadlineInit<T, R> init{std::move(op), std::move(ex), deadline};
    auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(init), asio::use_awaitable);
    co_return r;
}

// For operations without a value: true when it finished before the deadline.
inline asio::awaitable<bool> with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::duration deadline) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    detail::DeadlineInit<void, bool> init{std::move(op), std::move(ex), deadline};
    const bool r = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, bool)>(
        std::move(init), asio::use_awaitable);
    co_return r;
}

}  // namespace vqt::rt
