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

using types::CardConfig;
using types::ConfigurationFile;
using yaml::Value;

// The backup made in this run, named again by later attempts that make none.
std::mutex g_backup_mutex;
std::optional<std::filesystem::path> g_last_backup;
// The unreadable file itself, moved to its backup name while its repair has
// not been saved (and it could not be moved back): the next attempt repairs
// from it instead of starting over with a new identity.
std::optional<std::filesystem::path> g_moved_original;

// Narrows a moved backup to 0600 (it holds the server password) without
// following a symbolic link.
void narrow_to_owner_only(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
    ::close(fd);
}

// The text to salvage from: what is left once every byte that is not YAML
// text is taken out (invalid UTF-8 as U+FFFD, forbidden characters such as
// the NUL bytes of a UTF-16 file dropped).
std::string salvage_text(std::string_view bytes) {
    return yaml::drop_non_yaml_characters(store::decode_lossy(bytes));
}

// How the file failed to read, and the text to salvage from.
struct Unreadable {
    std::string error;
    std::string text;
    // Refused for its size (bytes, nodes, nesting, aliases) or for a shape the
    // YAML library cannot read safely, not for its content: salvaged entry by entry.
    bool by_entry = false;
};

// Reads the file's bytes as a configuration, or says why they do not read.
std::expected<ConfigurationFile, Unreadable> parse_bytes(store::FileBytes read) {
    if (read.too_large) {
        // What precedes the cut, up to its last whole line.
        std::string_view head(read.bytes);
        auto last_line = head.rfind('\n');
        head = head.substr(0, last_line == std::string_view::npos ? 0 : last_line + 1);
        return std::unexpected(
            Unreadable{fmt::format("file larger than {} bytes", store::MAX_CONFIG_BYTES), salvage_text(head), true});
    }
    if (auto bad = store::utf8_error(read.bytes))
        return std::unexpected(Unreadable{fmt::format("not valid UTF-8: {}", *bad), salvage_text(read.bytes)});
    if (auto bad = yaml::text_error(read.bytes))
        return std::unexpected(Unreadable{fmt::format("not valid YAML text: {}", *bad), salvage_text(read.bytes)});
    auto document = yaml::read_document(read.bytes);
    if (!document)
        return std::unexpected(
            Unreadable{std::move(document.error().message), std::move(read.bytes), document.error().entries_readable});
    auto parsed = types::config_from_document(*document);
    if (!parsed) return std::unexpected(Unreadable{std::move(parsed.error()), std::move(read.bytes)});
    return std::move(*parsed);
}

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

// Lines about the parts of a file left out of its repair, at most this many.
constexpr std::size_t MAX_LEFT_OUT_LINES = 20;

// The document to salvage from: read whole, or, for a text refused for its
// size or shape, entry by entry (so that one oversized, deep,
// self-multiplying or unreadable entry costs only itself). nullopt when
// nothing is read.
std::optional<Value> salvage_document(std::string_view text, bool by_entry) {
    if (!by_entry) {
        auto parsed = yaml::parse_document(text);
        if (!parsed || !parsed->has_value()) return std::nullopt;
        return std::move(**parsed);
    }
    auto entries = yaml::read_entries(text, "cards");
    if (!entries) return std::nullopt;
    for (std::size_t i = 0; i < entries->left_out.size() && i < MAX_LEFT_OUT_LINES; ++i)
        VQT_ERROR("config: left out of the repair: {}", entries->left_out[i]);
    if (entries->left_out_count > MAX_LEFT_OUT_LINES)
        VQT_ERROR("config: left out of the repair: {} more parts", entries->left_out_count - MAX_LEFT_OUT_LINES);
    return std::move(entries->root);
}

// The cards of a repair (`config` without them), as many as a saved file
// that reads back can hold: the first ones in the order of the file (the
// others stay only in the backup).
types::CardMap cards_that_fit(const ConfigurationFile& config,
                              const std::vector<std::pair<std::string, CardConfig>>& ordered) {
    const auto first = [&](std::size_t n) {
        types::CardMap cards;
        for (std::size_t i = 0; i < n; ++i) cards.insert_or_assign(ordered[i].first, ordered[i].second);
        return cards;
    };
    // As many as the node limit allows (each card writes its key and its record) ...
    std::size_t nodes = yaml::extent(types::config_to_value(config)).nodes;
    std::size_t count = 0;
    for (; count < ordered.size(); ++count) {
        nodes += 1 + yaml::extent(types::card_to_yaml(ordered[count].second)).nodes;
        if (nodes > yaml::MAX_NODES) break;
    }
    // ... and then as many as the size limit allows, by bisection (each test
    // writes the text once; only long texts in the cards come this far).
    const auto fits = [&](std::size_t n) {
        auto candidate = config;
        candidate.cards = first(n);
        return store::config_text(candidate).has_value();
    };
    if (count > 0 && !fits(count)) {
        std::size_t good = 0, bad = count;
        while (bad - good > 1) {
            const std::size_t mid = good + (bad - good) / 2;
            (fits(mid) ? good : bad) = mid;
        }
        count = good;
    }
    if (count < ordered.size())
        VQT_ERROR("config: the repaired file holds the first {} cards of {}; the others stay only in the backup "
                  "(first left out: {})",
                  count, ordered.size(), ordered[count].first);
    return first(count);
}

// Rebuilds what can be kept from text that does not read as a configuration.
ConfigurationFile salvage(std::string_view text, bool by_entry) {
    ConfigurationFile config = types::generate_default_config();
    auto parsed = salvage_document(text, by_entry);
    if (!parsed || !parsed->is_mapping()) return config;
    const Value& root = *parsed;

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
    config.beta_updates = bool_through_tags(root.find("beta_updates"));
    config.auto_install_updates = bool_through_tags(root.find("auto_install_updates"));
    if (const Value* cards = root.find("cards"); cards && cards->is_mapping())
        config.cards = cards_that_fit(config, types::cards_in_order(*cards));
    return config;
}

// The repaired configuration and whether the unreadable file was moved (not
// copied) to its backup name.
struct Salvaged {
    ConfigurationFile config;
    std::optional<std::filesystem::path> moved_to;
};

// Backs up the unreadable file (once per run) and salvages it. A file past
// the size limit is moved rather than copied.
std::expected<Salvaged, IoError> backup_and_salvage(const std::filesystem::path& path, const Unreadable& unreadable,
                                                    bool move_only) {
    const std::string& parse_error = unreadable.error;
    auto backup = backup_path_for(path);
    std::filesystem::path named = backup;
    std::optional<std::filesystem::path> moved_to;
    if (!BACKED_UP.load()) {
        auto fs = store::file_system();
        bool ok = false;
        std::string rename_error;
        if (!move_only && fs->copy_owner_only(path, backup)) {
            ok = true;
        } else if (auto moved = fs->rename(path, backup); moved) {
            ok = true;
            moved_to = backup;
            // The moved file keeps its old mode; it holds the server password.
            narrow_to_owner_only(backup);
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
    return Salvaged{salvage(unreadable.text, unreadable.by_entry), std::move(moved_to)};
}

// The repair of a moved file could not be saved: the file goes back to its
// place, so that the program never stays without it (a later attempt would
// otherwise find no file and start over with a new identity and the built-in
// server). When even that fails, the next attempt repairs from the backup.
void put_back(const std::filesystem::path& path, const std::filesystem::path& moved_to, const IoError& save_error) {
    auto fs = store::file_system();
    if (auto back = fs->rename(moved_to, path); back) {
        VQT_ERROR("config: the repaired file was not saved ({}); the original is back at {}", save_error,
                  logger::quoted(path));
        BACKED_UP.store(false);
        std::lock_guard lock(g_backup_mutex);
        g_last_backup.reset();
        g_moved_original.reset();
    } else {
        VQT_ERROR("config: the repaired file was not saved ({}) and the original stays at {} ({}); the next attempt "
                  "repairs from there",
                  save_error, logger::quoted(moved_to), back.error());
        std::lock_guard lock(g_backup_mutex);
        g_moved_original = moved_to;
    }
}

}  // namespace

std::expected<void, IoError> init_config() {
    auto guard = store::config_write_guard();
    auto path = store::get_config_path();
    if (!path) return std::unexpected(path.error());

    // Under the write lock no save of this process is in flight: a temporary
    // file is the leftover of an interrupted one (it may hold the password).
    if (std::error_code tmp_ec; std::filesystem::symlink_status(store::temporary_path(*path), tmp_ec).type() !=
                                std::filesystem::file_type::not_found && !tmp_ec) {
        store::file_system()->remove(store::temporary_path(*path));
        VQT_INFO("config: removed {} left by an interrupted save", logger::quoted(store::temporary_path(*path)));
    }

    ConfigurationFile config;
    bool save = false;
    bool stamp_only = false;
    std::optional<std::filesystem::path> moved_to;

    std::error_code ec;
    auto status = std::filesystem::status(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        auto err = IoError::from_code(ec);
        VQT_ERROR("Config file {} is not accessible: {}", logger::quoted(*path), err);
        return std::unexpected(err);
    }
    const bool missing = ec || status.type() == std::filesystem::file_type::not_found;
    std::optional<std::filesystem::path> repair_from;
    if (missing) {
        std::lock_guard lock(g_backup_mutex);
        if (g_moved_original && std::filesystem::exists(*g_moved_original, ec)) repair_from = g_moved_original;
        else g_moved_original.reset();
    }
    if (missing && !repair_from) {
        VQT_DEBUG("Config file not found. Generating default config.");
        config = types::generate_default_config();
        save = true;
    } else {
        // The file itself, or (after a repair that could not be saved) the
        // unreadable file at its backup name.
        const std::filesystem::path& source = repair_from ? *repair_from : *path;
        auto read = store::read_config_file(source);
        if (!read) return std::unexpected(read.error());
        const bool too_large = read->too_large;
        auto parsed = parse_bytes(std::move(*read));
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
            if (repair_from) {
                save = true;
                stamp_only = false;
                moved_to = repair_from;
            }
        } else {
            auto salvaged = backup_and_salvage(source, parsed.error(), too_large);
            if (!salvaged) return std::unexpected(salvaged.error());
            config = std::move(salvaged->config);
            moved_to = repair_from ? repair_from : salvaged->moved_to;
            save = true;
        }
    }

    if (save) {
        if (auto saved = store::save_config(*path, config); saved) {
            VQT_DEBUG("config: saved config");
            std::lock_guard lock(g_backup_mutex);
            g_moved_original.reset();
        } else if (stamp_only) {
            VQT_WARN("config: version stamp not saved ({}), using the file as it is", saved.error());
        } else {
            if (moved_to) put_back(*path, *moved_to, saved.error());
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
    g_moved_original.reset();
}
}  // namespace testing
#endif

}  // namespace vqt::config::init
