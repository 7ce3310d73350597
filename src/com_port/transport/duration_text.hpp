#pragma once
// Durations inside log lines, in the compact form: 500ms, 1.5s, 20ms, 65s,
// 250µs. The largest unit that keeps a whole part (s, ms, µs, ns), with the
// fraction's trailing zeros dropped. Pure; thread-safe.

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vqt::com_port::transport {

inline std::string compact_duration(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    std::string sign;
    if (ns < 0) {
        sign = "-";
        ns = -ns;
    }
    struct Unit {
        std::int64_t per;
        const char* name;
        int digits;
    };
    static constexpr Unit UNITS[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
    for (const auto& u : UNITS) {
        if (ns < u.per) continue;
        std::int64_t whole = ns / u.per, frac = ns % u.per;
        if (frac == 0) return fmt::format("{}{}{}", sign, whole, u.name);
        std::string f = fmt::format("{:0{}}", frac, u.digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return fmt::format("{}{}.{}{}", sign, whole, f, u.name);
    }
    return fmt::format("{}{}ns", sign, ns);
}

}  // namespace vqt::com_port::transport
