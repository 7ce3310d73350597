// The test servers of a reader-card session for process tests written in
// Python: the real broker with the relay plugin, a test-side MQTT client
// (subscribed to from/#) and the private pcscd with virtual cards, driven by
// one command per line on standard input. Every answer is one line:
//
//   (start)                 -> "ready <broker port>"
//   card <slot> <iccid>     -> "ok"      a virtual card for reader <slot>, not inserted
//   insert <slot>           -> "ok"
//   remove <slot>           -> "ok"
//   apdus <slot>            -> "ok <n>"  APDUs the card has answered so far
//   wait <topic> <ms>       -> "ok <payload>" or "timeout"   (takes the message out)
//   count <topic>           -> "ok <n>"  stored messages on exactly this topic
//   send <client id> <topic> <payload>
//                           -> "ok"      delivers <payload> (the rest of the line,
//                                        may be empty) to that client on <topic>
//   vcard <slot> <command>  -> "ok [data]"  one control command of the slot's
//                                        virtual card (virtual_card.cpp), not "events"
//   events <slot>           -> "ok <e1>|<e2>|..."  the card's events since its
//                                        start or its last clear-events, in order
//   card-events <slot>      -> "ok <ms> <event>;<ms> <event>;..." every event of the
//                              card with its CLOCK_MONOTONIC time in ms
//   kill-pcscd              -> "ok"      pcscd killed with SIGKILL (cards see removal)
//   start-pcscd             -> "ok"      pcscd started again, readers listed
//   kill-broker             -> "ok"      the tester leaves, the broker is killed with
//                                        SIGKILL (its clients see the link drop)
//   restart-broker          -> "ok"      the broker again on the same port, a new tester
//                                        (the messages stored before are gone; what a system
//                                        client publishes before the new tester has subscribed
//                                        is held for it by the plugin)
//   burst <client id> <first id> <count> <invalid every> <payload>
//                           -> "ok"      starts delivering <payload> to that client on
//                                        request/<first id> .. request/<first id + count - 1>,
//                                        each acknowledged by the broker before the next, on
//                                        a thread of its own (other commands go on meanwhile);
//                                        with <invalid every> N > 0, every Nth id (counting
//                                        from the first, 1-based) gets "{no json" instead
//   burst-wait <ms>         -> "ok <ms the burst took>" or "timeout"; "err ..." when a
//                                        publish of the burst was not acknowledged
//   topics-prefix <prefix>  -> "ok <topic> ..."  topics of the stored messages that start
//                                        with <prefix>, in arrival order
//   quit                    -> ends the program (the servers stop)
//
// Failures answer "err <text>". The reader names are those of PcscRig.

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "broker_fixture.hpp"
#include "pcsc_rig.hpp"
#include "test_client.hpp"

int main() {
    using namespace vqt::test;
    try {
        // No limit on the messages queued for a client: a burst of server
        // commands reaches the application whole, however slowly it reads.
        BrokerOptions broker_options;
        broker_options.max_queued_messages = 0;
        auto broker = MqttBroker::start(broker_options);
        if (!broker) {
            std::cout << "err " << broker.error() << std::endl;
            return 1;
        }
        auto connected = MqttTestClient::connect((*broker)->port());
        if (!connected) {
            std::cout << "err " << connected.error() << std::endl;
            return 1;
        }
        std::unique_ptr<MqttTestClient> tester = std::move(*connected);
        std::future<std::string> burst;  // a running burst (it uses `tester`)
        PcscRig rig(2);
        std::map<int, std::unique_ptr<VirtualCardControl>> cards;
        std::cout << "ready " << (*broker)->port() << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string verb;
            in >> verb;
            try {
                if (verb == "quit") {
                    if (burst.valid()) burst.wait();
                    break;
                }
                if (!tester && (verb == "wait" || verb == "count" || verb == "send" || verb == "burst" ||
                                verb == "topics-prefix"))
                    throw std::runtime_error("the broker is down (kill-broker without restart-broker)");
                if (verb == "card") {
                    int slot = 0;
                    std::string iccid;
                    in >> slot >> iccid;
                    cards[slot] = rig.card(slot);
                    cards[slot]->set_iccid(iccid);
                    std::cout << "ok" << std::endl;
                } else if (verb == "insert" || verb == "remove") {
                    int slot = 0;
                    in >> slot;
                    auto& c = cards.at(slot);
                    if (verb == "insert") c->insert(); else c->remove();
                    std::cout << "ok" << std::endl;
                } else if (verb == "apdus") {
                    int slot = 0;
                    in >> slot;
                    int n = 0;
                    for (const auto& e : cards.at(slot)->events())
                        if (e.rfind("apdu ", 0) == 0) ++n;
                    std::cout << "ok " << n << std::endl;
                } else if (verb == "wait") {
                    std::string topic;
                    long ms = 0;
                    in >> topic >> ms;
                    auto m = tester->wait_message(topic, std::chrono::milliseconds(ms));
                    if (m) std::cout << "ok " << m->payload << std::endl;
                    else std::cout << "timeout" << std::endl;
                } else if (verb == "count") {
                    std::string topic;
                    in >> topic;
                    std::cout << "ok " << tester->count(topic) << std::endl;
                } else if (verb == "send") {
                    std::string client_id, topic, payload;
                    in >> client_id >> topic;
                    std::getline(in, payload);
                    if (!payload.empty() && payload.front() == ' ') payload.erase(0, 1);
                    if (client_id.empty() || topic.empty()) throw std::runtime_error("send: client id and topic expected");
                    if (!tester->send_to(client_id, topic, payload)) throw std::runtime_error("send: not acknowledged");
                    std::cout << "ok" << std::endl;
                } else if (verb == "vcard") {
                    int slot = 0;
                    std::string command;
                    in >> slot;
                    std::getline(in, command);
                    if (!command.empty() && command.front() == ' ') command.erase(0, 1);
                    if (command.rfind("events", 0) == 0) throw std::runtime_error("vcard: use the events verb");
                    const std::string data = cards.at(slot)->command(command);
                    std::cout << (data.empty() ? std::string("ok") : "ok " + data) << std::endl;
                } else if (verb == "events") {
                    int slot = 0;
                    in >> slot;
                    std::string joined;
                    for (const auto& e : cards.at(slot)->events()) joined += (joined.empty() ? "" : "|") + e;
                    std::cout << "ok " << joined << std::endl;
                } else if (verb == "card-events") {
                    int slot = 0;
                    in >> slot;
                    std::string joined;
                    for (const auto& e : cards.at(slot)->timed_events()) joined += (joined.empty() ? "" : ";") + e;
                    std::cout << "ok " << joined << std::endl;
                } else if (verb == "kill-broker") {
                    if (burst.valid()) burst.wait();  // it publishes through the tester
                    tester.reset();
                    (*broker)->kill();
                    std::cout << "ok" << std::endl;
                } else if (verb == "restart-broker") {
                    if (auto r = (*broker)->restart(); !r) throw std::runtime_error(r.error());
                    auto again = MqttTestClient::connect((*broker)->port());
                    if (!again) throw std::runtime_error("tester: " + again.error());
                    tester = std::move(*again);
                    std::cout << "ok" << std::endl;
                } else if (verb == "burst") {
                    std::string client_id, payload;
                    long first = 0, count = 0, invalid_every = 0;
                    in >> client_id >> first >> count >> invalid_every;
                    std::getline(in, payload);
                    if (!payload.empty() && payload.front() == ' ') payload.erase(0, 1);
                    if (client_id.empty() || count <= 0) throw std::runtime_error("burst: client id and count expected");
                    if (burst.valid()) throw std::runtime_error("burst: the previous burst was not waited for");
                    MqttTestClient* client = tester.get();
                    burst = std::async(std::launch::async, [=]() -> std::string {
                        auto sent = client->send_burst(client_id, "request/", first, count, [&](long n) {
                            const bool invalid = invalid_every > 0 && (n - first + 1) % invalid_every == 0;
                            return invalid ? std::string("{no json") : payload;
                        });
                        return sent ? "ok " + std::to_string(*sent) : "err burst: " + sent.error();
                    });
                    std::cout << "ok" << std::endl;
                } else if (verb == "burst-wait") {
                    long ms = 0;
                    in >> ms;
                    if (!burst.valid()) throw std::runtime_error("burst-wait: no burst");
                    if (burst.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
                        std::cout << "timeout" << std::endl;
                    } else {
                        std::cout << burst.get() << std::endl;
                    }
                } else if (verb == "topics-prefix") {
                    std::string prefix;
                    in >> prefix;
                    std::cout << "ok";
                    for (const auto& m : tester->messages())
                        if (m.topic.rfind(prefix, 0) == 0) std::cout << ' ' << m.topic;
                    std::cout << std::endl;
                } else if (verb == "kill-pcscd") {
                    rig.kill_daemon();
                    std::cout << "ok" << std::endl;
                } else if (verb == "start-pcscd") {
                    rig.start();
                    std::cout << "ok" << std::endl;
                } else {
                    std::cout << "err unknown command" << std::endl;
                }
            } catch (const std::exception& e) {
                std::cout << "err " << e.what() << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cout << "err " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
