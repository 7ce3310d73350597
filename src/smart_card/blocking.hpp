#pragma once
// Runs one blocking job off the async workers and awaits its result, with the
// one property the card code depends on: the awaiting coroutine can be
// abandoned (its deadline passes, its cancellation slot fires) while the job
// runs on; the job then keeps everything it captured until it returns, and
// its result is dropped.
//
// The job object is destroyed on the job's thread before the result is
// handed back, so whatever it captured (a reader I/O guard, a card cell
// reference) is released before the awaiting coroutine resumes.
//
// Thread safety: may be awaited from any coroutine; the job runs on a thread
// of its own and never touches the caller's executor.

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/panic.hpp"

namespace vqt::smart_card::blocking {

// The job's value, or the failure text of a job that threw (a panic).
template <class T>
using JobResult = std::expected<T, std::string>;

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    bool done = false;
    std::move_only_function<void(std::optional<JobResult<T>>)> complete;  // none: abandoned

    void finish(std::optional<JobResult<T>> result) {
        std::move_only_function<void(std::optional<JobResult<T>>)> c;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            c = std::move(complete);
        }
        if (c) c(std::move(result));
    }
};

}  // namespace detail

// Completion: std::optional<JobResult<T>>; none when the wait was cancelled.
template <class T, class F, class Token>
auto async_run(F job, Token&& token) {
    return asio::async_initiate<Token, void(std::optional<JobResult<T>>)>(
        [](auto handler, F job) {
            auto state = std::make_shared<detail::State<T>>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            state->complete = [h = std::move(handler), work = std::move(work)](
                                  std::optional<JobResult<T>> r) mutable {
                auto ex = work.get_executor();
                asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
                work.reset();
            };
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
                    if (auto s = weak.lock()) s->finish(std::nullopt);
                });
            }
            std::thread([state, job = std::move(job)]() mutable {
                std::optional<F> held(std::move(job));
                JobResult<T> result;
                try {
                    result = (*held)();
                } catch (...) {
                    result = std::unexpected(rt::report_escaped_exception(std::current_exception()));
                }
                held.reset();  // drop what the job captured before the caller resumes
                state->finish(std::move(result));
            }).detach();
        },
        token, std::move(job));
}

// Awaits `job` on a thread of its own. Throws std::system_error
// (operation_aborted) when the wait is cancelled: the awaiting coroutine is
// being abandoned and must not go on.
template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<JobResult<T>> run(F job) {
    auto r = co_await async_run<T>(std::move(job), asio::use_awaitable);
    if (!r) throw std::system_error(asio::error::operation_aborted);
    co_return std::move(*r);
}

// Starts `job` detached: nobody awaits it.
template <class F>
void detach(F job) {
    std::thread([job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
            rt::report_escaped_exception(std::current_exception());
        }
    }).detach();
}

}  // namespace vqt::smart_card::blocking
