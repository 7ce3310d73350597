// The configuration model: validators, ident, file format rules, the tolerant
// card reader and the JSON form of a card record.

#include <gtest/gtest.h>

#include "config/types.hpp"
#include "support/log_capture.hpp"

namespace vqt::config::types {
namespace {

using namespace std::chrono;

TEST(Ident, IsTheMicrosecondClockModuloTenToTheTwelve) {
    // The time is 1,700,000,000,123,456 microseconds, which is 1,700 times ten to the twelve plus
    // 123,456. Only the remainder 123456 reaches the ident, padded with zeros to 13 digits.
    auto at = system_clock::time_point(duration_cast<system_clock::duration>(seconds(1'700'000'000) + microseconds(123'456)));
    EXPECT_EQ(generate_ident_at(at), "VQT0000000123456");

    auto now = generate_ident();
    EXPECT_TRUE(is_valid_ident(now)) << now;
    // The remainder has at most 12 digits and the ident has room for 13, so the first digit after
    // VQT is 0 whatever the clock says.
    EXPECT_TRUE(now.starts_with("VQT0")) << now;

    test::LogCapture logs;
    // A time before the epoch gives no negative remainder: the digits are all zero, the ident
    // still has the valid form, and the log tells why.
    EXPECT_EQ(generate_ident_at(system_clock::time_point(-seconds(5))), "VQT0000000000000");
    EXPECT_TRUE(logs.contains("System clock is before UNIX epoch ("));
    EXPECT_TRUE(logs.contains("); using zero ident"));
}

TEST(Validators, IdentCardNumberAndIccid) {
    struct Case {
        std::string_view text;
        bool ident, card, iccid;
    };
    // An ident is VQT in capitals and 13 digits. A card number is 16 capitals or digits, so every
    // valid ident here also passes as one, while a hyphen or a lower-case letter fails. An ICCID
    // is hex digits in either case with no fixed length: the empty text passes, and a single G
    // fails.
    const Case cases[] = {
        {"VQT0000000000000", true, true, false},
        {"vqt0000000000000", false, false, false},
        {"VQT000000000000", false, false, false},
        {"VQT000000000000A", false, true, false},
        {"ABCDEFGH12345678", false, true, false},
        {"abcdefgh12345678", false, false, false},
        {"abcdef0123456789", false, false, true},
        {"ABCDEFGH1234567", false, false, false},
        {"ABCDEFG-12345678", false, false, false},
        {"", false, false, true},
        {"89314404000123456789abcdefABCDEF", false, false, true},
        {"8931G", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_ident(c.text), c.ident) << c.text;
        EXPECT_EQ(is_valid_card_number(c.text), c.card) << c.text;
        EXPECT_EQ(is_valid_iccid(c.text), c.iccid) << c.text;
    }
}

TEST(SplitHost, AcceptsHostPortAndBracketedAddresses) {
    const std::string HOST = "Host doesn't correspond to the format 'host:port'";
    const std::string PORT = "Invalid port number";
    struct Case {
        std::string_view input;
        std::string host;
        std::uint16_t port;
        std::string error;
    };
    // Blanks are trimmed around the whole text and around each part. An IPv6 address needs
    // brackets, since its own colons would make the split ambiguous. A text without exactly one
    // separating colon, or with an empty host, gives the host error; once the split works, only
    // the port can fail. One plus sign and leading zeros are accepted, but the value must lie from
    // 1 to 65535.
    const Case cases[] = {
        {"  example:8883 \t", "example", 8883, ""},
        {"[::1]:1883", "::1", 1883, ""},
        {"Example.COM : 80", "Example.COM", 80, ""},
        {"h:+80", "h", 80, ""},
        {"h:65535", "h", 65535, ""},
        {"h:00080", "h", 80, ""},
        {"::1:1883", "", 0, HOST},
        {":1883", "", 0, HOST},
        {"example", "", 0, HOST},
        {"", "", 0, HOST},
        {"[::1:1883", "", 0, HOST},
        {"h:1:2", "", 0, HOST},
        {"h:", "", 0, PORT},
        {"h:0", "", 0, PORT},
        {"h:65536", "", 0, PORT},
        {"h:-1", "", 0, PORT},
        {"h:+", "", 0, PORT},
        {"h:-", "", 0, PORT},
        {"h:++80", "", 0, PORT},
        {"h:8o", "", 0, PORT},
        {"h:99999999999999999999", "", 0, PORT},
    };
    for (const auto& c : cases) {
        auto r = split_host_to_parts(c.input);
        // An empty error text marks the cases that must succeed; their host comes back without
        // brackets and with its letter case kept.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
            EXPECT_EQ(r->first, c.host) << c.input;
            EXPECT_EQ(r->second, c.port) << c.input;
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        }
    }
}

TEST(DefaultConfig, HasTheProductSettingsAndTheBuiltInServer) {
    auto c = generate_default_config();
    EXPECT_EQ(c.name, "Orvana GPS Kestrum");
    EXPECT_EQ(c.version, "0.8.2");
    EXPECT_EQ(c.description, "Application for the tachograph cards authentication");
    ASSERT_TRUE(c.appearance);
    EXPECT_EQ(c.appearance->dark_theme, DarkTheme::Auto);
    ASSERT_TRUE(c.ident);
    EXPECT_TRUE(is_valid_ident(*c.ident));
    ASSERT_TRUE(c.server);
    // Only the port is fixed here. The next check makes sure that the whole text can be split by
    // the rules tested above.
    EXPECT_TRUE(c.server->host.ends_with(":22201")) << c.server->host;
    EXPECT_TRUE(split_host_to_parts(c.server->host).has_value());
    // These are optionals, so the line tests whether they are set and not what they hold: an
    // auth_enabled of false would fail it too.
    EXPECT_FALSE(c.server->auth_enabled || c.server->username || c.server->password);
    EXPECT_TRUE(c.cards.empty());
    EXPECT_FALSE(c.beta_updates || c.auto_install_updates || c.debug_log_until);
}

// The values are picked to be hard to write: text that looks like a null, a number or a boolean,
// leading and trailing blanks, quotes, a colon, a hash mark, line breaks and non-ASCII letters. A
// writer that quotes too little would change at least one of them on the way back.
ConfigurationFile full_config() {
    ConfigurationFile c;
    c.name = "~";
    c.version = "0.8.2";
    c.description = "  spaced  text: with # marks\nand a second line";
    c.appearance = AppearanceConfig{DarkTheme::Light};
    c.ident = "VQT0000000000042";
    c.server = ServerConfig{"[::1]:8883", false, "user name", " p@ss: \"word\" "};
    CardConfig full{"8931440400012345", 1'900'000'000, "Fleet card", "T1", 2, std::pair<std::uint8_t, std::uint8_t>{1, 255},
                    "Müller GmbH", "Hauptstraße 1\n12345 Berlin", std::pair<std::uint64_t, bool>{1'700'000'000, true}};
    c.cards["ABCDEFGH12345678"] = full;
    // Zero, false and the empty text are set values here and must not come back as unset. The
    // iccid also has to keep its leading zeros.
    c.cards["1234567890123456"] = CardConfig{"0012", std::nullopt, "42", std::nullopt, 0, std::nullopt, "yes", "",
                                             std::pair<std::uint64_t, bool>{0, false}};
    c.cards["UNLINKED00000001"] = CardConfig{};
    c.beta_updates = true;
    // False, and the 0 on the next line, are again set values, distinct from the unset state that
    // leaves the key out of the file.
    c.auto_install_updates = false;
    c.debug_log_until = 0;
    return c;
}

TEST(ConfigFile, EveryFieldSurvivesARoundTrip) {
    auto c = full_config();
    auto text = config_to_yaml(c);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto back = config_from_yaml(*text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
    // The comparison covers the whole structure, cards included, so a field that is written but
    // not read back, or the reverse, fails here.
    EXPECT_EQ(*back, c) << *text;
    // A card number made only of digits is quoted so that it reads back as text.
    EXPECT_NE(text->find("\"1234567890123456\":"), std::string::npos) << *text;

    // Optional sections and update choices left unset.
    ConfigurationFile bare;
    bare.name = "Kestrum";
    auto bare_text = config_to_yaml(bare);
    ASSERT_TRUE(bare_text.has_value());
    // Two kinds of unset value show in this text: appearance, ident and server are written as
    // null, while the update choices and debug_log_until leave no key at all.
    EXPECT_EQ(*bare_text, "name: Kestrum\nversion: \"\"\ndescription: \"\"\nappearance: null\nident: null\nserver: null\ncards: {}\n");
    EXPECT_EQ(config_from_yaml(*bare_text).value(), bare);
}

TEST(ConfigFile, KeysAreWrittenInOrderWithNullsAndOptionalsAsSpecified) {
    auto c = full_config();
    // The three optional fields are cleared, so the section must shrink to host alone, without
    // nulls.
    c.server = ServerConfig{"h:1", std::nullopt, std::nullopt, std::nullopt};
    // beta_updates disappears from the key list below, while auto_install_updates and
    // debug_log_until stay, though they hold false and 0.
    c.beta_updates.reset();
    auto text = config_to_yaml(c).value();
    // The text is parsed to a plain YAML tree because the configuration structure would hide what
    // is tested here: the order of the keys, and whether a value is null or its key is missing.
    auto root = yaml::parse_document(text).value().value();
    std::vector<std::string> keys;
    for (const auto& [k, v] : root.entries) keys.push_back(k.text);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description", "appearance", "ident", "server",
                                              "cards", "auto_install_updates", "debug_log_until"}));
    EXPECT_EQ(root.find("server")->entries.size(), 1u);  // only host

    const yaml::Value* unlinked = root.find("cards")->find("UNLINKED00000001");
    ASSERT_NE(unlinked, nullptr);
    std::vector<std::string> card_keys;
    int nulls = 0;
    for (const auto& [k, v] : unlinked->entries) {
        card_keys.push_back(k.text);
        // The boolean adds 1 for a null and 0 otherwise.
        nulls += v.is_null();
    }
    EXPECT_EQ(card_keys, (std::vector<std::string>{"iccid", "expire", "name", "t_protocol", "card_type",
                                                   "structure_version", "company_name", "company_address",
                                                   "last_auth"}));
    // Of the nine keys, only iccid is not null: it is a plain string, so an unset one is written
    // as empty text. Unlike the server section, a card keeps the keys of its unset fields.
    EXPECT_EQ(nulls, 8);
}

TEST(ConfigFile, ReadingRules) {
    auto empty = config_from_yaml("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, ConfigurationFile{});
    EXPECT_EQ(config_from_yaml("# just a comment\n").value(), ConfigurationFile{});

    // The same mark is read by the type of its field: a tilde is literal text for name, a plain
    // string, and null for ident, an optional one. Keys the model does not know, such as unknown
    // and port, are ignored.
    auto c = config_from_yaml(
                 "name: ~\nversion: 1.10\ndescription:\nident: ~\nunknown: [1, 2]\n"
                 "appearance: {dark_theme: dark}\nserver: {host: 12345, port: 1, username: null}\n")
                 .value();
    EXPECT_EQ(c.name, "~");
    EXPECT_EQ(c.version, "1.10");  // the text as written, not the number 1.1
    EXPECT_EQ(c.description, "");
    EXPECT_FALSE(c.ident.has_value());
    ASSERT_TRUE(c.appearance);
    // The match is case-sensitive, so dark is not Dark. An unknown theme falls back to Auto and
    // does not make the file unreadable.
    EXPECT_EQ(c.appearance->dark_theme, DarkTheme::Auto);
    ASSERT_TRUE(c.server);
    // An unquoted number is accepted where text is expected and keeps its digits.
    EXPECT_EQ(c.server->host, "12345");
    EXPECT_FALSE(c.server->username.has_value());

    EXPECT_EQ(config_from_yaml("appearance: {dark_theme: Dark}\n").value().appearance->dark_theme, DarkTheme::Dark);
    // A value of the wrong type falls back in the same way as an unknown name.
    EXPECT_EQ(config_from_yaml("appearance: {dark_theme: 3}\n").value().appearance->dark_theme, DarkTheme::Auto);
    // The fallback to Auto applies inside a section that exists; a missing section stays unset.
    EXPECT_FALSE(config_from_yaml("name: x\n").value().appearance.has_value());
}

TEST(ConfigFile, UnreadableFilesAndTheirErrors) {
    struct Case {
        std::string_view text;
        std::string_view error_part;
    };
    // These faults refuse the whole file, unlike a bad card, which is only skipped. A key given
    // twice is an error at every level shown, card numbers included. The host is required once a
    // server section exists, though a file without a name is fine. The word yes does not count as
    // a boolean, nor does the number 1.
    const Case cases[] = {
        {"name: a\n---\nname: b\n", "more than one document"},
        {"name: a\nname: b\n", "duplicate field `name`"},
        {"server: {host: h:1, host: h:2}\n", "duplicate field `host`"},
        {"appearance: {dark_theme: Dark, dark_theme: Light}\n", "duplicate field `dark_theme`"},
        {"cards: {A: {}, A: {}}\n", "duplicate field `A`"},
        {"server: {auth_enabled: true}\n", "missing field `host`"},
        {"server:\n  host: h:1\n  auth_enabled: yes\n", "expected a boolean"},
        {"server: [h]\n", "struct ServerConfig"},
        {"appearance: Dark\n", "struct AppearanceConfig"},
        {"- a\n- b\n", "struct ConfigurationFile"},
        {"just text\n", "struct ConfigurationFile"},
        {"name: [a]\n", "invalid type: sequence"},
        {"cards: [a]\n", "invalid type: sequence"},
        {"beta_updates: 1\n", "expected a boolean"},
        {"debug_log_until: -1\n", "u64"},
        {"name: [unclosed\n", " at line "},
    };
    for (const auto& c : cases) {
        auto r = config_from_yaml(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        // Only a part of the message is compared, so the rest of its wording may change without
        // breaking the test.
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " gave: " << r.error();
    }
}

TEST(CardRegistryReader, SkipsBadEntriesAndKeepsTheRest) {
    test::LogCapture logs;
    // Of the 14 entries, two have a key that is neither text nor a number, and five have a bad
    // value: the expire text, the negative name, the list in place of a card, 256 in a byte field,
    // and 1 where a boolean belongs. Seven are left, and the two entries for 123 share one card
    // number, so six cards remain.
    auto c = config_from_yaml(
                 "cards:\n"
                 "  true: {iccid: AA}\n"
                 "  ~: {iccid: AB}\n"
                 "  NULLVALUE0000001: ~\n"
                 "  BADEXPIRE0000001: {iccid: '01', expire: soon}\n"
                 "  BADNAME000000001: {name: -1}\n"
                 "  NUMNAME000000001: {name: 42, iccid: 1234, extra: x}\n"
                 "  1234567890123456: {name: unquoted}\n"
                 "  TAGGED0000000001: !card {iccid: FF}\n"
                 "  WRONGTYPE0000001: [1, 2]\n"
                 "  BADVERSION000001: {structure_version: [1, 256]}\n"
                 "  BADAUTH000000001: {last_auth: [5, 1]}\n"
                 "  0012345678901234: {iccid: 0089, name: 0x2A}\n"
                 "  123: {name: number}\n"
                 "  \"123\": {name: text}\n")
                 .value();
    EXPECT_EQ(logs.matching("config: skipping a card with an invalid key ").size(), 2u);
    EXPECT_TRUE(logs.contains("config: skipping a card with an invalid key Bool(true)"));
    EXPECT_EQ(logs.matching("config: skipping malformed card ").size(), 5u);
    // The card's YAML text has a line break of its own, logged as a backslash and an n, so one
    // card gives one log line. Only the last line break in the expected text is real.
    EXPECT_TRUE(logs.contains("config: skipping malformed card BADEXPIRE0000001 (expire: invalid type: string \"soon\", "
                              "expected u64): iccid: \"01\"\\nexpire: soon\n"))  // the YAML text stays on the line
        << logs.matching("BADEXPIRE").front();
    EXPECT_TRUE(logs.contains("config: skipping malformed card BADNAME000000001 (name: expected a string, found "
                              "Number(-1)): name: -1"));

    std::vector<std::string> numbers;
    for (const auto& [k, v] : c.cards) numbers.push_back(k);
    // Sorting makes the comparison independent of the order in which the map is walked.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::string>{"0012345678901234", "123", "1234567890123456", "NULLVALUE0000001",
                                                 "NUMNAME000000001", "TAGGED0000000001"}));
    // Unquoted digits keep their leading zeros; other integer forms give their value.
    EXPECT_EQ(c.cards.at("0012345678901234").iccid, "0089");
    // The hex form 0x2A is turned into its value, 42, whereas 0089 above stays as written.
    EXPECT_EQ(c.cards.at("0012345678901234").name, "42");
    // A null in place of the card's fields gives an empty card and is not treated as malformed.
    EXPECT_EQ(c.cards.at("NULLVALUE0000001"), CardConfig{});
    EXPECT_EQ(c.cards.at("NUMNAME000000001").name, "42");
    EXPECT_EQ(c.cards.at("NUMNAME000000001").iccid, "1234");
    EXPECT_EQ(c.cards.at("TAGGED0000000001").iccid, "FF");
    // A number key and a text key do not count as duplicates in the YAML, so the file is accepted,
    // although both become the card number 123.
    EXPECT_EQ(c.cards.at("123").name, "text");  // the later entry wins
}

TEST(CardJson, WritesNineKeysInOrder) {
    CardConfig card{"AB", 5, std::nullopt, "T0", 3, std::pair<std::uint8_t, std::uint8_t>{1, 2}, std::nullopt, "addr",
                    std::pair<std::uint64_t, bool>{9, false}};
    // The exact text fixes the order of the keys. A plain nlohmann::json object would sort them by
    // name and put card_type first.
    EXPECT_EQ(card_to_json(card).dump(),
              R"({"iccid":"AB","expire":5,"name":null,"t_protocol":"T0","card_type":3,"structure_version":[1,2],)"
              R"("company_name":null,"company_address":"addr","last_auth":[9,false]})");
    // Parsing into a plain nlohmann::json sorts the keys, so the way back works only if the reader
    // finds fields by name and not by position.
    auto back = card_from_json(nlohmann::json::parse(card_to_json(card).dump()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, card);
}

TEST(CardJson, ReadsObjectsAndArraysByTheCardRules) {
    auto only_iccid = card_from_json(nlohmann::json::parse(R"({"iccid": 1234})"));
    ASSERT_TRUE(only_iccid.has_value());
    CardConfig expected;
    expected.iccid = "1234";
    // The number became text, and the eight absent keys left their fields as in a default card.
    EXPECT_EQ(*only_iccid, expected);

    // An array gives the values by position, in the order of the nine keys written above; null
    // leaves an optional field unset.
    auto full = card_from_json(nlohmann::json::parse(R"(["A1", 7, "n", null, 1, [2, 3], "c", null, [4, true]])"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->structure_version, (std::pair<std::uint8_t, std::uint8_t>{2, 3}));
    EXPECT_EQ(full->last_auth, (std::pair<std::uint64_t, bool>{4, true}));

    struct Bad {
        std::string_view json;
        std::string_view error_part;
    };
    // An array has to hold nine values, so 1, 4 and 10 are refused with the length in the message.
    // A whole number passes as text, as the iccid 1234 did, but a negative number, a fraction or a
    // boolean does not. 256 is one more than a byte can hold, and a pair needs both of its parts.
    const Bad bad[] = {
        {R"(["A1"])", "invalid length 1"},
        {R"(["A1", 7, "n", null])", "invalid length 4"},
        {R"(["A1", 7, "n", null, 1, [2, 3], "c", null, [4, true], 10])", "invalid length 10"},
        {R"("text")", "struct CardConfig"},
        {R"(42)", "struct CardConfig"},
        {R"({"name": -1})", "expected a string, found Number(-1)"},
        {R"({"name": 1.5})", "expected a string"},
        {R"({"name": true})", "expected a string, found Bool(true)"},
        {R"({"card_type": 256})", "u8"},
        {R"({"expire": "soon"})", "u64"},
        {R"({"structure_version": [1]})", "invalid length 1"},
        {R"({"last_auth": [1, "yes"]})", "a boolean"},
    };
    for (const auto& b : bad) {
        auto r = card_from_json(nlohmann::json::parse(b.json));
        ASSERT_FALSE(r.has_value()) << b.json;
        EXPECT_NE(r.error().find(b.error_part), std::string::npos) << b.json << " gave: " << r.error();
    }
}

TEST(TextDumps, HideTheServerCredentials) {
    auto c = full_config();
    auto dump = fmt::format("{}", c);
    EXPECT_EQ(dump.find("user name"), std::string::npos) << dump;
    // The password also holds blanks and quotes that a dump might escape, so the search uses a
    // piece of it that would look the same either way.
    EXPECT_EQ(dump.find("p@ss"), std::string::npos) << dump;
    // The dump still tells that a user name is set, and hides only its value.
    EXPECT_NE(dump.find("username: Some(\"<redacted>\")"), std::string::npos) << dump;
    EXPECT_NE(dump.find("host: \"[::1]:8883\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("dark_theme: Light"), std::string::npos) << dump;
    EXPECT_EQ(fmt::format("{}", DarkTheme::Dark), "Dark");
    EXPECT_EQ(debug_opt(std::optional<std::string>("x")), "Some(\"x\")");
    EXPECT_EQ(debug_opt(std::optional<std::uint64_t>()), "None");
}

}  // namespace
}  // namespace vqt::config::types
