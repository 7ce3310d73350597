// Everything the application saves it reads back: a change that would make
// the file one the reader refuses is refused itself, with the error of the
// command that asked for it, and leaves the file and the cache as they were.

#include <gtest/gtest.h>

#include "config/cache.hpp"
#include "config/cards.hpp"
#include "config/init.hpp"
#include "config/settings.hpp"
#include "config_env.hpp"
#include "support/log_capture.hpp"

namespace vqt::config {
namespace {

using types::CardConfig;
namespace fs = std::filesystem;

class ReadBack : public test::ConfigEnv {
protected:
    static std::string number(int i) { return fmt::format("C{:015d}", i); }

    // What the window sends for a new card: 20 nodes (seven of the values null).
    static CardConfig new_card(std::string iccid) {
        CardConfig c;
        c.iccid = std::move(iccid);
        c.name = "New";
        return c;
    }

    static std::size_t cached_cards() { return cache::cache_guard()->cards.size(); }

    void restart() {
        reset_state();
        auto started = init::init_config();
        ASSERT_TRUE(started.has_value()) << started.error().text();
    }
};

TEST_F(ReadBack, TheLargestRegistryThatReadsIsSavedAndEveryLargerOneIsRefused) {
    // The defaults take 19 nodes: 10,415 learnt cards and one new card make
    // 249,999, the most that a file of this shape can hold within the
    // reader's 250,000 (every card and every top-level key adds an even number).
    auto config = types::generate_default_config();
    config.ident = "VQT0000000000777";
    for (int i = 0; i < 10'415; ++i) config.cards.emplace(number(i), test::learnt_card(i));
    write_config(types::config_to_yaml(config).value());
    restart();

    const std::string last = "NEW0000000000001";
    auto at_limit = cards::persist_card(last, new_card("AB01"));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    ASSERT_EQ(cached_cards(), 10'416u);

    // One node past the limit, or one byte past the size the reader reads:
    // each writer reports its error and nothing changes.
    const std::string before = read(config_path());
    struct Refused {
        const char* name;
        std::function<bool()> change;  // true when the change reports a failure
        const char* error;             // in the error the change reports, or in the log
    };
    std::string error;
    const auto failed = [&](const std::expected<void, std::string>& r) {
        error = r ? std::string() : r.error();
        return !r.has_value();
    };
    const Refused refused[] = {
        {"a new card from the window",
         [&] { return failed(cards::persist_card("NEW0000000000002", new_card("AB02"))); },
         "more than 250000 nodes"},
        {"an authentication result",
         [&] {
             test::LogCapture logs;
             cards::record_auth_result(last, true, 1'900'000'000);
             auto lines = logs.matching("mutate_card_config: failed to save config: ");
             error = lines.empty() ? std::string() : lines.front();
             return logs.contains("record_auth_result: failed to persist last_auth for card_number " + last);
         },
         "more than 250000 nodes"},
        {"credentials from the server",
         [&] { return failed(settings::set_server_credentials(true, "fleet", "secret", true)); },
         "more than 250000 nodes"},
        {"a card name of four megabytes",
         [&] {
             auto renamed = cache::get_card_config_from_cache(number(1)).value();
             renamed.name = std::string(4u << 20, 'x');
             return failed(cards::persist_card(number(1), renamed));
         },
         "larger than the 4194304 bytes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        app_->clear();
        EXPECT_TRUE(c.change());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(read(config_path()) == before) << "the file changed";
        EXPECT_FALSE(fs::exists(store::temporary_path(config_path())));
        EXPECT_TRUE(app_->events_named("global-card-config-updated").empty());
        EXPECT_EQ(cached_cards(), 10'416u);
        EXPECT_FALSE(cache::get_card_config_from_cache(last)->last_auth.has_value());
        EXPECT_EQ(cache::get_card_config_from_cache(number(1))->name, "Card 1");
        EXPECT_FALSE(cache::saved_credentials().has_value());
    }

    // The next start reads the file at the limit as it is, without a repair.
    restart();
    EXPECT_EQ(cached_cards(), 10'416u);
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Ident, "ident"), "VQT0000000000777");
    EXPECT_TRUE(backups().empty());
}

}  // namespace
}  // namespace vqt::config
