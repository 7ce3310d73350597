/*
 * Parses minisign keys and signatures from text and checks data against them. Both parsers split
 * the text into trimmed lines, decode the Base64 ones and check the exact decoded length before
 * copying fields from fixed offsets. minisign_verify parses the signature itself, while the key
 * must already be parsed. It then checks the key id, the signature over the data and the signature
 * over the trusted comment, in that order.
 */
#include "platform/update/minisign.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium.h>

namespace vqt::platform::update {

namespace {

// libsodium must be initialised before its other functions are used. call_once lets several
// threads arrive here together.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // libsodium cannot run at all on this machine
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Returns views into text, so the text must outlive the result. Blank lines are dropped and line
// ends of either style are accepted: "a\r\n\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    ensure_sodium();
    // Four characters carry three bytes, and the extra three cover a last incomplete group. A
    // 56-character key line gets 45 bytes of room and is cut to its 42 decoded bytes below.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder may stop early at a foreign character and still report
    // success. Comparing end with the end of the text refuses such trailing characters.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

constexpr std::string_view UNTRUSTED = "untrusted comment:";
// Includes the space, because the whole prefix is cut off and what remains must match the signed
// comment byte for byte.
constexpr std::string_view TRUSTED = "trusted comment: ";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // Declared out here because lines may come to hold views into it, and they are used after the
    // block below ends.
    std::string decoded_file;
    if (lines.size() == 1 && !lines[0].starts_with(UNTRUSTED)) {
        // Either the key line itself or the Base64 form of the whole key file.
        auto raw = base64_decode(lines[0]);
        if (!raw) return std::unexpected("the update public key is not valid Base64");
        // 42 bytes is the length of a bare key, which is then decoded again below. Any other
        // length must be an encoded key file, recognised by its comment line.
        if (raw->size() != 42) {
            decoded_file.assign(raw->begin(), raw->end());
            if (!decoded_file.starts_with(UNTRUSTED)) return std::unexpected("the update public key is not a minisign key");
            lines = lines_of(decoded_file);
        }
    }
    std::string_view key_line;
    // The first line that is not an untrusted comment is the key; later lines are ignored.
    for (auto line : lines)
        if (!line.starts_with(UNTRUSTED)) {
            key_line = line;
            break;
        }
    if (key_line.empty()) return std::unexpected("the update public key has no key line");
    auto raw = base64_decode(key_line);
    if (!raw || raw->size() != 42) return std::unexpected("the update public key is not a minisign key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("the update public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets
    // 2 and 10.
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    auto lines = lines_of(text);
    // untrusted comment (optional on input), signature, trusted comment, global signature
    std::size_t i = 0;
    if (i < lines.size() && lines[i].starts_with(UNTRUSTED)) ++i;
    // Exactly three lines must follow the optional comment, so the accesses up to i + 2 below stay
    // in range. With the comment present i is 1 and the text has four lines.
    if (lines.size() != i + 3) return std::unexpected("the update signature is not a minisign signature");
    auto sig = base64_decode(lines[i]);
    // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
    if (!sig || sig->size() != 74) return std::unexpected("the update signature is not a minisign signature");
    MinisignSignature out;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        out.prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        out.prehashed = true;
    } else {
        return std::unexpected("the update signature uses an unknown algorithm");
    }
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    if (!lines[i + 1].starts_with(TRUSTED)) return std::unexpected("the update signature has no trusted comment");
    out.trusted_comment = std::string(lines[i + 1].substr(TRUSTED.size()));
    auto global = base64_decode(lines[i + 2]);
    if (!global || global->size() != 64) return std::unexpected("the update signature's global signature is malformed");
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_text,
                                                 std::span<const std::uint8_t> data) {
    ensure_sodium();
    auto sig = parse_minisign_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    // Comparing ids first gives a clearer message for a wrong key. A matching id proves nothing by
    // itself; the checks below decide.
    if (sig->key_id != key.key_id) return std::unexpected("the update package was signed with another key");

    bool ok;
    if (sig->prehashed) {
        // The full 64-byte hash is what was signed in this mode, so the hash length must stay at
        // the maximum.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key.key.data()) == 0;
    } else {
        ok = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key.key.data()) == 0;
    }
    if (!ok) return std::unexpected("the update package's signature does not verify");

    // The signed message is the 64 signature bytes followed directly by the comment, with no
    // separator or line end: a 10-byte comment gives 74 bytes. This ties the comment to this one
    // signature.
    std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0)
        return std::unexpected("the update signature's trusted comment does not verify");
    return {};
}

}  // namespace vqt::platform::update
