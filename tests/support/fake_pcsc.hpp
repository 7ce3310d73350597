#pragma once
// A scripted PC/SC for results a real daemon will not produce on demand
// (SecurityViolation, InsufficientBuffer, a reset on every exchange, ...).
//
// Each kind of call takes its result from the front of its queue; an empty
// queue means success. Every call is recorded in `calls()` as a short line:
// "establish", "release_context", "list", "status", "cancel",
// "connect READER p=PROTOCOLS", "reconnect h=H p=PROTOCOLS init=D",
// "transmit h=H HEX", "disconnect h=H d=D". Contexts and handles share one
// id counter that starts at 1, so the first card opened is context 1 and
// handle 2. Safe from any thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pcsc.hpp"

namespace vqt::test {

class FakePcsc final : public platform::pcsc::Api {
public:
    struct Script {
        std::deque<std::uint32_t> establish, list, status, cancel, connect, reconnect, transmit, disconnect;
    };

    // Queue results (under the lock).
    void script(const std::function<void(Script&)>& edit);
    void set_readers(std::vector<std::string> names);
    // Answers of the card to transmitted bytes; default: "9000".
    void set_card(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> card);
    // Called inside transmit before it answers (to block or throw from a test).
    void set_transmit_hook(std::function<void()> hook);
    // Called inside disconnect before it answers (to block from a test).
    void set_disconnect_hook(std::function<void()> hook);

    std::vector<std::string> calls() const;
    std::vector<std::string> calls_starting(const std::string& prefix) const;
    void clear_calls();
    // Back to the initial state (no script, no readers, default card, no calls,
    // ids counted from 1 again). Call it only when no handle of an earlier
    // test is still open, or that handle's id may be handed out twice.
    void reset();
    // Contexts established and not yet released (not reset by clear_calls).
    std::int64_t open_contexts() const;

    platform::pcsc::Expected<platform::pcsc::RawContext> establish_context(std::uint32_t scope) override;
    std::uint32_t release_context(platform::pcsc::RawContext ctx) override;
    platform::pcsc::Expected<std::vector<std::string>> list_readers(platform::pcsc::RawContext ctx) override;
    std::uint32_t get_status_change(platform::pcsc::RawContext ctx, std::uint32_t timeout_ms,
                                    std::span<platform::pcsc::ReaderState> states) override;
    std::uint32_t cancel(platform::pcsc::RawContext ctx) override;
    platform::pcsc::Expected<platform::pcsc::Connected> connect(platform::pcsc::RawContext ctx,
                                                                const std::string& reader, std::uint32_t share,
                                                                std::uint32_t protocols) override;
    platform::pcsc::Expected<std::uint32_t> reconnect(platform::pcsc::RawHandle handle, std::uint32_t share,
                                                      std::uint32_t protocols,
                                                      std::uint32_t initialization) override;
    platform::pcsc::Expected<std::size_t> transmit(platform::pcsc::RawHandle handle, std::uint32_t protocol,
                                                   std::span<const std::uint8_t> tx,
                                                   std::span<std::uint8_t> rx) override;
    std::uint32_t disconnect(platform::pcsc::RawHandle handle, std::uint32_t disposition) override;

private:
    std::uint32_t next(std::deque<std::uint32_t>& q);
    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::string> readers_;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> card_;
    std::function<void()> transmit_hook_;
    std::function<void()> disconnect_hook_;
    std::vector<std::string> calls_;
    std::int64_t next_id_ = 1;
    std::int64_t open_contexts_ = 0;
};

}  // namespace vqt::test
