// A program on the headless shell with scripted callbacks in place of the
// application's start-up, so the shell's own behaviour can be tested: ordering
// of events sent from several threads, late command answers, refused and
// allowed exits, events sent from the final exit callback, and the restart.
//
// Commands: "emit_from_threads" {"threads":T,"events":N}, "answer_later",
// "restart" {"program":P} (optional), "exit" {"code":C}, "args". An exit
// request with code 99 is refused.
// The exit callback sends the event "bye".

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.hpp"

namespace {

using nlohmann::ordered_json;
using namespace vqt;

}  // namespace

int main(int argc, char** argv) {
    AppHandlePtr handle;
    std::vector<std::string> args_seen;
    shell::Callbacks callbacks;
    callbacks.setup = [&handle, &args_seen](shell::Shell& shell) -> std::expected<void, std::string> {
        handle = shell.handle();
        args_seen = shell.args();
        auto tray = shell.create_tray({"probe-tray", "Probe", {{"quit", "Quit"}}},
                                      [&handle](std::string_view id) {
                                          handle->emit("tray-chosen", ordered_json{{"id", std::string(id)}});
                                      });
        if (!tray) handle->emit("tray-failed", ordered_json{{"error", tray.error()}});
        if (auto window = shell.create_window(shell::WindowSpec{}); !window) return window;
        shell.listen("main", "ping", [&handle](const ordered_json& payload) { handle->emit("pong", payload); });
        return {};
    };
    callbacks.command = [&handle, &args_seen](const std::string& name, const ordered_json& args, shell::CommandReply& reply) {
        if (name == "emit_from_threads") {
            int threads = args.value("threads", 4);
            int events = args.value("events", 100);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&handle, t, events] {
                    for (int i = 0; i < events; ++i) handle->emit("seq", ordered_json{{"thread", t}, {"i", i}});
                });
            for (auto& w : workers) w.join();
            reply.ok(threads * events);
        } else if (name == "answer_later") {
            std::thread([reply = std::move(reply)]() mutable { reply.ok("later"); }).detach();
        } else if (name == "args") {
            reply.ok(args_seen);
        } else if (name == "restart") {
            reply.ok(nullptr);
            // "program" (optional): what the restart runs instead of this program.
            std::optional<std::string> program;
            if (args.contains("program")) program = args["program"].get<std::string>();
            handle->restart(program);
        } else if (name == "exit") {
            reply.ok(nullptr);
            handle->exit(args.value("code", 0));
        } else {
            return false;
        }
        return true;
    };
    callbacks.exit_requested = [](std::optional<int> code) { return code != 99; };
    callbacks.exit = [&handle] {
        if (handle) handle->emit("bye", ordered_json::object());
    };
    return shell::headless::run_shell(argc, argv, std::move(callbacks));
}
