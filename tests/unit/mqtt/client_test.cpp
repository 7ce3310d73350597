/*
 * Turns made-up connection errors, reason codes and property lists into the names, log lines and
 * user notices that the MQTT client gives for them. The first tests are tables run through the
 * classifying and naming functions. The failure tests share a fixture that installs a recording
 * app handle and its own configuration reads, call log_connection_failure, and then look at the
 * captured log and the recorded notification events. The handle, the reads and the gate that
 * limits notices are process-wide, so the fixture resets them on both sides of a test. Time is not
 * waited for: the tests move the gate's last notice back instead. The last test builds real
 * libmosquitto property lists and frees them itself.
 */
#include "mqtt/client.hpp"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <map>
#include <string>

#include "ui_state/global_app_handle.hpp"
#include "mqtt/client_link.hpp"
#include "mqtt/credentials.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::mqtt::client {
namespace {

using K = ConnectionError::Kind;

// The text of an Io error is looked at before its errno: ECONNREFUSED with "failed to lookup
// address information" is dns_lookup_failed, while the same errno with "Connection refused" is
// io_ConnectionRefused.
TEST(ClassifyConnectionError, KindTextsAndKnownFlags) {
    struct Case {
        // The meaning of the code depends on the kind: an errno value for Io, an MQTT reason code
        // for ServerDisconnect and ConnectionRefused.
        ConnectionError error;
        std::string kind;
        // Having a name does not make a kind known: io_NotFound and io_PermissionDenied are named
        // and still expect false, so the two results are checked apart.
        bool known;
    };
    // An Io error with code 0 and no lookup text is read as the end of the stream, while an errno
    // outside the table, such as 12345, becomes io_Other. Reason codes are looked up in the table
    // of their own packet: 0x8B has a name for a DISCONNECT but none for a CONNACK, so as a
    // refusal it is unhandled.
    const Case cases[] = {
        {{K::Io, 0, "failed to lookup address information for x: dns error"}, "dns_lookup_failed", true},
        {{K::Io, ECONNREFUSED, "failed to lookup address information"}, "dns_lookup_failed", true},
        {{K::Io, ECONNREFUSED, "Connection refused (os error 111)"}, "io_ConnectionRefused", true},
        {{K::Io, ECONNRESET, "reset"}, "io_ConnectionReset", true},
        {{K::Io, ECONNABORTED, "aborted"}, "io_ConnectionAborted", true},
        {{K::Io, ENOTCONN, "not connected"}, "io_NotConnected", true},
        {{K::Io, EPIPE, "pipe"}, "io_BrokenPipe", true},
        {{K::Io, ETIMEDOUT, "timed out"}, "io_TimedOut", true},
        {{K::Io, 0, "eof"}, "io_UnexpectedEof", true},
        {{K::Io, ENOENT, "No such file"}, "io_NotFound", false},
        {{K::Io, EACCES, "denied"}, "io_PermissionDenied", false},
        {{K::Io, EHOSTUNREACH, "no route"}, "io_HostUnreachable", false},
        {{K::Io, 12345, "odd"}, "io_Other", false},
        {{K::AwaitPingResp, 0, ""}, "await_ping_resp", true},
        {{K::ServerDisconnect, 0x98, ""}, "server_disconnect_AdministrativeAction", true},
        {{K::ServerDisconnect, 0x00, ""}, "server_disconnect_NormalDisconnection", true},
        {{K::ServerDisconnect, 0x8E, ""}, "server_disconnect_SessionTakenOver", true},
        {{K::ServerDisconnect, 0xA2, ""}, "server_disconnect_WildcardSubscriptionsNotSupported", true},
        {{K::ServerDisconnect, 0x01, ""}, "unhandled", false},
        {{K::ConnectionAborted, 0, ""}, "connection_aborted", true},
        {{K::Timeout, 0, ""}, "timeout", true},
        {{K::ConnectionRefused, 0x86, ""}, "conn_refused_BadUserNamePassword", true},
        {{K::ConnectionRefused, 0x87, ""}, "conn_refused_NotAuthorized", true},
        {{K::ConnectionRefused, 0x8A, ""}, "conn_refused_Banned", true},
        {{K::ConnectionRefused, 0x9F, ""}, "conn_refused_ConnectionRateExceeded", true},
        {{K::ConnectionRefused, 0x8B, ""}, "unhandled", false},
        {{K::Tls, 0, "TLS error"}, "unhandled", false},
        {{K::Unhandled, 2, "protocol"}, "unhandled", false},
    };
    for (const auto& c : cases) {
        auto [kind, known] = classify_connection_error(c.error);
        // The rows have no names, so a failure prints the error's description and code to tell
        // which one it was.
        EXPECT_EQ(kind, c.kind) << c.error.description << " code " << c.error.code;
        EXPECT_EQ(known, c.known) << c.kind;
    }
}

// The names as the MQTT 5 reason-code tables give them, written out here by
// hand (not derived from the code under test); every other byte has no name.
TEST(ReasonNames, ExactTextForEveryCodeAndNoneForTheRest) {
    // The codes 0x01 to 0x03 are return codes of an MQTT 3.1.1 CONNACK and stand beside the MQTT 5
    // codes from 0x80 up. The 3.1.1 codes 0x04 and 0x05 are not listed, so they must give no name.
    const std::map<std::uint8_t, std::string> connack = {
        {0x00, "Success"},
        {0x01, "RefusedProtocolVersion"},
        {0x02, "BadClientId"},
        {0x03, "ServiceUnavailable"},
        {0x80, "UnspecifiedError"},
        {0x81, "MalformedPacket"},
        {0x82, "ProtocolError"},
        {0x83, "ImplementationSpecificError"},
        {0x84, "UnsupportedProtocolVersion"},
        {0x85, "ClientIdentifierNotValid"},
        {0x86, "BadUserNamePassword"},
        {0x87, "NotAuthorized"},
        {0x88, "ServerUnavailable"},
        {0x89, "ServerBusy"},
        {0x8A, "Banned"},
        {0x8C, "BadAuthenticationMethod"},
        {0x90, "TopicNameInvalid"},
        {0x95, "PacketTooLarge"},
        {0x97, "QuotaExceeded"},
        {0x99, "PayloadFormatInvalid"},
        {0x9A, "RetainNotSupported"},
        {0x9B, "QoSNotSupported"},
        {0x9C, "UseAnotherServer"},
        {0x9D, "ServerMoved"},
        {0x9F, "ConnectionRateExceeded"},
    };
    // One byte can differ by packet: 0x00 is Success in a CONNACK and NormalDisconnection here.
    // 0x8B, 0x8D and 0x8E are named only in this table, 0x8A and 0x8C only in the other, so the
    // two cannot be merged.
    const std::map<std::uint8_t, std::string> disconnect = {
        {0x00, "NormalDisconnection"},
        {0x04, "DisconnectWithWillMessage"},
        {0x80, "UnspecifiedError"},
        {0x81, "MalformedPacket"},
        {0x82, "ProtocolError"},
        {0x83, "ImplementationSpecificError"},
        {0x87, "NotAuthorized"},
        {0x89, "ServerBusy"},
        {0x8B, "ServerShuttingDown"},
        {0x8D, "KeepAliveTimeout"},
        {0x8E, "SessionTakenOver"},
        {0x8F, "TopicFilterInvalid"},
        {0x90, "TopicNameInvalid"},
        {0x93, "ReceiveMaximumExceeded"},
        {0x94, "TopicAliasInvalid"},
        {0x95, "PacketTooLarge"},
        {0x96, "MessageRateTooHigh"},
        {0x97, "QuotaExceeded"},
        {0x98, "AdministrativeAction"},
        {0x99, "PayloadFormatInvalid"},
        {0x9A, "RetainNotSupported"},
        {0x9B, "QoSNotSupported"},
        {0x9C, "UseAnotherServer"},
        {0x9D, "ServerMoved"},
        {0x9E, "SharedSubscriptionNotSupported"},
        {0x9F, "ConnectionRateExceeded"},
        {0xA0, "MaximumConnectTime"},
        {0xA1, "SubscriptionIdentifiersNotSupported"},
        {0xA2, "WildcardSubscriptionsNotSupported"},
    };
    // A code that is not in the table is expected as an empty string, which is how both functions
    // must report that there is no name.
    auto want = [](const std::map<std::uint8_t, std::string>& table, unsigned code) {
        auto it = table.find(static_cast<std::uint8_t>(code));
        return it == table.end() ? std::string() : it->second;
    };
    // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 0xFF to 0 and
    // the loop would not end.
    for (unsigned code = 0; code <= 0xFF; ++code) {
        EXPECT_EQ(connack_reason_name(static_cast<std::uint8_t>(code)), want(connack, code)) << "CONNACK " << code;
        EXPECT_EQ(disconnect_reason_name(static_cast<std::uint8_t>(code)), want(disconnect, code))
            << "DISCONNECT " << code;
    }
}

// Starts each test with an empty record of events, authentication enabled, no saved credentials
// and a gate that lets the next notice through.
class LogConnectionFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        global_app_handle::testing::reset();
        handle = std::make_shared<test::RecordingAppHandle>();
        global_app_handle::set_app_handle(handle);
        testing::reset_auth_rejected_gate();
        // The first read goes through this to the member, so a test that sets enabled changes what
        // the next failure sees without installing the reads again.
        credentials::set_config_reads({[this] { return enabled; }, [] { return std::nullopt; }});
    }
    void TearDown() override {
        // The installed read holds a pointer to this fixture, so it has to be replaced before the
        // fixture is destroyed.
        credentials::set_config_reads({});
        global_app_handle::testing::reset();
        // A notice given in this test would otherwise count against the minute of a later one and
        // hold its notice back.
        testing::reset_auth_rejected_gate();
    }
    // Counts the events recorded since SetUp, so the tests compare running totals, not the notices
    // of the last call.
    std::size_t notices() const { return handle->events_named("global-notification").size(); }

    bool enabled = true;
    std::shared_ptr<test::RecordingAppHandle> handle;
};

// The steps back add up because a refusal that gives no notice does not restart the minute: 30 s,
// then 59 s, then 61 s after the first notice. If held-back refusals restarted it, the last call
// would come only 2 s after the one before and no second notice would appear.
TEST_F(LogConnectionFailureTest, RefusalsShareOneNoticeAMinute) {
    test::LogCapture logs;
    const ConnectionError refused{K::ConnectionRefused, 0x86, "connection refused: BadUserNamePassword"};
    log_connection_failure("CARD1 |", "CONN", "OFFLINE", refused, 10);
    testing::backdate_auth_rejected_gate(std::chrono::seconds(30));
    log_connection_failure("CARD2 |", "CONN", "ONLINE->OFFLINE", refused, 20);
    // The gate holds back the notice, not the log: both refusals have their line, although they
    // come from different cards and share one notice.
    EXPECT_EQ(logs.matching("[CONN] status=auth_rejected code=BadUserNamePassword auth_enabled=true").size(), 2u);
    EXPECT_EQ(notices(), 1u);
    testing::backdate_auth_rejected_gate(std::chrono::seconds(29));  // 59 s after the notice
    log_connection_failure("CARD1 |", "CONN", "OFFLINE", refused, 40);
    EXPECT_EQ(notices(), 1u);
    testing::backdate_auth_rejected_gate(std::chrono::seconds(2));  // 61 s
    log_connection_failure("CARD1 |", "CONN", "OFFLINE", refused, 80);
    ASSERT_EQ(notices(), 2u);
    const auto payload = handle->events_named("global-notification").back().payload;
    EXPECT_EQ(payload["notification_type"], "auth_rejected");
    EXPECT_EQ(payload["message"],
              "The server rejected the authentication: the credentials are not set or invalid. Check Settings → "
              "Server authentication.");
}

// A refused login writes two lines in a fixed order: the auth_rejected line as an error, then the
// general state line as a warning, because conn_refused_NotAuthorized is a known kind. The notice
// text follows the enabled flag, so here it asks the user to switch authentication on.
TEST_F(LogConnectionFailureTest, NotAuthorizedWithAuthDisabledAsksToEnableIt) {
    enabled = false;
    test::LogCapture logs;
    log_connection_failure("VQT1 |", "CONN", "OFFLINE",
                           {K::ConnectionRefused, 0x87, "connection refused: NotAuthorized"}, 10);
    auto lines = logs.matching("[mqtt::client]");
    // An assertion that stops the test, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ERROR [mqtt::client] VQT1 | [CONN] status=auth_rejected code=NotAuthorized "
                            "auth_enabled=false"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("WARN  [mqtt::client] VQT1 | [CONN] state=OFFLINE kind=conn_refused_NotAuthorized "
                            "retry_in=10s"),
              std::string::npos)
        << lines[1];
    ASSERT_EQ(notices(), 1u);
    EXPECT_EQ(handle->events_named("global-notification")[0].payload["message"],
              "The server requires authentication. Enable it in Settings → Server authentication and enter the "
              "credentials.");
}

// The description is logged only for a kind that is not known: retry_in follows dns_lookup_failed
// directly, while io_NotFound has err= with the text in between. The lookup text is shorter here
// than in the classification table and must still be recognised.
TEST_F(LogConnectionFailureTest, KnownKindsWarnUnknownOnesErrWithTheDescription) {
    test::LogCapture logs;
    log_connection_failure("RACKCARD C |", "MQTT", "OFFLINE", {K::Io, 0, "failed to lookup address: dns error"}, 10);
    log_connection_failure("C |", "CONN", "OFFLINE", {K::Io, ENOENT, "No such file or directory (os error 2)"}, 20);
    auto lines = logs.matching("[mqtt::client]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WARN  [mqtt::client] RACKCARD C | [MQTT] state=OFFLINE kind=dns_lookup_failed "
                            "retry_in=10s"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ERROR [mqtt::client] C | [CONN] state=OFFLINE kind=io_NotFound "
                            "err=No such file or directory (os error 2) retry_in=20s"),
              std::string::npos)
        << lines[1];
    // Neither failure is a refusal, so the user gets no notice, whatever the log level was.
    EXPECT_EQ(notices(), 0u);
}

// The Server Reference of a refusal is text the server controls: it goes
// into the log line cut as all such text is (256 bytes at most, never inside
// a character, then its size) and quoted.
TEST(ServerReferenceForLog, CutAtACharacterBoundaryThenQuoted) {
    const std::string e_acute = "\xc3\xa9";           // 2 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";   // 4 bytes
    const auto as = [](std::size_t n) { return std::string(n, 'a'); };
    // Ten 2-byte characters, 20 bytes, so that a cut inside the first one still leaves plenty of
    // text behind it.
    std::string ten_e;
    for (int i = 0; i < 10; ++i) ten_e += e_acute;
    struct Case {
        const char* name;
        std::string reference;
        std::string logged;
    };
    // The size is that of the whole reference and stands inside the quotes. After 255 letters the
    // limit of 256 falls between the two bytes of the first accented letter, so that letter goes
    // and 255 bytes stay, out of 255 + 20 = 275. After 253 letters the emoji would end at byte 257
    // and is dropped; after 252 it ends at 256 and is kept.
    const std::vector<Case> cases = {
        {"short", "other.example:1883", "\"other.example:1883\""},
        {"exactly at the limit", as(256), "\"" + as(256) + "\""},
        {"one byte over", as(256) + "b", "\"" + as(256) + "... (257 bytes)\""},
        {"cut inside a 2-byte character", as(255) + ten_e, "\"" + as(255) + "... (275 bytes)\""},
        {"a 2-byte character that ends at the limit", as(254) + ten_e, "\"" + as(254) + e_acute + "... (274 bytes)\""},
        {"cut inside a 4-byte character", as(253) + emoji + "z", "\"" + as(253) + "... (258 bytes)\""},
        {"cut after a 4-byte character", as(252) + emoji + "z", "\"" + as(252) + emoji + "... (257 bytes)\""},
        // (libmosquitto takes no control character in a property's text.)
        {"quote and backslash escaped", "moved \"x\"\\", "\"moved \\\"x\\\"\\\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list has to start as null, since the add calls append to whatever it points to. The
        // reason string goes in first, so the reference must be found behind another property.
        mosquitto_property* props = nullptr;
        ASSERT_EQ(mosquitto_property_add_string(&props, MQTT_PROP_REASON_STRING, "refused"), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(mosquitto_property_add_string(&props, MQTT_PROP_SERVER_REFERENCE, c.reference.c_str()),
                  MOSQ_ERR_SUCCESS);
        const auto logged = server_reference_for_log(props);
        // The list is freed before the result is read, so the result must own its text and not
        // point into the list.
        mosquitto_property_free_all(&props);
        ASSERT_TRUE(logged);
        EXPECT_EQ(*logged, c.logged);
    }
    // A list without the property gives no value, and neither does a null pointer, which is how
    // libmosquitto represents an empty list.
    mosquitto_property* without = nullptr;
    ASSERT_EQ(mosquitto_property_add_string(&without, MQTT_PROP_REASON_STRING, "refused"), MOSQ_ERR_SUCCESS);
    EXPECT_FALSE(server_reference_for_log(without));
    mosquitto_property_free_all(&without);
    EXPECT_FALSE(server_reference_for_log(nullptr));
}

}  // namespace
}  // namespace vqt::mqtt::client
