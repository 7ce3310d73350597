/*
 * Turns a version text into a SemVer and ranks two of them. parse_semver cuts the text from the
 * back: first the build metadata, then the pre-release, and what is left must be three numbers.
 * The same digit test serves both halves: the parser refuses leading zeros in numeric identifiers,
 * and compare relies on that to rank them as text, without converting them.
 */
#include "platform/update/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vqt::platform::update {

namespace {

// False for an empty text, so an empty part such as the middle of "1..2" is not taken for a
// number.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Yields one part more than there are dots, empty ones included: "a..b" gives three parts and ""
// gives one empty part. The callers' checks then refuse the empty ones. The parts are views into
// `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
    if (!all_digits(s)) return std::unexpected(fmt::format("{} is not a number", what));
    if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("{} has a leading zero", what));
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The text is known to be all digits here, so what can still fail is the range:
    // 18446744073709551616 is one above the largest 64-bit value.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::unexpected(fmt::format("{} is too large", what));
    return v;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    SemVer out;
    // The plus sign is searched before the dash because build metadata may contain dashes:
    // "1.0.0+a-b" has no pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        auto build = s.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!identifier_chars(part)) return std::unexpected(fmt::format("bad build metadata in \"{}\"", text));
        out.build = std::string(build);
        s = s.substr(0, plus);
    }
    // The first dash ends the core; later ones belong to the identifiers, so "1.0.0-x-1" has the
    // single identifier "x-1".
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        auto pre = s.substr(dash + 1);
        for (auto part : split_dots(pre)) {
            if (!identifier_chars(part)) return std::unexpected(fmt::format("bad pre-release in \"{}\"", text));
            if (all_digits(part) && part.size() > 1 && part[0] == '0')
                return std::unexpected(fmt::format("pre-release number with a leading zero in \"{}\"", text));
            out.pre.emplace_back(part);
        }
        s = s.substr(0, dash);
    }
    auto core = split_dots(s);
    if (core.size() != 3) return std::unexpected(fmt::format("\"{}\" is not MAJOR.MINOR.PATCH", text));
    auto major = number(core[0], "major");
    auto minor = number(core[1], "minor");
    auto patch = number(core[2], "patch");
    for (auto* r : {&major, &minor, &patch})
        if (!*r) return std::unexpected(fmt::format("\"{}\": {}", text, r->error()));
    out.major = *major;
    out.minor = *minor;
    out.patch = *patch;
    return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;  // a release ranks above its pre-releases
    if (b.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        // Compared as text, so numbers of any length work without overflow: "2" ranks below "10"
        // by length, "12" below "15" by their digits.
        if (xn && yn) {
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // The shared identifiers are equal, so the length decides: "alpha" ranks below "alpha.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace vqt::platform::update
