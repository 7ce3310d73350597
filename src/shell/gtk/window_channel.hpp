#pragma once
// The private channel between the application and its window process: one
// end of a socket pair, carrying JSON messages one per line (a message is
// written with its strings escaped, so it never holds a raw newline). Writes
// never block: what the socket does not take at once is queued and sent when
// it can be; a peer that lets the queue grow past a bound is treated as gone.
// Reads come through the main loop. Main thread only; GLib only (no GTK).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace vqt::shell::gtk {

class WindowChannel {
public:
    // Takes `fd` (one end of a stream socket pair). `on_message` gets each
    // message; `on_closed` is called once when the channel ends (end of file,
    // an error, a malformed message or an overfull queue), with the reason.
    WindowChannel(int fd, std::function<void(const nlohmann::ordered_json&)> on_message,
                  std::function<void(const std::string&)> on_closed);
    ~WindowChannel();
    WindowChannel(const WindowChannel&) = delete;
    WindowChannel& operator=(const WindowChannel&) = delete;

    // Queues one message; false once the channel has ended.
    bool send(const nlohmann::ordered_json& message);
    bool open() const { return fd_ >= 0; }
    // Ends the channel without calling `on_closed`; nothing more is delivered.
    void close();
    // Bytes written but not yet taken by the socket.
    std::size_t queued() const { return out_.size() - out_sent_; }

    // Largest message accepted in either direction, and the bound of the
    // queue of a peer that does not read.
    static constexpr std::size_t MAX_MESSAGE = 16u << 20;
    static constexpr std::size_t MAX_QUEUE = 64u << 20;

private:
    static gboolean on_io(gint fd, GIOCondition condition, gpointer data);
    void read_available();
    void flush();
    void update_watch();
    void end(const std::string& reason);

    int fd_;
    guint watch_ = 0;
    GIOCondition watched_ = GIOCondition(0);
    std::string in_;
    std::string out_;
    std::size_t out_sent_ = 0;
    std::function<void(const nlohmann::ordered_json&)> on_message_;
    std::function<void(const std::string&)> on_closed_;
    // Set while a callback runs: the channel may be destroyed from it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vqt::shell::gtk
