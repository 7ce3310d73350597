#include "app/commands.hpp"


#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "ui_state/global_app_handle.hpp"
#include "rt/runtime.hpp"
#include "app/shutdown.hpp"
#include "app/updater.hpp"

namespace vqt {

namespace {

using nlohmann::ordered_json;

std::string_view json_kind(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return "a boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        case ordered_json::value_t::number_float: return "a number";
        case ordered_json::value_t::string: return "a string";
        case ordered_json::value_t::array: return "an array";
        case ordered_json::value_t::object: return "an object";
        case ordered_json::value_t::binary: return "binary data";
        case ordered_json::value_t::discarded: break;
    }
    return "an invalid value";
}

// The arguments of one invocation, read and type-checked before its body runs.
class Args {
public:
    static std::expected<Args, std::string> of(std::string_view command, const ordered_json& raw) {
        if (!raw.is_null() && !raw.is_object())
            return std::unexpected(fmt::format("invalid args for command `{}`: expected an object of arguments, got {}",
                                               command, json_kind(raw)));
        return Args(command, raw);
    }

    // Absent or null: none.
    std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<bool>{};
        if (!value->is_boolean()) return std::unexpected(mistyped(key, "a boolean", *value));
        return std::optional<bool>{value->get<bool>()};
    }

private:
    Args(std::string_view command, const ordered_json& raw) : command_(command), raw_(raw) {}

    const ordered_json* find(std::string_view key) const {
        if (!raw_.is_object()) return nullptr;
        auto it = raw_.find(key);
        return it == raw_.end() ? nullptr : &*it;
    }
    std::string mistyped(std::string_view key, std::string_view expected, const ordered_json& got) const {
        return fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", key, command_, expected,
                           json_kind(got));
    }

    std::string_view command_;
    const ordered_json& raw_;
};

// The bodies that await: each runs as a task and answers when it ends. A task
// that never finishes (aborted, runtime stopped) drops its reply, which then
// answers with the shell's "ended without an answer" error.

asio::awaitable<void> check_updates_now(shell::CommandReply reply, std::optional<bool> beta) {
    auto result = co_await updater::perform_check(beta);
    if (result)
        reply.ok(updater::to_json(*result));
    else
        reply.error(std::move(result.error()));
}

asio::awaitable<void> install_update(shell::CommandReply reply) {
    // A successful install restarts the process before this answers.
    auto result = co_await updater::install_parked(false);
    if (result)
        reply.ok(nullptr);
    else
        reply.error(std::move(result.error()));
}

}  // namespace

bool dispatch_ipc_command(const std::string& name, const ordered_json& raw_args, shell::CommandReply& reply) {
    if (name == "check_updates_now") {
        auto args = Args::of(name, raw_args);
        if (!args) {
            reply.error(std::move(args.error()));
            return true;
        }
        auto beta = args->optional_bool("betaUpdates");
        if (!beta) {
            reply.error(std::move(beta.error()));
            return true;
        }
        rt::spawn_task("check_updates_now", check_updates_now(std::move(reply), *beta));
        return true;
    }
    if (name == "install_update") {
        if (auto args = Args::of(name, raw_args); !args) {
            reply.error(std::move(args.error()));
            return true;
        }
        rt::spawn_task("install_update", install_update(std::move(reply)));
        return true;
    }
    if (name == "get_shutdown_state") {
        if (auto args = Args::of(name, raw_args); !args) {
            reply.error(std::move(args.error()));
            return true;
        }
        auto state = shutdown::get_shutdown_state();
        reply.ok(state ? shutdown::to_json(*state) : ordered_json(nullptr));
        return true;
    }
    if (name == "get_app_connection_status") {
        if (auto args = Args::of(name, raw_args); !args) {
            reply.error(std::move(args.error()));
            return true;
        }
        reply.ok(global_app_handle::APP_ONLINE.load());
        return true;
    }
    return false;
}

}  // namespace vqt
