#pragma once
// The server's answers on a rack card's "status" topic and the delayed
// reconnect after a refusal ("not served"): the session asks for the status
// again by reconnecting after 60, 120, 240, then 300 s. A session keeps one
// pending reconnect, not one per answer: every refusal re-arms it with its
// own delay, counted from that answer, so a server that repeats its refusal
// thousands of times holds nothing per answer. At its time the reconnect acts
// only when no answer, CONNACK or connection error came since the refusal
// that armed it.
//
//   RefusalReconnect answers(client, link_generation, label);
//   const auto delay = answers.refused();   // seconds, for the log line
//   answers.served();                       // the count back to 0; nothing pending
//
// Ownership: belongs to the session task, which alone calls its members. Its
// one timer task (started with the first refusal, aborted when the object
// goes) shares with it only the pending time behind a rt::Watch, the
// generation of answers and the session's link generation (atomics), and a
// copy of the client. Nothing here blocks; the reconnect is a try-disconnect
// that never waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace vqt::com_port::cards::session {

class RefusalReconnect {
public:
    RefusalReconnect(mqtt::client::MqttClient client, std::shared_ptr<std::atomic<std::uint64_t>> link_generation,
                     std::string label);
    ~RefusalReconnect();
    RefusalReconnect(const RefusalReconnect&) = delete;
    RefusalReconnect& operator=(const RefusalReconnect&) = delete;

    // A refusal: counts it, re-arms the one pending reconnect and returns its
    // delay in seconds.
    std::uint64_t refused();
    // A served answer: refusals back to 0; a pending reconnect lapses.
    void served();

    // When the pending reconnect is due, and what must not have changed by then.
    struct Pending {
        rt::Deadline due;
        std::uint64_t answer_generation = 0;
        std::uint64_t link_generation = 0;
    };

private:
    mqtt::client::MqttClient client_;
    std::shared_ptr<std::atomic<std::uint64_t>> link_generation_;
    std::string label_;
    mqtt::topics::StatusAnswers answers_;
    std::shared_ptr<rt::Watch<std::optional<Pending>>> pending_ =
        std::make_shared<rt::Watch<std::optional<Pending>>>();
    rt::TaskHandle timer_;  // started with the first refusal
};

}  // namespace vqt::com_port::cards::session
