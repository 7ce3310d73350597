#pragma once
// Runs one coroutine to its end on a private io_context (test helper).
// Throws when it does not end within the deadline or ends with an exception.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace vqt::test {

template <class T>
T run_async(asio::awaitable<T> op, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    asio::io_context ioc;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e) { error = e; done = true; });
        ioc.run_for(deadline);
        if (!done) throw std::runtime_error("coroutine did not finish in time");
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) out.emplace(std::move(v));
            done = true;
        });
        ioc.run_for(deadline);
        if (!done) throw std::runtime_error("coroutine did not finish in time");
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

}  // namespace vqt::test
