#include "shell/gtk/window_channel.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glib-unix.h>

namespace vqt::shell::gtk {
namespace {

using nlohmann::ordered_json;

// The channel is read when the loop has nothing more urgent to do (the
// tray's bus calls, the answers and events waiting to be sent, drawing), in
// turn with the other idle work: the peer cannot keep the loop from any of
// them however fast it writes.
constexpr gint READ_PRIORITY = G_PRIORITY_DEFAULT_IDLE;
// Blocks of the queue handed to the socket in one call.
constexpr std::size_t SEND_PARTS = 64;
// Queued lines shorter than this share blocks of BLOCK bytes, so that each
// block is at least 15/16 used: a queue of many short lines takes little
// more memory than their bytes.
constexpr std::size_t SHORT_LINE = 4096;
constexpr std::size_t BLOCK = 16 * SHORT_LINE;

// The library's own builder of values, with a bound on the nesting: past it
// the parse stops (and nothing deeper is built).
class DepthBoundBuilder : public nlohmann::detail::json_sax_dom_parser<ordered_json> {
public:
    DepthBoundBuilder(ordered_json& root, std::size_t max_depth)
        : json_sax_dom_parser(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

    bool start_object(std::size_t size) { return enter() && json_sax_dom_parser::start_object(size); }
    bool start_array(std::size_t size) { return enter() && json_sax_dom_parser::start_array(size); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool too_deep() const { return too_deep_; }

private:
    bool enter() {
        if (depth_ >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

std::expected<ordered_json, std::string> parse_message(std::string_view text, std::size_t max_depth) {
    ordered_json value;
    DepthBoundBuilder builder(value, max_depth);
    bool parsed = false;
    try {
        parsed = ordered_json::sax_parse(text, &builder);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("not JSON: ") + e.what());
    }
    if (builder.too_deep()) return std::unexpected("nested deeper than " + std::to_string(max_depth) + " levels");
    if (!parsed) return std::unexpected(std::string("not JSON"));
    return value;
}

const std::string* text_member(const ordered_json& message, std::string_view key) {
    if (!message.is_object()) return nullptr;
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

WindowChannel::WindowChannel(int fd, std::function<void(const nlohmann::ordered_json&)> on_message,
                             std::function<void(const ChannelEnd&)> on_closed)
    : fd_(fd), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    update_watch();
}

WindowChannel::~WindowChannel() {
    *alive_ = false;
    if (watch_ != 0) g_source_remove(watch_);
    if (resume_ != 0) g_source_remove(resume_);
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The message as one line (without its newline), or why it cannot be sent.
std::expected<std::string, std::string> encode(const ordered_json& message) {
    std::string text;
    try {
        text = message.dump(-1, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (text.size() > WindowChannel::MAX_MESSAGE)
        return std::unexpected("it takes " + std::to_string(text.size()) + " bytes, more than the channel's " +
                               std::to_string(WindowChannel::MAX_MESSAGE));
    return text;
}

}  // namespace

std::expected<std::string, std::string> WindowChannel::sendable(const nlohmann::ordered_json& message) {
    return encode(message);
}

bool WindowChannel::send(const nlohmann::ordered_json& message) {
    if (fd_ < 0) return false;
    auto text = encode(message);
    if (!text) return true;  // not sent; the channel stays
    return send_line(std::move(*text));
}

bool WindowChannel::send_line(std::string text) {
    if (fd_ < 0) return false;
    text.push_back('\n');
    std::size_t taken = 0;
    if (queued_ == 0) {
        // Nothing waits: straight to the socket, and only what it does not
        // take is queued.
        iovec part{text.data(), text.size()};
        auto n = write_parts(&part, 1);
        if (!n) return false;
        taken = *n;
        if (taken == text.size()) return true;
    }
    enqueue(std::move(text), taken);
    if (fd_ >= 0) flush();
    return fd_ >= 0;
}

// Queues `line` from `offset` on. Counted before it is queued: the queue
// never holds more than its bound. What is queued takes the memory of its
// bytes and little more: short lines share blocks of a fixed size, and a
// long one is a block of its own, of its size.
void WindowChannel::enqueue(std::string line, std::size_t offset) {
    const std::size_t size = line.size() - offset;
    if (size > MAX_QUEUE - queued_) {
        end("the window process does not read its messages", false);
        return;
    }
    queued_ += size;
    if (size < SHORT_LINE) {
        if (out_.empty() || !back_shared_ || out_.back().size() + size > BLOCK) {
            out_.emplace_back().reserve(BLOCK);
            back_shared_ = true;
        }
        out_.back().append(line, offset, size);
        return;
    }
    if (offset > 0) {
        line.erase(0, offset);
    }
    line.shrink_to_fit();
    out_.push_back(std::move(line));
    back_shared_ = false;
}

// Hands `parts` to the socket: the bytes it took (0 when it takes nothing
// now), or none when the channel ended on an error.
std::optional<std::size_t> WindowChannel::write_parts(const iovec* parts, std::size_t count) {
    while (true) {
        msghdr header{};
        header.msg_iov = const_cast<iovec*>(parts);
        header.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &header, MSG_NOSIGNAL);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        end(std::string("cannot write to the channel: ") + g_strerror(n < 0 ? errno : EPIPE), true);
        return std::nullopt;
    }
}

void WindowChannel::flush() {
    while (fd_ >= 0 && !out_.empty()) {
        // The waiting lines in one call, a bounded number of blocks at a time.
        iovec parts[SEND_PARTS];
        std::size_t count = 0;
        for (auto it = out_.begin(); it != out_.end() && count < SEND_PARTS; ++it, ++count) {
            const std::size_t skip = count == 0 ? out_front_sent_ : 0;
            parts[count].iov_base = it->data() + skip;
            parts[count].iov_len = it->size() - skip;
        }
        auto n = write_parts(parts, count);
        if (!n) return;
        if (*n == 0) break;
        std::size_t sent = *n;
        queued_ -= sent;
        while (sent > 0) {
            const std::size_t rest = out_.front().size() - out_front_sent_;
            if (sent < rest) {
                out_front_sent_ += sent;
                break;
            }
            sent -= rest;
            out_.pop_front();
            out_front_sent_ = 0;
        }
    }
    update_watch();
}

void WindowChannel::update_watch() {
    if (fd_ < 0) return;
    auto wanted = GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR | (queued_ > 0 ? G_IO_OUT : 0));
    if (watch_ != 0 && wanted == watched_) return;
    if (watch_ != 0) g_source_remove(watch_);
    watched_ = wanted;
    watch_ = g_unix_fd_add_full(READ_PRIORITY, fd_, wanted, &WindowChannel::on_io, this, nullptr);
}

gboolean WindowChannel::on_io(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<WindowChannel*>(data);
    auto alive = self->alive_;
    if (condition & G_IO_OUT) self->flush();
    if (!*alive || self->fd_ < 0) return G_SOURCE_REMOVE;
    // While a turn is due anyway, the socket waits for it.
    if ((condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) && self->resume_ == 0) self->read_available();
    return G_SOURCE_CONTINUE;  // a watch that is replaced or ended was removed by then
}

gboolean WindowChannel::on_resume(gpointer data) {
    auto* self = static_cast<WindowChannel*>(data);
    self->resume_ = 0;
    self->read_available();
    return G_SOURCE_REMOVE;
}

// One turn: the complete messages already read, then more from the socket,
// within the turn's budget of messages and bytes.
void WindowChannel::read_available() {
    std::size_t delivered = 0;
    std::size_t taken = 0;
    char buffer[65536];
    while (fd_ >= 0) {
        if (!deliver_buffered(delivered)) return;
        // The socket keeps the rest and wakes the watch again.
        if (taken >= BYTES_PER_TURN) return;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n == 0) {
            end("the other end closed the channel", true);
            return;
        }
        if (n < 0) {
            end(std::string("cannot read from the channel: ") + g_strerror(errno), true);
            return;
        }
        in_.append(buffer, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
    }
}

// Hands over the complete messages in `in_`, while the turn has room for
// them; false when the channel ended or the turn is used up (the next turn
// is then queued on the loop).
bool WindowChannel::deliver_buffered(std::size_t& delivered) {
    auto alive = alive_;
    while (true) {
        std::size_t nl = in_.find('\n', std::max(in_done_, in_scanned_));
        if (nl == std::string::npos) break;
        if (nl - in_done_ > MAX_MESSAGE) {
            end("an overlong message on the channel", false);
            return false;
        }
        if (delivered >= MESSAGES_PER_TURN) {
            in_scanned_ = nl;
            if (resume_ == 0) resume_ = g_idle_add_full(READ_PRIORITY, &WindowChannel::on_resume, this, nullptr);
            return false;
        }
        ++delivered;
        auto message = parse_message(std::string_view(in_).substr(in_done_, nl - in_done_));
        in_done_ = nl + 1;
        if (!message) {
            end("a malformed message on the channel (" + message.error() + ")", false);
            return false;
        }
        if (!message->is_object()) {
            end("a malformed message on the channel", false);
            return false;
        }
        if (on_message_) on_message_(*message);
        if (!*alive || fd_ < 0) return false;
    }
    in_.erase(0, in_done_);
    in_done_ = 0;
    // What is left is the start of one message; it has no newline.
    in_scanned_ = in_.size();
    if (in_.size() > MAX_MESSAGE) {
        end("an overlong message on the channel", false);
        return false;
    }
    return true;
}

void WindowChannel::close() {
    if (fd_ < 0) return;
    if (watch_ != 0) g_source_remove(watch_);
    watch_ = 0;
    if (resume_ != 0) g_source_remove(resume_);
    resume_ = 0;
    ::close(fd_);
    fd_ = -1;
    out_.clear();
    out_front_sent_ = 0;
    queued_ = 0;
    in_.clear();
    in_done_ = 0;
    in_scanned_ = 0;
}

void WindowChannel::end(std::string reason, bool peer_gone) {
    if (fd_ < 0) return;
    close();
    if (auto closed = std::move(on_closed_)) closed(ChannelEnd{std::move(reason), peer_gone});
}

}  // namespace vqt::shell::gtk
