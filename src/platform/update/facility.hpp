#pragma once
// The update facility: release manifests over HTTPS, package download with
// progress, minisign verification, atomic install and the program to restart into.
//
//   UpdateFacility   what the updater flow asks of the platform (interface;
//                    SystemUpdateFacility below is the real one, tests use a fake)
//   Updater          one configured checker/downloader built by the facility
//
// The real facility takes its public key and manifest URLs from the build
// (compiled_settings(); never from the command line, the environment or a
// file). Its constructor also takes explicit settings so that tests can use
// their own keys and a loopback server.
//
// Thread safety: SystemUpdateFacility and SystemUpdater hold only immutable
// settings after construction; every member may be called from any thread.
// check, download and install block (run them on the blocking pool).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/app_version.hpp"
#include "platform/update/installer.hpp"
#include "platform/update/manifest.hpp"

namespace vqt::platform::update {

struct UpdateError {
    enum class Kind : unsigned char { failed, timed_out, stopped };
    Kind kind = Kind::failed;
    std::string message;
    bool timed_out() const noexcept { return kind == Kind::timed_out; }
};

// How long a check or download may go on: it is aborted once `deadline`
// passes (UpdateError timed_out) or `stop` becomes true (UpdateError stopped).
struct StopCondition {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::shared_ptr<const std::atomic<bool>> stop;
};

struct DownloadProgress {
    // Each chunk's length, with the total length when the server sent one.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
    // Once, when the transfer has ended (before the signature is checked).
    std::function<void()> on_finished;
};

class Updater {
public:
    virtual ~Updater() = default;
    // Nothing when the manifest offers no newer version.
    virtual std::expected<std::optional<UpdateDescriptor>, UpdateError> check(const StopCondition& until) = 0;
    // The package's bytes, given only after their signature has verified.
    virtual std::expected<std::vector<std::uint8_t>, UpdateError> download(const UpdateDescriptor& update,
                                                                          const DownloadProgress& progress,
                                                                          const StopCondition& until) = 0;
};

class UpdateFacility {
public:
    virtual ~UpdateFacility() = default;
    // Fails with "updates are not configured in this build" when the build has no key or endpoints.
    virtual std::expected<void, std::string> available() const = 0;
    virtual std::string stable_endpoint() const = 0;
    virtual std::string beta_endpoint() const = 0;
    // Checks that `url` is a manifest URL this build accepts; the parser's message otherwise.
    virtual std::expected<void, std::string> parse_endpoint(const std::string& url) const = 0;
    virtual std::expected<std::shared_ptr<Updater>, std::string> build(std::vector<std::string> endpoints,
                                                                      std::chrono::seconds request_timeout) = 0;
    // Installs verified package bytes (blocking).
    virtual std::expected<void, std::string> install(std::span<const std::uint8_t> package,
                                                     const UpdateDescriptor& update) = 0;
    // The program that runs the installed version, checked to be startable;
    // the shell's restart replaces the process with it.
    virtual std::expected<std::string, std::string> restart_program() = 0;
};

struct FacilitySettings {
    std::string public_key;   // minisign public key (key file text, key line, or Base64 of the file)
    std::string stable_url;
    std::string beta_url;
    std::string current_version = std::string(app_version());
    std::string platform = std::string(platform_key());
    std::size_t max_manifest_bytes = 1u << 20;
    std::size_t max_package_bytes = 512u << 20;
    std::chrono::seconds low_speed_time{30};  // a transfer slower than 1 byte/s for this long fails
    // Where to install; none: the running program's layout, looked up at install time.
    std::optional<InstallLayout> layout;
    Installer::StepHook step_hook;
};

// The settings this program was built with.
FacilitySettings compiled_settings();

class SystemUpdateFacility final : public UpdateFacility {
public:
    explicit SystemUpdateFacility(FacilitySettings settings);

    std::expected<void, std::string> available() const override;
    std::string stable_endpoint() const override { return settings_.stable_url; }
    std::string beta_endpoint() const override { return settings_.beta_url; }
    std::expected<void, std::string> parse_endpoint(const std::string& url) const override;
    std::expected<std::shared_ptr<Updater>, std::string> build(std::vector<std::string> endpoints,
                                                              std::chrono::seconds request_timeout) override;
    std::expected<void, std::string> install(std::span<const std::uint8_t> package,
                                             const UpdateDescriptor& update) override;
    std::expected<std::string, std::string> restart_program() override;

private:
    std::expected<InstallLayout, std::string> layout() const;

    FacilitySettings settings_;
};

// The product's facility, built from compiled_settings().
std::shared_ptr<UpdateFacility> make_system_facility();

}  // namespace vqt::platform::update
