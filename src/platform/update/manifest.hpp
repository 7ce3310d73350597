#pragma once
// The release manifest ("latest.json"): one JSON object
//   {"version": "0.8.3", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
// "version" (a semantic version) is required, and when it is newer than the
// running program also the entry of this platform with its "url" and
// "signature"; "notes" and "pub_date" are optional.
// Plain values, no state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/update/semver.hpp"

namespace vqt::platform::update {

// What a check found: one newer release for this platform.
struct UpdateDescriptor {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // the package
    std::string signature;  // the package's .minisig text
};

// This build's key in "platforms", e.g. "linux-x86_64".
std::string_view platform_key();

// Nothing when the manifest's version is not newer than `current` (its
// platform entry is then not looked at); the newer release otherwise.
std::expected<std::optional<UpdateDescriptor>, std::string> parse_manifest(std::string_view json,
                                                                          std::string_view platform,
                                                                          const SemVer& current);

}  // namespace vqt::platform::update
