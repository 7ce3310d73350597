// The card registry: each change saved, cached and announced with its exact
// event, refusals with their exact errors, and many writers at once.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/cache.hpp"
#include "config/cards.hpp"
#include "config/init.hpp"
#include "config_env.hpp"
#include "rt/rt.hpp"
#include "support/log_capture.hpp"
#include "support/recording_card_services.hpp"

namespace vqt::config::cards {
namespace {

using test::Step;
using types::CardConfig;
namespace fs = std::filesystem;

// Both numbers have the 16 characters from A-Z and 0-9 that a new card needs; a shorter one would
// be refused before the behaviour under test is reached.
constexpr const char* CARD_A = "ABCDEFGH12345678";
constexpr const char* CARD_B = "BBBBBBBB00000002";

// A change to a card shows in three places: the saved configuration, the cache and the events
// recorded by app_. The tests compare all three, because a successful change must reach each of
// them and a refused or failed one must leave them as they were.
class Registry : public test::ConfigEnv {
protected:
    void SetUp() override {
        ConfigEnv::SetUp();
        // A fatal failure here makes the test framework skip the test body, so no test runs on a
        // configuration that was not initialised.
        ASSERT_TRUE(init::init_config().has_value());
        // Drops what start-up announced, so the event counts in the tests cover only their own
        // changes.
        app_->clear();
    }

    std::vector<test::RecordedEvent> card_events() const { return app_->events_named("global-card-config-updated"); }

    // Leaving out the name is not neutral: when merged into a stored card, an absent name removes
    // the stored one.
    static CardConfig with(std::string iccid, std::optional<std::string> name = std::nullopt) {
        CardConfig c;
        c.iccid = std::move(iccid);
        c.name = std::move(name);
        return c;
    }

    // The payload the window receives for `card` stored under `number`.
    static std::string payload(const std::string& number, const CardConfig& card) {
        // The ordered JSON type keeps insertion order, so comparing the dumped text also checks
        // that card_number comes before content.
        return nlohmann::ordered_json({{"card_number", number}, {"content", types::card_to_json(card)}}).dump();
    }

    // A missing card makes at() throw, which fails the test instead of letting it compare against
    // an empty record.
    CardConfig stored(const std::string& number) const { return load().cards.at(number); }
};

TEST_F(Registry, AddingACardSavesCachesAndAnnouncesIt) {
    // The password is planted so that the log check further down has something that could leak.
    write_config("version: 0.8.2\nident: VQT0000000000001\nserver: {host: 'h:1', username: u, password: hunter2}\n");
    test::LogCapture logs;
    auto card = with("89ab01", "Fleet one");
    card.expire = 1'900'000'000;
    ASSERT_TRUE(persist_card(CARD_A, card).has_value());

    EXPECT_EQ(stored(CARD_A), card);
    EXPECT_EQ(cache::get_card_config_from_cache(CARD_A), card);
    EXPECT_EQ(cache::find_card_number_by_iccid("89ab01"), CARD_A);
    auto events = card_events();
    ASSERT_EQ(events.size(), 1u);
    // Written out as a literal rather than built with payload(), so the format the window receives
    // is pinned independently: fixed key order, and null for each unset field.
    EXPECT_EQ(events[0].payload.dump(),
              R"({"card_number":"ABCDEFGH12345678","content":{"iccid":"89ab01","expire":1900000000,"name":"Fleet one",)"
              R"("t_protocol":null,"card_type":null,"structure_version":null,"company_name":null,"company_address":null,)"
              R"("last_auth":null}})");
    EXPECT_TRUE(logs.contains("Adding new card: card_number = ABCDEFGH12345678, iccid = 89ab01, name = Some(\"Fleet one\"), "
                              "expire = Some(1900000000)"));
    EXPECT_TRUE(logs.contains("INFO  [config::cards] The card, ABCDEFGH12345678 is added to the configuration!"));
    EXPECT_TRUE(logs.contains("Loaded configuration: ConfigurationFile {"));
    // The whole configuration is logged, but the password must not appear in it, while the saved
    // configuration must still hold the real value.
    EXPECT_FALSE(logs.contains("hunter2"));
    EXPECT_EQ(load().server->password, "hunter2");
}

TEST_F(Registry, RefusalsCarryTheirExactErrorsAndChangeNothing) {
    // Takes 89AB for the first card, so that the third case below meets a conflict.
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    const std::string before = read(config_path());
    app_->clear();
    test::LogCapture logs;

    struct Case {
        std::string number;
        CardConfig card;
        std::string error;
    };
    // Each case has one cause. The first number is lowercase and four characters long, while its
    // empty ICCID is acceptable; the second ICCID contains G, which is no hex digit; the third is
    // well formed but already linked.
    const Case cases[] = {
        {"abcd", with(""), "invalid card number 'abcd': 16 characters A-Z, 0-9 expected"},
        {CARD_B, with("89AG"), "invalid ICCID '89AG': hex digits expected"},
        {CARD_B, with("89AB"),
         "ICCID 89AB is already linked to card ABCDEFGH12345678; unlink it there before assigning it to "
         "BBBBBBBB00000002"},
    };
    for (const auto& c : cases) {
        auto r = persist_card(c.number, c.card);
        ASSERT_FALSE(r.has_value()) << c.number;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(logs.contains("ERROR [config::cards] Failed to update config: " + c.error));
    }
    // Compares the raw text of the file, so even a rewrite with the same meaning but another
    // layout would show.
    EXPECT_EQ(read(config_path()), before);
    EXPECT_TRUE(card_events().empty());
    EXPECT_FALSE(cache::get_card_config_from_cache(CARD_B).has_value());

    // An empty ICCID never conflicts; a card's own ICCID is no conflict.
    EXPECT_TRUE(persist_card(CARD_B, with("")).has_value());
    EXPECT_TRUE(persist_card(CARD_A, with("89AB", "renamed")).has_value());
}

TEST_F(Registry, MergingIntoAStoredRecord) {
    auto full = with("89AB", "Name");
    full.company_name = "Company";
    full.expire = 10;
    ASSERT_TRUE(persist_card(CARD_A, full).has_value());
    app_->clear();

    // Another ICCID does not replace a stored one; the other fields merge.
    auto update = with("CAFE", "Name");
    // The update repeats the name on purpose, since leaving it out would remove it and mix a
    // second effect into this step.
    update.expire = 20;
    ASSERT_TRUE(persist_card(CARD_A, update).has_value());
    auto s = stored(CARD_A);
    EXPECT_EQ(s.iccid, "89AB");
    EXPECT_EQ(s.expire, 20u);
    EXPECT_EQ(s.company_name, "Company");  // absent in the update: kept

    // A different company name replaces; an absent name removes the stored one.
    auto next = with("89AB");
    next.company_name = "Other";
    ASSERT_TRUE(persist_card(CARD_A, next).has_value());
    s = stored(CARD_A);
    EXPECT_EQ(s.company_name, "Other");
    EXPECT_FALSE(s.name.has_value());
    auto events = card_events();
    ASSERT_EQ(events.size(), 2u);
    // The announcement must carry the record as stored after the merge.
    EXPECT_EQ(events[1].payload.dump(), payload(CARD_A, s));
}

TEST_F(Registry, AnUpdateThatChangesNothingSavesAndAnnouncesNothing) {
    ASSERT_TRUE(persist_card(CARD_A, with("89AB", "Name")).has_value());
    const std::string before = read(config_path());
    fs::remove(config_path().string() + ".tmp");
    app_->clear();
    fail_step(Step::Open);  // any save would fail
    test::LogCapture logs;
    // Success with a failing save step armed shows that no save was attempted, which the unchanged
    // file alone could not prove.
    ASSERT_TRUE(persist_card(CARD_A, with("89AB", "Name")).has_value());
    EXPECT_TRUE(card_events().empty());
    EXPECT_EQ(read(config_path()), before);
    // The success line is logged even when nothing had to be written, so it is no evidence of a
    // save.
    EXPECT_TRUE(logs.contains("The card, ABCDEFGH12345678 is added to the configuration!"));
}

TEST_F(Registry, AStoredRecordWithoutIccidTakesTheNewOneAndAlwaysCountsAsAChange) {
    ASSERT_TRUE(persist_card(CARD_A, with("")).has_value());
    app_->clear();
    test::LogCapture logs;
    // The same empty record is sent twice. With a stored ICCID an identical update is dropped, but
    // a record without one takes a separate path that skips the comparison.
    ASSERT_TRUE(persist_card(CARD_A, with("")).has_value());
    EXPECT_EQ(card_events().size(), 1u);  // nothing differs, still saved and announced
    EXPECT_TRUE(logs.contains("Existing card with empty ICCID. Updating: iccid = , name = None, expire = None"));

    // An empty stored ICCID is filled in, unlike a stored one, which an update cannot replace.
    ASSERT_TRUE(persist_card(CARD_A, with("89ab", "Linked")).has_value());
    EXPECT_EQ(stored(CARD_A), with("89ab", "Linked"));
    EXPECT_EQ(card_events().size(), 2u);
}

TEST_F(Registry, ARecordUnderANonConformingNumberCanStillBeUpdated) {
    write_config("version: 0.8.2\nident: VQT0000000000001\ncards:\n  '123': {iccid: AA}\n");
    // "123" would be refused as a new card. The format check applies to additions only, so records
    // already in the file stay editable.
    ASSERT_TRUE(persist_card("123", with("AA", "hand written")).has_value());
    EXPECT_EQ(stored("123").name, "hand written");
}

TEST_F(Registry, LoadAndSaveFailuresAreReported) {
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    app_->clear();
    fail_step(Step::Rename);
    auto r = persist_card(CARD_B, with("CAFE"));
    ASSERT_FALSE(r.has_value());
    // The error of the failed step reaches the caller as it is; 5 is the system's input/output
    // error.
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    // The cache and the window follow a successful save only. Updating either first would leave
    // them showing a card that the file does not have.
    EXPECT_FALSE(cache::get_card_config_from_cache(CARD_B).has_value());
    EXPECT_FALSE(load().cards.contains(CARD_B));
    EXPECT_TRUE(card_events().empty());

    test::ConfigEnv::reset_state();
    // The handle is installed again after the reset so that events are still recorded for the rest
    // of the test.
    global_app_handle::set_app_handle(app_);
    // The bracket is never closed, so parsing fails. Only the position part of the message is
    // matched below, as the rest is the parser's wording.
    write_config("name: [broken\n");
    auto broken = persist_card(CARD_B, with("CAFE"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find(" at line "), std::string::npos) << broken.error();
    EXPECT_EQ(read(config_path()), "name: [broken\n");  // writers never repair
    EXPECT_TRUE(backups().empty());

    ::unsetenv("HOME");
    // The file location is worked out on each call: the calls above found it, and this one fails
    // once HOME is gone.
    auto no_home = persist_card(CARD_B, with("CAFE"));
    ASSERT_FALSE(no_home.has_value());
    EXPECT_EQ(no_home.error(), "configuration file is unavailable: Failed to get home directory environment variable");
}

TEST_F(Registry, AuthenticationResultsKeepTheNewest) {
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    app_->clear();
    // A result is dropped only when it is older than the stored one. Time 90 after 100 changes
    // nothing, but a second result at 100 replaces the first, so the later outcome wins within the
    // same second.
    record_auth_result(CARD_A, true, 100);
    record_auth_result(CARD_A, true, 90);
    EXPECT_EQ(stored(CARD_A).last_auth, (std::pair<std::uint64_t, bool>{100, true}));
    record_auth_result(CARD_A, false, 100);
    EXPECT_EQ(stored(CARD_A).last_auth, (std::pair<std::uint64_t, bool>{100, false}));
    EXPECT_EQ(cache::get_card_config_from_cache(CARD_A)->last_auth, (std::pair<std::uint64_t, bool>{100, false}));
    auto events = card_events();
    ASSERT_EQ(events.size(), 2u);  // the older result changed nothing
    EXPECT_EQ(events[1].payload["content"]["last_auth"].dump(), "[100,false]");

    test::LogCapture logs;
    // A result for an unknown card is only noted at debug level and is not treated as an error.
    record_auth_result("UNKNOWN000000001", true, 5);
    EXPECT_TRUE(logs.contains("DEBUG [config::cards] record_auth_result: no config entry for card_number UNKNOWN000000001"));
    // A failed save is visible only in the log, once from the shared change routine and once from
    // the caller. The cache must keep the result at 100, not the unsaved one at 200.
    fail_step(Step::Sync);
    record_auth_result(CARD_A, true, 200);
    EXPECT_TRUE(logs.contains("ERROR [config::cards] mutate_card_config: failed to save config: "));
    EXPECT_TRUE(logs.contains("ERROR [config::cards] record_auth_result: failed to persist last_auth for card_number "
                              "ABCDEFGH12345678"));
    EXPECT_EQ(cache::get_card_config_from_cache(CARD_A)->last_auth, (std::pair<std::uint64_t, bool>{100, false}));
    EXPECT_EQ(card_events().size(), 2u);
}

TEST_F(Registry, LearntCardDetails) {
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    app_->clear();
    using V = std::pair<std::uint8_t, std::uint8_t>;

    EXPECT_EQ(mutate_card_config(CARD_A, application_identification_change(3, V{1, 1})), MutateOutcome::Updated);
    // A lower version than the stored one is ignored, and the absent card type leaves the stored 3
    // alone, so nothing is left to save.
    EXPECT_EQ(mutate_card_config(CARD_A, application_identification_change(std::nullopt, V{1, 0})),
              MutateOutcome::Unchanged);
    EXPECT_EQ(stored(CARD_A).structure_version, (V{1, 1}));
    // Versions compare by the first number and then the second: 2.0 beats 1.1 although its second
    // number is smaller.
    EXPECT_EQ(mutate_card_config(CARD_A, application_identification_change(3, V{2, 0})), MutateOutcome::Updated);
    EXPECT_EQ(stored(CARD_A).structure_version, (V{2, 0}));
    EXPECT_EQ(stored(CARD_A).card_type, 3);

    // The text arguments have two levels of optional: an absent outer value means the detail was
    // not learnt, and a present outer value with nothing inside means it was learnt to be empty.
    EXPECT_EQ(mutate_card_config(CARD_A, identification_change(std::optional<std::uint64_t>(77), std::optional<std::string>("Co"),
                                                                 std::nullopt)),
              MutateOutcome::Updated);
    auto s = stored(CARD_A);
    EXPECT_EQ(s.expire, 77u);
    EXPECT_EQ(s.company_name, "Co");
    EXPECT_FALSE(s.company_address.has_value());
    // Absent leaves alone; present but empty clears.
    EXPECT_EQ(mutate_card_config(CARD_A, identification_change(std::nullopt, std::optional<std::string>(), std::nullopt)),
              MutateOutcome::Updated);
    s = stored(CARD_A);
    EXPECT_EQ(s.expire, 77u);
    EXPECT_FALSE(s.company_name.has_value());

    // The T protocol always counts as a change.
    EXPECT_EQ(mutate_card_config(CARD_A, t_protocol_change("T1")), MutateOutcome::Updated);
    EXPECT_EQ(mutate_card_config(CARD_A, t_protocol_change("T1")), MutateOutcome::Updated);
    auto events = card_events();
    // Six calls so far returned Updated: two for the version, two for the identification and two
    // for the protocol. The Unchanged one must not add an event.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4].payload.dump(), events[5].payload.dump());
    EXPECT_EQ(events[5].payload.dump(), payload(CARD_A, stored(CARD_A)));

    EXPECT_EQ(mutate_card_config("NOPE000000000000", t_protocol_change("T0")), MutateOutcome::UnknownCard);
    fail_step(Step::Write);
    // Failed is distinct from UnknownCard. The cache keeps T1 and the event count stays at six,
    // since neither is touched before the save succeeds.
    EXPECT_EQ(mutate_card_config(CARD_A, t_protocol_change("T0")), MutateOutcome::Failed);
    EXPECT_EQ(cache::get_card_config_from_cache(CARD_A)->t_protocol, "T1");
    EXPECT_EQ(card_events().size(), 6u);
}

TEST_F(Registry, RemovingACardFromTheFile) {
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    ASSERT_TRUE(persist_card(CARD_B, with("CAFE")).has_value());
    auto path = config_path();
    // A missing card is an ordinary outcome here, not an error; the error side of the result is
    // left for failures such as the save below.
    EXPECT_EQ(remove_card_blocking(path, "NOPE000000000000"), RemoveOutcome::NotFound);
    EXPECT_EQ(load().cards.size(), 2u);
    EXPECT_EQ(remove_card_blocking(path, CARD_A), RemoveOutcome::Removed);
    EXPECT_FALSE(load().cards.contains(CARD_A));
    EXPECT_FALSE(cache::get_card_config_from_cache(CARD_A).has_value());
    EXPECT_TRUE(cache::get_card_config_from_cache(CARD_B).has_value());
    fail_step(Step::Rename);
    EXPECT_FALSE(remove_card_blocking(path, CARD_B).has_value());
    EXPECT_TRUE(load().cards.contains(CARD_B));
}

// The path and number are taken by value because the coroutine may start after the caller's
// expression has ended, when references to temporaries would dangle. The pointer has no such
// protection: its target must live until the coroutine finishes.
asio::awaitable<void> run_remove(fs::path path, std::string number, std::expected<void, std::string>* out) {
    *out = co_await remove_card_from_config(std::move(path), std::move(number));
}

// Runs the asynchronous removal to its end and hands back its result, so tests can use it like a
// plain call.
std::expected<void, std::string> remove_now(const fs::path& path, const std::string& number) {
    // A default-constructed result would count as success, so it starts as an error; a task that
    // never ran then cannot pass for a removal.
    std::expected<void, std::string> out = std::unexpected(std::string("did not run"));
    auto task = rt::spawn_task("remove_card", run_remove(path, number, &out));
    auto outcome = task.wait_for(std::chrono::seconds(20));
    // Checks both that the wait did not time out and that the task ran to completion.
    EXPECT_TRUE(outcome && outcome->completed());
    return out;
}

TEST_F(Registry, RemovingACardEndsItsSessionsThenAnnouncesTheRemoval) {
    auto services = std::make_shared<test::RecordingCardServices>();
    services::install(services);
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    ASSERT_TRUE(persist_card(CARD_B, with("CAFE")).has_value());
    app_->clear();
    test::LogCapture logs;

    auto missing = remove_now(config_path(), "NOPE000000000000");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Card not found in configuration");
    EXPECT_TRUE(logs.contains("WARN  [config::cards] Cardnumber NOPE000000000000 not found in configuration"));
    // The card is looked up before anything is ended, so an unknown number must not disturb any
    // session.
    EXPECT_TRUE(services->calls().empty());
    EXPECT_TRUE(card_events().empty());

    ASSERT_TRUE(remove_now(config_path(), CARD_A).has_value());
    EXPECT_FALSE(load().cards.contains(CARD_A));
    EXPECT_FALSE(cache::find_card_number_by_iccid("89AB").has_value());
    // The vector comparison fixes the order as well: the card's connections are removed before its
    // rack card is disconnected.
    EXPECT_EQ(services->calls(),
              (std::vector<std::string>{"remove_connections:ABCDEFGH12345678", "disconnect_rack_card:ABCDEFGH12345678"}));
    auto events = card_events();
    ASSERT_EQ(events.size(), 1u);
    // Null content is how the window learns of a removal; other card events carry an object there.
    EXPECT_EQ(events[0].payload.dump(), R"({"card_number":"ABCDEFGH12345678","content":null})");
    EXPECT_TRUE(logs.contains("Removed connection for card ABCDEFGH12345678"));

    // Without installed services the removal still succeeds.
    services::install(nullptr);
    ASSERT_TRUE(remove_now(config_path(), CARD_B).has_value());
    EXPECT_TRUE(load().cards.empty());

    // A save failure is the operation's error; nothing is ended or announced.
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    // The recorder still holds its two calls from the first removal, so a count of two below means
    // that the failed removal added none.
    services::install(services);
    app_->clear();
    fail_step(Step::Rename);
    auto failed = remove_now(config_path(), CARD_A);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
    EXPECT_EQ(services->calls().size(), 2u);
    EXPECT_TRUE(card_events().empty());
}

TEST_F(Registry, ADetachedAuthenticationResultIsRecordedWithTheCurrentTime) {
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    app_->clear();
    // The clock is cut to whole seconds and the bounds are inclusive, because the whole test can
    // fall within one second. Started at 100.2 and recorded at 100.9, both values are 100.
    auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    record_auth_result_detached(CARD_A, true);
    // The detached call may return before the work is done. Waiting for the event suffices only
    // because it is sent last, after the saved configuration and the cache have been updated.
    ASSERT_TRUE(app_->wait_for_events("global-card-config-updated", 1, std::chrono::seconds(20)));
    auto after = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto last = stored(CARD_A).last_auth;
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->second);
    EXPECT_GE(last->first, before);
    EXPECT_LE(last->first, after);
    EXPECT_EQ(cache::get_card_config_from_cache(CARD_A)->last_auth, last);
}

TEST_F(Registry, ReplayingAllRecords) {
    emit_all_card_configs();
    // With no cards stored the replay sends nothing at all, not an empty message.
    EXPECT_TRUE(card_events().empty());
    ASSERT_TRUE(persist_card(CARD_A, with("89AB")).has_value());
    ASSERT_TRUE(persist_card(CARD_B, with("CAFE")).has_value());
    app_->clear();
    emit_all_card_configs();
    auto events = card_events();
    ASSERT_EQ(events.size(), 2u);
    // The set makes the comparison independent of the replay order. The count of two is asserted
    // first, as a set would hide a duplicate.
    std::set<std::string> sent{events[0].payload.dump(), events[1].payload.dump()};
    EXPECT_EQ(sent, (std::set<std::string>{payload(CARD_A, with("89AB")), payload(CARD_B, with("CAFE"))}));
}

TEST_F(Registry, ManyWritersAtOnceLoseNoCardAndNeverTearTheFile) {
    constexpr int WRITERS = 8;
    constexpr int CARDS_EACH = 12;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Without the lock: a reader sees the old or the new file, never a mixture.
            if (!store::load_config(config_path()).has_value()) bad_reads.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    // Worker threads only count failures, and the test's own thread checks the counts after
    // joining, because a fatal assertion in a worker would end just that worker's function.
    std::atomic<int> failures{0};
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < CARDS_EACH; ++i) {
                // Gives a valid 16-character number that is unique for each writer and index:
                // writer 3 with card 11 makes W03C000000000011.
                std::string number = fmt::format("W{:02}C{:012}", w, i);
                // The ICCID must be unique too, or the save would be refused as a conflict. Writer
                // 3 with card 11 gets 030B.
                if (!persist_card(number, with(fmt::format("{:02X}{:02X}", w, i))).has_value()) failures.fetch_add(1);
                // A second change to the same card, so that each writer both adds and updates
                // while the others do the same. A read-change-save cycle without mutual exclusion
                // would lose some of these.
                record_auth_result(number, true, static_cast<std::uint64_t>(i));
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after the writers have ended, so the reader keeps reading throughout their work.
    done.store(true);
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
    auto c = load();
    // Eight writers with twelve cards each give 96 cards; fewer would mean that one writer
    // overwrote another's save.
    EXPECT_EQ(c.cards.size(), static_cast<std::size_t>(WRITERS * CARDS_EACH));
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < CARDS_EACH; ++i) {
            std::string number = fmt::format("W{:02}C{:012}", w, i);
            ASSERT_TRUE(c.cards.contains(number)) << number;
            // Index 0 records time 0, which must also be stored: with no earlier result there is
            // nothing for it to be older than.
            EXPECT_EQ(c.cards.at(number).last_auth, (std::pair<std::uint64_t, bool>{i, true}));
            EXPECT_EQ(cache::get_card_config_from_cache(number), c.cards.at(number));
        }
    // Each card is announced twice, once when added and once for its result, which makes 192
    // events.
    EXPECT_EQ(card_events().size(), static_cast<std::size_t>(2 * WRITERS * CARDS_EACH));
    // The file may hold a server password, so the many saves must leave it readable and writable
    // by its owner alone.
    EXPECT_EQ(mode(config_path()), 0600u);
}

}  // namespace
}  // namespace vqt::config::cards
