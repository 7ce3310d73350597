/*
 * Reads the release manifest in stages and stops at the first one that settles the answer: JSON
 * shape, version, then the entry for one platform. The result has three outcomes that callers must
 * keep apart: an error, an empty optional for no newer release, and a filled descriptor.
 */
#include "platform/update/manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vqt::platform::update {

// Chosen by the build target, not the machine: a 32-bit x86 build on a 64-bit system still asks
// for linux-i686.
std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

std::expected<std::optional<UpdateDescriptor>, std::string> parse_manifest(std::string_view json,
                                                                          std::string_view platform,
                                                                          const SemVer& current) {
    // The false argument turns off exceptions; malformed input gives a discarded value instead.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the update manifest is not a JSON object");

    // A missing key and a value of another type look the same to the caller, so "notes": 5 ends up
    // as empty notes, while a numeric version is an error.
    auto text = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };

    UpdateDescriptor d;
    auto version = text(doc, "version");
    if (!version) return std::unexpected("the update manifest has no version");
    auto offered = parse_semver(*version);
    if (!offered) return std::unexpected("the update manifest's version is invalid: " + offered.error());
    // An equal version also counts as nothing new: with 0.8.3 running, a manifest for 0.8.3
    // returns here, even if it lacks this platform.
    if (compare(*offered, current) != std::strong_ordering::greater) return std::nullopt;
    d.version = *version;
    d.notes = text(doc, "notes").value_or("");
    d.pub_date = text(doc, "pub_date").value_or("");

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("the update manifest has no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("the update manifest has no package for {}", platform));
    auto url = text(*entry, "url");
    auto signature = text(*entry, "signature");
    // An empty string is treated like a missing one. The contents of url and signature are not
    // examined here.
    if (!url || url->empty()) return std::unexpected(fmt::format("the update manifest has no url for {}", platform));
    if (!signature || signature->empty())
        return std::unexpected(fmt::format("the update manifest has no signature for {}", platform));
    d.url = *url;
    d.signature = *signature;
    return d;
}

}  // namespace vqt::platform::update
