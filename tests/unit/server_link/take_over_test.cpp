// The session start's decision over an existing pool entry of the same card
// number: keep a live session in the same reader, replace anything else
// ("reader_changed", or "task_finished", which wins) and tear it down as a
// stale entry in the background.
#include <gtest/gtest.h>

#include <chrono>

#include "server_link/card_session.hpp"
#include "rt/rt.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace vqt::mqtt::card_session {
namespace {

using namespace std::chrono_literals;
using smart_card::ProcessingCard;

// A session whose task ends when its client is asked to disconnect.
class ClosingClient final : public smart_card::ServedClient {
public:
    std::expected<void, std::string> publish(const std::string&, int, bool, const std::string&) override { return {}; }
    std::expected<void, smart_card::DisconnectRefusal> disconnect() override {
        done.notify_one();
        return {};
    }
    rt::Notify done;
};

asio::awaitable<void> until_disconnected(std::shared_ptr<ClosingClient> client) { co_await client->done.wait(); }
asio::awaitable<void> ends_at_once() { co_return; }

ProcessingCard entry(std::string id, std::string reader, bool finished, std::uint64_t session) {
    auto client = std::make_shared<ClosingClient>();
    rt::TaskHandle task = finished ? rt::spawn_task("ended_session", ends_at_once())
                                   : rt::spawn_task("session", until_disconnected(client));
    if (finished) {
        EXPECT_TRUE(task.wait_for(5s).has_value());
    }
    return ProcessingCard{std::move(id), std::move(reader), "3b80800101", client, task, session};
}

// Ends the sessions still in the pool and waits for their tasks.
void end_sessions(const std::vector<ProcessingCard>& pool) {
    for (const auto& e : pool) {
        std::static_pointer_cast<ClosingClient>(e.client)->done.notify_one();
        EXPECT_TRUE(e.task.wait_for(5s).has_value());
    }
}

std::vector<std::uint64_t> sessions(const std::vector<ProcessingCard>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.session_id);
    return out;
}

TEST(TakeOverPoolEntry, KeepsALiveSessionInTheSameReaderReplacesEveryOtherEntry) {
    struct Case {
        const char* name;
        bool finished;
        const char* existing_reader;
        bool start_new;
        const char* reason;  // of the replacement; none when kept
    };
    const Case cases[] = {
        {"live, same reader", false, "R1", false, nullptr},
        {"live, other reader", false, "R2", true, "reader_changed"},
        {"finished, same reader", true, "R1", true, "task_finished"},
        {"finished, other reader", true, "R2", true, "task_finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        std::vector<ProcessingCard> pool;
        pool.push_back(entry("OTHER00000000001", "R3", false, 1));
        pool.push_back(entry("CARD000000000001", c.existing_reader, c.finished, 2));
        pool.push_back(entry("CARD000000000001", "R4", false, 3));  // a later entry of the same card is not looked at

        EXPECT_EQ(take_over_pool_entry(pool, "R1", "CARD000000000001"), c.start_new);
        if (!c.start_new) {
            EXPECT_EQ(sessions(pool), (std::vector<std::uint64_t>{1, 2, 3}));
            EXPECT_TRUE(log.contains(
                "[CONN] phase=ensure_connection status=skip_existing reader=R1 client_id=CARD000000000001"));
            EXPECT_FALSE(log.contains("replacing_stale"));
            end_sessions(pool);
            continue;
        }
        EXPECT_EQ(sessions(pool), (std::vector<std::uint64_t>{1, 3}));
        EXPECT_TRUE(log.contains(fmt::format("WARN  [mqtt::card_session] [CONN] phase=ensure_connection "
                                             "status=replacing_stale reader=R1 client_id=CARD000000000001 reason={}",
                                             c.reason)));
        // The old session is torn down in the background as a stale entry.
        EXPECT_TRUE(test::eventually([&] {
            return log.contains("CARD000000000001 | [CONN] phase=shutdown status=closed_cleanly "
                                "reason=stale_entry_replaced");
        }));
        EXPECT_FALSE(log.contains("OTHER00000000001 | [CONN]"));
        end_sessions(pool);
    }
}

TEST(TakeOverPoolEntry, NoEntryOfTheCardStartsANewSessionAndTouchesNothing) {
    test::LogCapture log;
    std::vector<ProcessingCard> pool;
    pool.push_back(entry("OTHER00000000001", "R1", false, 1));
    EXPECT_TRUE(take_over_pool_entry(pool, "R1", "CARD000000000001"));
    EXPECT_EQ(sessions(pool), std::vector<std::uint64_t>{1});
    EXPECT_FALSE(log.contains("[CONN] phase=ensure_connection"));
    end_sessions(pool);
}

}  // namespace
}  // namespace vqt::mqtt::card_session
