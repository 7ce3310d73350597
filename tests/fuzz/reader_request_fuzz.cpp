// A reader card's connection: the topic of a publish (the first line of the
// input) and its payload (the rest), read as the session reads them before
// it touches the card: the request id and reply topic of the topic, the
// request (finish, start, APDU), the APDU's hex as the card decodes it, and
// the server's "status" answer. Checks that
//   - a request id comes only from a "request/<id>" topic, whose reply topic
//     is "response/<id>...";
//   - a request is read the same way twice, and its APDU hex decodes to bytes
//     that encode back to the same digits (either case);
//   - the reply texts built from a command's hex read back to that hex.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "config/store.hpp"
#include "fuzz_support.hpp"
#include "mqtt/topics.hpp"
#include "server_link/card_session.hpp"

namespace topics = vqt::mqtt::topics;
namespace hex = vqt::smart_card::hex;
using vqt::mqtt::card_session::ReaderRequest;

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

void check_topic(std::string_view topic) {
    if (vqt::config::store::utf8_error(topic)) return;  // dropped before anything else
    const auto id = topics::request_id_from_topic(topic);
    const auto reply = topics::request_to_response_topic(topic);
    if (id) {
        FUZZ_CHECK(topic.starts_with("request/"), "an id from a topic that is no request topic: {}", topic);
        FUZZ_CHECK(reply.starts_with("response/") && reply.substr(9) == topic.substr(8),
                   "reply topic {} of request topic {}", reply, topic);
        FUZZ_CHECK(topics::request_id_from_topic(fmt::format("request/{}", *id)) == id, "id {} does not read back",
                   *id);
    } else if (!topic.starts_with("request/")) {
        FUZZ_CHECK(reply == topic, "a topic that is no request topic changed: {} -> {}", topic, reply);
    }
}

void check_request(std::string_view payload) {
    const auto request = vqt::mqtt::card_session::read_request(payload, "CARD |");
    const auto again = vqt::mqtt::card_session::read_request(payload, "CARD |");
    FUZZ_CHECK(request == again, "the same payload read twice differs");
    if (!request) return;
    if (request->protocol) FUZZ_CHECK(*request->protocol == 1 || *request->protocol == 2, "protocol {}", *request->protocol);
    switch (request->kind) {
        case ReaderRequest::Kind::start:
            FUZZ_CHECK(request->command_hex.empty(), "a start with a command");
            break;
        case ReaderRequest::Kind::apdu: {
            FUZZ_CHECK(!request->command_hex.empty(), "an APDU without a command");
            auto bytes = hex::decode(request->command_hex);
            if (bytes) {
                FUZZ_CHECK(hex::encode_upper(*bytes) == upper(request->command_hex), "hex {} decodes to other bytes",
                           request->command_hex);
                FUZZ_CHECK(hex::decode(hex::encode_lower(*bytes)) == bytes, "lower-case hex does not read back");
            }
            // The reply texts carry the hex (a card's reply in real use) unchanged.
            auto rapdu = nlohmann::json::parse(topics::process_rapdu_mqtt_hex(request->command_hex));
            FUZZ_CHECK(rapdu.at("payload") == request->command_hex, "the APDU reply text loses its hex");
            auto start = nlohmann::json::parse(topics::process_session_start_mqtt_hex(request->command_hex, "T1"));
            FUZZ_CHECK(start.at("payload") == request->command_hex && start.at("protocol") == "T1",
                       "the start reply text loses its hex");
            break;
        }
        case ReaderRequest::Kind::finish:
        case ReaderRequest::Kind::no_payload:
            FUZZ_CHECK(request->command_hex.empty(), "a command outside an APDU request");
            break;
    }
}

void check_status(std::string_view payload) {
    auto refused = topics::card_status(payload);
    if (refused) FUZZ_CHECK(!refused->empty(), "an empty refusal reason");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [topic, payload] = vqt::fuzz::split_line(vqt::fuzz::text(data, size));
    check_topic(topic);
    check_request(payload);
    check_status(payload);
    return 0;
}
