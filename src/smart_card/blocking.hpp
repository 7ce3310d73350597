#pragma once
// The card code's use of the blocking pool (rt/blocking.hpp): a job's value
// or the failure text of a job that panicked. The awaiting coroutine can be
// abandoned (deadline, abort); the job then runs on, keeps what it captured
// until it returns, and its result is dropped. The job's captures are
// released on the pool thread before the awaiting side resumes, so a reader
// I/O guard or a cell reference held by the job is gone by then.
//
// Bind a job lambda to a local before awaiting it (GCC 12, see rt/rt.hpp).

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/blocking.hpp"
#include "rt/panic.hpp"

namespace vqt::smart_card::blocking {

template <class T>
using JobResult = std::expected<T, std::string>;

template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<JobResult<T>> run(F job) {
    auto r = co_await rt::spawn_blocking(std::move(job));
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::move(*r);
}

// Starts `job` on the blocking pool; nobody awaits it. A panic is reported.
// When the pool refuses it, the job is dropped unrun (what it captured is
// released on the calling thread) and the refusal returned.
template <class F>
std::expected<void, std::string> detach(F job) {
    auto queued = rt::BlockingPool::process().submit([job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
            rt::report_escaped_exception(std::current_exception());
        }
    });
    if (!queued) return std::unexpected(std::move(queued.error()));
    return {};
}

}  // namespace vqt::smart_card::blocking
