#pragma once
// Semantic version texts ("1.4.0", "0.9.0-beta.2", "1.0.0+build.7") and their
// precedence: numeric core first, a pre-release ranks below its release,
// pre-release identifiers compare numerically when both are numbers, by ASCII
// otherwise, numbers below words, a shorter list below a longer one with the
// same start; build metadata is ignored. Plain values, no state.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vqt::platform::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers, empty for a release
    std::string build;             // build metadata, not part of the order
};

// Strict parse (an optional leading "v" is accepted); the error says what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence; build metadata does not count.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace vqt::platform::update
