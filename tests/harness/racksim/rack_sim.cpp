// The rack simulator's pty, I/O thread, raw rules and rack grammar (see rack_sim.hpp).

#include "rack_sim.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace vqt::test::racksim {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// After this much silence process_input is told to flush: bytes that might still have begun a
// command or frame are no longer waited for.
constexpr Millis frame_timeout{100};
constexpr std::size_t read_chunk = 4096;

// Counts from the steady clock's epoch, so log, LED and APDU times compare with each other but not
// with the time of day.
std::int64_t micros(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Call it before any close or unlink, since these may overwrite errno.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::atomic<unsigned> temp_counter{0};

// The pid separates processes and the counter separates calls. The name stays in the target's
// directory, because rename is atomic only within one file system.
std::string temp_name(const std::filesystem::path& target) {
    return target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++);
}

// Points `link` at `target`, replacing whatever is there in one rename.
std::expected<void, std::string> replace_link(const std::filesystem::path& link, const std::string& target) {
    const auto tmp = temp_name(link);
    ::unlink(tmp.c_str());
    // symlink cannot overwrite, so the link is made under a temporary name and renamed over the
    // old one. A client opening the path finds the old or the new link, never a gap.
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return std::unexpected(errno_text("symlink"));
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        auto text = errno_text("rename link");
        ::unlink(tmp.c_str());
        return std::unexpected(text);
    }
    return {};
}

// Changes the port-list file under its lock; `change` edits the array.
template <class F>
std::expected<void, std::string> edit_port_list(const std::filesystem::path& file, F change) {
    // The lock is a file of its own because the list is replaced by rename: a lock on the list
    // itself would stay with the old inode and exclude nobody who opens the new one.
    const auto lock_path = file.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return std::unexpected(errno_text("open port-list lock"));
    while (::flock(lock, LOCK_EX) != 0) {
        // A signal only interrupts the wait, so the lock is asked for again.
        if (errno != EINTR) {
            auto text = errno_text("flock port list");
            ::close(lock);
            return std::unexpected(text);
        }
    }
    std::expected<void, std::string> result;
    nlohmann::json list = nlohmann::json::array();
    {
        std::ifstream in(file);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            // The false makes a parse error return a discarded value instead of throwing. A
            // missing, broken or non-array file therefore counts as an empty list and is replaced.
            auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
            if (parsed.is_array()) list = std::move(parsed);
        }
    }
    change(list);
    const auto tmp = temp_name(file);
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << list.dump() << '\n';
        // Flushed before the check, so that a full disk shows here and not after the old list has
        // been replaced.
        out.flush();
        if (!out) result = std::unexpected("cannot write " + tmp);
    }
    if (result && ::rename(tmp.c_str(), file.c_str()) != 0) result = std::unexpected(errno_text("rename port list"));
    if (!result) ::unlink(tmp.c_str());
    ::close(lock);
    return result;
}

// Entries of other ports, and elements that are no objects or have no port, are kept in order.
void drop_port(nlohmann::json& list, const std::string& port) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& e : list)
        if (!(e.is_object() && e.contains("port") && e.at("port") == port)) kept.push_back(std::move(e));
    list = std::move(kept);
}

void check_slot_range(int slot, int slots) {
    if (slot < 1 || slot > slots)
        throw std::invalid_argument("slot " + std::to_string(slot) + " outside 1.." + std::to_string(slots));
}

}  // namespace

// ---- hex and frames ------------------------------------------------------------

Bytes from_hex(std::string_view hex) {
    // Takes digit pairs only, without spaces or a prefix; upper and lower case both work.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + std::string(hex));
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex: " + std::string(hex));
    };
    Bytes out;
    out.reserve(hex.size() / 2);
    // The shift binds tighter than the or: "5A" gives 5 << 4 | 10, which is 90.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The byte that brings the sum of the whole frame to 0 modulo 256. For 5A 01 8E the sum is 90 + 1
// + 142 = 233, so the result is 23 (17 hex). The outer modulo turns 256 into 0 when the sum is
// already a multiple.
std::uint8_t sum8(const Bytes& bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint8_t>((256 - sum % 256) % 256);
}

// Every reply and event of the rack grammar goes through here; rack_frame checks host frames by
// the same rule.
Bytes framed(Bytes bytes) {
    bytes.push_back(sum8(bytes));
    return bytes;
}

Step Step::write(Bytes b, Millis after) {
    Step s;
    s.bytes = std::move(b);
    s.after = after;
    return s;
}

// `after` is the wait before the first byte and `every` the gap between bytes: three bytes with
// after 50 and every 10 go out about 50, 60 and 70 ms after the step is armed.
Step Step::trickle(Bytes b, Millis every, Millis after) {
    Step s = write(std::move(b), after);
    s.kind = Kind::trickle;
    s.every = every;
    return s;
}

Step Step::fill(std::size_t count, Millis after, std::optional<std::uint8_t> value) {
    Bytes b(count);
    // Without a value the bytes count 00 to FF and start again, so byte 256 is 00; a lost or
    // swapped stretch shows in the received data.
    for (std::size_t i = 0; i < count; ++i) b[i] = value ? *value : static_cast<std::uint8_t>(i & 0xFF);
    return write(std::move(b), after);
}

// Without recreate_after this step schedules no new pty.
Step Step::hangup(Millis after, std::optional<Millis> recreate_after) {
    Step s;
    s.kind = Kind::hangup;
    s.after = after;
    s.recreate_after = recreate_after;
    return s;
}

// ---- the simulator ------------------------------------------------------------

struct RackSim::Impl {
    // One step waiting in the output queue. pos counts the bytes already written, so a partial
    // write or a trickle can go on where it stopped.
    struct OutItem {
        Step step;
        std::size_t pos = 0;
        bool first = false;       // the first step of a script: its gap counts from `anchor`
        TimePoint anchor{};
        // Empty until the item reaches the head of the queue, as only then is it known when the
        // step before it ended.
        std::optional<TimePoint> due;
    };
    struct RuleState {
        Rule rule;
        int fired = 0;
        // times 0 never runs out; with times 2 the rule is live while fired is 0 or 1.
        bool live() const { return rule.times == 0 || fired < rule.times; }
    };
    struct Noise {
        Millis every;
        TimePoint next;
        TimePoint until;
        std::optional<std::uint8_t> value;
    };
    // ready_at counts only while powered is set. The leds and apdus histories outlast card changes
    // and are emptied by clear_histories alone.
    struct SlotState {
        bool module = true;
        bool fault = false;
        std::optional<Card> card;
        bool powered = false;
        TimePoint ready_at{};
        TimePoint busy_until{};
        std::uint8_t led = 0;
        std::vector<LedWrite> leds;
        std::vector<ApduRecord> apdus;
    };

    Options opt;
    // Guards what the I/O thread and the public methods share. link() and slot_count() read opt
    // without it, because those two fields do not change after start.
    mutable std::mutex m;
    int master = -1;
    // While we hold the slave open ourselves, a client that closes the port does not make the
    // master report a hangup.
    int kept_slave = -1;
    std::string slave_name;
    unsigned generation = 0;     // changes whenever the master is closed or replaced
    // linked and listed record what this simulator has put on disk, so that unlist removes no more
    // than that.
    bool linked = false;
    bool listed = false;
    // A pipe that interrupts the I/O thread's poll when another thread has changed something.
    int wake_r = -1, wake_w = -1;
    bool stopping = false;
    std::thread io;

    // Order matters: the first live rule whose command matches wins.
    std::vector<RuleState> rules;
    // Received bytes that no rule and no frame has consumed yet.
    Bytes pending;
    TimePoint last_in{};
    TimePoint last_out{};        // the last write from the queue (noise aside)
    std::deque<OutItem> out;
    bool blocked = false;        // the head write waits for POLLOUT
    std::optional<Noise> noise_state;
    // The fixed seed makes random noise repeat the same byte sequence in every run.
    std::mt19937 rng{20240611u};
    std::optional<TimePoint> recreate_at;
    std::vector<SlotState> slots;  // index 1 .. opt.slots
    std::deque<int> events;
    std::vector<LogEntry> entries;

    // ---- pty and link (under m) ----

    std::expected<void, std::string> open_pty() {
        // The old pty must be closed before this call, since both descriptors are overwritten
        // below.
        int mfd = -1, sfd = -1;
        char name[256] = {};
        if (::openpty(&mfd, &sfd, name, nullptr, nullptr) != 0) return std::unexpected(errno_text("openpty"));
        ::fcntl(mfd, F_SETFD, FD_CLOEXEC);
        ::fcntl(sfd, F_SETFD, FD_CLOEXEC);
        ::fcntl(mfd, F_SETFL, ::fcntl(mfd, F_GETFL) | O_NONBLOCK);
        // Raw mode stops the terminal layer from echoing the client's bytes or translating line
        // ends and control characters, which would corrupt binary frames.
        if (opt.raw) {
            termios t{};
            if (::tcgetattr(sfd, &t) != 0) {
                // The text is taken first because the closes may change errno.
                auto text = errno_text("tcgetattr");
                ::close(mfd);
                ::close(sfd);
                return std::unexpected(text);
            }
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B115200);
            ::cfsetospeed(&t, B115200);
            t.c_cflag |= CLOCAL | CREAD;
            t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
            if (::tcsetattr(sfd, TCSANOW, &t) != 0) {
                auto text = errno_text("tcsetattr");
                ::close(mfd);
                ::close(sfd);
                return std::unexpected(text);
            }
        }
        master = mfd;
        kept_slave = sfd;
        slave_name = name;
        ++generation;
        // The link appears only after the pty is set up, so a client that opens it finds the line
        // configured.
        if (auto r = replace_link(opt.link, slave_name); !r) {
            close_pty();
            return r;
        }
        linked = true;
        if (!opt.port_list.empty()) {
            nlohmann::json entry = opt.entry;
            entry["port"] = opt.link.string();
            const auto port = opt.link.string();
            // Dropping first keeps one entry per link path, even if an earlier run left one
            // behind. On an error the pty and link stay up: start undoes them, recreate only
            // reports it.
            auto r = edit_port_list(opt.port_list, [&](nlohmann::json& list) {
                drop_port(list, port);
                list.push_back(entry);
            });
            if (!r) return r;
            listed = true;
        }
        return {};
    }

    void close_pty() {
        if (master >= 0) ::close(master);
        if (kept_slave >= 0) ::close(kept_slave);
        master = kept_slave = -1;
        slave_name.clear();
        // Tells run() that the descriptor it is polling no longer counts. Queue, partial input,
        // noise and events belong to the old line and are cleared; rules, slots and the log stay.
        ++generation;
        out.clear();
        blocked = false;
        pending.clear();
        noise_state.reset();
        events.clear();
    }

    // The client sees its line hang up. The pty's number is free again once
    // its master is closed, and another simulator (another test) may get it:
    // a link left pointing at it would lead this rack's client to that other
    // rack. So first the link points at a path that does not exist, as a
    // hung-up device's node that is gone, then the pty closes.
    void hang_up() {
        // linked stays true and the port stays listed, so a later open_pty points the same link at
        // the new pty and unlist still cleans up.
        if (linked) (void)replace_link(opt.link, opt.link.string() + ".hung-up");
        close_pty();
    }

    void unlist() {
        if (linked) {
            // Only our own link: a test may have replaced it meanwhile.
            std::error_code ec;
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(opt.link, ec)))
                std::filesystem::remove(opt.link, ec);
            linked = false;
        }
        if (listed) {
            // The entry is found by the link path, because the pty's own name can change with each
            // recreate.
            const auto port = opt.link.string();
            (void)edit_port_list(opt.port_list, [&](nlohmann::json& list) {
                drop_port(list, port);
            });
            listed = false;
        }
    }

    void wake() {
        const char c = 1;
        // The result can be ignored: if the non-blocking pipe is full, the bytes in it already
        // wake the thread.
        [[maybe_unused]] auto n = ::write(wake_w, &c, 1);
    }

    void log_bytes(TimePoint t, bool outward, const std::uint8_t* data, std::size_t n) {
        entries.push_back(LogEntry{micros(t), outward, Bytes(data, data + n)});
    }

    // Throws for a slot outside 1..opt.slots, so callers change nothing on a bad number.
    SlotState& slot_at(int s) {
        check_slot_range(s, opt.slots);
        return slots[static_cast<std::size_t>(s)];
    }

    // ---- output queue (under m) ----

    void enqueue(std::vector<Step> script, TimePoint anchor) {
        // Only the first step counts from the anchor; each later one counts from the end of the
        // step before. Steps with after 20 and 30 go out about 20 and 50 ms after the anchor.
        bool first = true;
        for (auto& step : script) {
            OutItem item;
            item.step = std::move(step);
            item.first = first;
            item.anchor = anchor;
            out.push_back(std::move(item));
            first = false;
        }
    }

    // The delay runs from the anchor, the time the command was processed. The reply still queues
    // behind earlier output, so replies keep the order of the commands.
    void reply(const Bytes& frame, TimePoint anchor, Millis extra = Millis{0}) {
        enqueue({Step::write(frame, opt.reply_delay + extra)}, anchor);
    }

    // Writes what is due; returns when the queue is empty, the head is not due
    // yet or the pty is full.
    void service_output(TimePoint now) {
        while (!out.empty() && master >= 0) {
            auto& head = out.front();
            // With anchor 100 and after 20 the step is due at 120. If earlier output held the
            // queue until 150, it is due at once and does not wait another 20.
            if (!head.due) head.due = head.first ? std::max(head.anchor + head.step.after, now) : now + head.step.after;
            if (now < *head.due) return;
            switch (head.step.kind) {
            case Step::Kind::hangup: {
                // Copied first: hang_up clears the queue, and `head` refers into it.
                auto recreate_after = head.step.recreate_after;
                hang_up();  // also empties the queue
                if (recreate_after) recreate_at = now + *recreate_after;
                return;
            }
            case Step::Kind::trickle:
            case Step::Kind::write: {
                const bool trickle = head.step.kind == Step::Kind::trickle;
                const auto& b = head.step.bytes;
                // A step without bytes skips the write and is finished at once, so it acts as a
                // pure pause.
                if (head.pos < b.size()) {
                    // A plain write offers all that is left, but the pty may take only part; pos
                    // then moves on and the loop tries the rest.
                    const std::size_t want = trickle ? 1 : b.size() - head.pos;
                    const auto n = ::write(master, b.data() + head.pos, want);
                    if (n < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK) {
                            // run() now polls for POLLOUT and ignores the head's due time, which
                            // has already passed.
                            blocked = true;
                            return;
                        }
                        if (errno == EINTR) continue;
                        // The master failed: drop the script rather than spin.
                        out.pop_front();
                        continue;
                    }
                    blocked = false;
                    last_out = now;
                    log_bytes(now, true, b.data() + head.pos, static_cast<std::size_t>(n));
                    head.pos += static_cast<std::size_t>(n);
                }
                if (head.pos >= b.size()) {
                    out.pop_front();
                    if (!out.empty()) out.front().due.reset();  // armed from now
                    now = Clock::now();
                } else if (trickle) {
                    head.due = now + head.step.every;  // the gap counts from the byte before
                }
                break;
            }
            }
        }
    }

    // Noise bypasses the queue, so its bytes can fall between the bytes of a trickle or into the
    // gaps of a script. It leaves last_out alone and so does not hold back events.
    void service_noise(TimePoint now) {
        if (!noise_state || master < 0) return;
        if (now >= noise_state->until) {
            noise_state.reset();
            return;
        }
        if (now < noise_state->next) return;
        const std::uint8_t b = noise_state->value ? *noise_state->value : static_cast<std::uint8_t>(rng() & 0xFF);
        // When the pty is full the byte is dropped and not logged.
        if (::write(master, &b, 1) == 1) log_bytes(now, true, &b, 1);
        noise_state->next += noise_state->every;
        // After a delay the missed beats are skipped instead of sent in a burst: with period 10,
        // next 100 and now 135, the next byte is due at 145.
        if (noise_state->next < now) noise_state->next = now + noise_state->every;
    }

    TimePoint quiet_from() const { return std::max(last_in, last_out) + opt.event_quiet; }

    void feed_events(TimePoint now) {
        // Events wait until nothing is queued, no partial command is pending and the line has been
        // quiet for event_quiet, so that they do not cut into an exchange.
        if (events.empty() || !out.empty() || !pending.empty() || master < 0 || now < quiet_from()) return;
        while (!events.empty()) {
            const auto s = static_cast<std::uint8_t>(events.front());
            events.pop_front();
            // All waiting events go out back to back; for slot 1 the frame is 5A 01 8E 17.
            enqueue({Step::write(framed({0x5A, s, 0x8E}))}, now);
        }
    }

    void queue_event(int s) {
        // The switch covers events from insert and remove. RackSim::event adds to the queue
        // directly and works with it off.
        if (opt.events) events.push_back(s);
    }

    // ---- input (under m) ----

    void process_input(TimePoint now, bool flush) {
        // Rules are tried before the rack grammar at every position, so a rule can replace the
        // answer to any rack command.
        while (!pending.empty()) {
            RuleState* hit = nullptr;
            bool prefix = false;
            for (auto& r : rules) {
                if (!r.live()) continue;
                const auto& cmd = r.rule.cmd;
                if (pending.size() >= cmd.size()) {
                    if (std::equal(cmd.begin(), cmd.end(), pending.begin())) {
                        // A complete match wins even if an earlier rule could still match with
                        // more bytes: with rules 41 42 and then 41, a lone 41 fires the second.
                        hit = &r;
                        break;
                    }
                } else if (std::equal(pending.begin(), pending.end(), cmd.begin())) {
                    prefix = true;
                }
            }
            if (hit) {
                // Only the command's own bytes are consumed, so several commands received in one
                // read are handled in turn.
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(hit->rule.cmd.size()));
                ++hit->fired;
                // The script is copied, because the rule may fire again.
                enqueue(hit->rule.script, now);
                continue;
            }
            // The bytes may be the start of a rule's command, so they wait for more. After the
            // silence they are treated as unmatched.
            if (prefix && !flush) return;
            if (!opt.rack) {
                // One byte at a time, so that a command is still found after stray bytes: 00 41 42
                // matches rule 41 42 on the second try.
                pending.erase(pending.begin());
                continue;
            }
            if (!rack_frame(now, flush)) return;
        }
    }

    // Reads one host frame at the start of `pending`; false when it needs more bytes.
    bool rack_frame(TimePoint now, bool flush) {
        // Skips stray bytes one by one. Returning true sends the rest back through the rules
        // before the next look.
        if (pending[0] != 0xA5) {
            pending.erase(pending.begin());
            return true;
        }
        auto need_more = [&] {
            if (!flush) return false;
            pending.erase(pending.begin());  // an incomplete frame: drop its start and look again
            return true;
        };
        if (pending.size() < 3) return need_more();
        const std::uint8_t op = pending[1];
        const std::uint8_t s = pending[2];
        // The full length with start byte and checksum. Ops 01 to 05 carry only the slot, 06 one
        // more byte, and 07 a length byte n and n bytes: for n = 5 that is 10 in all.
        std::size_t len = 0;
        if (op >= 0x01 && op <= 0x05) len = 4;
        else if (op == 0x06) len = 5;
        else if (op == 0x07) {
            if (pending.size() < 4) return need_more();
            len = 5 + pending[3];
        } else {
            // The length of an unknown op cannot be known, so only the start byte goes and the
            // rest is searched for the next A5.
            pending.erase(pending.begin());
            reply(framed({0x5A, s, 0x8F, 0x02}), now);
            return true;
        }
        if (pending.size() < len) return need_more();
        Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
        // Removed before the checksum test, so a damaged frame is answered once and its content is
        // not searched for another start byte.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
        unsigned sum = 0;
        for (auto b : frame) sum += b;
        // A5 01 00 sums to 166, so its checksum must be 90 (5A hex).
        if (sum % 256 != 0) {
            reply(framed({0x5A, s, 0x8F, 0x01}), now);
            return true;
        }
        handle(op, s, frame, now);
        return true;
    }

    std::uint8_t status_byte(int s, TimePoint now) const {
        // The status reply may cover more slots than the rack has; those read as 00, like a slot
        // without a module.
        if (s > opt.slots) return 0x00;
        const auto& st = slots[static_cast<std::size_t>(s)];
        std::uint8_t state;
        if (!st.module) return 0x00;
        // The order is the priority: a fault hides everything else, and a card error hides the
        // busy state.
        if (st.fault) state = 0x0F;
        else if (!st.card) state = 0x01;
        else if (st.card->error) state = 0x0E;
        else if ((st.powered && now < st.ready_at) || now < st.busy_until) state = 0x03;
        else state = 0x02;
        // LED value in the high four bits, state in the low four: LED 2 with an idle good card
        // gives 22 hex.
        return static_cast<std::uint8_t>(st.led << 4 | state);
    }

    // The order of the tests decides which answer a host sees when several apply: slot range, then
    // module or fault, then card, card error, power, start-up time and mute.
    void handle(std::uint8_t op, std::uint8_t s, const Bytes& frame, TimePoint now) {
        auto ack = [&](std::uint8_t code) { reply(framed({0x5A, s, 0x80, code}), now); };
        if (op == 0x01) {
            // The status request must name slot 0; every other op needs a slot from 1 to
            // opt.slots.
            if (s != 0) return reply(framed({0x5A, s, 0x8F, 0x03}), now);
            Bytes r{0x5A, 0x00, static_cast<std::uint8_t>(opt.status_slots)};
            for (int i = 1; i <= opt.status_slots; ++i) r.push_back(status_byte(i, now));
            return reply(framed(std::move(r)), now);
        }
        if (s < 1 || s > opt.slots) return reply(framed({0x5A, s, 0x8F, 0x03}), now);
        auto& st = slots[s];
        const bool dead = !st.module || st.fault;
        // Answered before the card error test, so a card with an error still counts as present
        // here.
        if (op == 0x02) {
            if (dead) return ack(0x0F);
            return ack(st.card ? 0x01 : 0x00);
        }
        if (op == 0x06) {
            const std::uint8_t v = frame[3];
            // Recorded before the refusals below, with a flag for whether the value was accepted,
            // so a test also sees refused writes.
            st.leds.push_back(LedWrite{micros(now), v, !dead && v <= 2});
            if (dead) return ack(0x0F);
            if (v > 2) return reply(framed({0x5A, s, 0x8F, 0x04}), now);
            st.led = v;
            return ack(0x00);
        }
        // Card ops.
        if (dead) return ack(0x0F);
        if (!st.card) return ack(0x00);
        if (st.card->error) return ack(0x0E);
        if (op == 0x03) {
            st.powered = true;
            // Repeating the op starts the wait again: with atr_delay 200, a second request at 150
            // moves readiness from 200 to 350.
            st.ready_at = now + opt.atr_delay;
            return ack(0x02);
        }
        if (!st.powered) return ack(0x01);
        if (now < st.ready_at) return ack(0x02);
        // Comes after the start-up time, so a mute card accepts power-on and fails only when its
        // data is asked for.
        if (st.card->mute) return ack(0x0E);
        if (op == 0x04) {
            Bytes r{0x5A, s, 0x83, static_cast<std::uint8_t>(st.card->atr.size())};
            r.insert(r.end(), st.card->atr.begin(), st.card->atr.end());
            return reply(framed(std::move(r)), now);
        }
        if (op == 0x05) {
            // No length byte here: start and insert accept only ICCIDs of 8 bytes.
            Bytes r{0x5A, s, 0x85};
            r.insert(r.end(), st.card->iccid.begin(), st.card->iccid.end());
            return reply(framed(std::move(r)), now);
        }
        // 07 APDU
        const Bytes apdu(frame.begin() + 4, frame.end() - 1);
        auto it = st.card->apdu.find(apdu);
        // The whole APDU must match exactly; otherwise the card's default response is used.
        Bytes resp = it != st.card->apdu.end() ? it->second : st.card->default_response;
        // The length must fit the frame's single length byte.
        if (resp.size() > 255) resp.resize(255);
        st.apdus.push_back(ApduRecord{micros(now), apdu, resp});
        // Busy shows in the status byte and delays the reply, but a further command in that time
        // is not refused. With busy 300 and reply_delay 5 the reply is due 305 ms after the
        // command.
        st.busy_until = now + opt.busy;
        Bytes r{0x5A, s, 0x87, static_cast<std::uint8_t>(resp.size())};
        r.insert(r.end(), resp.begin(), resp.end());
        reply(framed(std::move(r)), now, opt.busy);
    }

    // ---- the thread ----

    void run() {
        // The lock is given up only around poll and the short sleep below, so calls from other
        // threads take effect between two turns.
        std::unique_lock lk(m);
        Bytes buf(read_chunk);
        while (!stopping) {
            auto now = Clock::now();
            if (recreate_at && now >= *recreate_at) {
                recreate_at.reset();
                // Skipped when the pty is already open.
                if (master < 0) (void)open_pty();
            }
            if (master >= 0 && !pending.empty() && now - last_in >= frame_timeout) process_input(now, true);
            // Before the output step, so that events queued now can go out in the same turn.
            feed_events(now);
            service_output(now);
            service_noise(now);

            std::optional<TimePoint> wake_at;
            auto earliest = [&](TimePoint t) {
                if (!wake_at || t < *wake_at) wake_at = t;
            };
            // A blocked head waits for POLLOUT; its past due time would make poll return at once,
            // over and over.
            if (!out.empty() && !blocked && out.front().due) earliest(*out.front().due);
            if (noise_state) earliest(std::min(noise_state->next, noise_state->until));
            if (!pending.empty()) earliest(last_in + frame_timeout);
            if (recreate_at) earliest(*recreate_at);
            if (!events.empty() && out.empty() && pending.empty()) earliest(quiet_from());

            pollfd fds[2] = {{wake_r, POLLIN, 0}, {master, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}};
            const nfds_t nfds = master >= 0 ? 2 : 1;
            // Descriptor and generation are noted under the lock. If the pty is closed during
            // poll, its number may be reused, and the changed generation keeps us from reading it.
            const unsigned gen = generation;
            int timeout = 500;
            if (wake_at) {
                // Rounded up: with 0.4 ms left, rounding down would give timeout 0 and a busy loop
                // until the time is reached. The clamp turns past times into 0 and far ones into
                // another turn.
                const auto ms = std::chrono::ceil<Millis>(*wake_at - now).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, 500));
            }
            lk.unlock();
            ::poll(fds, nfds, timeout);
            lk.lock();
            if (fds[0].revents & POLLIN) {
                char drain[64];
                // Emptied completely, or the left-over bytes would end the next poll at once.
                // Several wake-ups become one.
                while (::read(wake_r, drain, sizeof drain) > 0) {
                }
            }
            if (nfds < 2 || gen != generation || master < 0) continue;
            if (fds[1].revents & POLLOUT) blocked = false;
            if (fds[1].revents & POLLIN) {
                for (;;) {
                    const auto n = ::read(master, buf.data(), buf.size());
                    // The master is non-blocking, so the loop ends when no more input is there.
                    // Each chunk gets its own log entry and time.
                    if (n <= 0) break;
                    const auto t = Clock::now();
                    log_bytes(t, false, buf.data(), static_cast<std::size_t>(n));
                    pending.insert(pending.end(), buf.begin(), buf.begin() + n);
                    last_in = t;
                }
                process_input(Clock::now(), false);
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                // Not expected while our own slave descriptor is open; do not spin.
                lk.unlock();
                std::this_thread::sleep_for(Millis{5});
                lk.lock();
            }
        }
    }
};

RackSim::RackSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<RackSim>, std::string> RackSim::start(Options options) {
    if (options.link.empty()) return std::unexpected("no link path");
    // Slot numbers and the status count each travel in one byte.
    if (options.slots < 1 || options.slots > 240) return std::unexpected("slots must be 1..240");
    if (options.status_slots < 1 || options.status_slots > 240) return std::unexpected("status_slots must be 1..240");
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    auto& o = impl->opt;
    // One extra element, because slots count from 1.
    impl->slots.resize(static_cast<std::size_t>(o.slots) + 1);
    try {
        // slot_at throws on a bad number; the catch below turns that into the error return callers
        // expect.
        for (auto s : o.absent) impl->slot_at(s).module = false;
        for (auto& [s, card] : o.cards) {
            if (card.iccid.size() != 8) return std::unexpected("an ICCID has 8 bytes");
            impl->slot_at(s).card = card;
        }
    } catch (const std::invalid_argument& e) {
        return std::unexpected(e.what());
    }
    int p[2];
    // Non-blocking on both ends: wake() must not hang on a full pipe, and the thread's drain loop
    // must end on an empty one.
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
    impl->wake_r = p[0];
    impl->wake_w = p[1];
    {
        std::lock_guard lk(impl->m);
        if (auto r = impl->open_pty(); !r) {
            // Impl has no destructor that releases anything, so a failed start gives back pty,
            // link, list entry and pipe by hand.
            impl->close_pty();
            impl->unlist();
            ::close(p[0]);
            ::close(p[1]);
            return std::unexpected(r.error());
        }
    }
    // Ownership moves to the RackSim below, but the object itself stays where it is, so the
    // thread's pointer remains valid.
    auto* raw = impl.get();
    impl->io = std::thread([raw] { raw->run(); });
    return std::unique_ptr<RackSim>(new RackSim(std::move(impl)));
}

RackSim::~RackSim() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
    }
    impl_->wake();
    // Joined without the lock, because the thread needs it to leave its loop. Pty and pipe are
    // closed only after it has ended.
    impl_->io.join();
    std::lock_guard lk(impl_->m);
    impl_->close_pty();
    impl_->unlist();
    ::close(impl_->wake_r);
    ::close(impl_->wake_w);
}

std::filesystem::path RackSim::link() const { return impl_->opt.link; }

// Empty while the line is hung up or unplugged.
std::string RackSim::slave_path() const {
    std::lock_guard lk(impl_->m);
    return impl_->slave_name;
}

void RackSim::add_rule(Rule rule) {
    // An empty command would match without consuming a byte, and with times 0 process_input would
    // never end.
    if (rule.cmd.empty()) throw std::invalid_argument("a rule needs a command");
    if (rule.times < 0) throw std::invalid_argument("times must be 0 (for ever) or more");
    std::lock_guard lk(impl_->m);
    impl_->rules.push_back({std::move(rule)});
    impl_->wake();
}

void RackSim::busy(const BusyScript& b) {
    // One command starts the whole sequence: with count 3 and interval 100 the interim replies
    // follow `expect` at about 100, 200 and 300 ms and the final one at 400.
    if (b.pushed) {
        std::vector<Step> script{Step::write(b.expect)};
        for (int i = 0; i < b.count; ++i) script.push_back(Step::write(b.while_reply, b.interval));
        script.push_back(Step::write(b.final_reply, b.interval));
        add_rule({.cmd = b.cmd, .script = std::move(script), .times = 1});
        return;
    }
    // Here the host polls, and the rules rely on their order: with count 2 the first two polls use
    // up the second rule and the third poll reaches the final one.
    add_rule({.cmd = b.cmd, .script = {Step::write(b.expect)}, .times = 1});
    // The guard matters because times 0 would mean for ever, and the final reply would never come.
    if (b.count > 0) add_rule({.cmd = b.poll, .script = {Step::write(b.while_reply)}, .times = b.count});
    add_rule({.cmd = b.poll, .script = {Step::write(b.final_reply)}, .times = 1});
}

void RackSim::clear_rules() {
    std::lock_guard lk(impl_->m);
    // Scripts that have already fired stay in the queue and are still written.
    impl_->rules.clear();
}

void RackSim::push(Bytes bytes, Millis after) {
    std::lock_guard lk(impl_->m);
    impl_->enqueue({Step::write(std::move(bytes), after)}, Clock::now());
    impl_->wake();
}

void RackSim::noise(Millis every, Millis duration, std::optional<std::uint8_t> value) {
    // A period of 0 would keep the next byte permanently due and the thread busy.
    if (every.count() < 1) throw std::invalid_argument("noise needs a period of at least 1 ms");
    std::lock_guard lk(impl_->m);
    const auto now = Clock::now();
    // Replaces noise that is still running; the first byte is due at once.
    impl_->noise_state = Impl::Noise{every, now, now + duration, value};
    impl_->wake();
}

void RackSim::stop_noise() {
    std::lock_guard lk(impl_->m);
    impl_->noise_state.reset();
}

void RackSim::hangup(std::optional<Millis> recreate_after) {
    std::lock_guard lk(impl_->m);
    impl_->hang_up();
    // Without a delay, a recreation that was already scheduled stays scheduled.
    if (recreate_after) impl_->recreate_at = Clock::now() + *recreate_after;
    impl_->wake();
}

// Goes further than hangup: the link and the list entry go too, and a scheduled recreation is
// cancelled.
void RackSim::unplug() {
    std::lock_guard lk(impl_->m);
    impl_->close_pty();
    impl_->recreate_at.reset();
    impl_->unlist();
    impl_->wake();
}

std::expected<void, std::string> RackSim::recreate() {
    std::lock_guard lk(impl_->m);
    // Works on an open line as well, which then hangs up. Slots, cards, rules and log carry over
    // to the new pty.
    impl_->close_pty();
    impl_->recreate_at.reset();
    auto r = impl_->open_pty();
    impl_->wake();
    return r;
}

std::vector<LogEntry> RackSim::log(std::size_t since) const {
    std::lock_guard lk(impl_->m);
    // `since` is an index into the entries, so a caller can pass an earlier size to get only what
    // came later; clear_log starts the count again at 0.
    if (since >= impl_->entries.size()) return {};
    return {impl_->entries.begin() + static_cast<std::ptrdiff_t>(since), impl_->entries.end()};
}

void RackSim::clear_log() {
    std::lock_guard lk(impl_->m);
    impl_->entries.clear();
}

Bytes RackSim::received() const {
    std::lock_guard lk(impl_->m);
    Bytes all;
    for (const auto& e : impl_->entries)
        if (!e.out) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    return all;
}

// Includes noise bytes, in the order they were written.
Bytes RackSim::sent() const {
    std::lock_guard lk(impl_->m);
    Bytes all;
    for (const auto& e : impl_->entries)
        if (e.out) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    return all;
}

bool RackSim::output_idle() const {
    std::lock_guard lk(impl_->m);
    // A partly written step is still in the queue, so this is false until its last byte is out.
    // Running noise does not count.
    return impl_->out.empty() && impl_->events.empty();
}

void RackSim::insert(int slot, Card card) {
    if (card.iccid.size() != 8) throw std::invalid_argument("an ICCID has 8 bytes");
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    st.card = std::move(card);
    // A new card starts unpowered, even if it replaces a powered one; the host must power it
    // again.
    st.powered = false;
    if (st.module && !st.fault) impl_->queue_event(slot);
    impl_->wake();
}

void RackSim::remove(int slot) {
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    const bool had = st.card.has_value();
    st.card.reset();
    st.powered = false;
    // Removing from an empty slot raises no event, nor does a slot that is faulty or without a
    // module.
    if (had && st.module && !st.fault) impl_->queue_event(slot);
    impl_->wake();
}

void RackSim::set_module(int slot, bool present) {
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    // The card stays with the slot: after the module returns it is there again, unpowered and with
    // the LED off. No event is sent.
    st.module = present;
    if (!present) {
        st.led = 0;
        st.powered = false;
    }
}

void RackSim::set_fault(int slot, bool on) {
    std::lock_guard lk(impl_->m);
    // Card, power and LED are left alone, so clearing the fault shows the slot as it was.
    impl_->slot_at(slot).fault = on;
}

void RackSim::set_mute(int slot, bool on) {
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    if (!st.card) throw std::invalid_argument("no card in slot " + std::to_string(slot));
    // Unlike a card error, this does not show in the status byte.
    st.card->mute = on;
}

void RackSim::set_card_error(int slot, bool on) {
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    if (!st.card) throw std::invalid_argument("no card in slot " + std::to_string(slot));
    st.card->error = on;
}

void RackSim::set_apdu(int slot, Bytes command, Bytes response) {
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    if (!st.card) throw std::invalid_argument("no card in slot " + std::to_string(slot));
    // Replaces an earlier response to the same command. The table belongs to the card and goes
    // when the card is replaced.
    st.card->apdu[std::move(command)] = std::move(response);
}

void RackSim::event(int slot) {
    std::lock_guard lk(impl_->m);
    check_slot_range(slot, impl_->opt.slots);
    // Neither a card nor a module is required, so a test can send an event that matches no change.
    impl_->events.push_back(slot);
    impl_->wake();
}

void RackSim::set_timing(std::optional<Millis> atr_delay, std::optional<Millis> busy, std::optional<Millis> reply_delay) {
    std::lock_guard lk(impl_->m);
    // Values that are not given stay as they are. Replies already queued keep their old delay.
    if (atr_delay) impl_->opt.atr_delay = *atr_delay;
    if (busy) impl_->opt.busy = *busy;
    if (reply_delay) impl_->opt.reply_delay = *reply_delay;
}

void RackSim::set_events(bool on) {
    std::lock_guard lk(impl_->m);
    // Events already waiting are still sent after switching off.
    impl_->opt.events = on;
}

SlotView RackSim::slot(int slot) const {
    std::lock_guard lk(impl_->m);
    auto& st = impl_->slot_at(slot);
    // Computed at the time of the call; the rest is copied under the same lock, so the view is
    // consistent and does not change later.
    return SlotView{.status = impl_->status_byte(slot, Clock::now()),
                    .module = st.module,
                    .fault = st.fault,
                    .card = st.card,
                    .powered = st.powered,
                    .led = st.led,
                    .leds = st.leds,
                    .apdus = st.apdus};
}

int RackSim::slot_count() const { return impl_->opt.slots; }

void RackSim::clear_histories() {
    std::lock_guard lk(impl_->m);
    // Only the LED and APDU histories go; card, power, LED value and the byte log stay.
    for (auto& st : impl_->slots) {
        st.leds.clear();
        st.apdus.clear();
    }
}

}  // namespace vqt::test::racksim
