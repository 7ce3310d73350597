// ManagedCard against a real pcscd and the virtual card: the ICCID read, the
// busy rule, the recovery rules, time-outs that leave the call running, and
// the dispositions seen in the card's power log.
#include <functional>
#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <thread>

#include "pcsc_rig.hpp"
#include "support/run_async.hpp"
#include "smart_card/card.hpp"
#include "rt/deadline.hpp"
#include "smart_card/reader_io.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace vqt::test {
namespace {

using smart_card::card::ApduError;
using smart_card::card::CardChanged;
using smart_card::card::ManagedCard;
namespace pcsc = platform::pcsc;
using Clock = std::chrono::steady_clock;

constexpr const char* ICCID = "0A1B2C3D4E5F6071";

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s) {
    return vqt::test::eventually(cond, deadline);
}

std::size_t count_prefix(const std::vector<std::string>& events, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// True when no handle holds the card in `reader`: an exclusive connect
// succeeds (connecting and leaving change nothing on the card).
bool no_other_handle(const std::string& reader) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    const LONG r = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                &handle, &active);
    if (r == SCARD_S_SUCCESS) SCardDisconnect(handle, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    return r == SCARD_S_SUCCESS;
}

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = std::make_unique<PcscRig>();
        vcard_ = rig_->card(0);
        vcard_->set_iccid(ICCID);
        vcard_->insert();
        ASSERT_TRUE(rig_->wait_for_card(reader(), true));
        smart_card::card::set_card_changed_handler([this](CardChanged c) {
            std::lock_guard lock(changed_mutex_);
            changed_.push_back(std::move(c));
        });
    }
    void TearDown() override { smart_card::card::set_card_changed_handler({}); }

    std::string reader() const { return rig_->reader_name(0); }

    ManagedCard open(std::uint32_t protocols = pcsc::PROTOCOL_T1) {
        auto card = ManagedCard::create(reader(), protocols);
        if (!card) throw std::runtime_error("open failed: " + card.error().message());
        return std::move(*card);
    }

    void reinsert(const std::string& iccid) {
        vcard_->remove();
        ASSERT_TRUE(rig_->wait_for_card(reader(), false));
        vcard_->set_iccid(iccid);
        vcard_->insert();
        ASSERT_TRUE(rig_->wait_for_card(reader(), true));
    }

    std::vector<CardChanged> changed() {
        std::lock_guard lock(changed_mutex_);
        return changed_;
    }

    std::unique_ptr<PcscRig> rig_;
    std::unique_ptr<VirtualCardControl> vcard_;
    std::mutex changed_mutex_;
    std::vector<CardChanged> changed_;
};

TEST_F(CardTest, IccidIsReadWithTheTwoApdusAndCached) {
    LogCapture log;
    auto card = open();
    vcard_->clear_events();
    auto iccid = run_async(card.get_iccid());
    ASSERT_TRUE(iccid) << iccid.error().message();
    EXPECT_EQ(*iccid, ICCID);
    EXPECT_EQ(vcard_->events(), (std::vector<std::string>{"apdu 00A4020C020002 9000",
                                                           std::string("apdu 00B0000108 ") + ICCID + "9000"}));
    // Second call: from the cell, no APDU.
    auto again = run_async(card.get_iccid());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ICCID);
    EXPECT_EQ(vcard_->events().size(), 2u);
    EXPECT_TRUE(log.contains(std::string("Returning cached ICCID for reader ") + reader() + ": " + ICCID));
    EXPECT_FALSE(smart_card::reader_io::reader_io_in_flight(reader()));
}

TEST_F(CardTest, IccidReadFailuresStoreNothing) {
    struct Case {
        std::string rule_match, rule_action, message;
    };
    const std::vector<Case> cases = {
        {"00A4*", "reply 6A82", "SELECT EF_ICC failed with status: 6a82"},
        {"00B0*", "reply 010203040506079000", "EF_ICC READ BINARY returned 7 bytes, expected 8"},
        {"00B0*", "reply 6B00", "READ BINARY EF_ICC returned unexpected status: 6b00"},
        {"00B0*", "reply 90", "READ BINARY EF_ICC returned unexpected status: 90"},
    };
    auto card = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        vcard_->rule(c.rule_match, c.rule_action);
        auto r = run_async(card.get_iccid());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(card.iccid().has_value());
    }
    // A later good read is stored; a byte 0x0A shows as 0A.
    auto ok = run_async(card.get_iccid());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, ICCID);
}

TEST_F(CardTest, SecondOperationWhileOneRunsIsBusyAtOnce) {
    LogCapture log;
    auto card = open();
    vcard_->rule("00B0*", "hang");
    std::thread first([&] {
        auto r = run_async(card.send_apdu("00B0000108", "CARD1"));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
    });
    ASSERT_TRUE(vcard_->wait_event("apdu-held"));
    auto started = Clock::now();
    auto second = run_async(card.send_apdu("00A4020C020002", "CARD1"));
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ApduError::busy());
    EXPECT_EQ(second.error().display(), "previous card operation still in progress");
    EXPECT_TRUE(log.contains("CARD1 Failed to send APDU: previous card operation still in progress. Not retried"));
    // The busy check of the card and the protocol switch keep the card as it is.
    EXPECT_FALSE(run_async(card.ensure_same_card("CARD1")));
    EXPECT_TRUE(log.contains("not verified: previous card operation still in progress"));
    EXPECT_TRUE(changed().empty());
    run_async(card.switch_protocol(pcsc::PROTOCOL_T0));
    EXPECT_EQ(card.protocol(), pcsc::PROTOCOL_T1);
    EXPECT_TRUE(log.contains("Keeping T1."));
    vcard_->release();
    first.join();
    // Only the held command ever reached the card.
    auto events = vcard_->events();
    EXPECT_EQ(count_prefix(events, "apdu 00A4"), 0u);
}

TEST_F(CardTest, ResetByAnotherContextIsRetriedExactlyOnce) {
    LogCapture log;
    auto card = open();
    // Another application resets the card under our handle.
    SCARDCONTEXT other;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    SCARDHANDLE h;
    DWORD proto;
    ASSERT_EQ(SCardConnect(other, reader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    ASSERT_EQ(SCardDisconnect(h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
    SCardReleaseContext(other);
    vcard_->clear_events();

    auto r = run_async(card.send_apdu("00A4020C020002", "CARD1"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "9000");
    EXPECT_TRUE(log.contains("CARD1 Failed to send APDU: PCSC transmit error: The smart card has been reset, so any "
                             "shared state information is invalid. Command not delivered - attempting to recreate "
                             "card..."));
    EXPECT_TRUE(log.contains("Successfully recreated card object for reader: " + reader()));
    // The failed attempt never reached the card; the retry did, once.
    EXPECT_EQ(count_prefix(vcard_->events(), "apdu 00A4020C020002"), 1u);
    EXPECT_FALSE(smart_card::reader_io::reader_io_in_flight(reader()));
}

TEST_F(CardTest, ReinsertedSameCardContinuesAnotherCardEndsTheSession) {
    LogCapture log;
    auto card = open();
    card.set_session_id(7);
    ASSERT_TRUE(run_async(card.get_iccid()));

    reinsert(ICCID);
    auto r = run_async(card.send_apdu("00A4020C020002", "CARD1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApduError::pcsc(pcsc::code::REMOVED_CARD));
    EXPECT_TRUE(log.contains("CARD1 Card in reader " + reader() +
                             " was reinserted (same ICCID); the session continues after a reset"));
    EXPECT_TRUE(changed().empty());
    // The handle was re-created: the next exchange works.
    auto next = run_async(card.send_apdu("00A4020C020002", "CARD1"));
    ASSERT_TRUE(next) << next.error().display();

    reinsert("1111111111111111");
    r = run_async(card.send_apdu("00A4020C020002", "CARD1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApduError::pcsc(pcsc::code::REMOVED_CARD));
    EXPECT_TRUE(log.contains(std::string("CARD1 Card in reader ") + reader() + " changed (ICCID Some(\"" + ICCID +
                             "\") → Some(\"1111111111111111\")): ending the session and rescanning"));
    auto c = changed();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].session_id, std::optional<std::uint64_t>(7));
    EXPECT_EQ(c[0].client_id, "CARD1");
    EXPECT_EQ(c[0].reader, reader());
    // The card's own ICCID is never replaced.
    EXPECT_EQ(card.iccid(), std::optional<std::string>(ICCID));
    EXPECT_FALSE(run_async(card.ensure_same_card("CARD1")));
    EXPECT_EQ(changed().size(), 2u);
}

TEST_F(CardTest, RemovedWithoutReinsertEndsTheSession) {
    LogCapture log;
    auto card = open();
    ASSERT_TRUE(run_async(card.get_iccid()));
    vcard_->remove();
    ASSERT_TRUE(rig_->wait_for_card(reader(), false));
    auto r = run_async(card.send_apdu("00A4020C020002", "CARD1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(log.contains("CARD1 Card removed from reader " + reader() + " and not reopened:") ||
                log.contains("Failed to send APDU"))
        << "removal not handled";
    EXPECT_TRUE(log.contains("→ None): ending the session and rescanning"));
    ASSERT_EQ(changed().size(), 1u);
    EXPECT_EQ(changed()[0].session_id, std::nullopt);
}

TEST_F(CardTest, HangPastTheDeadlineKeepsReaderInFlightAndCardBusyUntilItAnswers) {
    auto card = open();
    vcard_->rule("00B0*", "hang");
    auto timed = run_async(rt::with_deadline(card.send_apdu("00B0000108", "CARD1"), 300ms));
    EXPECT_FALSE(timed.has_value());
    ASSERT_TRUE(vcard_->held());
    EXPECT_TRUE(smart_card::reader_io::reader_io_in_flight(reader()));
    EXPECT_TRUE(smart_card::reader_io::reader_io_pending(reader()));
    auto busy = run_async(card.apdu_transmit("00A4020C020002"));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is_busy());
    // Still counted while the busy attempt is long gone.
    EXPECT_TRUE(smart_card::reader_io::reader_io_in_flight(reader()));

    vcard_->release();
    ASSERT_TRUE(eventually([&] { return !smart_card::reader_io::reader_io_in_flight(reader()); }));
    auto after = run_async(card.apdu_transmit("00A4020C020002"));
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(*after, "9000");
}

TEST_F(CardTest, DispositionsSeenInThePowerLog) {
    // A card dropped without release (a session ending) is reset in the background.
    {
        auto card = open();
        vcard_->clear_events();
    }
    EXPECT_TRUE(vcard_->wait_event("reset")) << "dropped card not reset";
    EXPECT_TRUE(eventually([&] { return !smart_card::reader_io::reader_io_in_flight(reader()); }));

    // A released card is left as it is: the disconnect (on the blocking pool) neither resets nor powers it off.
    {
        auto card = open();
        vcard_->clear_events();
        std::move(card).release();
        ASSERT_TRUE(eventually([&] { return no_other_handle(reader()); }));
        EXPECT_EQ(count_prefix(vcard_->events(), "reset"), 0u);
        EXPECT_EQ(count_prefix(vcard_->events(), "power-off"), 0u);
    }

    // reconnect() resets the card; the protocol switch resets it and takes the new protocol.
    {
        auto card = open(pcsc::PROTOCOL_T1);
        vcard_->clear_events();
        run_async(card.reconnect());
        EXPECT_TRUE(vcard_->wait_event("reset"));
        vcard_->clear_events();
        run_async(card.switch_protocol(pcsc::PROTOCOL_T0));
        EXPECT_EQ(card.protocol(), pcsc::PROTOCOL_T0);
        EXPECT_TRUE(vcard_->wait_event("reset"));
        EXPECT_EQ(card.cell()->handle->active_protocol(), pcsc::PROTOCOL_T0);
        // Switching to the protocol in force touches nothing.
        vcard_->clear_events();
        run_async(card.switch_protocol(pcsc::PROTOCOL_T0));
        EXPECT_TRUE(vcard_->events().empty());
        std::move(card).release();
        ASSERT_TRUE(eventually([&] { return no_other_handle(reader()); }));
    }

    // Released while an exchange hangs: closed with LEAVE once the exchange returns.
    // (The card was left in T=0 above: LEAVE keeps the protocol, so T=1 would not connect.)
    EXPECT_FALSE(ManagedCard::create(reader(), pcsc::PROTOCOL_T1).has_value());
    {
        auto card = open(pcsc::PROTOCOL_T0);
        vcard_->rule("00B0*", "hang");
        auto timed = run_async(rt::with_deadline(card.send_apdu("00B0000108", "CARD1"), 200ms));
        EXPECT_FALSE(timed.has_value());
        ASSERT_TRUE(vcard_->held());
        vcard_->clear_events();
        std::move(card).release();
        vcard_->release();
        ASSERT_TRUE(eventually([&] { return !smart_card::reader_io::reader_io_in_flight(reader()); }));
        auto events = vcard_->events();
        EXPECT_EQ(count_prefix(events, "reset"), 0u);
        EXPECT_EQ(count_prefix(events, "power-off"), 0u);
    }
}

}  // namespace
}  // namespace vqt::test

namespace vqt::test {
namespace {

// Two readers: a call stuck in one keeps only that reader counted, and the
// card in the other reader goes on working.
TEST(TwoReaders, AStuckReaderDoesNotHoldTheOther) {
    PcscRig rig(2);
    auto a = rig.card(0);
    auto b = rig.card(1);
    a->set_iccid("AAAAAAAAAAAAAAAA");
    b->set_iccid("BBBBBBBBBBBBBBBB");
    a->insert();
    b->insert();
    ASSERT_TRUE(rig.wait_for_card(rig.reader_name(0), true));
    ASSERT_TRUE(rig.wait_for_card(rig.reader_name(1), true));
    auto card_a = ManagedCard::create(rig.reader_name(0), pcsc::PROTOCOL_T1);
    auto card_b = ManagedCard::create(rig.reader_name(1), pcsc::PROTOCOL_T1);
    ASSERT_TRUE(card_a && card_b);

    a->rule("*", "hang");
    auto timed = run_async(rt::with_deadline(card_a->get_iccid(), 200ms));
    EXPECT_FALSE(timed.has_value());
    EXPECT_TRUE(smart_card::reader_io::reader_io_in_flight(rig.reader_name(0)));
    EXPECT_FALSE(smart_card::reader_io::reader_io_in_flight(rig.reader_name(1)));

    auto iccid_b = run_async(card_b->get_iccid());
    ASSERT_TRUE(iccid_b) << iccid_b.error().message();
    EXPECT_EQ(*iccid_b, "BBBBBBBBBBBBBBBB");

    a->release();
    ASSERT_TRUE(eventually([&] { return !smart_card::reader_io::reader_io_in_flight(rig.reader_name(0)); }));
    // The abandoned read stored nothing; a new read gets the ICCID.
    EXPECT_FALSE(card_a->iccid().has_value());
    auto iccid_a = run_async(card_a->get_iccid());
    ASSERT_TRUE(iccid_a) << iccid_a.error().message();
    EXPECT_EQ(*iccid_a, "AAAAAAAAAAAAAAAA");
    std::move(*card_a).release();
    std::move(*card_b).release();
}

}  // namespace
}  // namespace vqt::test
