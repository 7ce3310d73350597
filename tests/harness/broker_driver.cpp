// Test brokers for process tests written in Python, without PC/SC: any number
// of real brokers with the relay plugin (optionally with a password file),
// each with a test-side MQTT client subscribed to from/#, driven by one
// command per line on standard input. Payloads travel as hex text both ways,
// so binary payloads (ZIP chunks) and payloads with blanks pass unchanged.
// Every answer is one line:
//
//   (start)                           -> "ready"
//   broker <name> [<user>:<pw> ...] [tls|plain8883] [unlimited] [<setting>=<n> ...]
//                                     -> "ok <port>"  a new broker; with users: password file, no
//                                                      anonymous clients (the tester is added as
//                                                      tester:tester-pw); "tls" adds the TLS
//                                                      listener on 127.0.0.1:8883, "plain8883" a
//                                                      plain listener there (the tester always
//                                                      uses the plain <port>); "unlimited": no
//                                                      limit on the messages queued for a client
//                                                      (a flood reaches a slow reader whole);
//                                                      settings that its CONNACK announces:
//                                                      max_keepalive, max_qos, max_packet_size,
//                                                      max_inflight_messages (mosquitto.conf's)
//   certs <name>                      -> "ok <ca file> <other ca file>"  (tls or plain8883)
//   stop <name>                       -> "ok"   the tester leaves, then the broker stops (SIGTERM)
//   restart <name>                    -> "ok"   the broker again on the same port, a new tester
//                                                (what a system client publishes before the new
//                                                tester has subscribed is held for it by the plugin)
//   send <name> <client> <topic> <hex> -> "ok"  delivers the payload to <client> on <topic>
//   wait <name> <topic> <ms>          -> "ok <hex>" or "timeout"   (takes the message out)
//   count <name> <topic>              -> "ok <n>"  stored messages on exactly this topic
//   topics <name>                     -> "ok <topic> ..."  the topics of all stored messages
//   count-prefix <name> <prefix> [<hex>]
//                                     -> "ok <n>"  stored messages whose topic starts with <prefix>
//                                                  (and whose payload is <hex>, when given)
//   burst <name> <client> <topic prefix> <first> <count> <hex>
//                                     -> "ok"   starts delivering the payload to <client> on
//                                                <topic prefix><first> .. <topic prefix><first+count-1>
//                                                from a thread (each acknowledged by the broker
//                                                before the next); one burst per broker at a time
//   burst-wait <name> <ms>            -> "ok <ms the burst took>", "timeout", or "err ..." when a
//                                        publish of the burst was not acknowledged
//   log-count <name> <text>           -> "ok <n>"  lines of the broker's own log that contain <text>
//                                                  (no blanks in <text>: "%20" stands for one)
//   quit                              -> ends the program (the brokers stop)
//
// Failures answer "err <text>".

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "broker_fixture.hpp"
#include "test_client.hpp"

namespace {

using namespace vqt::test;

constexpr const char* TESTER_USER = "tester";
constexpr const char* TESTER_PASSWORD = "tester-pw";

struct Server {
    std::unique_ptr<MqttBroker> broker;
    std::unique_ptr<MqttTestClient> tester;
    bool with_users = false;
    std::future<std::string> burst;  // a running burst (it publishes through `tester`)
};

std::string to_hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string connect_tester(Server& s) {
    TestClientOptions options;
    if (s.with_users) options.credentials = std::pair<std::string, std::string>{TESTER_USER, TESTER_PASSWORD};
    auto tester = MqttTestClient::connect(s.broker->port(), options);
    if (!tester) return tester.error();
    s.tester = std::move(*tester);
    return {};
}

}  // namespace

int main() {
    std::map<std::string, Server> servers;
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, name;
        in >> verb >> name;
        if (verb == "quit") break;
        try {
            if (verb == "broker") {
                if (servers.count(name)) {
                    std::cout << "err broker " << name << " exists" << std::endl;
                    continue;
                }
                BrokerOptions options;
                std::string pair;
                while (in >> pair) {
                    if (pair == "tls") options.tls = true;
                    if (pair == "plain8883") options.plain_on_tls_port = true;
                    if (pair == "unlimited") options.max_queued_messages = 0;
                    if (const auto eq = pair.find('='); eq != std::string::npos) {
                        const auto setting = pair.substr(0, eq);
                        const long value = std::stol(pair.substr(eq + 1));
                        if (setting == "max_keepalive") options.max_keepalive = static_cast<int>(value);
                        else if (setting == "max_qos") options.max_qos = static_cast<int>(value);
                        else if (setting == "max_packet_size") options.max_packet_size = value;
                        else if (setting == "max_inflight_messages") options.max_inflight_messages = static_cast<int>(value);
                        else throw std::invalid_argument("unknown setting " + setting);
                        continue;
                    }
                    const auto colon = pair.find(':');
                    if (colon == std::string::npos) continue;
                    options.users.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
                }
                Server s;
                s.with_users = !options.users.empty();
                if (s.with_users) options.users.emplace_back(TESTER_USER, TESTER_PASSWORD);
                auto broker = MqttBroker::start(options);
                if (!broker) {
                    std::cout << "err " << broker.error() << std::endl;
                    continue;
                }
                s.broker = std::move(*broker);
                if (auto e = connect_tester(s); !e.empty()) {
                    std::cout << "err tester: " << e << std::endl;
                    continue;
                }
                const auto port = s.broker->port();
                servers.emplace(name, std::move(s));
                std::cout << "ok " << port << std::endl;
                continue;
            }
            auto it = servers.find(name);
            if (it == servers.end()) {
                std::cout << "err no broker " << name << std::endl;
                continue;
            }
            Server& s = it->second;
            if (verb == "stop") {
                if (s.burst.valid()) s.burst.wait();
                s.tester.reset();
                s.broker->stop();
                std::cout << "ok" << std::endl;
            } else if (verb == "restart") {
                if (s.burst.valid()) s.burst.wait();
                if (auto r = s.broker->restart(); !r) {
                    std::cout << "err " << r.error() << std::endl;
                } else if (auto e = connect_tester(s); !e.empty()) {
                    std::cout << "err tester: " << e << std::endl;
                } else {
                    std::cout << "ok" << std::endl;
                }
            } else if (verb == "certs") {
                std::cout << "ok " << s.broker->ca_file().string() << ' ' << s.broker->other_ca_file().string()
                          << std::endl;
            } else if (verb == "log-count") {
                std::string text;
                in >> text;
                for (std::size_t at; (at = text.find("%20")) != std::string::npos;) text.replace(at, 3, " ");
                std::istringstream log(s.broker->log());
                std::size_t n = 0;
                for (std::string l; std::getline(log, l);) n += !text.empty() && l.find(text) != std::string::npos;
                std::cout << "ok " << n << std::endl;
            } else if (!s.tester) {
                std::cout << "err broker " << name << " is stopped" << std::endl;
            } else if (verb == "send") {
                std::string client, topic, hex, payload;
                in >> client >> topic >> hex;
                if (client.empty() || topic.empty() || !from_hex(hex, payload)) {
                    std::cout << "err bad send" << std::endl;
                } else if (!s.tester->send_to(client, topic, payload)) {
                    std::cout << "err publish not acknowledged" << std::endl;
                } else {
                    std::cout << "ok" << std::endl;
                }
            } else if (verb == "wait") {
                std::string topic;
                long ms = 0;
                in >> topic >> ms;
                auto m = s.tester->wait_message(topic, std::chrono::milliseconds(ms));
                if (m) std::cout << "ok " << to_hex(m->payload) << std::endl;
                else std::cout << "timeout" << std::endl;
            } else if (verb == "count") {
                std::string topic;
                in >> topic;
                std::cout << "ok " << s.tester->count(topic) << std::endl;
            } else if (verb == "topics") {
                std::cout << "ok";
                for (const auto& m : s.tester->messages()) std::cout << ' ' << m.topic;
                std::cout << std::endl;
            } else if (verb == "count-prefix") {
                std::string prefix, hex, payload;
                in >> prefix >> hex;
                if (!from_hex(hex, payload)) {
                    std::cout << "err bad payload" << std::endl;
                    continue;
                }
                // Counted in place under the tester's lock: a copy of every stored message
                // on each call would hold up the tester while a flood comes in.
                std::size_t n = 0;
                s.tester->wait_until(
                    [&](const std::vector<ReceivedMessage>& messages) {
                        for (const auto& m : messages)
                            n += m.topic.rfind(prefix, 0) == 0 && (hex.empty() || m.payload == payload);
                        return true;
                    },
                    std::chrono::milliseconds(0));
                std::cout << "ok " << n << std::endl;
            } else if (verb == "burst") {
                std::string client, prefix, hex, payload;
                long first = 0, count = 0;
                in >> client >> prefix >> first >> count >> hex;
                if (client.empty() || prefix.empty() || count <= 0 || !from_hex(hex, payload)) {
                    std::cout << "err bad burst" << std::endl;
                } else if (s.burst.valid()) {
                    std::cout << "err the previous burst was not waited for" << std::endl;
                } else {
                    MqttTestClient* tester = s.tester.get();
                    s.burst = std::async(std::launch::async, [=]() -> std::string {
                        auto sent = tester->send_burst(client, prefix, first, count, [&](long) { return payload; });
                        return sent ? "ok " + std::to_string(*sent) : "err burst: " + sent.error();
                    });
                    std::cout << "ok" << std::endl;
                }
            } else if (verb == "burst-wait") {
                long ms = 0;
                in >> ms;
                if (!s.burst.valid()) {
                    std::cout << "err no burst" << std::endl;
                } else if (s.burst.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
                    std::cout << "timeout" << std::endl;
                } else {
                    std::cout << s.burst.get() << std::endl;
                }
            } else {
                std::cout << "err unknown command" << std::endl;
            }
        } catch (const std::exception& e) {
            std::cout << "err " << e.what() << std::endl;
        }
    }
    return 0;
}
