// The sniffer driven with scripted authentication traffic: plain and
// secure-messaging SELECT and READ BINARY, GET RESPONSE chains and their cap,
// the two card files, and what reaches config.yaml and the window.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apdu_sniffer/apdu_sniffer.hpp"
#include "config/cache.hpp"
#include "config/cards.hpp"
#include "config/init.hpp"
#include "base/hex.hpp"
#include "support/log_capture.hpp"
#include "unit/config/config_env.hpp"

namespace vqt::apdu_sniffer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using config::types::CardConfig;

constexpr const char* CARD = "C000000000000001";
constexpr const char* EVENT = "global-card-config-updated";
constexpr std::uint32_t EXPIRY = 1'893'456'000;  // 2030-01-01 00:00:00 UTC

// ---- building card files and APDUs -------------------------------------------

Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes of a literal, NUL bytes included (not the terminating one).
template <std::size_t N>
Bytes raw(const char (&text)[N]) {
    return Bytes(text, text + N - 1);
}

Bytes be32(std::uint32_t v) { return bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)}); }

// A Name: code page, then the text padded with `pad` to 35 bytes.
Bytes name(std::uint8_t code_page, const Bytes& text, std::uint8_t pad = 0x20) {
    Bytes out{code_page};
    out.insert(out.end(), text.begin(), text.end());
    out.resize(36, pad);
    return out;
}

const Bytes SW_OK = bytes({0x90, 0x00});

// EF_Identification of a company card (139 bytes).
Bytes company_identification(std::uint32_t expiry, const Bytes& company, const Bytes& address) {
    auto body = bytes({0x0B}) + raw("C000000000000001") + name(1, raw("KBA Flensburg")) + be32(1'700'000'000) +
                be32(1'700'000'000) + be32(expiry) + company + address + raw("de");
    EXPECT_EQ(body.size(), 139u);
    return body;
}

// EF_Identification of a driver card (143 bytes): the holder's surname sits
// where a company card has its company name.
Bytes driver_identification(std::uint32_t expiry) {
    auto body = bytes({0x0B}) + raw("D000000000000001") + name(1, raw("KBA")) + be32(1'700'000'000) +
                be32(1'700'000'000) + be32(expiry) + name(1, raw("Surname")) + name(1, raw("First")) +
                be32(0) + raw("de");
    EXPECT_EQ(body.size(), 143u);
    return body;
}

std::string hex(const Bytes& b) { return smart_card::hex::encode_upper(b); }

Bytes plain_select(std::uint16_t fid) { return bytes({0x00, 0xA4, 0x02, 0x0C, 0x02, fid >> 8, fid & 0xFF}); }
Bytes secure_select(std::uint16_t fid) {
    return bytes({0x0C, 0xA4, 0x02, 0x0C, 0x0E, 0x81, 0x02, fid >> 8, fid & 0xFF, 0x8E, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00});
}
Bytes plain_read(int p1 = 0, int p2 = 0) { return bytes({0x00, 0xB0, p1, p2, 0x00}); }
Bytes secure_read() { return bytes({0x0C, 0xB0, 0x00, 0x00, 0x0D, 0x97, 0x01, 0x00, 0x8E, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}); }
const Bytes GET_RESPONSE = bytes({0x00, 0xC0, 0x00, 0x00, 0x00});

// Secure-messaging response data: a processing status and a MAC.
Bytes status_and_mac(int sw1 = 0x90, int sw2 = 0x00) {
    return bytes({0x99, 0x02, sw1, sw2, 0x8E, 0x08, 9, 9, 9, 9, 9, 9, 9, 9});
}
// A plain-value data object (81h) around `value`.
Bytes do81(const Bytes& value) {
    Bytes out{0x81};
    if (value.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else if (value.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(value.size())});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
    }
    return out + value;
}

// ---- fixture -----------------------------------------------------------------

class Sniffer : public test::ConfigEnv {
protected:
    void SetUp() override {
        ConfigEnv::SetUp();
        forget_all();
        ASSERT_TRUE(config::init::init_config().has_value());
    }
    void TearDown() override {
        EXPECT_TRUE(testing::wait_for_writes(10s));
        forget_all();
        ConfigEnv::TearDown();
    }

    void register_card(CardConfig card = {}) {
        ASSERT_TRUE(config::cards::persist_card(CARD, card).has_value());
        app_->clear();
    }

    void exchange(const Bytes& command, const Bytes& response) { sniff(CARD, hex(command), hex(response)); }

    // Plain SELECT and READ BINARY of a whole file.
    void read_plain(std::uint16_t fid, const Bytes& body) {
        exchange(plain_select(fid), SW_OK);
        exchange(plain_read(), body + SW_OK);
    }

    // Every registry write of the sniffer has run.
    void settle() { ASSERT_TRUE(testing::wait_for_writes(10s)); }

    CardConfig stored() const { return load().cards.at(CARD); }

    std::optional<std::uint16_t> selected() {
        auto guard = states();
        auto it = guard->find(CARD);
        return it == guard->end() ? std::nullopt : it->second.selected;
    }
    Pending pending() {
        auto guard = states();
        auto it = guard->find(CARD);
        return it == guard->end() ? Pending{} : it->second.pending;
    }
};

// ---- EF_Identification -------------------------------------------------------

TEST_F(Sniffer, CompanyCardIdentificationIsStoredSavedAndAnnounced) {
    register_card();  // no card type stored: the 139-byte layout marks a company card
    test::LogCapture logs;
    const auto body = company_identification(EXPIRY, name(1, raw("M\xFCller Transporte GmbH")),
                                              name(2, raw("ul. \xA6l\xB1ska 5, \xA3\xF3""d\xBC")));
    read_plain(0x0520, body);
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();

    const auto card = stored();
    EXPECT_EQ(card.expire, EXPIRY);
    EXPECT_EQ(card.company_name, "M\u00FCller Transporte GmbH");
    EXPECT_EQ(card.company_address, "ul. \u015Al\u0105ska 5, \u0141\u00F3d\u017A");
    EXPECT_EQ(card.card_type, std::nullopt);  // EF_Identification never sets the type
    EXPECT_EQ(config::cache::get_card_config_from_cache(CARD), card);

    const auto events = app_->events_named(EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              nlohmann::ordered_json({{"card_number", CARD}, {"content", config::types::card_to_json(card)}}).dump());

    for (const char* line : {
             "EF_Identification (0520) plaintext (139 bytes): 0b43303030",
             "INFO  [apdu_sniffer]   cardIssuingMemberState: 0x0B (11)\n",
             "INFO  [apdu_sniffer]   cardNumber: \"C000000000000001\" (raw=43303030303030303030303030303031)\n",
             "INFO  [apdu_sniffer]   cardIssuingAuthorityName: [cp=1] \"KBA Flensburg\"\n",
             "INFO  [apdu_sniffer]   cardIssueDate: 2023-11-14 22:13:20 UTC (ts=1700000000)\n",
             "INFO  [apdu_sniffer]   cardValidityBegin: 2023-11-14 22:13:20 UTC (ts=1700000000)\n",
             "INFO  [apdu_sniffer]   cardExpiryDate: 2030-01-01 00:00:00 UTC (ts=1893456000)\n",
             "INFO  [apdu_sniffer]   companyName: [cp=1] \"M\u00FCller Transporte GmbH\"\n",
             "INFO  [apdu_sniffer]   companyAddress: [cp=2] \"ul. \u015Al\u0105ska 5, \u0141\u00F3d\u017A\"\n",
             "INFO  [apdu_sniffer]   cardHolderPreferredLanguage: \"de\"\n",
             "DEBUG [apdu_sniffer] EF_Identification \u2192 config update for C000000000000001\n",
         }) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    EXPECT_TRUE(logs.matching("TRACE [apdu_sniffer] EF_Identification (0520)").size() == 1);

    // The same file seen again changes nothing: no write, no event.
    read_plain(0x0520, body);
    settle();
    EXPECT_EQ(app_->events_named(EVENT).size(), 1u);
}

TEST_F(Sniffer, DriverCardLayoutOnlyUpdatesTheExpiry) {
    CardConfig card;
    card.company_name = "Kept GmbH";
    register_card(card);
    test::LogCapture logs;
    read_plain(0x0520, driver_identification(EXPIRY));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().expire, EXPIRY);
    EXPECT_EQ(stored().company_name, "Kept GmbH");
    EXPECT_EQ(stored().company_address, std::nullopt);
    EXPECT_TRUE(logs.contains("cardExpiryDate: 2030-01-01 00:00:00 UTC (ts=1893456000)"));
    EXPECT_FALSE(logs.contains("companyName"));
    EXPECT_FALSE(logs.contains("cardHolderPreferredLanguage"));
}

TEST_F(Sniffer, StoredCardTypeDecidesWhetherCompanyFieldsAreRead) {
    CardConfig driver;
    driver.card_type = 1;
    register_card(driver);
    // A company layout on a card registered as a driver card: expiry only.
    read_plain(0x0520, company_identification(EXPIRY, name(1, raw("Acme")), name(1, raw("Street 1"))));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().expire, EXPIRY);
    EXPECT_EQ(stored().company_name, std::nullopt);

    // Registered as a company card, a truncated file (101 bytes) still gives the name.
    CardConfig company = stored();
    company.card_type = 4;
    ASSERT_TRUE(config::cards::persist_card(CARD, company).has_value());
    app_->clear();
    auto body = company_identification(EXPIRY, name(1, raw("Acme")), name(1, raw("Street 1")));
    body.resize(101);
    read_plain(0x0520, body);
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().company_name, "Acme");
    EXPECT_EQ(stored().company_address, std::nullopt);
}

TEST_F(Sniffer, ZeroExpiryAndBlankNamesClearStoredValues) {
    CardConfig card;
    card.expire = 1'800'000'000;
    card.company_name = "Old name";
    card.company_address = "Old address";
    register_card(card);
    // All 35 text bytes 20h, and an address of only 00h and FFh padding.
    read_plain(0x0520, company_identification(0, name(1, {}, 0x20), name(3, raw("\xFF\xFF"), 0x00)));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().expire, std::nullopt);
    EXPECT_EQ(stored().company_name, std::nullopt);
    EXPECT_EQ(stored().company_address, std::nullopt);
}

TEST_F(Sniffer, UnknownCodePagesReadAsUtf8WithReplacement) {
    register_card();
    test::LogCapture logs;
    // Code page 12: UTF-8 "Gro\u00DF" then a stray byte; code page 0: a truncated sequence.
    read_plain(0x0520, company_identification(EXPIRY, name(12, raw("Gro\xC3\x9F \xC3")),
                                              name(0, raw("Stra\xC3\x9F" "e \xE2\x82"))));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().company_name, "Gro\u00DF \uFFFD");
    EXPECT_EQ(stored().company_address, "Stra\u00DFe \uFFFD");
    EXPECT_TRUE(logs.contains("companyName: [cp=12] \"Gro\u00DF \uFFFD\""));
}

TEST_F(Sniffer, ControlCharactersNeverReachTheFileOrTheLog) {
    register_card();
    test::LogCapture logs;
    // A line break and an escape in windows-1252, a C1 control (85h, NEL) in ISO 8859-2.
    read_plain(0x0520, company_identification(EXPIRY, name(1, raw("Evil\nINFO  [x] fake\x1B[0m")),
                                              name(2, raw("Street\x85" "5\t"))));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().company_name, "Evil\uFFFDINFO  [x] fake\uFFFD[0m");
    EXPECT_EQ(stored().company_address, "Street\uFFFD5\uFFFD");
    // The file reads back to the same text and holds no control byte but line breaks.
    const auto text = read(config_path());
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST_F(Sniffer, CardOutsideTheRegistryIsLoggedButNotWritten) {
    test::LogCapture logs;
    read_plain(0x0520, company_identification(EXPIRY, name(1, raw("Acme")), name(1, raw("Street"))));
    read_plain(0x0501, bytes({0x04, 0x01, 0x02, 0x00, 0x05}));
    settle();
    EXPECT_TRUE(logs.contains("companyName: [cp=1] \"Acme\""));
    EXPECT_TRUE(logs.contains("typeOfTachographCardId: 0x04 (Company Card)"));
    EXPECT_FALSE(logs.contains("config update"));
    EXPECT_TRUE(app_->events_named(EVENT).empty());
    EXPECT_TRUE(load().cards.empty());
    EXPECT_TRUE(logs.matching("ERROR").empty());
}

TEST_F(Sniffer, RegistryWriteProblemsAreOnlyLogged) {
    register_card();
    {
        // The card vanished from the file after the cache was loaded.
        test::LogCapture logs;
        write_config("version: 0.8.2\ncards: {}\n");
        read_plain(0x0501, bytes({0x04, 0x01, 0x02}));
        settle();
        EXPECT_TRUE(logs.contains(
            "DEBUG [apdu_sniffer] sniffer: no config entry for C000000000000001, skipping "
            "EF_Application_Identification fields\n"));
        EXPECT_TRUE(app_->events_named(EVENT).empty());
    }
    {
        // The save fails: file and cache stay, no event, one ERROR line; the next sighting tries again.
        ASSERT_TRUE(config::cards::persist_card(CARD, {}).has_value());
        app_->clear();
        fail_step(test::Step::Rename);
        test::LogCapture logs;
        read_plain(0x0520, company_identification(EXPIRY, name(1, raw("Acme")), name(1, raw("Street"))));
        settle();
        EXPECT_TRUE(logs.contains("ERROR [apdu_sniffer] sniffer: failed to persist EF_Identification fields for "
                                  "C000000000000001\n"));
        EXPECT_EQ(stored().expire, std::nullopt);
        EXPECT_TRUE(app_->events_named(EVENT).empty());
        fail_step(test::Step::None);
        read_plain(0x0520, company_identification(EXPIRY, name(1, raw("Acme")), name(1, raw("Street"))));
        ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
        settle();
        EXPECT_EQ(stored().company_name, "Acme");
    }
}

// ---- EF_Application_Identification --------------------------------------------

TEST_F(Sniffer, ApplicationIdentificationStoresTypeAndOnlyRaisesTheVersion) {
    register_card();
    test::LogCapture logs;
    read_plain(0x0501, bytes({0x04, 0x01, 0x02, 0x01, 0x2C}));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().card_type, 4);
    EXPECT_EQ(stored().structure_version, (std::pair<std::uint8_t, std::uint8_t>{1, 2}));
    EXPECT_TRUE(logs.contains("TRACE [apdu_sniffer] EF_Application_Identification (0501) plaintext (5 bytes): 040102012c\n"));
    EXPECT_TRUE(logs.contains("INFO  [apdu_sniffer]   typeOfTachographCardId: 0x04 (Company Card)\n"));
    EXPECT_TRUE(logs.contains("INFO  [apdu_sniffer]   cardStructureVersion: 01.02\n"));
    EXPECT_TRUE(logs.contains("INFO  [apdu_sniffer]   noOfCompanyActivityRecords: 300\n"));
    EXPECT_TRUE(logs.contains("DEBUG [apdu_sniffer] EF_Application_Identification \u2192 config update for C000000000000001\n"));

    // A lower version changes nothing.
    logs.clear();
    read_plain(0x0501, bytes({0x04, 0x01, 0x01}));
    settle();
    EXPECT_EQ(app_->events_named(EVENT).size(), 1u);
    EXPECT_FALSE(logs.contains("config update"));
    EXPECT_EQ(stored().structure_version, (std::pair<std::uint8_t, std::uint8_t>{1, 2}));

    // A higher one raises it.
    read_plain(0x0501, bytes({0x04, 0x01, 0x03}));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 2, 10s));
    settle();
    EXPECT_EQ(stored().structure_version, (std::pair<std::uint8_t, std::uint8_t>{1, 3}));

    // An unknown type is logged as such and never stored; a one-byte body carries no version.
    logs.clear();
    read_plain(0x0501, bytes({0x07}));
    settle();
    EXPECT_TRUE(logs.contains("typeOfTachographCardId: 0x07 (Unknown)"));
    EXPECT_FALSE(logs.contains("cardStructureVersion"));
    EXPECT_EQ(stored().card_type, 4);
    EXPECT_EQ(app_->events_named(EVENT).size(), 2u);
}

// ---- file tracking -------------------------------------------------------------

TEST_F(Sniffer, SecureMessagingChainsAreReassembled) {
    register_card();
    // SELECT under secure messaging, answered through a GET RESPONSE chain.
    exchange(secure_select(0x0501), bytes({0x61, 0x0E}));
    EXPECT_EQ(pending(), Pending(PendingSelect{0x0501}));
    EXPECT_EQ(selected(), std::nullopt);
    exchange(GET_RESPONSE, status_and_mac() + SW_OK);
    EXPECT_EQ(selected(), 0x0501);
    EXPECT_EQ(pending(), Pending{});

    // READ BINARY answered 61xx, then two 61xx pieces and a last one ending 90 00.
    const auto data = do81(bytes({0x04, 0x01, 0x02, 0x00, 0x00})) + status_and_mac();
    exchange(secure_read(), bytes({0x61, 0x00}));
    EXPECT_EQ(pending(), Pending(PendingRead{0x0501}));
    exchange(GET_RESPONSE, Bytes(data.begin(), data.begin() + 3) + bytes({0x61, 0x10}));
    exchange(GET_RESPONSE, Bytes(data.begin() + 3, data.begin() + 9) + bytes({0x61, 0x08}));
    exchange(GET_RESPONSE, Bytes(data.begin() + 9, data.end()) + SW_OK);
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().card_type, 4);
    EXPECT_EQ(pending(), Pending{});

    // A DO 81 with a long-form length in an unchained secure response.
    exchange(secure_select(0x0520), status_and_mac() + SW_OK);
    EXPECT_EQ(selected(), 0x0520);
    exchange(secure_read(), do81(company_identification(EXPIRY, name(1, raw("SM GmbH")), name(1, raw("Road")))) +
                                status_and_mac() + SW_OK);
    ASSERT_TRUE(app_->wait_for_events(EVENT, 2, 10s));
    settle();
    EXPECT_EQ(stored().company_name, "SM GmbH");
}

TEST_F(Sniffer, FailedOrEncryptedSecureResponsesAreNotFollowed) {
    register_card();
    test::LogCapture logs;
    exchange(plain_select(0x0501), SW_OK);
    // A secure SELECT whose chained answer carries the processing status 6A82.
    exchange(secure_select(0x0520), bytes({0x61, 0x0E}));
    exchange(GET_RESPONSE, status_and_mac(0x6A, 0x82) + SW_OK);
    // The selected file stays what it was before the SELECT.
    EXPECT_EQ(selected(), 0x0501);
    EXPECT_EQ(pending(), Pending{});

    // The same without a chain.
    exchange(secure_select(0x0520), status_and_mac(0x6A, 0x82) + SW_OK);
    EXPECT_EQ(selected(), 0x0501);
    exchange(secure_select(0x0520), status_and_mac() + SW_OK);
    EXPECT_EQ(selected(), 0x0520);

    // An encrypted body (DO 87) is never parsed, chained or not.
    const auto encrypted = bytes({0x87, 0x05, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}) + status_and_mac();
    exchange(secure_read(), encrypted + SW_OK);
    exchange(secure_read(), bytes({0x61, 0x00}));
    exchange(GET_RESPONSE, encrypted + SW_OK);
    // A secure response without a DO 81 is not taken as plain data either.
    exchange(secure_read(), company_identification(EXPIRY, name(1, raw("X")), name(1, raw("Y"))) + SW_OK);
    settle();
    EXPECT_FALSE(logs.contains("plaintext"));
    EXPECT_TRUE(app_->events_named(EVENT).empty());
}

TEST_F(Sniffer, ChainIsDroppedAtTheCap) {
    register_card();
    auto chain = [&](const Bytes& data, std::size_t pieces_of_256) {
        exchange(secure_read(), bytes({0x61, 0x00}));
        std::size_t pos = 0;
        for (std::size_t i = 0; i < pieces_of_256; ++i, pos += 256)
            exchange(GET_RESPONSE, Bytes(data.begin() + pos, data.begin() + pos + 256) + bytes({0x61, 0x00}));
        return pos;
    };
    exchange(plain_select(0x0501), SW_OK);

    // 4096 bytes collected: still running, and the last piece completes it.
    const auto fits = do81(bytes({0x04, 0x01, 0x02}) + Bytes(4092 - 3, 0x00));
    ASSERT_EQ(fits.size(), 4096u);
    chain(fits, 16);
    EXPECT_EQ(pending(), Pending(PendingRead{0x0501}));
    EXPECT_EQ(states()->at(CARD).buffer.size(), 4096u);
    exchange(GET_RESPONSE, SW_OK);
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().card_type, 4);

    // One byte more drops the chain; the following last piece does nothing.
    const auto too_long = do81(bytes({0x02, 0x09, 0x09}) + Bytes(4101 - 3, 0x00));
    const auto pos = chain(too_long, 16);
    exchange(GET_RESPONSE, Bytes(too_long.begin() + pos, too_long.begin() + pos + 1) + bytes({0x61, 0x00}));
    EXPECT_EQ(pending(), Pending{});
    EXPECT_TRUE(states()->at(CARD).buffer.empty());
    EXPECT_EQ(selected(), 0x0501);  // a dropped READ BINARY keeps the file
    exchange(GET_RESPONSE, Bytes(too_long.begin() + pos + 1, too_long.end()) + SW_OK);
    settle();
    EXPECT_EQ(stored().card_type, 4);
    EXPECT_EQ(app_->events_named(EVENT).size(), 1u);

    // A dropped SELECT chain makes the file unknown.
    exchange(secure_select(0x0520), bytes({0x61, 0x00}));
    for (int i = 0; i < 17; ++i) exchange(GET_RESPONSE, Bytes(256, 0x00) + bytes({0x61, 0x00}));
    EXPECT_EQ(pending(), Pending{});
    EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(Sniffer, ShortFileIdentifiersAndOffsetsAreHandled) {
    register_card();
    test::LogCapture logs;
    exchange(plain_select(0x0501), SW_OK);
    // An offset other than 0 is ignored and keeps the file.
    exchange(plain_read(0x00, 0x80), bytes({0x04, 0x01, 0x02}) + SW_OK);
    EXPECT_EQ(selected(), 0x0501);
    // A short file identifier makes the file unknown.
    exchange(plain_read(0x9D, 0x00), bytes({0x04, 0x01, 0x02}) + SW_OK);
    EXPECT_EQ(selected(), std::nullopt);
    exchange(plain_read(), bytes({0x04, 0x01, 0x02}) + SW_OK);
    // A READ BINARY shorter than 4 bytes as well.
    exchange(plain_select(0x0501), SW_OK);
    exchange(bytes({0x00, 0xB0, 0x00}), SW_OK);
    EXPECT_EQ(selected(), std::nullopt);
    settle();
    EXPECT_FALSE(logs.contains("plaintext"));

    // Only the next SELECT names the file again.
    read_plain(0x0501, bytes({0x04, 0x01, 0x02}));
    ASSERT_TRUE(app_->wait_for_events(EVENT, 1, 10s));
    settle();
    EXPECT_EQ(stored().card_type, 4);
}

TEST_F(Sniffer, SelectsThatNameNoFileAndFailedSelects) {
    exchange(plain_select(0x0520), SW_OK);
    EXPECT_EQ(selected(), 0x0520);
    exchange(plain_select(0x0501), bytes({0x6A, 0x82}));  // not found: unchanged
    EXPECT_EQ(selected(), 0x0520);
    // Select by name (P1 04h): succeeds, names no file identifier.
    exchange(bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F}), SW_OK);
    EXPECT_EQ(selected(), std::nullopt);
    // Lc other than 2.
    exchange(plain_select(0x0520), SW_OK);
    exchange(bytes({0x00, 0xA4, 0x02, 0x0C, 0x03, 0x05, 0x01, 0x00}), SW_OK);
    EXPECT_EQ(selected(), std::nullopt);
    // Secure SELECT whose data object is not a 2-byte DO 81.
    exchange(plain_select(0x0520), SW_OK);
    exchange(bytes({0x0C, 0xA4, 0x02, 0x0C, 0x05, 0x87, 0x02, 0x05, 0x01}), status_and_mac() + SW_OK);
    EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(Sniffer, OtherCommandsCancelChainsAndOnlyTwoClassesAreFollowed) {
    exchange(plain_select(0x0520), SW_OK);
    exchange(secure_read(), bytes({0x61, 0x20}));
    ASSERT_EQ(pending(), Pending(PendingRead{0x0520}));
    exchange(GET_RESPONSE, Bytes(4, 0x11) + bytes({0x61, 0x10}));
    // Any other command, whatever its class, ends the chain.
    exchange(bytes({0x80, 0xCA, 0x00, 0x00}), SW_OK);
    EXPECT_EQ(pending(), Pending{});
    EXPECT_TRUE(states()->at(CARD).buffer.empty());
    EXPECT_EQ(selected(), 0x0520);
    // A GET RESPONSE without a chain does nothing.
    exchange(GET_RESPONSE, bytes({0x04, 0x01, 0x02}) + SW_OK);
    EXPECT_EQ(pending(), Pending{});
    // A SELECT in another class is not followed.
    exchange(bytes({0x80, 0xA4, 0x02, 0x0C, 0x02, 0x05, 0x01}), SW_OK);
    EXPECT_EQ(selected(), 0x0520);
    // A plain command answered 61xx is not a chain.
    exchange(plain_read(), bytes({0x61, 0x10}));
    EXPECT_EQ(pending(), Pending{});
}

TEST_F(Sniffer, BadInputCreatesNothingAndForgetEndsEntries) {
    for (auto [command, response] : std::vector<std::pair<std::string, std::string>>{
             {"00A4020C020520", "900"},     // odd response
             {"00A4020C02052", "9000"},     // odd command
             {"00A4020C02052G", "9000"},    // not hex
             {"00A4020C020520", "90 00"},   // separator
             {"00", "9000"},                // command too short
         }) {
        sniff(CARD, command, response);
    }
    EXPECT_TRUE(states()->empty());
    // Lower-case hex is accepted; a READ BINARY alone creates no entry.
    sniff(CARD, "00b00000", "0401029000");
    EXPECT_TRUE(states()->empty());
    sniff(CARD, "00a4020c020520", "9000");
    sniff("C000000000000002", "00A4020C020501", "9000");
    EXPECT_EQ(selected(), 0x0520);
    forget(CARD);
    EXPECT_EQ(states()->count(CARD), 0u);
    EXPECT_EQ(states()->count("C000000000000002"), 1u);
    forget_all();
    EXPECT_TRUE(states()->empty());
}

// ---- pure helpers ------------------------------------------------------------------

TEST(PlainBody, Cases) {
    struct Case {
        const char* what;
        Bytes response;
        bool secure;
        std::optional<Bytes> body;
    };
    const Case cases[] = {
        {"plain data", bytes({1, 2, 3, 0x90, 0x00}), false, bytes({1, 2, 3})},
        {"plain data under secure messaging", bytes({1, 2, 3, 0x90, 0x00}), true, std::nullopt},
        {"status only", bytes({0x90, 0x00}), false, std::nullopt},
        {"error status", bytes({1, 2, 0x6A, 0x82}), false, std::nullopt},
        {"DO 81", bytes({0x81, 0x02, 7, 8, 0x99, 0x02, 0x90, 0x00, 0x90, 0x00}), true, bytes({7, 8})},
        {"DO 81 in a plain exchange", bytes({0x81, 0x01, 7, 0x90, 0x00}), false, bytes({7})},
        {"DO 81 long form", bytes({0x81, 0x82, 0x00, 0x02, 7, 8, 0x90, 0x00}), true, bytes({7, 8})},
        {"DO 81 running past the end", bytes({0x81, 0x05, 7, 8, 0x90, 0x00}), true, std::nullopt},
        {"DO 81 length 80h", bytes({0x81, 0x80, 7, 0x90, 0x00}), true, std::nullopt},
        {"DO 81 length 85h", bytes({0x81, 0x85, 0, 0, 0, 0, 1, 7, 0x90, 0x00}), true, std::nullopt},
        {"DO 81 missing length bytes", bytes({0x81, 0x82, 0x00, 0x90, 0x00}), true, std::nullopt},
        {"DO 81 without length", bytes({0x81, 0x90, 0x00}), true, std::nullopt},
        {"DO 81 empty", bytes({0x81, 0x00, 0x90, 0x00}), true, Bytes{}},
        {"DO 87", bytes({0x87, 0x02, 1, 2, 0x90, 0x00}), false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_plain_body(c.response, c.secure), c.body) << c.what;
}

TEST(SecureStatus, Cases) {
    struct Case {
        const char* what;
        Bytes data;
        bool ok;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"9000", bytes({0x99, 0x02, 0x90, 0x00, 0x8E, 0x02, 1, 2}), true},
        {"6A82", bytes({0x99, 0x02, 0x6A, 0x82, 0x8E, 0x02, 1, 2}), false},
        {"after another object", bytes({0x81, 0x01, 0x00, 0x99, 0x02, 0x62, 0x82}), false},
        {"after a long-form object", bytes({0x81, 0x81, 0x01, 0x00, 0x99, 0x02, 0x62, 0x82}), false},
        {"99 of another length", bytes({0x99, 0x01, 0x62, 0x99, 0x02, 0x6A, 0x82}), true},
        {"walk stops at length 80h", bytes({0x81, 0x80, 0x99, 0x02, 0x6A, 0x82}), true},
        {"walk stops past the end", bytes({0x81, 0x09, 0x99, 0x02, 0x6A, 0x82}), true},
        {"truncated 99", bytes({0x99, 0x02, 0x6A}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(secure_status_ok(c.data), c.ok) << c.what;
}

TEST(CardText, NamesInEveryKindOfCodePage) {
    struct Case {
        std::uint8_t code_page;
        Bytes text;
        std::string decoded;
    };
    const Case cases[] = {
        {1, raw("Caf\xE9 \x80 \x81"), "Caf\u00E9 \u20AC \uFFFD"},  // 81h: a C1 control, made printable
        {2, raw("\xA3\xF3" "d\xBC"), "\u0141\u00F3d\u017A"},
        {3, raw("\xA5"), "\uFFFD"},                          // undefined in 8859-3
        {5, raw("\xBC\xDE\xE1\xDA\xD2\xD0"), "\u041C\u043E\u0441\u043A\u0432\u0430"},
        {7, raw("\xC1\xE8\xE7\xED\xDC"), "\u0391\u03B8\u03B7\u03BD\u03AC"},
        {9, raw("\xDD" "stanbul \xD0"), "\u0130stanbul \u011E"},
        {11, raw("\xA1\xDB"), "\u0E01\uFFFD"},
        {12, raw("\xC3\xA9"), "\u00E9"},
        {15, raw("\xA4"), "\u20AC"},
        {16, raw("\xAA"), "\u0218"},
        {17, raw("\xE9"), "\uFFFD"},
        {0, raw("  lead stays\x00\x20\xFF\x00"), "  lead stays"},
        {1, raw("inner\x00" "nul"), "inner\uFFFDnul"},
        {1, raw("\x20\x00\xFF"), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_name(c.code_page, c.text), c.decoded) << int(c.code_page);
    }
    EXPECT_EQ(name_str(name(1, raw("Acme"))), "[cp=1] \"Acme\"");
    EXPECT_EQ(name_str(name(200, {})), "[cp=200] \"\"");
}

TEST(CardText, TimeReal) {
    EXPECT_EQ(time_real(be32(0)), "<unset>");
    EXPECT_EQ(time_real(be32(EXPIRY)), "2030-01-01 00:00:00 UTC (ts=1893456000)");
    EXPECT_EQ(time_real(be32(0xFFFFFFFF)), "2106-02-07 06:28:15 UTC (ts=4294967295)");
}

}  // namespace
}  // namespace vqt::apdu_sniffer
