// Test brokers for process tests written in Python, without PC/SC: any number
// of real brokers with the relay plugin (optionally with a password file),
// each with a test-side MQTT client subscribed to from/#, driven by one
// command per line on standard input. Payloads travel as hex text both ways,
// so binary payloads (ZIP chunks) and payloads with blanks pass unchanged.
// Every answer is one line:
//
//   (start)                           -> "ready"
//   broker <name> [<user>:<pw> ...] [tls|plain8883]
//                                     -> "ok <port>"  a new broker; with users: password file, no
//                                                      anonymous clients (the tester is added as
//                                                      tester:tester-pw); "tls" adds the TLS
//                                                      listener on 127.0.0.1:8883, "plain8883" a
//                                                      plain listener there (the tester always
//                                                      uses the plain <port>)
//   certs <name>                      -> "ok <ca file> <other ca file>"  (tls or plain8883)
//   stop <name>                       -> "ok"   the tester leaves, then the broker stops (SIGTERM)
//   restart <name>                    -> "ok"   the broker again on the same port, a new tester
//   send <name> <client> <topic> <hex> -> "ok"  delivers the payload to <client> on <topic>
//   wait <name> <topic> <ms>          -> "ok <hex>" or "timeout"   (takes the message out)
//   count <name> <topic>              -> "ok <n>"  stored messages on exactly this topic
//   topics <name>                     -> "ok <topic> ..."  the topics of all stored messages
//   quit                              -> ends the program (the brokers stop)
//
// Failures answer "err <text>".

#include <chrono>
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
                s.tester.reset();
                s.broker->stop();
                std::cout << "ok" << std::endl;
            } else if (verb == "restart") {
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
            } else {
                std::cout << "err unknown command" << std::endl;
            }
        } catch (const std::exception& e) {
            std::cout << "err " << e.what() << std::endl;
        }
    }
    return 0;
}
