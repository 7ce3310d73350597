// The updater as the application wires it (`register_updater`, the call that
// `run` makes), with nothing injected: the card-quiet test must read the real
// card-activity clock of the card sessions and the reader rows of the window
// state store.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ui_state/global_app_handle.hpp"
#include "app/wiring.hpp"
#include "mqtt/activity.hpp"
#include "app/updater.hpp"

namespace vqt::updater {
namespace {

class UpdaterProductWiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset();
        global_app_handle::testing::reset();
        saved_activity_ = mqtt::activity::LAST_CARD_ACTIVITY_SECS.load();
        app::register_updater();
    }
    void TearDown() override {
        mqtt::activity::LAST_CARD_ACTIVITY_SECS.store(saved_activity_);
        testing::reset();
        global_app_handle::testing::reset();
    }

    static void set_reader_row(bool authenticating) {
        global_app_handle::card_emit_event("global-cards-sync", "0102030405060708", "Test PCD 00 00", "PRESENT",
                                           "COM0000000000001", true, authenticating);
    }

    static std::int64_t whole_secs_since_start() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                mqtt::activity::PROCESS_START())
            .count();
    }

    // The refusal text (none: allowed), asked right after a card request
    // arrived through the session's own clock, or with no card request since
    // start. Retried until request and question fall in the same second, so
    // the quiet time is 0.
    static std::optional<std::string> refusal(bool card_request_now) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const auto before = whole_secs_since_start();
            if (card_request_now)
                mqtt::activity::note_card_activity();
            else
                mqtt::activity::LAST_CARD_ACTIVITY_SECS.store(mqtt::activity::NO_CARD_ACTIVITY);
            auto r = refuse_while_card_active(false);
            const bool busy = card_link_busy(false);
            if (whole_secs_since_start() != before) continue;
            EXPECT_EQ(busy, !r.has_value());
            if (r) return std::nullopt;
            return r.error();
        }
        ADD_FAILURE() << "no attempt fell within one second";
        return "no attempt fell within one second";
    }

    std::uint64_t saved_activity_ = 0;
};

TEST_F(UpdaterProductWiringTest, ALiveReaderAuthenticationRefusesTheInstall) {
    struct Case {
        const char* what;
        bool card_request_now;
        bool reader_authenticating;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"card request just now, reader card authenticating", true, true,
         "a card authentication is in progress; retry in 60 seconds"},
        {"card request just now, no card authenticating", true, false, std::nullopt},
        {"no card request since start, a row still says authenticating", false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_reader_row(c.reader_authenticating);
        EXPECT_EQ(refusal(c.card_request_now), c.refusal);
    }
}

}  // namespace
}  // namespace vqt::updater
