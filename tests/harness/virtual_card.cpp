// vqt_virtual_card: a virtual tachograph card for the vpcd reader driver.
//
// The vpcd driver inside pcscd listens on a TCP port per slot; this program
// connects to it (insertion) and closes the connection (removal). Frames in
// both directions are a 2-byte big-endian length followed by the data. From
// the driver, a one-byte frame is a control code (0 power off, 1 power on,
// 2 reset, 4 get ATR, answered with the ATR); anything longer is a command
// APDU, answered with the response APDU.
//
// The card serves the master file with EF_ICC (0002) and EF_IC (0005), and the
// tachograph application (AID FF 54 41 43 48 4F, file id 0500) with
// EF_Application_Identification (0501) and EF_Identification (0520). SELECT
// (by file id under the current DF, by file id from the MF, by DF name) and
// READ BINARY (offset in P1-P2, Le) behave like a real card; anything else can
// be scripted.
//
// Control: a Unix stream socket (--control PATH) taking one command per line
// and answering "ok [data]" or "err text" on one line; `events` answers
// "ok N" and then N lines. Commands:
//   set-atr HEX | set-iccid HEX | set-file FID HEX
//   insert | remove
//   rule MATCH reply HEX [TIMES] | rule MATCH delay MS [TIMES]
//   rule MATCH hang [TIMES]      | rule MATCH drop [TIMES]
//       MATCH is the APDU in hex (exact, either case), a hex prefix ending in
//       '*', or '*' alone; TIMES defaults to 1, 0 means for ever. Rules are
//       tried in the order given; the first match with times left applies.
//   clear-rules | delay MS (every APDU) | release (answer a held APDU now)
//   events | clear-events | status | quit
//   events-timed (like events, each line prefixed with the CLOCK_MONOTONIC
//   time of the event in milliseconds and a space)
// Events: "insert", "remove", "remove-by-driver", "power-on", "power-off",
// "reset", "atr", "apdu CMD RESP" (answered), "apdu-held CMD" (hang),
// "apdu-delayed CMD MS" (answer due in MS), "apdu-drop CMD", "apdu-dropped CMD"
// (a held or delayed APDU lost to a removal), "apdu-overlap CMD".
// Every event is also appended to --log PATH when given.
//
// Single-threaded: one poll() loop owns every socket and all card state.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::string to_hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<Bytes> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void set_fast(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool write_all(int fd, const void* data, std::size_t len) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

enum class Action { Reply, Delay, Hang, Drop };

struct Rule {
    std::string match;  // upper-case hex, "*" or "PREFIX*"
    Action action;
    Bytes reply;
    int delay_ms = 0;
    int times = 1;  // 0: for ever
};

const Bytes TACHO_AID = {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};

struct Card {
    Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01};  // T=0 and T=1 offered, T=1 preferred
    std::map<std::uint16_t, Bytes> mf_files;     // under the MF
    std::map<std::uint16_t, Bytes> tacho_files;  // under DF 0500
    bool in_tacho_df = false;
    std::optional<std::uint16_t> current_ef;

    Card() {
        mf_files[0x0002] = ef_icc(Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
        mf_files[0x0005] = Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
        // EF_Application_Identification of a company card: type 4, version 0102,
        // then the record counts.
        tacho_files[0x0501] = Bytes{0x04, 0x01, 0x02, 0x00, 0x05};
        Bytes ident(211, 0x20);
        ident[0] = 'D';
        tacho_files[0x0520] = ident;
    }

    static Bytes ef_icc(const Bytes& iccid) {
        // clockStop, cardExtendedSerialNumber (the ICCID the host reads at
        // offset 1), cardApprovalNumber, personaliser, embedder, IC identifier.
        Bytes out{0x03};
        out.insert(out.end(), iccid.begin(), iccid.end());
        const char approval[] = "APPROV01";
        out.insert(out.end(), approval, approval + 8);
        out.push_back(0x42);
        for (int i = 0; i < 5; ++i) out.push_back(static_cast<std::uint8_t>(0x10 + i));
        out.push_back(0xAB);
        out.push_back(0xCD);
        return out;
    }

    void power_reset() {
        in_tacho_df = false;
        current_ef.reset();
    }

    Bytes sw(std::uint16_t s) const { return Bytes{static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)}; }

    Bytes process(const Bytes& apdu) {
        if (apdu.size() < 4) return sw(0x6700);
        std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
        if (cla != 0x00) return sw(0x6E00);
        if (ins == 0xA4) return select(apdu, p1, p2);
        if (ins == 0xB0) return read_binary(apdu, p1, p2);
        return sw(0x6D00);
    }

    Bytes select(const Bytes& apdu, std::uint8_t p1, std::uint8_t p2) {
        if (apdu.size() < 5) return sw(0x6700);
        std::size_t lc = apdu[4];
        if (apdu.size() < 5 + lc) return sw(0x6700);
        Bytes data(apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(lc));
        if (p2 != 0x0C && p2 != 0x00) return sw(0x6A86);
        if (p1 == 0x04) {
            if (data == TACHO_AID) {
                in_tacho_df = true;
                current_ef.reset();
                return sw(0x9000);
            }
            return sw(0x6A82);
        }
        if ((p1 != 0x02 && p1 != 0x00) || lc != 2) return sw(0x6A86);
        std::uint16_t fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        if (p1 == 0x00 && fid == 0x3F00) {
            in_tacho_df = false;
            current_ef.reset();
            return sw(0x9000);
        }
        if (p1 == 0x00 && fid == 0x0500) {
            in_tacho_df = true;
            current_ef.reset();
            return sw(0x9000);
        }
        auto& files = in_tacho_df ? tacho_files : mf_files;
        if (!files.contains(fid)) return sw(0x6A82);
        current_ef = fid;
        return sw(0x9000);
    }

    Bytes read_binary(const Bytes& apdu, std::uint8_t p1, std::uint8_t p2) {
        if (p1 & 0x80) return sw(0x6981);  // short file ids are not supported
        if (!current_ef) return sw(0x6986);
        auto& files = in_tacho_df ? tacho_files : mf_files;
        const Bytes& file = files[*current_ef];
        std::size_t offset = static_cast<std::size_t>(p1 << 8 | p2);
        std::size_t le = apdu.size() >= 5 ? apdu[4] : 0;
        if (le == 0) le = 256;
        if (offset > file.size()) return sw(0x6B00);
        std::size_t n = std::min(le, file.size() - offset);
        Bytes out(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + n));
        Bytes status = n < le ? sw(0x6282) : sw(0x9000);
        out.insert(out.end(), status.begin(), status.end());
        return out;
    }
};

struct Pending {
    Bytes command;
    Bytes response;
    std::optional<Clock::time_point> due;  // none: held until `release`
};

class VirtualCard {
public:
    VirtualCard(int port, std::string control_path, std::string log_path)
        : port_(port), control_path_(std::move(control_path)), log_path_(std::move(log_path)) {}

    int run() {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (control_path_.size() >= sizeof addr.sun_path) {
            std::fprintf(stderr, "control path too long\n");
            return 2;
        }
        std::strcpy(addr.sun_path, control_path_.c_str());
        ::unlink(control_path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
            std::perror("control socket");
            return 2;
        }
        if (!log_path_.empty()) log_file_ = std::fopen(log_path_.c_str(), "a");
        while (!quit_) {
            std::vector<pollfd> fds;
            fds.push_back({listen_fd_, POLLIN, 0});
            for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
            std::size_t card_index = fds.size();
            if (card_fd_ >= 0) fds.push_back({card_fd_, POLLIN, 0});
            int timeout = -1;
            if (pending_ && pending_->due) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*pending_->due - Clock::now()).count();
                timeout = static_cast<int>(std::max<long>(0, left));
            }
            int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR) return 1;
            if (pending_ && pending_->due && Clock::now() >= *pending_->due) answer_pending();
            if (n <= 0) continue;
            if (fds[0].revents & POLLIN) accept_client();
            for (std::size_t i = 1; i < card_index; ++i) {
                if (fds[i].revents) read_client(fds[i].fd);
            }
            std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
            if (card_fd_ >= 0 && card_index < fds.size() && fds[card_index].fd == card_fd_ && fds[card_index].revents)
                read_card();
        }
        if (card_fd_ >= 0) ::close(card_fd_);
        ::unlink(control_path_.c_str());
        return 0;
    }

private:
    struct Client {
        int fd;
        std::string buffer;
    };

    void event(const std::string& line) {
        events_.push_back(line);
        event_times_ms_.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
        if (log_file_) {
            std::fprintf(log_file_, "%s\n", line.c_str());
            std::fflush(log_file_);
        }
    }

    // ---- the vpcd side ----------------------------------------------------

    bool insert(std::string& error) {
        if (card_fd_ >= 0) {
            error = "already inserted";
            return false;
        }
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (true) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                set_fast(fd);
                card_fd_ = fd;
                card_.power_reset();
                rx_.clear();
                event("insert");
                return true;
            }
            int err = errno;
            ::close(fd);
            if (Clock::now() >= deadline) {
                error = std::string("connect failed: ") + std::strerror(err);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void remove(const char* why) {
        if (card_fd_ < 0) return;
        ::close(card_fd_);
        card_fd_ = -1;
        rx_.clear();
        if (pending_) {
            event("apdu-dropped " + to_hex(pending_->command));
            pending_.reset();
        }
        event(why);
    }

    void send_frame(const Bytes& data) {
        std::uint8_t head[2] = {static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
        Bytes frame(head, head + 2);
        frame.insert(frame.end(), data.begin(), data.end());
        if (!write_all(card_fd_, frame.data(), frame.size())) remove("remove-by-driver");
    }

    void read_card() {
        std::uint8_t buf[4096];
        ssize_t n = ::recv(card_fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return;
            remove("remove-by-driver");
            return;
        }
        int one = 1;
        setsockopt(card_fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        rx_.insert(rx_.end(), buf, buf + n);
        while (card_fd_ >= 0 && rx_.size() >= 2) {
            std::size_t len = static_cast<std::size_t>(rx_[0] << 8 | rx_[1]);
            if (rx_.size() < 2 + len) break;
            Bytes frame(rx_.begin() + 2, rx_.begin() + 2 + static_cast<long>(len));
            rx_.erase(rx_.begin(), rx_.begin() + 2 + static_cast<long>(len));
            handle_frame(frame);
        }
    }

    void handle_frame(const Bytes& frame) {
        if (frame.size() == 1) {
            switch (frame[0]) {
                case 0: event("power-off"); card_.power_reset(); return;
                case 1: event("power-on"); card_.power_reset(); return;
                case 2: event("reset"); card_.power_reset(); return;
                case 4: event("atr"); send_frame(card_.atr); return;
                default: event("control " + std::to_string(frame[0])); return;
            }
        }
        if (pending_) {
            // The driver sends one command at a time; a second one while one is
            // held means the driver gave up on the first. Answer in order.
            event("apdu-overlap " + to_hex(frame));
        }
        std::string hex = to_hex(frame);
        Bytes response;
        int delay_ms = global_delay_ms_ > 0 ? global_delay_ms_ : -1;  // -1: answer at once
        bool hang = false;
        bool have_reply = false;
        for (auto& r : rules_) {
            bool match = r.match == "*" || r.match == hex ||
                         (r.match.size() > 1 && r.match.back() == '*' &&
                          hex.starts_with(std::string_view(r.match).substr(0, r.match.size() - 1)));
            if (!match) continue;
            if (r.times > 0 && --r.times == 0) r.times = -1;  // used up
            switch (r.action) {
                case Action::Reply: response = r.reply; have_reply = true; break;
                case Action::Delay: delay_ms = std::max(0, r.delay_ms); break;
                case Action::Hang: hang = true; break;
                case Action::Drop:
                    event("apdu-drop " + hex);
                    remove("remove");
                    std::erase_if(rules_, [](const Rule& x) { return x.times < 0; });
                    return;
            }
            break;
        }
        std::erase_if(rules_, [](const Rule& x) { return x.times < 0; });
        if (!have_reply) response = card_.process(frame);
        if (hang) {
            event("apdu-held " + hex);
            pending_ = Pending{frame, response, std::nullopt};
            return;
        }
        if (delay_ms >= 0) {
            event("apdu-delayed " + hex + " " + std::to_string(delay_ms));
            pending_ = Pending{frame, response, Clock::now() + std::chrono::milliseconds(delay_ms)};
            return;
        }
        event("apdu " + hex + " " + to_hex(response));
        send_frame(response);
    }

    void answer_pending() {
        if (!pending_) return;
        Pending p = std::move(*pending_);
        pending_.reset();
        event("apdu " + to_hex(p.command) + " " + to_hex(p.response));
        if (card_fd_ >= 0) send_frame(p.response);
    }

    // ---- the control side -------------------------------------------------

    void accept_client() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients_.push_back({fd, {}});
    }

    void read_client(int fd) {
        auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const Client& c) { return c.fd == fd; });
        if (it == clients_.end()) return;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            it->fd = -1;
            return;
        }
        it->buffer.append(buf, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = it->buffer.find('\n')) != std::string::npos) {
            std::string line = it->buffer.substr(0, pos);
            it->buffer.erase(0, pos + 1);
            std::string reply = command(line) + "\n";
            write_all(fd, reply.data(), reply.size());
        }
    }

    std::string command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::vector<std::string> args;
        for (std::string a; in >> a;) args.push_back(a);
        auto need = [&](std::size_t n) { return args.size() >= n; };
        if (verb == "set-atr" && need(1)) {
            auto b = from_hex(args[0]);
            if (!b || b->empty() || b->size() > 33) return "err bad atr";
            card_.atr = *b;
            return "ok";
        }
        if (verb == "set-iccid" && need(1)) {
            auto b = from_hex(args[0]);
            if (!b) return "err bad iccid";
            card_.mf_files[0x0002] = Card::ef_icc(*b);
            return "ok";
        }
        if (verb == "set-file" && need(2)) {
            auto fid = from_hex(args[0]);
            auto b = from_hex(args[1] == "-" ? std::string() : args[1]);
            if (!fid || fid->size() != 2 || !b) return "err bad file";
            std::uint16_t id = static_cast<std::uint16_t>((*fid)[0] << 8 | (*fid)[1]);
            if (id == 0x0501 || id == 0x0520 || (id >= 0x0502 && id <= 0x05FF))
                card_.tacho_files[id] = *b;
            else
                card_.mf_files[id] = *b;
            return "ok";
        }
        if (verb == "insert") {
            std::string error;
            return insert(error) ? "ok" : "err " + error;
        }
        if (verb == "remove") {
            if (card_fd_ < 0) return "err not inserted";
            remove("remove");
            return "ok";
        }
        if (verb == "rule" && need(2)) {
            Rule r;
            r.match = upper(args[0]);
            std::size_t next = 2;
            if (args[1] == "reply" && need(3)) {
                auto b = from_hex(args[2]);
                if (!b) return "err bad reply";
                r.action = Action::Reply;
                r.reply = *b;
                next = 3;
            } else if (args[1] == "delay" && need(3)) {
                r.action = Action::Delay;
                r.delay_ms = std::stoi(args[2]);
                next = 3;
            } else if (args[1] == "hang") {
                r.action = Action::Hang;
            } else if (args[1] == "drop") {
                r.action = Action::Drop;
            } else {
                return "err bad rule";
            }
            if (args.size() > next) r.times = std::stoi(args[next]);
            rules_.push_back(r);
            return "ok";
        }
        if (verb == "clear-rules") {
            rules_.clear();
            return "ok";
        }
        if (verb == "delay" && need(1)) {
            global_delay_ms_ = std::stoi(args[0]);
            return "ok";
        }
        if (verb == "release") {
            if (!pending_) return "err nothing held";
            answer_pending();
            return "ok";
        }
        if (verb == "events") {
            std::string out = "ok " + std::to_string(events_.size());
            for (auto& e : events_) out += "\n" + e;
            return out;
        }
        if (verb == "events-timed") {
            std::string out = "ok " + std::to_string(events_.size());
            for (std::size_t i = 0; i < events_.size(); ++i)
                out += "\n" + std::to_string(event_times_ms_[i]) + " " + events_[i];
            return out;
        }
        if (verb == "clear-events") {
            events_.clear();
            event_times_ms_.clear();
            return "ok";
        }
        if (verb == "status") {
            return "ok inserted=" + std::to_string(card_fd_ >= 0) + " held=" +
                   std::to_string(pending_.has_value() && !pending_->due) + " rules=" + std::to_string(rules_.size());
        }
        if (verb == "quit") {
            quit_ = true;
            return "ok";
        }
        return "err unknown command: " + line;
    }

    int port_;
    std::string control_path_;
    std::string log_path_;
    std::FILE* log_file_ = nullptr;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
    int card_fd_ = -1;
    Bytes rx_;
    Card card_;
    std::vector<Rule> rules_;
    int global_delay_ms_ = 0;
    std::optional<Pending> pending_;
    std::vector<std::string> events_;
    std::vector<long long> event_times_ms_;  // CLOCK_MONOTONIC ms of each entry of events_
    bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int port = 0;
    std::string control, log;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--port") port = std::atoi(argv[i + 1]);
        else if (k == "--control") control = argv[i + 1];
        else if (k == "--log") log = argv[i + 1];
    }
    if (port <= 0 || control.empty()) {
        std::fprintf(stderr, "usage: vqt_virtual_card --port N --control PATH [--log PATH]\n");
        return 2;
    }
    return VirtualCard(port, control, log).run();
}
