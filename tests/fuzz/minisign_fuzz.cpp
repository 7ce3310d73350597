// minisign signature files (.minisig, the "signature" of an update manifest)
// and public keys. The input is read as a signature file and as a public
// key. Signatures are verified with the test-only key of
// tests/fixtures/update-key over a fixed data text; the seed corpus holds
// its two genuine signatures (prehashed and legacy). Checks that
//   - a parsed signature written back as a file parses to the same;
//   - a parsed key written back as a key line parses to the same;
//   - only the genuine signatures verify: a file that verifies carries the
//     signature bytes, trusted comment and global signature of one of them
//     (Ed25519 signatures cannot be altered and stay valid), and never
//     verifies for other data.

#include <cstring>

#include <sodium.h>

#include "fuzz_support.hpp"
#include "platform/update/minisign.hpp"

namespace update = vqt::platform::update;

namespace {

// tests/fixtures/update-key/test-only-update-key.pub
constexpr std::string_view TEST_KEY =
    "untrusted comment: minisign public key 86706BFEFB4D179F\n"
    "RWSfF037/mtwhlpellP81oo2yVx26UFeqEH/bx8ElEQ2kcDYK2Mg2EPR\n";
constexpr std::string_view DATA = "kestrum update package (fuzz target data)\n";
// The two seed files (prehashed, legacy): signatures by the test key over DATA.
constexpr std::string_view GENUINE[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUSfF037/mtwhq6O9B0sgkjEhAaHYiRrbRApk8t1qw19eE29yzTcUsSip3z+ZQGkfFFp5Uqhq22qQ+uwotcfxxlv8IopdfM3HQs=\n"
    "trusted comment: timestamp:1765000000 file:package.tar.gz\n"
    "Iecd1qqa82k4TQbG1CsZiT9RIJZns9DIh747pguK0izcf/ieCoMdq1ZS1n9KJ9BoCHx6gKfizJXjuTlwLVoLDQ==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWSfF037/mtwhge7ZMIg4Cfd5qB0KBhNfv6zeB6UCXMP87oh/mFO3TnttG3RDFfIydwniaf6+z2S1IN0501hTH5ir8BjDq1dEg8=\n"
    "trusted comment: timestamp:1765000000 file:package.tar.gz\n"
    "8Hzmea/At0PCKbyWKo6QAo1Iu2G76HfErUjoYbNxiTzn1Qkwh/TKmGP3+RQv5C8pT/PZHm+QpC9gLzsC5zGVAQ==\n",
};

std::string base64(const std::uint8_t* bytes, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool same(const update::MinisignSignature& a, const update::MinisignSignature& b) {
    return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

std::string written(const update::MinisignSignature& s) {
    std::uint8_t line[74];
    line[0] = 'E';
    line[1] = s.prehashed ? 'D' : 'd';
    std::memcpy(line + 2, s.key_id.data(), 8);
    std::memcpy(line + 10, s.signature.data(), 64);
    return "untrusted comment: written again\n" + base64(line, sizeof line) + "\ntrusted comment: " +
           s.trusted_comment + "\n" + base64(s.global_signature.data(), 64) + "\n";
}

void check_signature(std::string_view text, const update::MinisignPublicKey& key) {
    auto sig = update::parse_minisign_signature(text);
    if (sig) {
        const auto again_text = written(*sig);
        auto again = update::parse_minisign_signature(again_text);
        FUZZ_CHECK(again && same(*again, *sig), "the signature written back reads differently:\n{}", again_text);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(DATA.data());
    auto verified = update::minisign_verify(key, text, std::span(data, DATA.size()));
    if (!verified) return;
    FUZZ_CHECK(sig.has_value(), "a signature that does not parse verified");
    bool genuine = false;
    for (auto g : GENUINE) genuine = genuine || same(*update::parse_minisign_signature(g), *sig);
    FUZZ_CHECK(genuine, "an altered signature verified:\n{}", text);
    std::string other(DATA);
    other.back() = '!';
    auto forged = update::minisign_verify(key, text, std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
    FUZZ_CHECK(!forged, "a signature verified for other data");
}

void check_key(std::string_view text) {
    auto key = update::parse_minisign_public_key(text);
    if (!key) return;
    std::uint8_t line[42];
    line[0] = 'E';
    line[1] = 'd';
    std::memcpy(line + 2, key->key_id.data(), 8);
    std::memcpy(line + 10, key->key.data(), 32);
    const auto b64 = base64(line, sizeof line);
    for (const std::string& form : {b64, "untrusted comment: key\n" + b64 + "\n"}) {
        auto again = update::parse_minisign_public_key(form);
        FUZZ_CHECK(again && again->key_id == key->key_id && again->key == key->key, "the key written back differs: {}",
                   form);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    if (sodium_init() < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = *update::parse_minisign_public_key(TEST_KEY);
    const std::string_view text = vqt::fuzz::text(data, size);
    check_signature(text, key);
    check_key(text);
    return 0;
}
