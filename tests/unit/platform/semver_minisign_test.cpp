// Semantic version order and minisign verification against keys and
// signatures made by the minisign tool.

#include <gtest/gtest.h>

#include "platform/update/minisign.hpp"
#include "platform/update/semver.hpp"
#include "update_test_util.hpp"

namespace vqt::platform::update {
namespace {

using namespace vqt::update_test;

// Covers the two checks on an update: which version is newer, and whether a signature belongs to
// the package and the key. For versions, cmp parses both texts and reduces their order to -1, 0 or
// 1, which the precedence table lists. For signatures, the fixture makes a real key pair in a
// temporary folder; each test signs the same data with it, then verifies the result unchanged or
// with one part altered. The error text shows which check refused.
int cmp(const std::string& a, const std::string& b) {
    auto x = parse_semver(a);
    auto y = parse_semver(b);
    EXPECT_TRUE(x && y) << a << " / " << b;
    auto c = compare(*x, *y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(SemVer, Precedence) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // An identifier list that is a prefix of the other ranks lower, as alpha does against alpha.1.
    // In beta.2 against beta.11 a text comparison would put 11 first.
    const Case cases[] = {
        {"0.8.2", "0.8.3", -1},
        {"0.8.10", "0.8.9", 1},         // numeric, not textual
        {"1.0.0", "0.99.99", 1},
        {"0.8.3-beta.1", "0.8.3", -1},  // a pre-release ranks below its release
        {"0.8.3-beta.1", "0.8.2", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numbers below words
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},      // numeric identifiers compare as numbers
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0+build.5", "1.0.0+build.9", 0},  // build metadata does not count
        {"v0.8.2", "0.8.2", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SemVer, RefusesMalformedVersions) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-beta..1", "1.2.3-01",
                            "../1.2.3", "1.2.3/4", "1.2.3 "})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

class MinisignTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Must stay below tmp: members are initialised in declaration order, and the key files are
    // written into that folder.
    MinisignKey key{tmp.path() / "k1"};
    std::string data = "package bytes \x01\x02\x03 and more";
};

TEST_F(MinisignTest, AcceptsTheKeyFileTheKeyLineAndTheBase64FormAlike) {
    auto file = key.public_key_file();
    auto key_line = file.substr(file.find('\n') + 1);
    // The inner shell keeps this redirection apart from the one that run appends. Without it the
    // later >/dev/null would win and leave the b64 file empty.
    run("sh -c 'base64 -w0 " + (tmp.path() / "k1" / "key.pub").string() + " > " + (tmp.path() / "b64").string() + "'");
    auto b64 = read_file(tmp.path() / "b64");
    // 152 characters are 38 groups of four, so 112 to 114 bytes: the whole key file, comment line
    // included. The -w0 option matters here, as line breaks would add to the size.
    ASSERT_EQ(b64.size(), 152u);

    auto a = parse_minisign_public_key(file);
    auto b = parse_minisign_public_key(key_line);
    auto c = parse_minisign_public_key(b64);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->key, b->key);
    EXPECT_EQ(a->key, c->key);
    EXPECT_EQ(a->key_id, c->key_id);

    EXPECT_FALSE(parse_minisign_public_key(""));
    EXPECT_FALSE(parse_minisign_public_key("not base64 at all!"));
    // The comment line is well formed, but the eight characters below it decode to only five
    // bytes, too few for a key.
    EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWQAAAA="));
}

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
    auto pk = parse_minisign_public_key(key.public_key_file());
    ASSERT_TRUE(pk);
    auto prehashed = key.sign(data);
    auto legacy = key.sign(data, "legacy comment", true);
    // Confirms that the two signatures really are of different kinds, so that the checks below
    // cover both paths.
    ASSERT_TRUE(parse_minisign_signature(prehashed)->prehashed);
    ASSERT_FALSE(parse_minisign_signature(legacy)->prehashed);
    EXPECT_TRUE(minisign_verify(*pk, prehashed, bytes_of(data)));
    EXPECT_TRUE(minisign_verify(*pk, legacy, bytes_of(data)));
}

TEST_F(MinisignTest, RefusesAlteredDataAnotherKeyAndAnEditedTrustedComment) {
    auto pk = parse_minisign_public_key(key.public_key_file());
    ASSERT_TRUE(pk);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto sig = key.sign(data, "timestamp:1 file:package.tar.gz", legacy);

        auto flipped = data;
        // Turns the g of "package" (0x67) into f (0x66). The key id still matches, so the refusal
        // comes from the signature itself.
        flipped[5] ^= 0x01;
        auto r = minisign_verify(*pk, sig, bytes_of(flipped));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update package's signature does not verify");

        MinisignKey other(tmp.path() / (legacy ? "k2l" : "k2"));
        // This signature is valid for the same data, so only the key differs, and the error must
        // say so.
        r = minisign_verify(*pk, other.sign(data, "x", legacy), bytes_of(data));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update package was signed with another key");

        auto edited = sig;
        auto at = edited.find("file:package");
        ASSERT_NE(at, std::string::npos);
        // Keeps the length and leaves the data's signature intact, so only the signature over the
        // trusted comment can fail.
        edited.replace(at, 4, "FILE");
        r = minisign_verify(*pk, edited, bytes_of(data));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update signature's trusted comment does not verify");

        // A key id rewritten to match does not help another key's signature.
        auto other_pk = parse_minisign_public_key(other.public_key_file());
        // With the id copied from pk the key id comparison passes, which leaves the cryptographic
        // check to refuse.
        MinisignPublicKey forged = *other_pk;
        forged.key_id = pk->key_id;
        EXPECT_FALSE(minisign_verify(forged, sig, bytes_of(data)));
    }
    EXPECT_FALSE(minisign_verify(*pk, "garbage", bytes_of(data)));
    EXPECT_FALSE(minisign_verify(*pk, "", bytes_of(data)));
}

}  // namespace
}  // namespace vqt::platform::update
