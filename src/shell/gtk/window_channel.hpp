#pragma once
// The private channel between the application and its window process: one
// end of a socket pair, carrying JSON messages one per line (a message is
// written with its strings escaped, so it never holds a raw newline). Writes
// never block: what the socket does not take at once is queued and sent when
// it can be; the queue counts its bytes and takes little more memory than
// them, and a peer that would let it grow past its bound is dropped instead.
// A line is bounded in size exactly, in both directions.
// Reads come through the main loop, a bounded turn at a time: the other end is
// outside input, and however fast it writes, the loop's other sources (the
// tray's bus calls among them) get their turns in between. A message is parsed
// without exceptions and refused before any value is built when it is nested
// too deep, so that nothing that handles it later (a copy, a dump) recurses
// without bound. Main thread only; GLib only (no GTK).

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/uio.h>

namespace vqt::shell::gtk {

// Why a channel ended.
struct ChannelEnd {
    std::string reason;
    // The peer went away (the end of the stream, or an error on the socket);
    // false when the peer was refused: for a malformed message, one nested
    // too deep or overlong, or for letting the queue overflow.
    bool peer_gone = false;
};

class WindowChannel {
public:
    // Takes `fd` (one end of a stream socket pair). `on_message` gets each
    // message (an object); `on_closed` is called once when the channel ends,
    // with the reason.
    WindowChannel(int fd, std::function<void(const nlohmann::ordered_json&)> on_message,
                  std::function<void(const ChannelEnd&)> on_closed);
    ~WindowChannel();
    WindowChannel(const WindowChannel&) = delete;
    WindowChannel& operator=(const WindowChannel&) = delete;

    // Queues one message; false once the channel has ended. A message that
    // cannot be written (a text that is not UTF-8) or that is longer than
    // MAX_MESSAGE is not sent, and the channel stays: a caller that owes the
    // peer an answer encodes it with `sendable` first and sends the line.
    bool send(const nlohmann::ordered_json& message);
    // Queues one line that `sendable` made (without its newline); false once
    // the channel has ended. The message is then written only once, however
    // large (an answer may take up to MAX_MESSAGE bytes).
    bool send_line(std::string line);
    bool open() const { return fd_ >= 0; }
    // Ends the channel without calling `on_closed`; nothing more is delivered.
    void close();
    // Bytes queued but not yet taken by the socket: at most MAX_QUEUE.
    std::size_t queued() const { return queued_; }

    // `message` as the line to send (without its newline), when it can be
    // written in at most MAX_MESSAGE bytes; otherwise why not. Never throws;
    // any thread.
    static std::expected<std::string, std::string> sendable(const nlohmann::ordered_json& message);

    // Largest message accepted in either direction (without its newline),
    // and the bound of the queue of a peer that does not read.
    static constexpr std::size_t MAX_MESSAGE = 16u << 20;
    static constexpr std::size_t MAX_QUEUE = 64u << 20;
    // Deepest nesting of objects and arrays in a message, the message itself
    // counting as one level. The protocol's deepest (a command carrying a card
    // record) stays below ten.
    static constexpr std::size_t MAX_DEPTH = 32;
    // One turn of reading: at most this many messages handled and this many
    // bytes taken from the socket; the rest waits for the next turn.
    static constexpr std::size_t MESSAGES_PER_TURN = 64;
    static constexpr std::size_t BYTES_PER_TURN = 256u << 10;

private:
    static gboolean on_io(gint fd, GIOCondition condition, gpointer data);
    static gboolean on_resume(gpointer data);
    void read_available();
    bool deliver_buffered(std::size_t& delivered);
    void enqueue(std::string line, std::size_t offset);
    std::optional<std::size_t> write_parts(const iovec* parts, std::size_t count);
    void flush();
    void update_watch();
    void end(std::string reason, bool peer_gone);

    int fd_;
    guint watch_ = 0;
    GIOCondition watched_ = GIOCondition(0);
    // The next turn, while complete messages wait in `in_` beyond a turn's
    // share (the socket may have nothing more to wake the watch with).
    guint resume_ = 0;
    std::string in_;
    std::size_t in_done_ = 0;     // `in_` before this is handled
    std::size_t in_scanned_ = 0;  // `in_` before this holds no newline after `in_done_`
    // The lines waiting to be sent, each with its newline, in blocks: a
    // block holds short lines one after the other (`back_shared_`: the last
    // block takes more), or one long line. The first block may be sent in
    // part. `queued_` counts their bytes not yet sent.
    std::deque<std::string> out_;
    std::size_t out_front_sent_ = 0;
    std::size_t queued_ = 0;
    bool back_shared_ = false;
    std::function<void(const nlohmann::ordered_json&)> on_message_;
    std::function<void(const ChannelEnd&)> on_closed_;
    // Set while a callback runs: the channel may be destroyed from it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Parses one message of the channel (or of the page): JSON nested at most
// `max_depth` levels. Never throws; the error says what is wrong, and a text
// nested too deep is refused as soon as the parser reaches the level past the
// bound, before anything below it is built.
std::expected<nlohmann::ordered_json, std::string> parse_message(std::string_view text,
                                                                 std::size_t max_depth = WindowChannel::MAX_DEPTH);

// The member `key` of the object `message` as a text, or null when it is
// missing or not a text. Never throws.
const std::string* text_member(const nlohmann::ordered_json& message, std::string_view key);

}  // namespace vqt::shell::gtk
