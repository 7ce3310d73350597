// The channel to the window process, against a raw socket pair: messages cut
// anywhere by the stream arrive whole and in order; a message of the longest
// length passes and one byte more is refused; what the socket does not take
// at once is sent later without blocking, and what waits never passes the
// queue's bound; a peer that sends garbage or a message without end, closes
// its end, or never reads ends the channel once, with a reason that tells a
// peer that went away from one that is refused; a flood is read in turns
// between which the loop's other work runs; a channel closed by its owner
// reports nothing.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/gtk/window_channel.hpp"

namespace {

using nlohmann::ordered_json;
using vqt::shell::gtk::ChannelEnd;
using vqt::shell::gtk::parse_message;
using vqt::shell::gtk::WindowChannel;

// Runs the default main context until `done` or the deadline.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

struct Pair {
    int ours = -1;
    int peer = -1;
    std::vector<ordered_json> received;
    std::function<void()> on_received;  // after each message
    std::vector<std::string> closed;
    std::vector<bool> closed_gone;  // the peer went away, for each end
    std::optional<WindowChannel> channel;

    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
        channel.emplace(
            ours,
            [this](const ordered_json& m) {
                received.push_back(m);
                if (on_received) on_received();
            },
            [this](const ChannelEnd& end) {
                closed.push_back(end.reason);
                closed_gone.push_back(end.peer_gone);
            });
    }
    ~Pair() {
        channel.reset();
        if (peer >= 0) close(peer);
    }
    void peer_write(std::string_view bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Writes `bytes` as the channel reads them, until all are written or the
    // channel ended.
    void peer_feed(std::string_view bytes) {
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        std::size_t sent = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sent < bytes.size() && closed.empty() && std::chrono::steady_clock::now() < end) {
            ssize_t n = write(peer, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            g_main_context_iteration(nullptr, FALSE);
        }
    }
    // Everything the peer can read now.
    std::string peer_read_all() {
        std::string out;
        char buffer[65536];
        while (true) {
            ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

std::string nested(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(WindowChannel, MessagesAreParsedWithoutExceptionsAndBoundedInDepth) {
    struct Case {
        std::string text;
        std::optional<std::string> error;  // the start of the error, or none: parsed
    };
    const std::size_t max = WindowChannel::MAX_DEPTH;
    const std::vector<Case> cases = {
        {nested(max), std::nullopt},
        {nested(max + 1), "nested deeper than 32 levels"},
        {"{\"a\":" + nested(max - 1) + "}", std::nullopt},
        {"{\"a\":" + nested(max) + "}", "nested deeper"},
        {nested(3'000'000), "nested deeper"},
        // Brackets inside a text are not levels.
        {"{\"a\":\"" + nested(1000) + "\"}", std::nullopt},
        {"{\"t\":", "not JSON"},
        {"{\"t\":1} x", "not JSON"},
        {"\"\xff\"", "not JSON"},
        {"1e999999", "not JSON"},
        {"", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto parsed = parse_message(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->dump(), ordered_json::parse(c.text).dump());
        } else {
            ASSERT_FALSE(parsed.has_value()) << parsed->dump().substr(0, 60);
            EXPECT_TRUE(parsed.error().starts_with(*c.error)) << parsed.error();
        }
    }
}

TEST(WindowChannel, MessagesCutAnywhereArriveWholeAndInOrder) {
    Pair pair;
    const std::string stream = R"({"t":"emit","event":"a","payload":"x\ny"})"
                               "\n"
                               R"({"t":"invoke","id":1,"cmd":"Grüße"})"
                               "\n"
                               R"({"t":"emit","event":"b"})"
                               "\n";
    // One byte at a time: every cut, including inside a multi-byte character.
    for (char c : stream) {
        pair.peer_write(std::string_view(&c, 1));
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_TRUE(spin_until([&] { return pair.received.size() == 3; }));
    EXPECT_EQ(pair.received[0]["payload"], "x\ny");
    EXPECT_EQ(pair.received[1]["cmd"], "Grüße");
    EXPECT_EQ(pair.received[2]["event"], "b");
    EXPECT_TRUE(pair.closed.empty());

    // And the other way: a string with a newline stays one line.
    ASSERT_TRUE(pair.channel->send({{"t", "event"}, {"payload", "line\nbreak"}}));
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        got += pair.peer_read_all();
        return got.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(got, "{\"t\":\"event\",\"payload\":\"line\\nbreak\"}\n");
}

TEST(WindowChannel, PeerFaultsEndTheChannelOnceWithAReason) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> fault;
        const char* reason;
        bool peer_gone;  // else refused
    };
    const std::vector<Case> cases = {
        {"not JSON", [](Pair& p) { p.peer_write("{\"t\":\"emit\"}\nnot json\n{\"t\":\"x\"}\n"); }, "malformed",
         false},
        {"not an object", [](Pair& p) { p.peer_write("[1,2]\n"); }, "malformed", false},
        // Refused before a value is built: a copy of it would recurse once per level.
        {"nested too deep", [](Pair& p) {
             const std::size_t levels = 100000;
             p.peer_write("{\"t\":\"emit\",\"payload\":" + std::string(levels, '[') + std::string(levels, ']') +
                          "}\n");
         },
         "nested", false},
        {"closed", [](Pair& p) {
             close(p.peer);
             p.peer = -1;
         },
         "closed", true},
        {"no end of line", [](Pair& p) {
             fcntl(p.peer, F_SETFL, fcntl(p.peer, F_GETFL) | O_NONBLOCK);
             const std::string chunk(1 << 16, 'x');
             std::size_t sent = 0;
             // Written as the channel reads, until it gives up.
             while (p.closed.empty() && sent <= 2 * WindowChannel::MAX_MESSAGE) {
                 ssize_t n = write(p.peer, chunk.data(), chunk.size());
                 if (n > 0) sent += static_cast<std::size_t>(n);
                 g_main_context_iteration(nullptr, FALSE);
             }
         },
         "overlong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        c.fault(pair);
        ASSERT_TRUE(spin_until([&] { return !pair.closed.empty(); }));
        // A little longer: it must not end twice, nor deliver after ending.
        const auto delivered = pair.received.size();
        spin_until([] { return false; }, std::chrono::milliseconds(100));
        ASSERT_EQ(pair.closed.size(), 1u);
        EXPECT_NE(pair.closed[0].find(c.reason), std::string::npos) << pair.closed[0];
        EXPECT_EQ(pair.closed_gone[0], c.peer_gone);
        EXPECT_EQ(pair.received.size(), delivered);
        EXPECT_FALSE(pair.channel->open());
        EXPECT_FALSE(pair.channel->send({{"t", "show"}}));
    }
}

// A message of `size` bytes (without its newline).
std::string message_of(std::size_t size) {
    const std::string head = "{\"t\":\"emit\",\"p\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(WindowChannel, TheLongestMessagePassesAndOneByteMoreIsRefused) {
    const std::size_t max = WindowChannel::MAX_MESSAGE;
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the longest line", message_of(max) + "\n", false},
        {"one byte more", message_of(max + 1) + "\n", true},
        {"less than a read more", message_of(max + 65000) + "\n", true},
        // Refused before its end comes: it cannot end as a message any more.
        {"one byte more, without its end", message_of(max + 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.peer_feed(c.bytes);
        if (c.refused) {
            // Against a deadline: accepted, it would be delivered and the channel would stay.
            if (!spin_until([&] { return !pair.closed.empty(); }, std::chrono::seconds(5))) {
                ADD_FAILURE() << "not refused: " << pair.received.size() << " message(s) delivered";
                continue;
            }
            EXPECT_NE(pair.closed[0].find("overlong"), std::string::npos) << pair.closed[0];
            EXPECT_TRUE(pair.received.empty());
        } else {
            ASSERT_TRUE(spin_until([&] { return pair.received.size() == 1; }));
            EXPECT_EQ(pair.received[0]["p"].get_ref<const std::string&>().size(), max - 19);
            EXPECT_TRUE(pair.closed.empty());
        }
    }
    // The same bound on what is sent: the longest message goes, one byte
    // more is not sent and the channel stays.
    const ordered_json longest{{"t", "emit"}, {"p", std::string(max - 19, 'y')}};
    const ordered_json longer{{"t", "emit"}, {"p", std::string(max - 18, 'y')}};
    EXPECT_TRUE(WindowChannel::sendable(longest).has_value());
    ASSERT_FALSE(WindowChannel::sendable(longer).has_value());
    EXPECT_NE(WindowChannel::sendable(longer).error().find("16777217 bytes"), std::string::npos)
        << WindowChannel::sendable(longer).error();
    EXPECT_FALSE(WindowChannel::sendable(ordered_json{{"t", "emit"}, {"p", "\xff"}}).has_value());
}

TEST(WindowChannel, AFloodIsReadInTurnsThatLetTheLoopRun) {
    Pair pair;
    // Far more messages than one turn takes, all in the socket at once.
    const int total = 2000;
    std::string flood;
    for (int i = 0; i < total; ++i) flood += "{\"t\":\"emit\",\"i\":" + std::to_string(i) + "}\n";
    pair.peer_write(flood);
    // Other work of the loop at the priority of the bus calls that a tray
    // answers, coming in while a turn reads (made ready by the turn's first
    // message): it runs before the channel reads on, and the flood still
    // arrives whole although the peer sends nothing more.
    struct Other {
        Pair* pair;
        guint source = 0;
        std::vector<std::size_t> seen;  // messages received when it ran
    } other{&pair, 0, {}};
    pair.on_received = [&other] {
        if (other.source != 0) return;
        other.source = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* o = static_cast<Other*>(data);
                o->source = 0;
                o->seen.push_back(o->pair->received.size());
                return G_SOURCE_REMOVE;
            },
            &other, nullptr);
    };
    ASSERT_TRUE(spin_until([&] { return pair.received.size() == static_cast<std::size_t>(total); }));
    ASSERT_TRUE(spin_until([&] { return other.source == 0; }));
    ASSERT_FALSE(other.seen.empty());
    EXPECT_EQ(other.seen.back(), static_cast<std::size_t>(total));
    std::size_t before = 0;
    for (std::size_t seen : other.seen) {
        EXPECT_LE(seen - before, WindowChannel::MESSAGES_PER_TURN)
            << "the channel read on past a turn before the loop's other work ran";
        before = seen;
    }
    for (int i = 0; i < total; ++i) ASSERT_EQ(pair.received[static_cast<std::size_t>(i)]["i"], i);
    EXPECT_TRUE(pair.closed.empty());
}

TEST(WindowChannel, WritesNeverBlockAndAPeerThatNeverReadsIsDropped) {
    Pair pair;
    // Far more than the socket holds: queued, and sent as the peer reads.
    const std::string big(256 * 1024, 'y');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(pair.channel->send({{"t", "event"}, {"i", i}, {"payload", big}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a send waited for the peer";
    EXPECT_GT(pair.channel->queued(), 0u);
    std::string got;
    ASSERT_TRUE(spin_until([&] {
        got += pair.peer_read_all();
        return std::count(got.begin(), got.end(), '\n') == 16;
    }));
    EXPECT_EQ(pair.channel->queued(), 0u);
    EXPECT_TRUE(pair.closed.empty());

    // A peer that stops reading: what waits never passes the queue's bound,
    // and the message that would pass it ends the channel.
    const std::string huge(4 << 20, 'z');
    bool ended = false;
    for (std::size_t sent = 0; sent < 2 * WindowChannel::MAX_QUEUE && !ended; sent += huge.size()) {
        const std::size_t before = pair.channel->queued();
        ended = !pair.channel->send({{"t", "event"}, {"payload", huge}});
        if (ended) {
            EXPECT_GT(before + huge.size() + 64, WindowChannel::MAX_QUEUE);
        } else {
            EXPECT_LE(pair.channel->queued(), WindowChannel::MAX_QUEUE);
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(pair.channel->queued(), 0u);
    ASSERT_EQ(pair.closed.size(), 1u);
    EXPECT_NE(pair.closed[0].find("does not read"), std::string::npos) << pair.closed[0];
    EXPECT_FALSE(pair.closed_gone[0]);
}

TEST(WindowChannel, ClosedByItsOwnerReportsNothing) {
    Pair pair;
    pair.peer_write("{\"t\":\"emit\"}\n");
    pair.channel->close();
    spin_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(pair.received.empty());
    EXPECT_TRUE(pair.closed.empty());
    // The peer sees the end (a reset, as it had sent what was never read).
    char byte;
    ssize_t n = recv(pair.peer, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
}

}  // namespace
