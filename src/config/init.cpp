#include "platform/local_time.hpp"
#include "config/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "config/cache.hpp"
#include "config/store.hpp"
#include "config/types.hpp"
#include "config/yaml.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"

namespace vqt::config::init {

std::atomic<bool> CONFIG_INITIALIZED{false};
std::atomic<bool> BACKED_UP{false};

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::config::init";

using types::ConfigurationFile;
using yaml::Value;

// The backup made in this run, named again by later attempts that make none.
std::mutex g_backup_mutex;
std::optional<std::filesystem::path> g_last_backup;

std::filesystem::path backup_path_for(const std::filesystem::path& path) {
    auto backup = path;
    backup.replace_extension("yaml.corrupt." + platform::local_time_text("%Y%m%d_%H%M%S"));
    return backup;
}

std::optional<std::string> salvage_server(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) return v->text;
    if (v->is_number() && v->number.integer && !v->number.negative) return yaml::decimal_text(*v);
    return std::nullopt;
}

std::optional<bool> bool_through_tags(const Value* v) {
    if (!v) return std::nullopt;
    const Value& u = v->untagged();
    if (u.is_bool()) return u.boolean;
    return std::nullopt;
}

// Rebuilds what can be kept from text that does not read as a configuration.
ConfigurationFile salvage(std::string_view text) {
    ConfigurationFile config = types::generate_default_config();
    auto parsed = yaml::parse_document(text);
    if (!parsed || !parsed->has_value() || !(*parsed)->is_mapping()) return config;
    const Value& root = **parsed;

    if (const Value* ident = root.find("ident")) {
        const Value& u = ident->untagged();
        if (u.is_string() && !u.text.empty()) config.ident = u.text;
    }
    if (const Value* server = root.find("server")) {
        auto host = salvage_server(server->find("host"));
        if (host && !host->empty()) {
            types::ServerConfig s;
            s.host = *host;
            if (const Value* auth = server->find("auth_enabled"); auth && auth->is_bool()) s.auth_enabled = auth->boolean;
            s.username = salvage_server(server->find("username"));
            s.password = salvage_server(server->find("password"));
            config.server = std::move(s);
        } else {
            VQT_ERROR("config: server section not recoverable (no host)");
        }
    }
    if (const Value* cards = root.find("cards"); cards && cards->is_mapping())
        config.cards = types::cards_from_mapping(*cards);
    config.beta_updates = bool_through_tags(root.find("beta_updates"));
    config.auto_install_updates = bool_through_tags(root.find("auto_install_updates"));
    return config;
}

// Backs up the unreadable file (once per run) and salvages it.
std::expected<ConfigurationFile, IoError> backup_and_salvage(const std::filesystem::path& path,
                                                            const std::string& parse_error, std::string_view text) {
    auto backup = backup_path_for(path);
    std::filesystem::path named = backup;
    if (!BACKED_UP.load()) {
        auto fs = store::file_system();
        bool ok = false;
        std::string rename_error;
        if (fs->copy_owner_only(path, backup)) {
            ok = true;
        } else if (auto moved = fs->rename(path, backup); moved) {
            ok = true;
            // The moved file keeps its old mode; it holds the server password.
            ::chmod(backup.c_str(), 0600);
        } else {
            rename_error = moved.error().text();
        }
        BACKED_UP.store(ok);
        if (!ok) {
            VQT_ERROR("Config parse failed ({}) and backup failed ({}). Leaving {} untouched.", parse_error,
                      rename_error, logger::quoted(path));
            return std::unexpected(IoError::other(fmt::format("config parse failed: {}", parse_error)));
        }
        std::lock_guard lock(g_backup_mutex);
        g_last_backup = backup;
    } else {
        std::lock_guard lock(g_backup_mutex);
        if (g_last_backup) named = *g_last_backup;
    }
    VQT_ERROR("Config parse failed ({}). Original saved as {}, recovering what parses.", parse_error,
              logger::quoted(named));
    return salvage(text);
}

}  // namespace

std::expected<void, IoError> init_config() {
    auto guard = store::config_write_guard();
    auto path = store::get_config_path();
    if (!path) return std::unexpected(path.error());

    ConfigurationFile config;
    bool save = false;
    bool stamp_only = false;

    std::error_code ec;
    auto status = std::filesystem::status(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        auto err = IoError::from_code(ec);
        VQT_ERROR("Config file {} is not accessible: {}", logger::quoted(*path), err);
        return std::unexpected(err);
    }
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        VQT_DEBUG("Config file not found. Generating default config.");
        config = types::generate_default_config();
        save = true;
    } else {
        std::string bytes;
        {
            int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(IoError::from_errno(errno));
            char buf[64 * 1024];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    auto e = IoError::from_errno(errno);
                    ::close(fd);
                    return std::unexpected(e);
                }
                if (n == 0) break;
                bytes.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        }
        std::string text;
        std::expected<ConfigurationFile, std::string> parsed;
        if (auto bad = store::utf8_error(bytes)) {
            text = store::decode_lossy(bytes);
            parsed = std::unexpected(fmt::format("not valid UTF-8: {}", *bad));
        } else {
            text = std::move(bytes);
            parsed = types::config_from_yaml(text);
        }
        if (parsed) {
            config = std::move(*parsed);
            if (config.version != types::CONFIG_VERSION) {
                config.version = types::CONFIG_VERSION;
                save = true;
                stamp_only = true;
            }
            if (!config.ident || config.ident->empty()) {
                config.ident = types::generate_ident();
                save = true;
                stamp_only = false;
            }
        } else {
            auto salvaged = backup_and_salvage(*path, parsed.error(), text);
            if (!salvaged) return std::unexpected(salvaged.error());
            config = std::move(*salvaged);
            save = true;
        }
    }

    if (save) {
        if (auto saved = store::save_config(*path, config); saved) {
            VQT_DEBUG("config: saved config");
        } else if (stamp_only) {
            VQT_WARN("config: version stamp not saved ({}), using the file as it is", saved.error());
        } else {
            return std::unexpected(IoError::other(saved.error().text()));
        }
    } else {
        VQT_DEBUG("config: unchanged on disk, left as-is");
    }

    cache::load_config_to_cache(config);
    CONFIG_INITIALIZED.store(true);
    return {};
}

void emit_access_warning() {
    auto path = store::get_config_path();
    std::string location = path ? logger::quoted(*path) : std::string("~/Documents/vqt/config.yaml");
    global_app_handle::emit_notification_event(
        "global-notification",
        global_app_handle::NotificationPayload{
            "access", fmt::format("The configuration {} is not accessible yet; retrying", location)});
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset() {
    CONFIG_INITIALIZED.store(false);
    BACKED_UP.store(false);
    std::lock_guard lock(g_backup_mutex);
    g_last_backup.reset();
}
}  // namespace testing
#endif

}  // namespace vqt::config::init
