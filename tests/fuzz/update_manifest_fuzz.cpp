// Update manifests (latest.json) and the semantic versions in them. The
// input is read as a manifest, checked against this build's version and
// platform key, and its first three lines as versions. Checks that
//   - an offered update is newer than the running version and names a URL
//     and a signature; the URL check never fails on it other than by a
//     refusal;
//   - a parsed version written back reads back the same;
//   - the order of versions is an order: each version equals itself, a
//     comparison reverses when its sides swap, and it is transitive.

#include <compare>

#include "fuzz_support.hpp"
#include "platform/update/http.hpp"
#include "platform/update/manifest.hpp"
#include "platform/update/semver.hpp"

namespace update = vqt::platform::update;

namespace {

std::string written(const update::SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

std::optional<update::SemVer> check_version(std::string_view text) {
    auto v = update::parse_semver(text);
    if (!v) return std::nullopt;
    FUZZ_CHECK(update::compare(*v, *v) == std::strong_ordering::equal, "{} differs from itself", text);
    const auto again_text = written(*v);
    auto again = update::parse_semver(again_text);
    FUZZ_CHECK(again && again->major == v->major && again->minor == v->minor && again->patch == v->patch &&
                   again->pre == v->pre && again->build == v->build,
               "{} written back as {} reads differently", text, again_text);
    return *v;
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vqt::fuzz::text(data, size);
    static const auto current = *update::parse_semver(VQT_VERSION);
    auto offered = update::parse_manifest(text, update::platform_key(), current);
    if (offered && *offered) {
        const auto& d = **offered;
        auto version = update::parse_semver(d.version);
        FUZZ_CHECK(version && update::compare(*version, current) == std::strong_ordering::greater,
                   "offered {} is not newer than {}", d.version, VQT_VERSION);
        FUZZ_CHECK(!d.url.empty() && !d.signature.empty(), "an offer without a URL or signature");
        (void)update::check_url(d.url);
    }

    std::optional<update::SemVer> versions[3];
    std::string_view rest = text;
    for (auto& v : versions) {
        auto [line, after] = vqt::fuzz::split_line(rest);
        if (line.empty() && !after.empty()) line = after, after = {};
        v = check_version(line);
        rest = after;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (versions[i] && versions[j])
                FUZZ_CHECK(update::compare(*versions[i], *versions[j]) == reversed(update::compare(*versions[j], *versions[i])),
                           "comparison {} / {} is not antisymmetric", written(*versions[i]), written(*versions[j]));
    if (versions[0] && versions[1] && versions[2]) {
        const auto& a = *versions[0];
        const auto& b = *versions[1];
        const auto& c = *versions[2];
        if (update::compare(a, b) <= 0 && update::compare(b, c) <= 0)
            FUZZ_CHECK(update::compare(a, c) <= 0, "{} <= {} <= {} but not {} <= {}", written(a), written(b), written(c),
                       written(a), written(c));
    }
    return 0;
}
