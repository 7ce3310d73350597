/*
 * Turns a set of settings into a working updater and carries a release from manifest to installed
 * program. build validates the endpoints, the key and the current version, then creates a
 * SystemUpdater with its own copies of what it needs, so the updater does not depend on the
 * facility staying alive. Its check finds a descriptor, its download fetches and verifies that
 * package, and the facility's install takes the resulting bytes. restart_program comes last and
 * resolves the install layout anew.
 */
#include "platform/update/facility.hpp"

#include <fmt/format.h>

#include "platform/update/http.hpp"
#include "platform/update/minisign.hpp"
#include "platform/update/semver.hpp"

namespace vqt::platform::update {

namespace {

constexpr std::string_view NOT_CONFIGURED = "updates are not configured in this build";

// Keeps time-out and stop distinct from plain failure, because check decides by the kind whether
// to try another endpoint.
UpdateError from_http(HttpError e) {
    switch (e.kind) {
        case HttpError::Kind::timed_out: return {UpdateError::Kind::timed_out, std::move(e.message)};
        case HttpError::Kind::stopped: return {UpdateError::Kind::stopped, std::move(e.message)};
        case HttpError::Kind::failed: break;
    }
    return {UpdateError::Kind::failed, std::move(e.message)};
}

class SystemUpdater final : public Updater {
public:
    SystemUpdater(std::vector<std::string> endpoints, MinisignPublicKey key, SemVer current, const FacilitySettings& s,
                  std::chrono::seconds request_timeout)
        : endpoints_(std::move(endpoints)),
          key_(key),
          current_(std::move(current)),
          platform_(s.platform),
          max_manifest_bytes_(s.max_manifest_bytes),
          max_package_bytes_(s.max_package_bytes),
          low_speed_time_(s.low_speed_time),
          request_timeout_(request_timeout) {}

    // Asks the endpoints in order and takes the first manifest that parses, even when it offers
    // nothing newer: an empty optional is a success and ends the search. If none parses, the error
    // of the last endpoint tried is returned.
    std::expected<std::optional<UpdateDescriptor>, UpdateError> check(const StopCondition& until) override {
        UpdateError last{UpdateError::Kind::failed, "no update endpoint"};
        for (const auto& url : endpoints_) {
            auto options = http_options(until);
            options.max_bytes = max_manifest_bytes_;
            auto body = http_get(url, options);
            if (!body) {
                last = from_http(std::move(body.error()));
                // The deadline and the stop flag cover the whole check, so the next endpoint would
                // be aborted as well. A connection that merely takes too long arrives as failed
                // and does move on.
                if (last.kind != UpdateError::Kind::failed) return std::unexpected(last);
                continue;  // the next endpoint may answer
            }
            std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
            auto parsed = parse_manifest(text, platform_, current_);
            if (!parsed) {
                last = {UpdateError::Kind::failed, std::move(parsed.error())};
                continue;
            }
            return std::move(*parsed);
        }
        return std::unexpected(last);
    }

    std::expected<std::vector<std::uint8_t>, UpdateError> download(const UpdateDescriptor& update,
                                                                  const DownloadProgress& progress,
                                                                  const StopCondition& until) override {
        auto options = http_options(until);
        options.max_bytes = max_package_bytes_;
        options.on_chunk = progress.on_chunk;
        auto body = http_get(update.url, options);
        if (!body) return std::unexpected(from_http(std::move(body.error())));
        // This reports only the end of the transfer; the caller may still get a signature error
        // afterwards.
        if (progress.on_finished) progress.on_finished();
        // The signature covers the complete package, so it is checked on the whole body in memory,
        // and a mismatch drops the bytes.
        if (auto ok = minisign_verify(key_, update.signature, *body); !ok)
            return std::unexpected(UpdateError{UpdateError::Kind::failed, ok.error()});
        return std::move(*body);
    }

private:
    // The options every request shares; max_bytes is left to the caller because manifests and
    // packages have different limits.
    HttpOptions http_options(const StopCondition& until) const {
        HttpOptions o;
        o.connect_timeout = request_timeout_;
        o.low_speed_time = low_speed_time_;
        o.deadline = until.deadline;
        // A borrowed pointer: `until` must outlive the request, which holds here because http_get
        // blocks. Without a stop flag it is null, and on_progress then skips that test.
        o.stop = until.stop.get();
        return o;
    }

    const std::vector<std::string> endpoints_;
    const MinisignPublicKey key_;
    const SemVer current_;
    const std::string platform_;
    const std::size_t max_manifest_bytes_;
    const std::size_t max_package_bytes_;
    const std::chrono::seconds low_speed_time_;
    const std::chrono::seconds request_timeout_;
};

}  // namespace

SystemUpdateFacility::SystemUpdateFacility(FacilitySettings settings) : settings_(std::move(settings)) {}

std::expected<void, std::string> SystemUpdateFacility::available() const {
    // One URL is enough. The accessor for the other then returns empty text, which build turns
    // away when it is the only endpoint.
    if (settings_.public_key.empty() || (settings_.stable_url.empty() && settings_.beta_url.empty()))
        return std::unexpected(std::string(NOT_CONFIGURED));
    return {};
}

std::expected<void, std::string> SystemUpdateFacility::parse_endpoint(const std::string& url) const {
    return check_url(url);
}

std::expected<std::shared_ptr<Updater>, std::string> SystemUpdateFacility::build(std::vector<std::string> endpoints,
                                                                                std::chrono::seconds request_timeout) {
    if (auto ok = available(); !ok) return std::unexpected(ok.error());
    if (endpoints.empty() || (endpoints.size() == 1 && endpoints[0].empty()))
        return std::unexpected(std::string(NOT_CONFIGURED));
    // One bad URL rejects the whole list, so a typing error shows up here instead of being skipped
    // over as a failed endpoint during check.
    for (const auto& url : endpoints)
        if (auto ok = check_url(url); !ok) return std::unexpected(fmt::format("bad update endpoint {}: {}", url, ok.error()));
    auto key = parse_minisign_public_key(settings_.public_key);
    if (!key) return std::unexpected(key.error());
    auto current = parse_semver(settings_.current_version);
    if (!current) return std::unexpected("the program's own version is invalid: " + current.error());
    return std::make_shared<SystemUpdater>(std::move(endpoints), *key, std::move(*current), settings_, request_timeout);
}

// An explicit layout in the settings wins; otherwise the running program's is looked up on each
// call and not cached.
std::expected<InstallLayout, std::string> SystemUpdateFacility::layout() const {
    if (settings_.layout) return *settings_.layout;
    return running_layout();
}

// Pass the bytes that download returned, since the signature is verified there and not in this
// method.
std::expected<void, std::string> SystemUpdateFacility::install(std::span<const std::uint8_t> package,
                                                               const UpdateDescriptor& update) {
    auto l = layout();
    if (!l) return std::unexpected(l.error());
    return Installer(*l, settings_.step_hook).install(package, update.version);
}

std::expected<std::string, std::string> SystemUpdateFacility::restart_program() {
    auto l = layout();
    if (!l) return std::unexpected(l.error());
    // The qualification is needed: the bare name would find this member function, which takes no
    // argument.
    auto program = update::restart_program(*l);
    if (!program) return std::unexpected(program.error());
    return program->string();
}

std::shared_ptr<UpdateFacility> make_system_facility() {
    return std::make_shared<SystemUpdateFacility>(compiled_settings());
}

}  // namespace vqt::platform::update
