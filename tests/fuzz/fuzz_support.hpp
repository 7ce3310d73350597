#pragma once
// Shared by the libFuzzer targets: log lines are formatted at every level (a
// line that cannot be formatted is a finding too) and then dropped, and a
// broken invariant aborts with its reason, so libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "logger/budget.hpp"

namespace vqt::fuzz {

class DropSink final : public logger::LineSink {
public:
    std::expected<void, std::string> write_line(std::string_view) override { return {}; }
};

// Installs the dropping log once, at the most detailed level. The counts of
// the log's budget are written with the next line of their place only, not by
// the log's own thread: a thread that runs whenever it gets to would add its
// coverage to whichever input is running then, and a run from a fixed seed
// would not be the same twice.
inline void init() {
    static const bool done = [] {
        (void)logger::install_dispatcher(std::make_unique<DropSink>(), logger::DispatchLevels{});
        logger::set_max_level(logger::Level::Trace);
        logger::log_budget().set_on_owed(nullptr);
        return true;
    }();
    (void)done;
}

[[noreturn]] inline void fail(const char* file, int line, std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: invariant failed: %.*s %.*s\n", file, line, static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first line feed: (first line, the rest). An input
// without one is all rest and an empty first line.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view input) {
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) return {std::string_view(), input};
    return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace vqt::fuzz

// Checks an invariant; the message arguments are fmt arguments.
#define FUZZ_CHECK(cond, ...)                                                             \
    do {                                                                                  \
        if (!(cond)) ::vqt::fuzz::fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
    } while (0)
