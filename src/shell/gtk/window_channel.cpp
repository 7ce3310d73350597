#include "shell/gtk/window_channel.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>

namespace vqt::shell::gtk {

WindowChannel::WindowChannel(int fd, std::function<void(const nlohmann::ordered_json&)> on_message,
                             std::function<void(const std::string&)> on_closed)
    : fd_(fd), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    update_watch();
}

WindowChannel::~WindowChannel() {
    *alive_ = false;
    if (watch_ != 0) g_source_remove(watch_);
    if (fd_ >= 0) ::close(fd_);
}

bool WindowChannel::send(const nlohmann::ordered_json& message) {
    if (fd_ < 0) return false;
    std::string text;
    try {
        text = message.dump(-1, ' ', true);
    } catch (const nlohmann::json::exception&) {
        return true;  // a message that cannot be written is not sent; the channel stays
    }
    if (text.size() > MAX_MESSAGE) return true;
    if (out_sent_ > 0 && out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    }
    out_ += text;
    out_.push_back('\n');
    if (queued() > MAX_QUEUE) {
        end("the window process does not read its messages");
        return false;
    }
    flush();
    return fd_ >= 0;
}

void WindowChannel::flush() {
    while (fd_ >= 0 && out_sent_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
        if (n > 0) {
            out_sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        end(std::string("cannot write to the channel: ") + g_strerror(errno));
        return;
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > (1u << 20)) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
    update_watch();
}

void WindowChannel::update_watch() {
    if (fd_ < 0) return;
    auto wanted = GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR | (queued() > 0 ? G_IO_OUT : 0));
    if (watch_ != 0 && wanted == watched_) return;
    if (watch_ != 0) g_source_remove(watch_);
    watched_ = wanted;
    watch_ = g_unix_fd_add(fd_, wanted, &WindowChannel::on_io, this);
}

gboolean WindowChannel::on_io(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<WindowChannel*>(data);
    auto alive = self->alive_;
    if (condition & G_IO_OUT) self->flush();
    if (!*alive || self->fd_ < 0) return G_SOURCE_REMOVE;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) self->read_available();
    return G_SOURCE_CONTINUE;  // a watch that is replaced or ended was removed by then
}

void WindowChannel::read_available() {
    auto alive = alive_;
    char buffer[65536];
    while (fd_ >= 0) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n == 0) {
            end("the other end closed the channel");
            return;
        }
        if (n < 0) {
            end(std::string("cannot read from the channel: ") + g_strerror(errno));
            return;
        }
        in_.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = in_.find('\n', start)) != std::string::npos; start = nl + 1) {
            auto message = nlohmann::ordered_json::parse(std::string_view(in_).substr(start, nl - start), nullptr,
                                                         false);
            if (!message.is_object()) {
                end("a malformed message on the channel");
                return;
            }
            if (on_message_) on_message_(message);
            if (!*alive || fd_ < 0) return;
        }
        in_.erase(0, start);
        if (in_.size() > MAX_MESSAGE) {
            end("an overlong message on the channel");
            return;
        }
    }
}

void WindowChannel::close() {
    if (fd_ < 0) return;
    if (watch_ != 0) g_source_remove(watch_);
    watch_ = 0;
    ::close(fd_);
    fd_ = -1;
    out_.clear();
    out_sent_ = 0;
    in_.clear();
}

void WindowChannel::end(const std::string& reason) {
    if (fd_ < 0) return;
    close();
    if (auto closed = std::move(on_closed_)) closed(reason);
}

}  // namespace vqt::shell::gtk
