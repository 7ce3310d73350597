// ManagedCard's recovery rules against the scripted PC/SC fake: results a
// real daemon does not produce on demand, and the exact order of calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rt/rt.hpp"
#include "smart_card/card.hpp"
#include "support/eventually.hpp"
#include "support/fake_pcsc.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace vqt::smart_card::card {
namespace {

namespace pcsc = platform::pcsc;
using test::FakePcsc;
using test::LogCapture;
using test::run_async;

// The calls recorded by the fake contain this name, so the expected strings below have to change
// with it.
constexpr const char* READER = "Fake Reader 00";

// One fake for the whole test program: a card dropped by a test is closed on
// a pool thread that may still be inside the fake when the test ends.
FakePcsc& shared_fake() {
    // Allocated and never deleted, so a pool thread that is still closing a card at program exit
    // does not touch a destroyed object.
    static FakePcsc* fake = new FakePcsc;
    return *fake;
}

// Gives each test the shared fake in a fresh state, and holds the test open until the cards it
// dropped are closed. Without that wait, late calls could turn up in the next test's list.
class CardFakeTest : public ::testing::Test {
protected:
    void SetUp() override { fake_.reset(); }
    // A card dropped by a test is closed on a background thread that still
    // uses the fake: wait until every context it opened has been released.
    void TearDown() override {
        // The limit turns a context that is never released into a failure with a message instead
        // of a hang.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fake_.open_contexts() > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "a card handle was never closed";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Forgets the calls made by opening, so a test's expected list starts with its own first
    // action. Throws on failure, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    ManagedCard open(std::uint32_t protocols = pcsc::PROTOCOL_T1) {
        auto card = ManagedCard::create(READER, protocols, fake_);
        if (!card) throw std::runtime_error(card.error().message());
        fake_.clear_calls();
        return std::move(*card);
    }
    FakePcsc& fake_ = shared_fake();
};

TEST_F(CardFakeTest, ResetOnBothAttemptsIsRetriedExactlyOnceAndReturnedAsItIs) {
    LogCapture log;
    auto card = open();
    // The first result answers the original command and the second answers the retry. With both
    // failing, a second retry would show up as a third transmit in the list.
    fake_.script([](auto& s) { s.transmit = {pcsc::code::RESET_CARD, pcsc::code::RESET_CARD}; });
    auto r = run_async(card.send_apdu("00A4020C020002", "C1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApduError::pcsc(pcsc::code::RESET_CARD));
    // Not delivered: a new context and handle first, then the old one is left (LEAVE), then one retry.
    EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"transmit h=2 00A4020C020002", "establish",
                                                       "connect Fake Reader 00 p=2", "disconnect h=2 d=0",
                                                       "release_context", "transmit h=4 00A4020C020002"}));
    EXPECT_TRUE(log.contains("C1 Retry failed: could not send APDU after recreate: PCSC transmit error: The smart "
                             "card has been reset, so any shared state information is invalid"));
}

// Counterpart of the reset case: after these codes the card may already have acted on the command,
// and sending it again could run it twice. One transmit and no connect show that neither a retry
// nor a recreate took place.
TEST_F(CardFakeTest, ResultsThatMayHaveReachedTheCardAreNotRetried) {
    for (std::uint32_t code : {0x80100016u /* NotTransacted */, 0x80100013u /* CommError */}) {
        SCOPED_TRACE(code);
        LogCapture log;
        auto card = open();
        fake_.script([code](auto& s) { s.transmit = {code}; });
        auto r = run_async(card.send_apdu("00B0000108", "C1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ApduError::pcsc(code));
        EXPECT_EQ(fake_.calls_starting("transmit").size(), 1u);
        EXPECT_TRUE(fake_.calls_starting("connect").empty());
        EXPECT_TRUE(log.contains("Not retried: the command may have reached the card."));
        std::move(card).release();
    }
}

TEST_F(CardFakeTest, FailedRecreateIsReportedAndTheOldHandleStays) {
    LogCapture log;
    auto card = open();
    // The transmit failure asks for a new handle, and the connect for that handle then fails as
    // well. The error returned is that of the recreate, not the one from the transmit.
    fake_.script([](auto& s) {
        s.transmit = {pcsc::code::READER_UNAVAILABLE};
        s.connect = {pcsc::code::NO_SMARTCARD};
    });
    auto r = run_async(card.send_apdu("00A4020C020002", "C1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ApduError::Kind::RecreateFailed);
    EXPECT_EQ(r.error().display(), "card handle recreate failed: The operation requires a Smart Card, but no Smart "
                                   "Card is currently in the device");
    // The new handle is opened before the old one is given up, so a failed open leaves the card
    // with the handle it had.
    EXPECT_TRUE(fake_.calls_starting("disconnect").empty());
    EXPECT_TRUE(card.cell()->handle.has_value());
    EXPECT_TRUE(log.contains("C1 Failed to recreate card after APDU failure:"));
}

TEST_F(CardFakeTest, PanickedExchangeCountsAsNotDelivered) {
    LogCapture log;
    auto card = open();
    std::atomic<int> calls{0};
    // Throws on the first exchange only: `calls++` yields 0 then and 1 on the retry, which goes
    // through and returns "9000". Both attempts are recorded by the fake, hence two transmits.
    fake_.set_transmit_hook([&] {
        if (calls++ == 0) throw std::runtime_error("driver blew up");
    });
    auto r = run_async(card.send_apdu("00A4020C020002", "C1"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "9000");
    EXPECT_TRUE(log.contains("C1 Failed to send APDU: APDU transmit task died: driver blew up. Command not delivered"));
    EXPECT_EQ(fake_.calls_starting("transmit").size(), 2u);
}

// The text is decoded before the card is touched. Positions count from zero, so in "00A4X" the
// four valid digits take 0 to 3 and the X is at 4. The bad character is reported although the
// length is odd too.
TEST_F(CardFakeTest, BadHexIsRejectedWithoutAnyCall) {
    LogCapture log;
    auto card = open();
    auto r = run_async(card.send_apdu("00A4X", "C1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ApduError::Kind::BadRequest);
    EXPECT_EQ(r.error().display(), "APDU decode error: invalid character 'X' at position 4");
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_TRUE(log.contains("Failed to decode APDU '00A4X': invalid character 'X' at position 4"));
}

TEST_F(CardFakeTest, OpeningFailuresReleaseTheContext) {
    // A context that was never established has nothing to release, so the list holds just the
    // failed call. Once it exists, as in the second half, a failed connect must be followed by its
    // release.
    fake_.script([](auto& s) { s.establish = {pcsc::code::SECURITY_VIOLATION}; });
    auto denied = ManagedCard::create(READER, pcsc::PROTOCOL_T1, fake_);
    ASSERT_FALSE(denied);
    ASSERT_NE(denied.error().pcsc(), nullptr);
    EXPECT_EQ(denied.error().pcsc()->name(), "SecurityViolation");
    EXPECT_EQ(fake_.calls(), std::vector<std::string>{"establish"});

    fake_.clear_calls();
    fake_.script([](auto& s) { s.connect = {pcsc::code::PROTO_MISMATCH}; });
    auto mismatch = ManagedCard::create(READER, pcsc::PROTOCOL_T1, fake_);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(fake_.calls(),
              (std::vector<std::string>{"establish", "connect Fake Reader 00 p=2", "release_context"}));
}

// In the recorded calls p=1 is T0 and p=2 is T1. A switch that fails must not leave the reader
// without a handle, so the old protocol is connected again at the end.
TEST_F(CardFakeTest, ProtocolSwitchFallsBackToReplaceThenReopensWithTheOldProtocol) {
    LogCapture log;
    auto card = open(pcsc::PROTOCOL_T1);
    // One failure is scripted for the reconnect and one for the connect. The script is used up
    // after that, so the second connect, with T1, succeeds.
    fake_.script([](auto& s) {
        s.reconnect = {pcsc::code::PROTO_MISMATCH};
        s.connect = {pcsc::code::PROTO_MISMATCH};
    });
    run_async(card.switch_protocol(pcsc::PROTOCOL_T0));
    EXPECT_EQ(card.protocol(), pcsc::PROTOCOL_T1);
    // Reconnect with RESET; the replacement closes the old handle (RESET) before it connects;
    // that connect fails; the reopen connects with the protocol in force.
    EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"reconnect h=2 p=1 init=1", "disconnect h=2 d=1",
                                                       "release_context", "establish", "connect Fake Reader 00 p=1",
                                                       "release_context", "establish", "connect Fake Reader 00 p=2"}));
    EXPECT_TRUE(log.contains("Failed to switch card protocol to T0 for reader Fake Reader 00: The requested protocols "
                             "are incompatible with the protocol currently in use with the smart card. Will try to "
                             "recreate."));
    EXPECT_TRUE(log.contains("Failed to recreate card with protocol T0 for reader Fake Reader 00:"));
    EXPECT_TRUE(log.contains("Keeping T1."));
    EXPECT_TRUE(card.cell()->handle.has_value());
}

// Leaving the card as it is (d=0) is tried first, and after the failure the handle is closed with
// a reset (d=1). The context is released last, after both attempts on its handle.
TEST_F(CardFakeTest, FailedDisconnectClosesOnceMoreWithReset) {
    LogCapture log;
    auto card = open();
    fake_.script([](auto& s) { s.disconnect = {pcsc::code::READER_UNAVAILABLE}; });
    std::move(card).release();
    // The disconnect runs on the blocking pool.
    ASSERT_TRUE(test::eventually([&] { return fake_.calls().size() >= 3; }));
    EXPECT_EQ(fake_.calls(),
              (std::vector<std::string>{"disconnect h=2 d=0", "disconnect h=2 d=1", "release_context"}));
    EXPECT_TRUE(log.contains("Releasing the card handle for reader Fake Reader 00 failed: The specified reader is "
                             "not currently available for use"));
}

TEST_F(CardFakeTest, ASlowDisconnectOfAReleasedCardDoesNotHoldTheRuntimeThread) {
    using namespace std::chrono_literals;
    // One worker thread, as the process runtime has.
    rt::Runtime runtime{rt::RuntimeOptions{1, "rt-card-test"}};
    runtime.start();
    // The daemon takes up to 2 s to disconnect, until the test lets it go.
    struct Gate {
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        bool opened = false;
        void open() {
            // Setting a promise twice throws, so the flag lets the test and the destructor both
            // call `open`.
            if (!std::exchange(opened, true)) promise.set_value();
        }
        // A failed assertion leaves the test early, and this still lets the waiting disconnect go.
        // `gate` is declared after `runtime`, so it opens before the runtime is destroyed.
        ~Gate() { open(); }
    } gate;
    auto disconnecting = std::make_shared<std::atomic<bool>>(false);
    // The hook is stored in the shared fake and may run on another thread while the test returns,
    // so it holds the future and the flag by value instead of referring to locals.
    fake_.set_disconnect_hook([future = gate.future, disconnecting] {
        *disconnecting = true;
        future.wait_for(2s);
    });

    auto card = open();
    // The card is passed as a parameter and so lives in the coroutine frame. A capture would
    // belong to the temporary lambda, which is gone once this statement ends.
    auto release = runtime.spawn_task("release", [](ManagedCard c) -> asio::awaitable<void> {
        std::move(c).release();
        co_return;
    }(std::move(card)));
    // The timing below means something only while the disconnect is really blocked, so the test
    // first waits until the hook has been entered.
    ASSERT_TRUE(test::eventually([&] { return disconnecting->load(); }));

    // A 10 ms timer task started now still ends in time.
    const auto started = std::chrono::steady_clock::now();
    auto timer = runtime.spawn_task("timer", []() -> asio::awaitable<void> { co_await rt::sleep_for(10ms); }());
    auto outcome = timer.wait_for(5s);
    ASSERT_TRUE(outcome && outcome->completed());
    // A disconnect on the single worker would hold the timer back for up to 2 s. The 100 ms bound
    // leaves a loaded machine some slack over the 10 ms sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    // The releasing task has ended while the disconnect is still held, so `release` hands the work
    // over and does not wait for it.
    EXPECT_TRUE(release.is_finished());

    // The card is left in the reader (LEAVE); once the daemon answers, the
    // card's context goes with the handle.
    auto disconnects = fake_.calls_starting("disconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_TRUE(disconnects[0].ends_with(" d=0")) << disconnects[0];
    // The context must outlive the disconnect that uses its handle, so it still counts as open
    // until the gate is opened.
    EXPECT_EQ(fake_.open_contexts(), 1);
    gate.open();
    ASSERT_TRUE(test::eventually([&] { return fake_.open_contexts() == 0; }));
    EXPECT_EQ(fake_.calls_starting("disconnect").size(), 1u);
}

// With no ICCID stored there is nothing to compare the given one with, so the answer is false and
// the handler is told of a change that carries no session id.
TEST_F(CardFakeTest, ContinueIfSameWithoutStoredIccidAlwaysReportsAChange) {
    auto card = open();
    std::vector<CardChanged> seen;
    set_card_changed_handler([&](CardChanged c) { seen.push_back(std::move(c)); });
    EXPECT_FALSE(card.continue_if_same("C1", std::string("0102030405060708")));
    // The handler is global and refers to the local `seen`, so it is removed before the test
    // returns.
    set_card_changed_handler({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].session_id, std::nullopt);
    EXPECT_EQ(seen[0].reader, READER);
}

// `debug` gives the kind with its raw value, quoting text, while `display` gives the sentence that
// ends up in logs.
TEST(ApduErrorText, DisplayAndDebugForms) {
    EXPECT_EQ(ApduError::busy().debug(), "Busy");
    EXPECT_EQ(ApduError::pcsc(pcsc::code::REMOVED_CARD).debug(), "Pcsc(RemovedCard)");
    EXPECT_EQ(ApduError::pcsc(pcsc::code::REMOVED_CARD).display(),
              "PCSC transmit error: The smart card has been removed, so further communication is not possible");
    EXPECT_EQ(ApduError::bad_request("odd number of digits").debug(), "BadRequest(\"odd number of digits\")");
    EXPECT_EQ(ApduError::task_died("x").display(), "APDU transmit task died: x");
    EXPECT_EQ(ApduError::recreate_failed("y").display(), "card handle recreate failed: y");
}

TEST(ContextList, InsufficientBufferIsListedOnceMore) {
    // A fake of its own is enough here, since no card is opened and so no background close can
    // outlive it. `ctx` is declared later and is destroyed before the fake it uses.
    FakePcsc fake;
    fake.set_readers({"A", "B"});
    auto ctx = pcsc::Context::establish(fake);
    ASSERT_TRUE(ctx);
    fake.script([](auto& s) { s.list = {pcsc::code::INSUFFICIENT_BUFFER}; });
    auto names = (*ctx)->list_readers();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"A", "B"}));
    // Two short-buffer results in a row use up the single repeat, so the error reaches the caller
    // instead of the listing going round again.
    fake.script([](auto& s) { s.list = {pcsc::code::INSUFFICIENT_BUFFER, pcsc::code::INSUFFICIENT_BUFFER}; });
    auto twice = (*ctx)->list_readers();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().name(), "InsufficientBuffer");
}

}  // namespace
}  // namespace vqt::smart_card::card
