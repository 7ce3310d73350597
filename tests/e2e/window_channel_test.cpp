// The channel to the window process, against a raw socket pair: messages cut
// anywhere by the stream arrive whole and in order; what the socket does not
// take at once is sent later without blocking; a peer that sends garbage or a
// message without end, closes its end, or never reads ends the channel once,
// with a reason; a channel closed by its owner reports nothing.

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
    std::vector<std::string> closed;
    std::optional<WindowChannel> channel;

    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
        channel.emplace(
            ours, [this](const ordered_json& m) { received.push_back(m); },
            [this](const std::string& reason) { closed.push_back(reason); });
    }
    ~Pair() {
        channel.reset();
        if (peer >= 0) close(peer);
    }
    void peer_write(std::string_view bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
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
    };
    const std::vector<Case> cases = {
        {"not JSON", [](Pair& p) { p.peer_write("{\"t\":\"emit\"}\nnot json\n{\"t\":\"x\"}\n"); }, "malformed"},
        {"not an object", [](Pair& p) { p.peer_write("[1,2]\n"); }, "malformed"},
        // Refused before a value is built: a copy of it would recurse once per level.
        {"nested too deep", [](Pair& p) {
             const std::size_t levels = 100000;
             p.peer_write("{\"t\":\"emit\",\"payload\":" + std::string(levels, '[') + std::string(levels, ']') +
                          "}\n");
         },
         "nested"},
        {"closed", [](Pair& p) {
             close(p.peer);
             p.peer = -1;
         },
         "closed"},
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
         "overlong"},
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
        EXPECT_EQ(pair.received.size(), delivered);
        EXPECT_FALSE(pair.channel->open());
        EXPECT_FALSE(pair.channel->send({{"t", "show"}}));
    }
}

TEST(WindowChannel, AFloodIsReadInTurnsThatLetTheLoopRun) {
    Pair pair;
    // Far more messages than one turn takes, all in the socket at once.
    const int total = 2000;
    std::string flood;
    for (int i = 0; i < total; ++i) flood += "{\"t\":\"emit\",\"i\":" + std::to_string(i) + "}\n";
    pair.peer_write(flood);
    // Other work of the loop, at the priority of the bus calls that a tray
    // answers: it must get its turns while the flood is read, and the flood
    // must still arrive whole although the peer sends nothing more.
    struct Seen {
        Pair* pair;
        std::vector<std::size_t> received;
    } seen{&pair, {}};
    guint other = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            s->received.push_back(s->pair->received.size());
            return G_SOURCE_CONTINUE;
        },
        &seen, nullptr);
    ASSERT_TRUE(spin_until([&] { return pair.received.size() == static_cast<std::size_t>(total); }));
    g_source_remove(other);
    EXPECT_TRUE(std::any_of(seen.received.begin(), seen.received.end(),
                            [&](std::size_t n) { return n > 0 && n < static_cast<std::size_t>(total); }))
        << "the loop did not run while the flood was read";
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

    // A peer that stops reading: the queue is bounded, and the channel ends.
    const std::string huge(4 << 20, 'z');
    bool ended = false;
    for (std::size_t sent = 0; sent < 2 * WindowChannel::MAX_QUEUE && !ended; sent += huge.size())
        ended = !pair.channel->send({{"t", "event"}, {"payload", huge}});
    EXPECT_TRUE(ended);
    ASSERT_EQ(pair.closed.size(), 1u);
    EXPECT_NE(pair.closed[0].find("does not read"), std::string::npos) << pair.closed[0];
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
